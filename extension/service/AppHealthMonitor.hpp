#pragma once
// The health monitor of the application ("com.kestrelvane.ext.healthcheck"): probes the
// application's healthCheck every interval, counts failed and unanswered probes, and starts
// the graceful shutdown at the limit. Tolerance mode raises the time-out and the limit for a
// while (after wake, at provider starts); recovery mode silences the probes while the
// application recovers. All state is under one lock; no lock is held while logging,
// sending or calling out.

#include "extension/core/ExtensionSettings.hpp"
#include "extension/core/TimerScheduler.hpp"
#include "public/AppExtensionProtocols.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kv::ext {

enum class ShutdownReason { providerNil, appExited, healthCheckTimeout };
std::string_view caseName(ShutdownReason reason);

struct ToleranceMode {
    using Duration = ExtensionSettings::Duration;

    bool isActive = false;
    std::optional<kv::MonotonicTime> startTime;  // monotonic
    std::optional<Duration> duration;
    std::optional<Duration> adjustedTimeout;
    std::optional<std::int64_t> adjustedMaxFailures;
    Duration originalTimeout = std::chrono::seconds(8);
    std::int64_t originalMaxFailures = 3;

    Duration timeout() const { return adjustedTimeout.value_or(originalTimeout); }
    std::int64_t maxFailures() const { return adjustedMaxFailures.value_or(originalMaxFailures); }
};

class AppHealthMonitor final : public std::enable_shared_from_this<AppHealthMonitor> {
public:
    /// What the monitor works with that it does not own.
    struct Link {
        /// The current application proxy, or none.
        std::function<std::shared_ptr<AppCommunication>()> appProxy;
        /// Ends the current connection (the service's stop()).
        std::function<void()> stop;
        /// Switches the connection statistics off without waiting.
        std::function<void()> stopStatistics;
        /// Ends the process with a status.
        std::function<void(int status)> exitProcess;
    };

    struct State {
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

    static std::shared_ptr<AppHealthMonitor> create(TimerScheduler& scheduler, const ExtensionSettings& settings,
                                                    Link link);
    ~AppHealthMonitor();
    AppHealthMonitor(const AppHealthMonitor&) = delete;
    AppHealthMonitor& operator=(const AppHealthMonitor&) = delete;

    /// Probes at once, then every interval; skipped while the system sleeps.
    void startAppHealthMonitoring();
    void stopAppHealthMonitoring();
    void performAppHealthCheck();
    void handleAppHealthCheckSuccess(kv::ClockDuration duration);
    void handleAppHealthCheckFailure(const std::string& reason);
    void initiateGracefulShutdown(ShutdownReason reason);

    void setSystemSleeping(bool sleeping);
    bool isSystemSleeping() const;

    void enterWakeupToleranceMode(ExtensionSettings::Duration duration);
    void enterRecoveryMode(ExtensionSettings::Duration duration);
    /// Leaves recovery mode if `generation` is current or absent; true when it left it.
    bool exitRecoveryModeIfCurrent(std::optional<std::uint64_t> generation);

    State state() const;

private:
    struct HealthLoop;

    AppHealthMonitor(TimerScheduler& scheduler, const ExtensionSettings& settings, Link link);
    void healthLoopStep(const std::shared_ptr<HealthLoop>& loop);

    TimerScheduler& scheduler_;
    const ExtensionSettings settings_;
    Link link_;

    mutable std::mutex mutex_;
    std::shared_ptr<HealthLoop> appHealthTask_;
    bool isSystemSleeping_ = false;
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
};

}  // namespace kv::ext
