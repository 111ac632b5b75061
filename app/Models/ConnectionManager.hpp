#pragma once
// The application's copy of the extension's live connection table, and the table model
// the window's connection table shows: ordered rows, found by id in constant time,
// finished rows removed a while after their end. Lives on the GUI thread; only
// handleConnectionLost() may be called from other threads.

// moc cannot parse the C++20 library headers behind the message types.
#ifndef Q_MOC_RUN
#include "app/Models/Connection.hpp"
#include "platform/qt/Scheduler.hpp"
#endif

#include <QAbstractTableModel>

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kv::app {

class ConnectionManager : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRemovalDelay{5000};

    enum Column { application, destination, timeStatus, ruleProxy, traffic, columnCount_ };
    /// Role giving the row's finished flag.
    static constexpr int kFinishedRole = Qt::UserRole + 1;
    /// The time cell's two lines: the duration, and the status word beside its dot.
    static constexpr int kDurationRole = Qt::UserRole + 2;
    static constexpr int kStatusWordRole = Qt::UserRole + 3;
    /// The rule·proxy cell's two parts (the rule name may be empty).
    static constexpr int kRuleNameRole = Qt::UserRole + 4;
    static constexpr int kProxyRole = Qt::UserRole + 5;

    /// `scheduler` runs the delayed removals; it must outlive the manager.
    explicit ConnectionManager(kv::task::Scheduler& scheduler, QObject* parent = nullptr);
    ~ConnectionManager() override;

    /// The rows, in the order in which they were added.
    const std::vector<Connection>& connections() const { return connections_; }
    const Connection* find(const kv::UUID& id) const;
    /// The row at `row`, or null.
    const Connection* connectionAt(int row) const;

    // The table: one row per connection, the cells' texts and data roles.
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    /// Re-reads the time column (the durations advance); does nothing without rows.
    void refreshDurations();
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
    /// Drops every row whose id is not in `ids`.
    virtual void removeConnectionsNotIn(const std::unordered_set<kv::UUID>& ids);
    /// Queued to the GUI thread: every row without a pending removal goes after the delay.
    virtual void handleConnectionLost();
    /// Removes the row after the delay unless one is already pending for the id; with
    /// `requireDisconnected` the row stays when its status is live by then.
    virtual void scheduleRemoval(const kv::UUID& id, bool requireDisconnected);

signals:
    /// After every change of connections().
    void connectionsChanged();

private:
    void runScheduledRemoval(const kv::UUID& id, bool requireDisconnected);
    void removeListedRows(const std::vector<std::size_t>& rows);
    void markUpdated(int row);
    /// Announces the rows updated since the last call as one change.
    void flushUpdates();
    void addToTotals(const kv::ProxyConnection& c);
    void subtractFromTotals(const kv::ProxyConnection& c);

    kv::task::Scheduler& scheduler_;
    std::vector<Connection> connections_;
    std::unordered_map<kv::UUID, std::size_t> rowById_;
    std::unordered_map<kv::UUID, kv::task::ScheduledCall> scheduledRemovals_;
    std::uint64_t totalSent_ = 0;
    std::uint64_t totalReceived_ = 0;
    // Updated rows not yet announced: one push updates every row, and one change over
    // their range costs a sort/filter proxy far less than a change per row.
    int dirtyFirst_ = INT_MAX;
    int dirtyLast_ = -1;
    bool flushQueued_ = false;
};

}  // namespace kv::app
