#pragma once
// What the main window reads and calls of the lifecycle manager: its published
// extension state and the user's lifecycle actions. The lifecycle manager implements
// it; until it is wired, StaticLifecycleStatus stands in.

#ifndef Q_MOC_RUN
#include "app/Models/Lifecycle/ExtensionState.hpp"
#include "platform/qt/Async.hpp"
#include "public/MessageCoding.hpp"
#endif

#include <QObject>

#include <optional>
#include <stdexcept>
#include <string>

namespace kv::app {

class LifecycleStatus : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual ExtensionState extensionState() const = 0;
    virtual std::optional<kv::Date> lastConnectionTime() const = 0;
    virtual int connectionAttempts() const = 0;
    virtual void markAsManualRestart() = 0;
    virtual kv::task::Async<void> manualRestartExtension() = 0;
    virtual kv::task::Async<void> forceResetExtensionState() = 0;
    virtual kv::task::Async<void> refreshExtensionStatus() = 0;
    /// The user ran the system diagnosis: one configurationChanged event for the journal.
    virtual void recordSystemDiagnosis() = 0;

signals:
    /// Any published value changed: state, last connection time or attempts.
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
    std::optional<kv::Date> lastConnectionTime() const override { return lastConnection_; }
    int connectionAttempts() const override { return attempts_; }
    void setConnectionInfo(std::optional<kv::Date> lastConnection, int attempts) {
        lastConnection_ = lastConnection;
        attempts_ = attempts;
        emit extensionStateChanged();
    }
    void markAsManualRestart() override { ++manualRestartCalls; }
    kv::task::Async<void> manualRestartExtension() override { return kv::task::ready(); }
    kv::task::Async<void> forceResetExtensionState() override { return kv::task::ready(); }
    kv::task::Async<void> refreshExtensionStatus() override { return kv::task::ready(); }
    void recordSystemDiagnosis() override { ++diagnosisEvents; }

    int manualRestartCalls = 0;
    int diagnosisEvents = 0;

private:
    ExtensionState state_ = ExtensionState::unknown;
    std::optional<kv::Date> lastConnection_;
    int attempts_ = 0;
};

}  // namespace kv::app
