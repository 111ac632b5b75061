#pragma once
// The dialogs: the give-up dialog, the manual-restart notice, the failed wake recovery, and
// what their answers do (quit, relaunch, forced retry, log export).

#include "app/Ext/Lifecycle/LifecycleCore.hpp"

namespace kv::app::lifecycle {

class StartAndRestart;
class CrashWatch;
class WakeRecovery;
class Termination;

class LifecyclePrompts {
public:
    LifecyclePrompts(LifecycleCore& core, StartAndRestart& starts, CrashWatch& crashWatch, WakeRecovery& wake,
                     Termination& termination)
        : core_(core), starts_(starts), crashWatch_(crashWatch), wake_(wake), termination_(termination) {}

    void showUnrecoverableExtensionDialog(const kv::Error& finalError);
    void notifyUserManualRestartRequired(const std::string& reason);
    void showWakeupRecoveryFailedDialog();

    // ---- answers
    void handleUserConfirmedExit(const std::string& reason);
    void handleRestartApplication();
    void handleForceRetry();
    kv::task::Async<void> handleExportDiagnosticLogs();

private:
    /// Exports the logs, then quits for `reason`.
    void exportThenExit(std::string label, std::string reason);

    LifecycleCore& core_;
    StartAndRestart& starts_;
    CrashWatch& crashWatch_;
    WakeRecovery& wake_;
    Termination& termination_;
};

}  // namespace kv::app::lifecycle
