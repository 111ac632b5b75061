/*
 * Declares the object through which the window sees and steers the lifecycle, behind the
 * LifecycleStatus interface. It owns none of the parts it joins, so whoever creates it must keep
 * them alive for as long as it exists.
 */
#pragma once
// The window's lifecycle status over the lifecycle's parts: the published state read from the
// core, the user's restarts through start and restart, the restart settings, and the notices.

#include "app/Ext/Lifecycle/LifecycleEventLogger.hpp"
#include "app/Ext/Lifecycle/LifecycleNotices.hpp"
#include "app/Models/Lifecycle/LifecycleStatus.hpp"

namespace kv::app {

namespace lifecycle {
// Forward declarations are enough for the references below, and they spare the window's code the
// headers of these parts.
class LifecycleCore;
class LifecycleSettings;
class StartAndRestart;
}  // namespace lifecycle

class LifecycleStatusModel final : public LifecycleStatus {
public:
    // The notices are needed only while the signals are being connected, which is why no member
    // holds them.
    LifecycleStatusModel(const lifecycle::LifecycleCore& state, lifecycle::StartAndRestart& restarts,
                         lifecycle::LifecycleSettings& settings, LifecycleNotices& notices,
                         LifecycleEventLogger& journal);

    ExtensionState extensionState() const override;
    std::optional<kv::Date> lastConnectionTime() const override;
    int connectionAttempts() const override;
    void markAsManualRestart() override;
    kv::task::Async<void> manualRestartExtension() override;
    kv::task::Async<void> forceResetExtensionState() override;
    kv::task::Async<void> refreshExtensionStatus() override;
    void recordSystemDiagnosis() override;
    std::optional<ConnectionHealth> connectionHealth() const override;
    std::optional<ExtensionInfo> extensionInfo() const override;
    RestartConfigurationSummary autoRestartConfiguration() const override;
    void setAutoRestartEnabled(bool enabled) override;
    void setAutoRestartOnWakeEnabled(bool enabled) override;
    std::optional<RulesNotice> rulesNotice() const override;

private:
    // Const, so this class can read the published state but has to go through the parts below to
    // change it.
    const lifecycle::LifecycleCore& state_;
    lifecycle::StartAndRestart& restarts_;
    lifecycle::LifecycleSettings& settings_;
    LifecycleEventLogger& journal_;
};

}  // namespace kv::app
