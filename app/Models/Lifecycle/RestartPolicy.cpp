/*
 * Turns the restart settings into a report and into the wait before a restart. A caller draws a
 * factor with drawJitter and passes it to backoffDelay, which gets its curve from crashBackoff.
 * The failure count and the generator belong to the caller.
 */
#include "app/Models/Lifecycle/RestartPolicy.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"

namespace kv::app {

// The failure limit and the minimum interval are not copied: their defaults already come from the
// RestartSettings constants.
AutoRestartConfiguration makeConfiguration(const RestartSettings& settings, std::int64_t consecutiveFailures) {
    AutoRestartConfiguration c;
    c.autoRestartEnabled = settings.autoRestartEnabled;
    c.crashDetectionEnabled = settings.crashDetectionEnabled;
    c.autoRestartOnWakeEnabled = settings.autoRestartOnWakeEnabled;
    c.consecutiveFailures = consecutiveFailures;
    c.baseRetryDelay = settings.baseRetryDelay;
    c.backoffMultiplier = settings.backoffMultiplier;
    c.maxBackoffDelay = settings.maxBackoffDelay;
    return c;
}

Backoff crashBackoff(const RestartSettings& settings) {
    return Backoff::exponential(settings.baseRetryDelay, settings.backoffMultiplier, settings.maxBackoffDelay);
}

double backoffDelay(const RestartSettings& settings, std::int64_t consecutiveFailures, double jitter) {
    const Backoff backoff = crashBackoff(settings);
    const double exponential = backoff.curve(consecutiveFailures);
    // Computed for the log line only; the returned value comes from backoff.delay.
    const double jittered = exponential * jitter;
    const double result = backoff.delay(consecutiveFailures, jitter);
    KV_DEBUG(appLog(), "计算退避延迟: 基础=" + shortestDoubleText(settings.baseRetryDelay) +
                           "s, 指数=" + shortestDoubleText(exponential) + "s, 抖动=" + shortestDoubleText(jittered) +
                           "s, 最终=" + shortestDoubleText(result) + "s");
    return result;
}

// The shift keeps 53 bits, which a double holds exactly, and the divisor is their largest value,
// so both ends can occur. A fraction of 0.5 gives 1.0.
double drawJitter(std::mt19937_64& generator) {
    // A 53-bit fraction in [0, 1], scaled to the closed range.
    const double fraction = static_cast<double>(generator() >> 11) / static_cast<double>((std::uint64_t{1} << 53) - 1);
    return 0.8 + 0.4 * fraction;
}

}  // namespace kv::app
