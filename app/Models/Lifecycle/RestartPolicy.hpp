#pragma once
// The lifecycle manager's restart settings with their report, and the crash back-off.

#include "app/Models/Lifecycle/Backoff.hpp"

#include <cstdint>
#include <random>

namespace kv::app {

struct RestartSettings {
    static constexpr std::int64_t maxConsecutiveFailures = 3;
    static constexpr double minRestartInterval = 10.0;  // seconds

    bool autoRestartEnabled = true;
    bool crashDetectionEnabled = true;
    bool autoRestartOnWakeEnabled = true;
    double baseRetryDelay = 2.0;  // seconds
    double backoffMultiplier = 1.5;
    double maxBackoffDelay = 300.0;  // seconds
};

/// What the status popover shows: the switches, the count and the back-off values.
struct AutoRestartConfiguration {
    bool autoRestartEnabled = true;
    bool crashDetectionEnabled = true;
    bool autoRestartOnWakeEnabled = true;
    std::int64_t consecutiveFailures = 0;
    std::int64_t maxConsecutiveFailures = RestartSettings::maxConsecutiveFailures;
    double minRestartInterval = RestartSettings::minRestartInterval;
    double baseRetryDelay = 2.0;
    double backoffMultiplier = 1.5;
    double maxBackoffDelay = 300.0;
    bool operator==(const AutoRestartConfiguration&) const = default;
};

AutoRestartConfiguration makeConfiguration(const RestartSettings& settings, std::int64_t consecutiveFailures);

/// The settings' exponential back-off.
Backoff crashBackoff(const RestartSettings& settings);
/// base × multiplier^(failures − 1) × jitter, capped after the jitter; jitter in [0.8, 1.2].
double backoffDelay(const RestartSettings& settings, std::int64_t consecutiveFailures, double jitter);
/// A uniform draw from [0.8, 1.2].
double drawJitter(std::mt19937_64& generator);

}  // namespace kv::app
