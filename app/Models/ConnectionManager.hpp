#pragma once
// The application's copy of the extension's live connection table: ordered rows,
// found by id in constant time, finished rows removed a while after their end.
// Lives on the GUI thread; only removeConnectionsNotIn() and handleConnectionLost()
// may be called from other threads.

// moc cannot parse the C++20 library headers behind the message types.
#ifndef Q_MOC_RUN
#include "app/Models/Connection.hpp"
#include "platform/qt/Scheduler.hpp"
#endif

#include <QList>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kv::app {

class ConnectionManager : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRemovalDelay{5000};

    /// The manager the application root installed (SharedInstance); never creates one.
    static ConnectionManager& shared();

    /// `scheduler` runs the delayed removals; it must outlive the manager.
    explicit ConnectionManager(kv::task::Scheduler& scheduler, QObject* parent = nullptr);
    ~ConnectionManager() override;

    /// The rows, in the order in which they were added.
    const std::vector<Connection>& connections() const { return connections_; }
    const Connection* find(const kv::UUID& id) const;
    bool hasScheduledRemoval(const kv::UUID& id) const { return scheduledRemovals_.contains(id); }

    /// Sums of bytesOut and bytesIn over every row, finished rows included.
    virtual std::uint64_t totalSentBytes() const { return totalSent_; }
    virtual std::uint64_t totalReceivedBytes() const { return totalReceived_; }

    /// Appends a row unless its id is listed; a finished row gets a conditional removal.
    void addConnection(Connection connection);
    /// Applies the given fields to the row with `id`; a finished status schedules its
    /// removal, a live one cancels a pending removal.
    void updateConnection(const kv::UUID& id, std::optional<kv::ProxyConnectionStatus> status,
                          std::optional<std::uint64_t> sent, std::optional<std::uint64_t> received);
    /// Queued to the GUI thread: drops every row whose id is not in `ids`.
    virtual void removeConnectionsNotIn(std::unordered_set<kv::UUID> ids);
    /// Queued to the GUI thread: every row without a pending removal goes after the delay.
    virtual void handleConnectionLost();
    /// Removes the row after the delay unless one is already pending for the id; with
    /// `requireDisconnected` the row stays when its status is live by then.
    virtual void scheduleRemoval(const kv::UUID& id, bool requireDisconnected);

signals:
    void connectionAdded(int row);
    void connectionUpdated(int row);
    /// Rows as they were numbered before the removal, ascending.
    void connectionsRemoved(const QList<int>& rows);
    /// After every change of connections().
    void connectionsChanged();

private:
    void runScheduledRemoval(const kv::UUID& id, bool requireDisconnected);
    void removeRows(const std::vector<std::size_t>& rows);
    void addToTotals(const kv::ProxyConnection& c);
    void subtractFromTotals(const kv::ProxyConnection& c);

    kv::task::Scheduler& scheduler_;
    std::vector<Connection> connections_;
    std::unordered_map<kv::UUID, std::size_t> rowById_;
    std::unordered_map<kv::UUID, kv::task::ScheduledCall> scheduledRemovals_;
    std::uint64_t totalSent_ = 0;
    std::uint64_t totalReceived_ = 0;
};

}  // namespace kv::app
