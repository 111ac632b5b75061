#pragma once
// The extension's composition root: builds, once per process, the main event loop and its
// scheduler, the XPC service with the command handlers' state, the connection statistics,
// the fake-address table, the current profile, the slot of the running provider and the
// remote-DNS handler, wires them together and passes them on. Nothing else creates them.

#include "extension/core/ExtensionSettings.hpp"
#include "extension/core/KeptProfile.hpp"
#include "extension/core/MemoryRelease.hpp"
#include "extension/core/ProxyProfileSlot.hpp"
#include "extension/core/TimerScheduler.hpp"
#include "extension/dns/RemoteDNSSettings.hpp"
#include "extension/provider/TransparentProxyProvider.hpp"
#include "extension/relay/ConnectionIO.hpp"
#include "extension/service/TunnelProvider.hpp"
#include "platform/async/Error.hpp"
#include "platform/base/CaptureFacts.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/base/ClockTime.hpp"

#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kv::ext {

class DNSFlowHandler;
class DNSRuntimeResolver;
class ProxyConnectionStats;
class SystemLog;
class XPCLogDestination;
class XPCService;

/// What runs the provider beside the service: the capture tunnel in the shipped program.
class ProviderHost {
public:
    virtual ~ProviderHost() = default;
    /// On the main loop's thread, after the service listens; an error ends the program.
    virtual std::optional<kv::Error> start() = 0;
    /// After the main loop has stopped: ends the provider's work, removes what it installed.
    virtual void stop() = 0;
    /// Calls `ready` (any thread) once what start() began is done: the supervisor hears that
    /// the extension is ready only then. It is given why the tunnel that start() began (with a
    /// kept profile) did not start, if it did not.
    virtual void whenStarted(std::function<void(std::optional<kv::Error>)> ready) { ready(std::nullopt); }
    /// What the status line adds after the relay, once started ("进程识别: …"); may be empty.
    virtual std::string statusDetail() const { return {}; }
    /// The same as fields for programs, once started; none without a capture.
    virtual std::optional<CaptureFacts> captureFacts() const { return std::nullopt; }
    /// A supervisor took over from a killed one: what the service manager's store holds goes to
    /// it again, then "READY=1" with `status` (the status's assignments, "STATUS=…" and the
    /// fields). True once it took everything.
    virtual bool announceAgain(const std::string& status);
};

class ExtensionRuntime {
public:
    struct Options {
        ExtensionSettings settings;
        RemoteDNSSettings dns;
        /// Every outbound socket of the relays, forwarders and probes goes through it.
        OutboundSocketPreparer prepareSocket;
        /// Where host names of the proxies and of handed-back connections are looked up (none:
        /// the system's sources). Their sockets go through `prepareSocket` where these settings
        /// prepare them with nothing of their own.
        kv::async::NameLookupSettings nameLookup;
    };

    /// `clock` is the program's one clock; it outlives the runtime.
    ExtensionRuntime(Options options, const kv::Clock& clock);
    ~ExtensionRuntime();
    ExtensionRuntime(const ExtensionRuntime&) = delete;
    ExtensionRuntime& operator=(const ExtensionRuntime&) = delete;

    asio::io_context& mainLoop() { return mainLoop_; }
    TimerScheduler& scheduler() { return scheduler_; }
    const kv::Clock& clock() const { return clock_; }
    /// The program's clock's monotonic time (for a part that only measures, without the clock's header).
    kv::MonotonicTime now() const;
    const ExtensionSettings& settings() const { return options_.settings; }
    const std::shared_ptr<XPCService>& service() const { return service_; }
    const std::shared_ptr<ProxyConnectionStats>& statistics() const { return statistics_; }
    const std::shared_ptr<DNSRuntimeResolver>& resolver() const { return resolver_; }
    const std::shared_ptr<ProxyProfileSlot>& profiles() const { return profiles_; }
    const std::shared_ptr<TunnelProviderSlot>& tpProvider() const { return tpProvider_; }
    const std::shared_ptr<DNSFlowHandler>& dnsHandler() const { return dnsHandler_; }
    /// The kernel relay of the process; null: the splice relay.
    const std::shared_ptr<KernelRelays>& kernelRelays() const { return kernelRelays_; }
    /// Host-name lookups on the caller's loop, side by side, with deadlines on the program's clock.
    const kv::async::NameLookup& names() const { return names_; }
    /// Hands the allocator's free memory back at quiet moments (runs while `run` does).
    const std::shared_ptr<MemoryRelease>& memoryRelease() const { return memoryRelease_; }
    /// Whether the profile kept by an earlier run was loaded at this start (before the link
    /// listened): the provider host then starts the tunnel with it at once.
    bool restoredKeptProfile() const { return restoredKeptProfile_; }
    /// The kept profile, which the provider host tells when the tunnel starts and when a stop
    /// was asked for.
    KeptTunnel& keptTunnel() { return *keptTunnel_; }

    /// What each transparent proxy provider of this process works with.
    TransparentProxyProvider::Environment providerEnvironment();

    /// The program: starts the service's listener and the provider host, tells a supervisor
    /// that the extension is ready, runs the main loop until a deliberate exit or SIGTERM or
    /// SIGINT, then ends everything in order. Returns the exit status; after a signal it
    /// ends the process by that signal instead.
    int run(ProviderHost& host);

private:
    void endProcess(int status);
    /// Loads the kept profile, if one reads, as the current one.
    void restoreKeptProfile();
    /// Ends the link (listener, connection, IPC thread) and the log forwarding, once.
    void finish();
    /// "转发方式: …; 进程识别: …", as a supervisor shows it.
    std::string statusLine(const ProviderHost& host) const;
    /// "STATUS=<statusLine>" and the capture's fields, one assignment a line.
    std::string statusAssignments(const ProviderHost& host) const;
    /// The supervisor was killed: serve on, and hand the store to the next one.
    void supervisorGone(ProviderHost& host);
    void seekSupervisor(ProviderHost& host);
    bool supervisorStillExiting() const;
    /// Ends the main loop as a stop signal would.
    void endBySignal(int signal);

    Options options_;
    asio::io_context mainLoop_{1};
    const kv::Clock& clock_;
    const kv::MonotonicTime startedAt_;  // the ready line says how long the start took
    AsioScheduler scheduler_{mainLoop_, clock_};
    std::shared_ptr<SystemLog> systemLog_;
    std::shared_ptr<ProxyProfileSlot> profiles_;
    std::shared_ptr<KeptTunnel> keptTunnel_;
    bool restoredKeptProfile_ = false;
    std::shared_ptr<TunnelProviderSlot> tpProvider_;
    std::shared_ptr<DNSRuntimeResolver> resolver_;
    kv::async::NameLookup names_;
    std::shared_ptr<XPCService> service_;
    std::shared_ptr<ProxyConnectionStats> statistics_;
    std::shared_ptr<DNSFlowHandler> dnsHandler_;
    std::shared_ptr<MemoryRelease> memoryRelease_;
    std::shared_ptr<KernelRelays> kernelRelays_;  // null: the splice relay
    std::string relayDescription_;                // "转发方式: …", the status line
    std::shared_ptr<XPCLogDestination> logForwarding_;
    std::string ownExecutablePath_;
    std::optional<int> exitStatus_;
    int endSignal_ = 0;
    bool finished_ = false;
    pid_t supervisor_ = 0;                         // the parent at start
    kv::UniqueFd supervisorProcess_;               // its pidfd: readable once it has wholly exited
    std::optional<kv::MonotonicTime> orphanedAt_;  // the supervisor was killed then
    bool handedBack_ = false;                      // the next supervisor took the store
    std::shared_ptr<TimerScheduler::Timer> orphanTimer_;
};

}  // namespace kv::ext
