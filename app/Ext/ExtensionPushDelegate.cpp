/*
 * Carries each push from the IPC thread to the GUI thread and reconciles the live connection list
 * with it. The IPC side does the icon lookups and moves the data into a posted task; the managers
 * and the lifecycle pointer are used in that task. The task holds a weak pointer, so it does
 * nothing once the delegate is gone. A connection push is a whole table: known ids are updated,
 * new ones added and absent ones removed.
 */
#include "app/Ext/ExtensionPushDelegate.hpp"

#include "platform/base/Clock.hpp"

#include "app/Ext/LinkLifecycle.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Models/DNSRuntimeEventManager.hpp"
#include "platform/qt/Task.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace kv::app {

std::shared_ptr<ExtensionPushDelegate> ExtensionPushDelegate::create(ConnectionManager& connections,
                                                                     DNSRuntimeEventManager& dnsEvents,
                                                                     LinkLifecycle* lifecycle, const kv::Clock& clock,
                                                                     IconLookup iconLookup) {
    // weak_from_this() works only for an object owned by a shared_ptr; without one the posted
    // tasks would find nothing to lock.
    return std::make_shared<ExtensionPushDelegate>(connections, dnsEvents, lifecycle, clock, std::move(iconLookup));
}

ExtensionPushDelegate::ExtensionPushDelegate(ConnectionManager& connections, DNSRuntimeEventManager& dnsEvents,
                                             LinkLifecycle* lifecycle, const kv::Clock& clock, IconLookup iconLookup)
    : connections_(connections),
      dnsEvents_(dnsEvents),
      lifecycle_(lifecycle),
      clock_(clock),
      iconLookup_(std::move(iconLookup)) {}

void ExtensionPushDelegate::didReceiveConnectionStats(std::vector<kv::ProxyConnection> connections) {
    KV_DEBUG(appLog(), fmt::format("收到连接统计数据: {}个连接", connections.size()));
    // Icons are looked up here, off the GUI thread, once for each application of the push.
    SourceIcons icons;
    // Three connections from a, a and b cost two lookups; an answer of none is stored as well, so
    // it is not asked for again.
    if (iconLookup_)
        for (const auto& connection : connections)
            if (!icons.contains(connection.source)) icons.emplace(connection.source, iconLookup_(connection.source));
    kv::task::postToMainThread(
        [weak = weak_from_this(), connections = std::move(connections), icons = std::move(icons)] {
            if (auto self = weak.lock()) self->applyConnectionStats(connections, icons);
        });
}

void ExtensionPushDelegate::applyConnectionStats(const std::vector<kv::ProxyConnection>& pushed,
                                                 const SourceIcons& icons) {
    const auto now = clock_.wallNow();
    // An empty table also marks data flow, unlike an empty DNS batch, which returns before its
    // task is posted.
    if (lifecycle_) lifecycle_->setLastDataFlowTime(now);
    std::unordered_set<kv::UUID> listed;
    listed.reserve(pushed.size());
    for (const auto& connection : pushed) {
        if (connections_.find(connection.id)) {
            // Negative counts become 0 first: -1 cast directly to the unsigned type would read as
            // 18446744073709551615.
            connections_.updateConnection(connection.id, connection.status,
                                          static_cast<std::uint64_t>(std::max<std::int64_t>(connection.bytesOut, 0)),
                                          static_cast<std::uint64_t>(std::max<std::int64_t>(connection.bytesIn, 0)));
        } else {
            auto icon = icons.find(connection.source);
            connections_.addConnection(Connection{connection, icon != icons.end() ? icon->second : std::nullopt, now});
        }
        listed.insert(connection.id);
    }
    // Must follow the loop, when `listed` holds the ids of the entire push. An empty push leaves
    // it empty, which asks for all rows to go.
    connections_.removeConnectionsNotIn(std::move(listed));
}

void ExtensionPushDelegate::didReceiveDNSRuntimeEvents(std::vector<kv::DNSRuntimeEvent> events) {
    if (events.empty()) return;
    kv::task::postToMainThread([weak = weak_from_this(), events = std::move(events)] {
        auto self = weak.lock();
        if (!self) return;
        if (self->lifecycle_) self->lifecycle_->setLastDataFlowTime(self->clock_.wallNow());
        self->dnsEvents_.append(events);
    });
}

}  // namespace kv::app
