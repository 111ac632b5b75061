#pragma once
// What the main window reads and calls of the lifecycle manager: its published
// extension state and the user's lifecycle actions. The lifecycle manager implements
// it; until it is wired, StaticLifecycleStatus stands in.

#ifndef Q_MOC_RUN
#include "app/Models/Lifecycle/ExtensionState.hpp"
#include "platform/qt/Async.hpp"
#endif

#include <QObject>

#include <string>

namespace kv::app {

class LifecycleStatus : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual ExtensionState extensionState() const = 0;
    virtual void markAsManualRestart() = 0;
    virtual kv::task::Async<void> manualRestartExtension() = 0;
    virtual kv::task::Async<void> forceResetExtensionState() = 0;
    virtual kv::task::Async<void> refreshExtensionStatus() = 0;
    /// The user ran the system diagnosis: one configurationChanged event for the journal.
    virtual void recordSystemDiagnosis() = 0;

signals:
    void extensionStateChanged();
    /// The manager asks the user to restart the extension by hand.
    void manualRestartRequired(const QString& reason);
    void manualRestartSucceeded();
    void manualRestartFailed(const QString& error);
};

/// A lifecycle status that holds a state set from outside and does nothing on the actions.
class StaticLifecycleStatus final : public LifecycleStatus {
    Q_OBJECT
public:
    using LifecycleStatus::LifecycleStatus;

    ExtensionState extensionState() const override { return state_; }
    void setExtensionState(ExtensionState state) {
        if (state_ == state) return;
        state_ = state;
        emit extensionStateChanged();
    }
    void markAsManualRestart() override {}
    kv::task::Async<void> manualRestartExtension() override { return kv::task::ready(); }
    kv::task::Async<void> forceResetExtensionState() override { return kv::task::ready(); }
    kv::task::Async<void> refreshExtensionStatus() override { return kv::task::ready(); }
    void recordSystemDiagnosis() override {}

private:
    ExtensionState state_ = ExtensionState::unknown;
};

}  // namespace kv::app
