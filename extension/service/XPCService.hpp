#pragma once
// The extension's XPC service: the one object the rest of the extension talks to about the
// application. It composes three parts, each with its own state and lock: the link
// (listener, current connection, application proxy; AppLink), the health monitor of the
// application with its tolerance and recovery modes and the graceful shutdown
// (AppHealthMonitor), and the batches of DNS runtime events (DNSRuntimeEventBatcher).

#include "extension/core/ExtensionSettings.hpp"
#include "extension/core/TimerScheduler.hpp"
#include "extension/service/AppHealthMonitor.hpp"
#include "extension/service/AppLink.hpp"
#include "extension/service/DNSRuntimeEventBatcher.hpp"
#include "extension/service/ProviderCommunicationHandler.hpp"
#include "public/AppExtensionProtocols.hpp"
#include "public/DNSRuntimeEvent.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::ext {

class SystemLog;

class ProviderCommunicationDelegate {
public:
    virtual ~ProviderCommunicationDelegate() = default;
    virtual void didReceiveInitRequest(std::function<void(bool)> completion) = 0;
};

class XPCService final : public ProviderCommunicationDelegate, public std::enable_shared_from_this<XPCService> {
public:
    /// What the service does to things it does not own; both are required.
    struct Hooks {
        /// Ends the process with a status (0: start me again; 1: no restart expected).
        std::function<void(int status)> exitProcess;
        /// Switches the connection statistics off without waiting.
        std::function<void()> stopStatistics;
        /// Waits a short bounded time for queued log records to reach the application (optional).
        std::function<void()> drainLog;
    };

    using HealthState = AppHealthMonitor::State;

    static constexpr std::int64_t maxAppExitRetries = AppHealthMonitor::maxAppExitRetries;
    static constexpr std::size_t maxDNSRuntimeEventBatchSize = DNSRuntimeEventBatcher::maxDNSRuntimeEventBatchSize;
    static constexpr std::size_t maxPendingDNSRuntimeEvents = DNSRuntimeEventBatcher::maxPendingDNSRuntimeEvents;

    /// `executor` runs the commands that wait (profile apply, forced start, diagnostics);
    /// `commands` is handed to the command handler of every accepted connection; `systemLog`,
    /// when given, traces the log forwarding. Throws std::invalid_argument without both hooks.
    static std::shared_ptr<XPCService> create(TimerScheduler& scheduler, asio::any_io_executor executor,
                                              ExtensionSettings settings, Hooks hooks,
                                              ProviderCommunicationHandler::Environment commands,
                                              std::shared_ptr<SystemLog> systemLog = {});

    ~XPCService() override;
    XPCService(const XPCService&) = delete;
    XPCService& operator=(const XPCService&) = delete;

    const ExtensionSettings& settings() const { return settings_; }
    TimerScheduler& scheduler() const { return scheduler_; }
    const asio::any_io_executor& executor() const { return executor_; }
    /// Ends the process through the exit hook.
    void exitProcess(int status) { hooks_.exitProcess(status); }

    // Link.
    /// Listens on the link's socket in the run folder (KESTRELVANE_RUN_DIR); peers of
    /// root and of the application's user (the settings' applicationUser) are accepted. False
    /// when the socket cannot be set up.
    bool start();
    /// Stops accepting connections and removes the socket file.
    void stopListening();
    /// Process end: stops listening (the socket file goes), ends the current connection
    /// and stops the IPC thread.
    void shutdown();
    /// The listener's delegate: sets up a new connection and makes it current.
    bool listener(const std::shared_ptr<ipc::Connection>& newConnection);

    /// Makes an accepted (peer-checked) connection current: a new handler is created and
    /// handed to `exportHandler`, the link state stored, `resume` called, then the health
    /// monitor started. The previous connection stays open, served by its own handler.
    std::shared_ptr<ProviderCommunicationHandler> acceptConnection(
        std::shared_ptr<AppConnection> connection, std::shared_ptr<AppCommunication> proxy,
        const std::function<void(const std::shared_ptr<ProviderCommunicationHandler>&)>& exportHandler = {},
        const std::function<void()>& resume = {});
    /// End action of a connection (invalidated or interrupted). A connection that is no
    /// longer current leaves the current one in place.
    void connectionDidEnd(const std::shared_ptr<AppConnection>& connection);
    /// Ends the current connection; the listener keeps accepting.
    void stop();
    void willSleep();
    void didWake();
    /// One encoded LogRecord to the application; dropped without a connection.
    void forwardLog(ByteBuffer record);
    /// `count` records as receiveLog: frames (XPCLogDestination).
    void forwardLogFrames(ByteBuffer frames, std::size_t count);

    std::shared_ptr<AppCommunication> appProxy() const { return link_->appProxy(); }
    bool hasCurrentConnection() const { return link_->hasCurrentConnection(); }
    /// Whether `handler` serves the current connection (and not one it replaced).
    bool isCurrentHandler(const ProviderCommunicationHandler* handler) const {
        return link_->isCurrentHandler(handler);
    }
    bool isSystemSleeping() const { return monitor_->isSystemSleeping(); }

    void didReceiveInitRequest(std::function<void(bool)> completion) override;

    // Health monitor.
    void startAppHealthMonitoring() { monitor_->startAppHealthMonitoring(); }
    void stopAppHealthMonitoring() { monitor_->stopAppHealthMonitoring(); }
    void performAppHealthCheck() { monitor_->performAppHealthCheck(); }
    void initiateGracefulShutdown(ShutdownReason reason) { monitor_->initiateGracefulShutdown(reason); }

    /// Probes may take the tolerance time-out and the tolerance failure limit for `duration`.
    void enterWakeupToleranceMode(ExtensionSettings::Duration duration) { monitor_->enterWakeupToleranceMode(duration); }
    /// The same for the configured wake-up tolerance (180 s by default).
    void enterWakeupToleranceMode();
    void enterRecoveryMode(ExtensionSettings::Duration duration) { monitor_->enterRecoveryMode(duration); }
    /// Leaves recovery mode if `generation` is current or absent; true when it left it.
    bool exitRecoveryModeIfCurrent(std::optional<std::uint64_t> generation) {
        return monitor_->exitRecoveryModeIfCurrent(generation);
    }

    HealthState healthState() const { return monitor_->state(); }

    // DNS runtime events.
    /// Queues one event; true when a batch is due at once (the caller then flushes).
    bool enqueueDNSRuntimeEvent(DNSRuntimeEvent event) { return events_->enqueueDNSRuntimeEvent(std::move(event)); }
    /// Sends every pending event as one batch. Any thread.
    void flushDNSRuntimeEvents() { events_->flushDNSRuntimeEvents(); }
    /// The producer's path: enqueue, and flush at once when a batch is due.
    void recordDNSRuntimeEvent(DNSRuntimeEvent event) { events_->recordDNSRuntimeEvent(std::move(event)); }
    std::vector<DNSRuntimeEvent> pendingDNSRuntimeEvents() const { return events_->pendingDNSRuntimeEvents(); }

private:
    XPCService(TimerScheduler& scheduler, asio::any_io_executor executor, ExtensionSettings settings, Hooks hooks,
               ProviderCommunicationHandler::Environment commands, std::shared_ptr<SystemLog> systemLog);
    /// Builds the parts that call back into the service (they hold it weakly).
    void assemble();

    TimerScheduler& scheduler_;
    asio::any_io_executor executor_;
    const ExtensionSettings settings_;
    Hooks hooks_;
    ProviderCommunicationHandler::Environment commands_;
    std::shared_ptr<SystemLog> systemLog_;

    std::unique_ptr<AppLink> link_;
    std::shared_ptr<AppHealthMonitor> monitor_;
    std::shared_ptr<DNSRuntimeEventBatcher> events_;
};

}  // namespace kv::ext
