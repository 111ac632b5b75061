#pragma once
// The extension's end of the link to the application: the current connection and its
// AppCommunication proxy, the health monitor of the application with its tolerance and
// recovery modes, the graceful shutdown, the DNS runtime event batches and log forwarding.

#include "extension/core/TimerScheduler.hpp"
#include "extension/core/ExtensionSettings.hpp"
#include "extension/service/ProviderCommunicationHandler.hpp"
#include "public/AppExtensionProtocols.hpp"
#include "public/DNSRuntimeEvent.hpp"

#include <asio/any_io_executor.hpp>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::xpc {
class Connection;
class IpcThread;
class Listener;
}  // namespace kv::xpc

namespace kv::ext {

class SystemLog;

/// One accepted application connection, as the service sees it.
class AppConnection {
public:
    virtual ~AppConnection() = default;
    /// Ends the connection; its end action runs later.
    virtual void invalidate() = 0;
};

class ProviderCommunicationDelegate {
public:
    virtual ~ProviderCommunicationDelegate() = default;
    virtual void didReceiveInitRequest(std::function<void(bool)> completion) = 0;
};

enum class ShutdownReason { providerNil, appExited, healthCheckTimeout };
std::string_view caseName(ShutdownReason reason);

struct ToleranceMode {
    bool isActive = false;
    std::optional<TimerScheduler::Clock::time_point> startTime;  // monotonic
    std::optional<double> duration;                         // seconds
    std::optional<double> adjustedTimeout;                  // seconds
    std::optional<std::int64_t> adjustedMaxFailures;
    double originalTimeout = 8.0;
    std::int64_t originalMaxFailures = 3;

    double timeout() const { return adjustedTimeout.value_or(originalTimeout); }
    std::int64_t maxFailures() const { return adjustedMaxFailures.value_or(originalMaxFailures); }
};

class XPCService final : public ProviderCommunicationDelegate, public std::enable_shared_from_this<XPCService> {
public:
    /// What the service does to things it does not own; both are required.
    struct Hooks {
        /// Ends the process with a status (0: start me again; 1: no restart expected).
        std::function<void(int status)> exitProcess;
        /// Switches the connection statistics off without waiting.
        std::function<void()> stopStatistics;
    };

    /// Health state as one copy, for callers that report it and for tests.
    struct HealthState {
        std::int64_t appHealthFailureCount = 0;
        bool isPerformingHealthCheck = false;
        std::optional<std::chrono::system_clock::time_point> lastSuccessfulHealthCheck;
        ToleranceMode toleranceMode;
        std::uint64_t toleranceModeGeneration = 0;
        bool isInRecoveryMode = false;
        std::uint64_t recoveryModeGeneration = 0;
        std::int64_t appExitRetryCount = 0;
        bool isMonitoring = false;
        bool isSystemSleeping = false;
    };

    static constexpr std::int64_t maxAppExitRetries = 3;
    static constexpr std::size_t maxDNSRuntimeEventBatchSize = 32;
    static constexpr std::size_t maxPendingDNSRuntimeEvents = 128;

    /// `executor` runs the commands that wait (profile apply, forced start, diagnostics);
    /// `commands` is handed to the command handler of every accepted connection; `systemLog`,
    /// when given, traces the log forwarding. Throws std::invalid_argument without both hooks.
    static std::shared_ptr<XPCService> create(TimerScheduler& scheduler, asio::any_io_executor executor,
                                              ExtensionSettings settings, Hooks hooks,
                                              ProviderCommunicationHandler::Environment commands,
                                              std::shared_ptr<SystemLog> systemLog = {});
    /// The process's instance: the one the extension's runtime installed; none without a runtime.
    static std::shared_ptr<XPCService> shared();

    ~XPCService() override;
    XPCService(const XPCService&) = delete;
    XPCService& operator=(const XPCService&) = delete;

    const ExtensionSettings& settings() const { return settings_; }
    TimerScheduler& scheduler() const { return scheduler_; }
    const asio::any_io_executor& executor() const { return executor_; }
    /// Ends the process through the exit hook.
    void exitProcess(int status) { hooks_.exitProcess(status); }

    // Link.
    /// Listens on the Mach service's socket in the run folder (KESTRELVANE_RUN_DIR); peers of
    /// root and of the application's user (the settings' applicationUser) are accepted. False
    /// when the socket cannot be set up.
    bool start();
    /// Stops accepting connections and removes the socket file.
    void stopListening();
    /// Process end: stops listening (the socket file goes), ends the current connection
    /// and stops the IPC thread.
    void shutdown();
    /// The listener's delegate: sets up a new connection and makes it current.
    bool listener(const std::shared_ptr<xpc::Connection>& newConnection);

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
    void forwardLog(Data record);

    std::shared_ptr<AppCommunication> appProxy() const;
    bool hasCurrentConnection() const;
    bool isSystemSleeping() const;

    void didReceiveInitRequest(std::function<void(bool)> completion) override;

    // Health monitor.
    void startAppHealthMonitoring();
    void stopAppHealthMonitoring();
    void performAppHealthCheck();
    void handleAppHealthCheckSuccess(double duration);
    void handleAppHealthCheckFailure(const std::string& reason);
    void initiateGracefulShutdown(ShutdownReason reason);

    /// Probes may take the tolerance time-out and the tolerance failure limit for `duration` seconds.
    void enterWakeupToleranceMode(double duration);
    /// The same for the configured wake-up tolerance (180 s by default).
    void enterWakeupToleranceMode();
    void enterRecoveryMode(double duration);
    /// Leaves recovery mode if `generation` is current or absent; true when it left it.
    bool exitRecoveryModeIfCurrent(std::optional<std::uint64_t> generation);

    HealthState healthState() const;

    // DNS runtime events.
    /// Queues one event; true when a batch is due at once (the caller then flushes).
    bool enqueueDNSRuntimeEvent(DNSRuntimeEvent event);
    /// Sends every pending event as one batch. Any thread.
    void flushDNSRuntimeEvents();
    /// The producer's path: enqueue, and flush at once when a batch is due.
    void recordDNSRuntimeEvent(DNSRuntimeEvent event);
    std::vector<DNSRuntimeEvent> pendingDNSRuntimeEvents() const;

private:
    struct HealthLoop;

    XPCService(TimerScheduler& scheduler, asio::any_io_executor executor, ExtensionSettings settings, Hooks hooks,
               ProviderCommunicationHandler::Environment commands, std::shared_ptr<SystemLog> systemLog);

    void healthLoopStep(const std::shared_ptr<HealthLoop>& loop);
    void trimPendingDNSRuntimeEventsLocked();
    void clearPendingDNSRuntimeEvents();
    TimerScheduler::Clock::duration probeTimeoutFor(double seconds) const;

    TimerScheduler& scheduler_;
    asio::any_io_executor executor_;
    const ExtensionSettings settings_;
    Hooks hooks_;
    ProviderCommunicationHandler::Environment commands_;
    std::shared_ptr<SystemLog> systemLog_;

    std::unique_ptr<xpc::IpcThread> ipcThread_;
    std::shared_ptr<xpc::Listener> listener_;

    // Link state; never held while logging, sending or waiting.
    mutable std::mutex linkLock_;
    std::shared_ptr<AppConnection> currentConnection_;
    std::shared_ptr<ProviderCommunicationHandler> communicationHandler_;
    std::shared_ptr<AppCommunication> appProxy_;
    std::shared_ptr<HealthLoop> appHealthTask_;
    bool isSystemSleeping_ = false;

    // Health, tolerance and recovery state ("com.kestrelvane.ext.healthcheck").
    // Taken before linkLock_ where both are needed, never after.
    mutable std::mutex healthCheckQueue_;
    std::int64_t appHealthFailureCount_ = 0;
    bool isPerformingHealthCheck_ = false;
    std::optional<std::chrono::system_clock::time_point> lastSuccessfulHealthCheck_;
    ToleranceMode toleranceMode_;
    std::shared_ptr<TimerScheduler::Timer> toleranceModeTask_;
    std::uint64_t toleranceModeGeneration_ = 0;
    bool isInRecoveryMode_ = false;
    std::shared_ptr<TimerScheduler::Timer> recoveryModeTask_;
    std::uint64_t recoveryModeGeneration_ = 0;
    std::int64_t appExitRetryCount_ = 0;

    // DNS runtime event queue ("com.kestrelvane.ext.dns-runtime-events").
    mutable std::mutex dnsRuntimeEventQueue_;
    std::vector<DNSRuntimeEvent> pendingDNSRuntimeEvents_;
    std::shared_ptr<TimerScheduler::Timer> dnsRuntimeEventFlushTask_;
};

}  // namespace kv::ext
