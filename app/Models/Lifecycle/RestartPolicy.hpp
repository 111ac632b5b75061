#pragma once
// The lifecycle manager's restart settings with their report, the crash back-off, and the
// give-up decision that brings the "cannot start" dialog, with its error tests and texts.

#include "app/Models/Lifecycle/RetryHistory.hpp"
#include "platform/async/Error.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <string>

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

/// base × multiplier^(failures − 1) × jitter, capped after the jitter; jitter in [0.8, 1.2].
double backoffDelay(const RestartSettings& settings, std::int64_t consecutiveFailures, double jitter);
/// A uniform draw from [0.8, 1.2].
double drawJitter(std::mt19937_64& generator);

/// The error codes that count as critical system errors, compared in the activation
/// layer's error domain only.
bool isCriticalSystemError(const kv::Error& error);
/// A description with one of the sleep words, or a link error with code -2 or -3.
bool isSleepRelatedSystemError(const kv::Error& error);
/// The final error as the "cannot start" dialog names it.
std::string describeUnrecoverableError(const kv::Error& error);
/// A sleep is recorded and the effective retry time is still under 30 s.
bool isInPostSleepBufferPeriod(const RetryHistory& history);

struct UnrecoverableCheck {
    bool isShowingUnrecoverableDialog = false;
    bool isManualRestart = false;
    bool inWakeupRecovery = false;
    std::int64_t consecutiveFailures = 0;
};

/// The ordered give-up test; writes its log lines.
bool shouldShowUnrecoverableDialog(const UnrecoverableCheck& check, const RetryHistory& history);

}  // namespace kv::app
