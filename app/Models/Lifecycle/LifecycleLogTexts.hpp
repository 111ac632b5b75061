#pragma once
// The lifecycle manager's fixed log texts with their levels, and the description of a change
// of the link's latency.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::log {
enum class Level : int;
}

namespace kv::app::lifecycle_texts {

struct LogText {
    kv::log::Level level;
    std::string text;
    bool operator==(const LogText&) const = default;
};

// `error` is the error's localized description; `date` the date's text.
LogText startExtensionFailed(std::string_view error);                        // error
LogText connectExistingExtensionFailed(std::string_view error);              // warning
LogText quickRestartFailed(std::string_view error);                          // error
LogText autoRestartFailed(std::string_view error);                           // error
LogText reconnectionAttemptFailed(std::string_view error);                   // error
LogText crashHandlerStarted(std::string_view reason, bool isManualRestart);  // error
LogText notifyUserCalled(std::string_view reason, bool isManualRestart);     // warning
LogText systemLogCheckFailed(std::string_view error);                        // debug
LogText verboseLoggingChanged(bool enabled);                                 // info
LogText wakeListenerFired(std::string_view date);                            // info
LogText wakeRecoveryFailed(std::string_view error);                          // error
LogText forcedRetryRecoveryFailed(std::string_view error);                   // error
LogText wakeRecoveryCancelled(std::string_view reason);                      // info
LogText unrecoverableDialogShown(std::string_view error);                    // error
LogText wakeRecoveryFailedDialogShown();                                     // error
LogText stopOnTerminationFailed(std::string_view error);                     // error
LogText systemSleepRecorded(std::string_view date);                          // info

/// The manual-restart alert's reason: the reason, then what the user can do about it.
std::string manualRestartAdvice(std::string_view reason);

/// The call-stack lines after "📍 CALL-STACK: 对话框调用栈:": "  " + index (from 0) + ": " + symbol
/// for the first min(8, n) symbols.
std::vector<std::string> callStackLines(const std::vector<std::string>& symbols);

/// prefix + reason + ", 手动重启标记: " + "true" or "false".
std::string manualRestartFlagText(std::string_view prefix, std::string_view reason, bool isManualRestart);

/// The "延迟变化" detail: latencies in seconds shown as milliseconds with two decimals.
std::string describeLatencyChange(std::optional<double> previous, std::optional<double> current);

}  // namespace kv::app::lifecycle_texts
