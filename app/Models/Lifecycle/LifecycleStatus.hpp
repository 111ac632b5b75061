#pragma once
// What the main window reads and calls of the lifecycle manager: its published
// extension state, health and information record, its restart settings, and the user's
// lifecycle actions; and the lifecycle journal the log viewer reads. The lifecycle
// manager and the journal implement these; until they are wired, StaticLifecycleStatus
// and MemoryLifecycleJournal stand in.

#ifndef Q_MOC_RUN
#include "app/Models/ConnectionHealth.hpp"
#include "app/Models/Lifecycle/EventFilter.hpp"
#include "app/Models/Lifecycle/ExtensionState.hpp"
#include "app/Models/Lifecycle/LifecycleEvent.hpp"
#include "app/Models/Lifecycle/RulesNotice.hpp"
#include "platform/qt/Async.hpp"
#include "public/MessageCoding.hpp"
#endif

#include <QObject>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::app {

/// The restart settings as the detailed status shows them. The two wake values are
/// optional: without them the view shows 5 attempts and no wake restart under way.
struct RestartConfigurationSummary {
    bool autoRestartEnabled = false;
    bool crashDetectionEnabled = false;
    bool autoRestartOnWakeEnabled = false;
    std::int64_t consecutiveFailures = 0;
    std::int64_t maxConsecutiveFailures = 0;
    std::optional<std::int64_t> maxWakeupRestartAttempts;
    std::optional<bool> isSystemWakeupRestart;
};

/// The lifecycle journal as the views read it: its events, oldest first.
class LifecycleJournal : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual const std::vector<LifecycleEvent>& events() const = 0;
    /// The events `filter` accepts, in journal order.
    std::vector<LifecycleEvent> getEvents(const EventFilter& filter) const {
        std::vector<LifecycleEvent> out;
        for (const auto& event : events())
            if (filter.matches(event)) out.push_back(event);
        return out;
    }

signals:
    void eventsChanged();
};

/// A journal in memory that keeps the newest `limit` events.
class MemoryLifecycleJournal final : public LifecycleJournal {
    Q_OBJECT
public:
    explicit MemoryLifecycleJournal(std::size_t limit = 1000, QObject* parent = nullptr)
        : LifecycleJournal(parent), limit_(limit) {}
    const std::vector<LifecycleEvent>& events() const override { return events_; }
    void logEvent(LifecycleEvent event) {
        events_.push_back(std::move(event));
        if (events_.size() > limit_) events_.erase(events_.begin());
        emit eventsChanged();
    }

private:
    std::size_t limit_;
    std::vector<LifecycleEvent> events_;
};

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
    virtual std::optional<ConnectionHealth> connectionHealth() const = 0;
    virtual std::optional<ExtensionInfo> extensionInfo() const = 0;
    virtual RestartConfigurationSummary autoRestartConfiguration() const = 0;
    virtual void setAutoRestartEnabled(bool enabled) = 0;
    virtual void setAutoRestartOnWakeEnabled(bool enabled) = 0;
    /// Whether the rules hold, as the window's top says it: none while they do.
    virtual std::optional<RulesNotice> rulesNotice() const { return std::nullopt; }

signals:
    /// Any published value changed: state, last connection time, attempts or the rules' notice.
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
    kv::task::Async<void> forceResetExtensionState() override {
        ++forcedResets;
        return kv::task::ready();
    }
    kv::task::Async<void> refreshExtensionStatus() override { return kv::task::ready(); }
    void recordSystemDiagnosis() override { ++diagnosisEvents; }
    std::optional<ConnectionHealth> connectionHealth() const override { return health; }
    std::optional<ExtensionInfo> extensionInfo() const override { return info; }
    RestartConfigurationSummary autoRestartConfiguration() const override { return restart; }
    void setAutoRestartEnabled(bool enabled) override { restart.autoRestartEnabled = enabled; }
    void setAutoRestartOnWakeEnabled(bool enabled) override { restart.autoRestartOnWakeEnabled = enabled; }
    std::optional<RulesNotice> rulesNotice() const override { return notice; }
    /// Tells the views that the values below changed.
    void publish() { emit extensionStateChanged(); }

    int manualRestartCalls = 0;
    int diagnosisEvents = 0;
    int forcedResets = 0;
    std::optional<ConnectionHealth> health;
    std::optional<ExtensionInfo> info;
    RestartConfigurationSummary restart;
    std::optional<RulesNotice> notice;

private:
    ExtensionState state_ = ExtensionState::unknown;
    std::optional<kv::Date> lastConnection_;
    int attempts_ = 0;
};

}  // namespace kv::app
