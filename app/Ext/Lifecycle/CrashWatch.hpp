#pragma once
// A lost link: the outside stop, the data-flow watch, the crash test and the crash's handling.
// The link to the extension reports to it.

#include "app/Ext/LinkLifecycle.hpp"
#include "app/Ext/Lifecycle/LifecycleCore.hpp"

namespace kv::app::lifecycle {

class StartAndRestart;
class AutomaticRestart;
class WakeRecovery;
class LifecyclePrompts;

class CrashWatch final : public LinkLifecycle {
public:
    CrashWatch(LifecycleCore& core, StartAndRestart& starts, AutomaticRestart& automatic, WakeRecovery& wake,
               LifecyclePrompts& prompts)
        : core_(core), starts_(starts), automatic_(automatic), wake_(wake), prompts_(prompts) {}

    bool isTerminating() const override { return core_.isTerminating; }
    void handleExtensionDisconnection() override;

    // ---- the data-flow watch
    void startExtensionProcessMonitoring();
    void stopExtensionProcessMonitoring() override;
    bool isDataFlowMonitorRunning() const { return dataFlowMonitor_.has_value(); }
    void checkExtensionDataFlow();
    void recordDataFlow();
    const std::optional<kv::Date>& lastDataFlowTime() const { return lastDataFlowTime_; }
    void setLastDataFlowTime(kv::Date time) override { lastDataFlowTime_ = time; }

    // ---- the extension's supervisor
    /// Follows the supervisor of the extension just linked (where there is one).
    void followSupervisor();
    void stopFollowingSupervisor();

    // ---- crash detection and handling
    void detectExtensionCrash();
    double getRecentSleepTolerance();
    bool isStillInSleepState();
    bool hasRecentSleepEvent(double within);
    /// Starts the bounded evidence query; a crash found is handled when it still applies.
    void checkSystemLogsForCrash();
    void handleExtensionCrash(const std::string& reason);
    bool shouldShowUnrecoverableDialog();

private:
    /// The last steps of a lost link's handling: the quick restart or the reconnection.
    void continueAfterLoss();
    /// Waits (bounded) for the supervisor's record of the lost link's extension; decides by it,
    /// or by the link's age when there is none.
    kv::task::Async<void> decideByExitRecord(ExtensionState stateAtLoss, std::optional<int> pid, kv::Date lostAt);
    void decideByExtensionEnd(const ExtensionEnd& end);
    /// Counts the lost link's crash, with the supervisor's records of the window.
    void armDataFlowTick();
    kv::task::Async<void> crashEvidenceTask();

    LifecycleCore& core_;
    StartAndRestart& starts_;
    AutomaticRestart& automatic_;
    WakeRecovery& wake_;
    LifecyclePrompts& prompts_;
    std::optional<kv::task::ScheduledCall> dataFlowMonitor_;
    std::optional<kv::Date> lastDataFlowTime_;
    /// The extension process whose end the last lost link was; a restarted one differs.
    std::optional<int> endedExtensionPid_;
};

}  // namespace kv::app::lifecycle
