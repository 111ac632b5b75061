/*
 * Applies the user's restart switches to the settings held in the shared core, so the other
 * lifecycle parts see a change at once. Two of the switches also act immediately, on the
 * reconnection timer and on the crash monitoring. Nothing is compared with the old value, so
 * setting the same value again repeats the effects and the records.
 */
#include "app/Ext/Lifecycle/LifecycleSettings.hpp"

#include "app/Ext/Lifecycle/CrashWatch.hpp"
#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"

namespace kv::app::lifecycle {

using namespace lifecycle_output;

void LifecycleSettings::setAutoRestartEnabled(bool enabled) {
    core_.settings.autoRestartEnabled = enabled;
    KV_INFO(core_.log, std::string("自动重启已") + (enabled ? "启用" : "禁用"));
    // A reconnection already scheduled would otherwise still fire after the user switched restarts
    // off. Switching on schedules nothing by itself.
    if (!enabled) core_.invalidateReconnectionTimer();
    core_.logJournal(EventType::configurationChanged, EventSource::app, "自动重启设置变更",
                     EventDetails{{"enabled", boolText(enabled)}}, EventSeverity::info);
}

void LifecycleSettings::setAutoRestartOnWakeEnabled(bool enabled) {
    core_.settings.autoRestartOnWakeEnabled = enabled;
    KV_INFO(core_.log, std::string("系统唤醒后自动重启已") + (enabled ? "启用" : "禁用"));
    core_.logJournal(EventType::configurationChanged, EventSource::app, "系统唤醒后自动重启设置变更",
                     EventDetails{{"enabled", boolText(enabled)}}, EventSeverity::info);
}

void LifecycleSettings::setCrashDetectionEnabled(bool enabled) {
    core_.settings.crashDetectionEnabled = enabled;
    KV_INFO(core_.log, std::string("崩溃检测已") + (enabled ? "启用" : "禁用"));
    // Monitoring runs only for a connected extension. Enabling detection in another state, such as
    // starting, takes the stop branch and leaves just the setting behind.
    if (enabled && core_.extensionState == ExtensionState::connected)
        crashWatch_.startExtensionProcessMonitoring();
    else
        crashWatch_.stopExtensionProcessMonitoring();
    core_.logJournal(EventType::configurationChanged, EventSource::app, "崩溃检测设置变更",
                     EventDetails{{"enabled", boolText(enabled)}}, EventSeverity::info);
}

// This switch lives in the event logger and not in the core's settings.
void LifecycleSettings::setVerboseLogging(bool enabled) {
    core_.eventLogger.setVerboseLoggingEnabled(enabled);
    const auto text = lifecycle_texts::verboseLoggingChanged(enabled);
    KV_LOG(core_.log, text.level, text.text);
}

// Built afresh on each call, so the failure count is the one at that moment and a kept copy goes
// stale.
AutoRestartConfiguration LifecycleSettings::autoRestartConfiguration() const {
    return makeConfiguration(core_.settings, core_.consecutiveFailures());
}

}  // namespace kv::app::lifecycle
