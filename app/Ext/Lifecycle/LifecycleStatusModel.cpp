/*
 * Presents the lifecycle to the window as one object that keeps no state of its own. Reads go to
 * the core, restarts to the restart part and switches to the settings part, while changes come
 * back as signals relayed from the notices. Because getters read the core at call time, a receiver
 * of a change signal should ask again and not rely on values it read earlier.
 */
#include "app/Ext/Lifecycle/LifecycleStatusModel.hpp"

#include "app/Ext/Lifecycle/LifecycleCore.hpp"
#include "app/Ext/Lifecycle/LifecycleSettings.hpp"
#include "app/Ext/Lifecycle/StartAndRestart.hpp"

namespace kv::app {

LifecycleStatusModel::LifecycleStatusModel(const lifecycle::LifecycleCore& state, lifecycle::StartAndRestart& restarts,
                                           lifecycle::LifecycleSettings& settings, LifecycleNotices& notices,
                                           LifecycleEventLogger& journal)
    : state_(state), restarts_(restarts), settings_(settings), journal_(journal) {
    // A state change and a change of the other published values end in the same signal, so the
    // window needs one refresh path for both. A receiver cannot tell from the signal which of the
    // two happened.
    connect(&notices, &LifecycleNotices::extensionStateChanged, this, &LifecycleStatus::extensionStateChanged);
    connect(&notices, &LifecycleNotices::publishedValuesChanged, this, &LifecycleStatus::extensionStateChanged);
    // The notices object is used only for these connections and is not stored. Passing this as the
    // context ends them when the model is destroyed, so the lambda cannot run on a dead object.
    connect(&notices, &LifecycleNotices::ExtensionManualRestartRequired, this,
            [this](const QString& reason) { emit manualRestartRequired(reason); });
    connect(&notices, &LifecycleNotices::ExtensionManualRestartSucceeded, this,
            &LifecycleStatus::manualRestartSucceeded);
    connect(&notices, &LifecycleNotices::ExtensionManualRestartFailed, this, &LifecycleStatus::manualRestartFailed);
}

ExtensionState LifecycleStatusModel::extensionState() const { return state_.extensionState; }
std::optional<kv::Date> LifecycleStatusModel::lastConnectionTime() const { return state_.lastConnectionTime; }
int LifecycleStatusModel::connectionAttempts() const { return static_cast<int>(state_.connectionAttempts); }
void LifecycleStatusModel::markAsManualRestart() { restarts_.markAsManualRestart(); }
// Not a coroutine itself: the restart part's task is handed to the caller as it is. The same holds
// for the two calls below, so their results and errors reach the caller unaltered.
kv::task::Async<void> LifecycleStatusModel::manualRestartExtension() { return restarts_.manualRestartExtension(); }
kv::task::Async<void> LifecycleStatusModel::forceResetExtensionState() { return restarts_.forceResetExtensionState(); }
kv::task::Async<void> LifecycleStatusModel::refreshExtensionStatus() { return restarts_.refreshExtensionStatus(); }

// Leaves only a journal entry that the user asked for a diagnosis; no diagnosis runs from here.
void LifecycleStatusModel::recordSystemDiagnosis() {
    journal_.logEvent(EventType::configurationChanged, EventSource::system, "用户触发系统诊断", std::nullopt,
                      EventSeverity::info);
}

std::optional<ConnectionHealth> LifecycleStatusModel::connectionHealth() const { return state_.connectionHealth; }
std::optional<ExtensionInfo> LifecycleStatusModel::extensionInfo() const { return state_.extensionInfo; }

// Copies five values out of the settings part's configuration into the window's own summary type.
// A field added to that type stays at its default until it is copied here too.
RestartConfigurationSummary LifecycleStatusModel::autoRestartConfiguration() const {
    const auto configuration = settings_.autoRestartConfiguration();
    RestartConfigurationSummary summary;
    summary.autoRestartEnabled = configuration.autoRestartEnabled;
    summary.crashDetectionEnabled = configuration.crashDetectionEnabled;
    summary.autoRestartOnWakeEnabled = configuration.autoRestartOnWakeEnabled;
    summary.consecutiveFailures = configuration.consecutiveFailures;
    summary.maxConsecutiveFailures = configuration.maxConsecutiveFailures;
    return summary;
}

// The core is const in this class, so changes go through the settings part, which also logs them
// and applies their side effects.
void LifecycleStatusModel::setAutoRestartEnabled(bool enabled) { settings_.setAutoRestartEnabled(enabled); }
void LifecycleStatusModel::setAutoRestartOnWakeEnabled(bool enabled) { settings_.setAutoRestartOnWakeEnabled(enabled); }
std::optional<RulesNotice> LifecycleStatusModel::rulesNotice() const { return state_.rulesNotice(); }

}  // namespace kv::app
