#include "app/Models/ConnectionManager.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/SharedInstance.hpp"

#include <QMetaObject>

#include <limits>

namespace kv::app {

namespace {
std::uint64_t counter(std::int64_t bytes) { return static_cast<std::uint64_t>(bytes); }
std::int64_t toCount(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}
}  // namespace

ConnectionManager& ConnectionManager::shared() { return SharedInstance<ConnectionManager>::get("ConnectionManager"); }

ConnectionManager::ConnectionManager(kv::task::Scheduler& scheduler, QObject* parent)
    : QObject(parent), scheduler_(scheduler) {}

ConnectionManager::~ConnectionManager() = default;

const Connection* ConnectionManager::find(const kv::UUID& id) const {
    auto found = rowById_.find(id);
    return found == rowById_.end() ? nullptr : &connections_[found->second];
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
    const kv::UUID id = connection.id();
    if (rowById_.contains(id)) return;
    const bool finished = isFinished(connection.proxyConnection.status);
    const auto row = connections_.size();
    addToTotals(connection.proxyConnection);
    connections_.push_back(std::move(connection));
    rowById_.emplace(id, row);
    if (finished) scheduleRemoval(id, true);
    emit connectionAdded(static_cast<int>(row));
    emit connectionsChanged();
}

void ConnectionManager::updateConnection(const kv::UUID& id, std::optional<kv::ProxyConnectionStatus> status,
                                         std::optional<std::uint64_t> sent, std::optional<std::uint64_t> received) {
    auto found = rowById_.find(id);
    if (found == rowById_.end()) return;
    const std::size_t row = found->second;

    if (status) {
        if (isFinished(*status))
            scheduleRemoval(id, true);
        else
            scheduledRemovals_.erase(id);  // cancels the pending removal
    }

    kv::ProxyConnection copy = connections_[row].proxyConnection;
    bool changed = false;
    if (status && *status != copy.status) {
        copy.status = *status;
        changed = true;
        KV_DEBUG(appLog(), "连接ID=" + id.uuidString() + "状态变为" + std::string(kv::rawValue(*status)));
    }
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
    subtractFromTotals(current.proxyConnection);
    addToTotals(copy);
    current = Connection{std::move(copy), current.sourceIcon, std::chrono::system_clock::now()};
    emit connectionUpdated(static_cast<int>(row));
    emit connectionsChanged();
}

void ConnectionManager::removeConnectionsNotIn(std::unordered_set<kv::UUID> ids) {
    QMetaObject::invokeMethod(
        this,
        [this, ids = std::move(ids)] {
            std::vector<std::size_t> gone;
            for (std::size_t row = 0; row < connections_.size(); ++row)
                if (!ids.contains(connections_[row].id())) gone.push_back(row);
            if (gone.empty()) return;
            for (auto row : gone) scheduledRemovals_.erase(connections_[row].id());
            KV_DEBUG(appLog(), "移除 " + std::to_string(gone.size()) + " 个不在活跃列表中的连接");
            removeRows(gone);
        },
        Qt::QueuedConnection);
}

void ConnectionManager::handleConnectionLost() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            for (const auto& connection : connections_)
                if (!scheduledRemovals_.contains(connection.id())) scheduleRemoval(connection.id(), false);
        },
        Qt::QueuedConnection);
}

void ConnectionManager::scheduleRemoval(const kv::UUID& id, bool requireDisconnected) {
    if (scheduledRemovals_.contains(id)) return;
    // The call is owned by the map, so it never outlives the manager.
    scheduledRemovals_.emplace(id, scheduler_.schedule(kRemovalDelay, [this, id, requireDisconnected] {
        runScheduledRemoval(id, requireDisconnected);
    }));
}

void ConnectionManager::runScheduledRemoval(const kv::UUID& id, bool requireDisconnected) {
    scheduledRemovals_.erase(id);
    auto found = rowById_.find(id);
    if (found == rowById_.end()) return;
    if (requireDisconnected && !isFinished(connections_[found->second].proxyConnection.status)) return;
    removeRows({found->second});
}

// `rows` ascending; one pass keeps the order of the others and re-numbers them.
void ConnectionManager::removeRows(const std::vector<std::size_t>& rows) {
    QList<int> removed;
    removed.reserve(static_cast<qsizetype>(rows.size()));
    std::size_t next = 0, write = rows.front();
    for (std::size_t read = rows.front(); read < connections_.size(); ++read) {
        if (next < rows.size() && rows[next] == read) {
            subtractFromTotals(connections_[read].proxyConnection);
            rowById_.erase(connections_[read].id());
            removed.push_back(static_cast<int>(read));
            ++next;
            continue;
        }
        if (write != read) connections_[write] = std::move(connections_[read]);
        rowById_[connections_[write].id()] = write;
        ++write;
    }
    connections_.resize(write);
    emit connectionsRemoved(removed);
    emit connectionsChanged();
}

}  // namespace kv::app
