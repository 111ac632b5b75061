#pragma once
// The give-up decision that brings the "cannot start" dialog, with its error tests and texts.
// The activation layer's error codes are read here, beside the installer that reports them.

#include "app/Models/Lifecycle/RetryHistory.hpp"
#include "platform/async/Error.hpp"

#include <cstdint>
#include <string>

namespace kv::app {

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
