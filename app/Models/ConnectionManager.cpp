/*
 * Keeps the connection rows in a vector, with an index from id to row number, running byte totals
 * and a map of pending removals. Additions, updates and removals must change rows, index and
 * totals together. Updates are gathered into one range of rows and announced later from the event
 * loop, while insertions and removals are announced at once, after any gathered range. Finished
 * rows stay until a scheduled call takes them out through the same path as bulk removal.
 */
#include "app/Models/ConnectionManager.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/ConnectionFilter.hpp"

#include <QMetaObject>

#include <algorithm>
#include <array>
#include <limits>

namespace kv::app {

namespace {
// Unsigned sums wrap around, so even a negative count that was added to a total is cancelled
// exactly when it is subtracted again.
std::uint64_t counter(std::int64_t bytes) { return static_cast<std::uint64_t>(bytes); }
// Counts above the signed maximum are capped there, as a plain cast would make them negative.
std::int64_t toCount(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}
}  // namespace

ConnectionManager::ConnectionManager(kv::task::Scheduler& scheduler, QObject* parent)
    : QAbstractTableModel(parent), scheduler_(scheduler) {}

ConnectionManager::~ConnectionManager() = default;

// The pointer refers into the vector, so it must not be kept across an addition or removal.
const Connection* ConnectionManager::find(const kv::UUID& id) const {
    auto found = rowById_.find(id);
    return found == rowById_.end() ? nullptr : &connections_[found->second];
}

const Connection* ConnectionManager::connectionAt(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= connections_.size()) return nullptr;
    return &connections_[static_cast<std::size_t>(row)];
}

// A valid parent is a cell, and cells have no children in a flat table.
int ConnectionManager::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(connections_.size());
}

int ConnectionManager::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columnCount_; }

QVariant ConnectionManager::data(const QModelIndex& index, int role) const {
    // An invalid index has row -1, which gives null here and so an empty value.
    const Connection* row = connectionAt(index.row());
    if (!row) return {};
    const auto& c = row->proxyConnection;
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case application: return QString::fromStdString(c.source);
                case destination: return destinationCellText(c);
                case timeStatus:
                    // The duration is worked out against the clock at each read, so the text goes
                    // stale without any change of the row; refreshDurations makes views ask again.
                    return QString::fromStdString(row->durationText(scheduler_.wallNow())) + QStringLiteral("  ") +
                           statusWord(c.status);
                case ruleProxy: return ruleProxyText(c);
                case traffic: return trafficText(c);
                default: return {};
            }
        case kFinishedRole: return isFinished(c.status);
        case kDurationRole: return QString::fromStdString(row->durationText(scheduler_.wallNow()));
        case kStatusWordRole: return statusWord(c.status);
        case kRuleNameRole: return QString::fromStdString(c.ruleName);
        case kProxyRole: return QString::fromStdString(c.proxy);
        default: return {};
    }
}

QVariant ConnectionManager::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const std::array<const char*, columnCount_> titles{"应用程序", "目标", "时间/状态", "规则·代理",
                                                              "发送/接收"};
    if (section < 0 || section >= columnCount_) return {};
    return QString::fromUtf8(titles[static_cast<std::size_t>(section)]);
}

void ConnectionManager::refreshDurations() {
    if (connections_.empty()) return;
    emit dataChanged(index(0, timeStatus), index(rowCount() - 1, timeStatus), {Qt::DisplayRole});
}

// Widens the pending range and queues at most one flush for it. Updates to rows 7, 2 and 5 lead to
// a single announcement of rows 2 to 7, untouched rows between them included.
void ConnectionManager::markUpdated(int row) {
    dirtyFirst_ = std::min(dirtyFirst_, row);
    dirtyLast_ = std::max(dirtyLast_, row);
    if (flushQueued_) return;
    flushQueued_ = true;
    QMetaObject::invokeMethod(this, &ConnectionManager::flushUpdates, Qt::QueuedConnection);
}

// Runs from the event loop and also directly before rows are inserted or removed. After a direct
// run, the call still queued finds the empty range, where first is INT_MAX and last is -1, and
// does nothing.
void ConnectionManager::flushUpdates() {
    flushQueued_ = false;
    const int first = dirtyFirst_;
    const int last = std::min(dirtyLast_, rowCount() - 1);
    // Reset before the signal, so that an update made by a slot starts a new range instead of
    // being lost.
    dirtyFirst_ = INT_MAX;
    dirtyLast_ = -1;
    if (first > last) return;
    emit dataChanged(index(first, 0), index(last, columnCount_ - 1));
}

void ConnectionManager::addToTotals(const kv::ProxyConnection& c) {
    totalSent_ += counter(c.bytesOut);
    totalReceived_ += counter(c.bytesIn);
}

void ConnectionManager::subtractFromTotals(const kv::ProxyConnection& c) {
    totalSent_ -= counter(c.bytesOut);
    totalReceived_ -= counter(c.bytesIn);
}

void ConnectionManager::addConnection(Connection connection) {
    // Copied now because the connection is moved from below, while the id is still needed after
    // that.
    const kv::UUID id = connection.id();
    if (rowById_.contains(id)) return;
    const bool finished = isFinished(connection.proxyConnection.status);
    const auto row = connections_.size();
    flushUpdates();  // the pending change's rows keep their numbers
    // The model contract wants the vector changed between the begin and end calls; the new row's
    // number is the old size.
    beginInsertRows({}, static_cast<int>(row), static_cast<int>(row));
    addToTotals(connection.proxyConnection);
    connections_.push_back(std::move(connection));
    rowById_.emplace(id, row);
    endInsertRows();
    if (finished) scheduleRemoval(id, true);
    emit connectionsChanged();
}

void ConnectionManager::updateConnection(const kv::UUID& id, std::optional<kv::ProxyConnectionStatus> status,
                                         std::optional<std::uint64_t> sent, std::optional<std::uint64_t> received) {
    auto found = rowById_.find(id);
    if (found == rowById_.end()) return;
    const std::size_t row = found->second;

    // Handled before the check for changes, so that a repeated status still schedules or cancels a
    // removal even when the row itself stays the same.
    if (status) {
        if (isFinished(*status))
            scheduleRemoval(id, true);
        else
            scheduledRemovals_.erase(id);  // cancels the pending removal
    }

    // Changes go into a copy because the old counts are still needed to correct the totals.
    kv::ProxyConnection copy = connections_[row].proxyConnection;
    bool changed = false;
    if (status && *status != copy.status) {
        copy.status = *status;
        changed = true;
        KV_DEBUG(appLog(), "连接ID=" + id.uuidString() + "状态变为" + std::string(kv::rawValue(*status)));
    }
    // Compared after capping, so a count above the signed maximum does not look like a change on
    // every update.
    if (sent && toCount(*sent) != copy.bytesOut) {
        copy.bytesOut = toCount(*sent);
        changed = true;
    }
    if (received && toCount(*received) != copy.bytesIn) {
        copy.bytesIn = toCount(*received);
        changed = true;
    }
    if (!changed) return;

    Connection& current = connections_[row];
    // Old counts leave the totals before the row is overwritten. With 100 bytes sent before and
    // 150 now, the total grows by 50.
    subtractFromTotals(current.proxyConnection);
    addToTotals(copy);
    // The icon is carried over from the old row, and the time of building is renewed.
    current = Connection{std::move(copy), current.sourceIcon, scheduler_.wallNow()};
    markUpdated(static_cast<int>(row));
    emit connectionsChanged();
}

void ConnectionManager::removeConnectionsNotIn(const std::unordered_set<kv::UUID>& ids) {
    // Collected from the top down, which gives the ascending order that removeListedRows relies
    // on.
    std::vector<std::size_t> gone;
    for (std::size_t row = 0; row < connections_.size(); ++row)
        if (!ids.contains(connections_[row].id())) gone.push_back(row);
    if (gone.empty()) return;
    // Drops the pending calls while the row numbers still lead to the right ids.
    for (auto row : gone) scheduledRemovals_.erase(connections_[row].id());
    KV_DEBUG(appLog(), "移除 " + std::to_string(gone.size()) + " 个不在活跃列表中的连接");
    removeListedRows(gone);
}

void ConnectionManager::handleConnectionLost() {
    // With this object as context, Qt runs the call on its thread and discards it if the object is
    // destroyed first. Live rows are scheduled too, without the status condition, but a live
    // status arriving within the delay cancels the removal through updateConnection.
    QMetaObject::invokeMethod(
        this,
        [this] {
            for (const auto& connection : connections_)
                if (!scheduledRemovals_.contains(connection.id())) scheduleRemoval(connection.id(), false);
        },
        Qt::QueuedConnection);
}

void ConnectionManager::scheduleRemoval(const kv::UUID& id, bool requireDisconnected) {
    // The first request wins: a second one neither restarts the delay nor changes the condition. A
    // row finished at 0 s and reported again at 3 s still goes at 5 s.
    if (scheduledRemovals_.contains(id)) return;
    // The call is owned by the map, so it never outlives the manager.
    scheduledRemovals_.emplace(id, scheduler_.schedule(kRemovalDelay, [this, id, requireDisconnected] {
        runScheduledRemoval(id, requireDisconnected);
    }));
}

void ConnectionManager::runScheduledRemoval(const kv::UUID& id, bool requireDisconnected) {
    scheduledRemovals_.erase(id);
    // Looked up anew, as other removals during the delay may have moved the row or taken it out.
    auto found = rowById_.find(id);
    if (found == rowById_.end()) return;
    if (requireDisconnected && !isFinished(connections_[found->second].proxyConnection.status)) return;
    removeListedRows({found->second});
}

// `rows` ascending. Each run of adjacent rows goes as one removal, the last run first, so
// that the rows before it keep their numbers; the ones after are numbered anew at the end.
void ConnectionManager::removeListedRows(const std::vector<std::size_t>& rows) {
    flushUpdates();  // announced against the rows as they are now
    std::size_t end = rows.size();
    while (end > 0) {
        // For rows 1, 2 and 5, the first pass removes 5 alone and the second removes 1 to 2
        // together.
        std::size_t begin = end - 1;
        while (begin > 0 && rows[begin - 1] + 1 == rows[begin]) --begin;
        const std::size_t first = rows[begin], last = rows[end - 1];
        beginRemoveRows({}, static_cast<int>(first), static_cast<int>(last));
        // Totals and index need the counts and ids, so both are corrected before the rows are
        // erased.
        for (std::size_t row = first; row <= last; ++row) {
            subtractFromTotals(connections_[row].proxyConnection);
            rowById_.erase(connections_[row].id());
        }
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(first),
                           connections_.begin() + static_cast<std::ptrdiff_t>(last + 1));
        // Done before endRemoveRows, so that a slot reacting to the removal already finds the
        // right rows by id.
        for (std::size_t row = first; row < connections_.size(); ++row) rowById_[connections_[row].id()] = row;
        endRemoveRows();
        end = begin;
    }
    // Sent once for the whole batch, however many runs were removed.
    emit connectionsChanged();
}

}  // namespace kv::app

#include "moc_ConnectionManager.cpp"
