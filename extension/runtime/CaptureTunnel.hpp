#pragma once
// The tunnel that the application starts and stops through the control socket, with the
// provider that the tunnel host creates when it starts. Each tunnel thread runs an event loop
// of its own: the first also runs the listeners, the provider and UDP; accepted TCP flows go
// to the loops in turn and stay on theirs, so a flow's relay never changes threads. The
// control socket and the sleep monitor stay on the main loop.

#include "extension/runtime/ExtensionRuntime.hpp"
#include "extension/runtime/ManagerStore.hpp"
#include "platform/logind/AsioSleepMonitor.hpp"
#include "platform/netext/ProviderControl.hpp"
#include "platform/netext/TunnelHost.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::ext {

class CaptureTunnel final : public ProviderHost {
public:
    /// `backend`: nftables in the shipped program; the testing build may capture in memory.
    /// What a service manager's descriptor store gave this run and takes from it, and that
    /// store as this run left it (sent again to a supervisor that takes over).
    struct ManagedHandover {
        std::shared_ptr<netext::Handover> handover;
        std::shared_ptr<ManagerStore> store;
    };

    /// `handed` (handoverFromEnvironment); none: the capture and what the rules learned end
    /// with the process.
    CaptureTunnel(ExtensionRuntime& runtime, netext::CaptureBackend backend = netext::CaptureBackend::nftables,
                  ManagedHandover handed = {});
    ~CaptureTunnel() override;
    CaptureTunnel(const CaptureTunnel&) = delete;
    CaptureTunnel& operator=(const CaptureTunnel&) = delete;

    /// The notify protocol's descriptor store, when the service manager offers one ($FDSTORE):
    /// the descriptors it passed ($LISTEN_FDS, $LISTEN_FDNAMES) and the messages that store and
    /// drop them. Call it first thing in main, before any descriptor is opened.
    static ManagedHandover handoverFromEnvironment();

    /// Opens the control socket, follows sleep and wake, starts the tunnel's threads; with a
    /// kept profile also the tunnel, on the sockets, table and fake addresses handed over if
    /// there are any.
    std::optional<kv::Error> start() override;
    void whenStarted(std::function<void(std::optional<kv::Error>)> ready) override;
    /// Ends the control socket and the sleep monitor, then the tunnel's loop, then removes
    /// the capture rules. Idempotent.
    void stop() override;
    /// Which process identification runs.
    std::string statusDetail() const override;
    std::optional<CaptureFacts> captureFacts() const override;
    /// The whole store again, then readiness.
    bool announceAgain(const std::string& status) override;

private:
    void started(std::optional<kv::Error> keptTunnelError = std::nullopt);

    ExtensionRuntime& runtime_;
    netext::CaptureBackend backend_;
    std::shared_ptr<netext::Handover> handover_;
    std::shared_ptr<ManagerStore> store_;
    std::mutex readyMutex_;
    bool started_ = false;
    std::optional<kv::Error> keptTunnelError_;  // why the kept profile's tunnel did not start
    std::function<void(std::optional<kv::Error>)> ready_;
    /// An event loop whose handlers can be destroyed before any loop is: a flow on one loop may
    /// be held by a handler queued on another.
    class Loop : public asio::io_context {
    public:
        using asio::io_context::shutdown;
    };
    struct Thread {
        std::unique_ptr<Loop> loop;
        asio::executor_work_guard<asio::io_context::executor_type> guard;
        std::thread thread;
    };
    std::vector<Thread> threads_;
    std::unique_ptr<netext::TunnelHost> host_;
    std::unique_ptr<netext::ProviderControlServer> control_;
    std::unique_ptr<logind::AsioSleepMonitor> sleepMonitor_;
};

}  // namespace kv::ext
