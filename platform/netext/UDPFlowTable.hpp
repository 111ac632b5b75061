#pragma once
// The captured UDP flows by their source, on the UDP strand: a datagram from a source whose flow
// is still live goes to that flow; a flow leaves the table when it ends; past the bound the least
// recently active flow ends.

#include <cstddef>
#include <map>
#include <memory>

#include <asio/ip/udp.hpp>

#include "platform/netext/Flow.hpp"
#include "platform/netext/detail/FlowAccess.hpp"

namespace kv::netext {

class UDPFlowTable : public std::enable_shared_from_this<UDPFlowTable> {
public:
    explicit UDPFlowTable(std::size_t bound) : bound_(bound) {}

    /// The flow of `source` that has not ended; none else.
    std::shared_ptr<NEAppProxyUDPFlow> live(const asio::ip::udp::endpoint& source) const {
        auto found = flows_.find(source);
        if (found == flows_.end() || found->second->hasEnded()) return nullptr;
        return found->second;
    }

    /// Starts `flow` and keeps it under `source` until it ends.
    void add(const std::shared_ptr<NEAppProxyUDPFlow>& flow, const asio::ip::udp::endpoint& source) {
        detail::FlowAccess::start(*flow, [weakTable = weak_from_this(), weakFlow = std::weak_ptr(flow), source] {
            auto table = weakTable.lock();
            if (!table) return;
            auto found = table->flows_.find(source);
            if (found != table->flows_.end() && found->second == weakFlow.lock()) table->flows_.erase(found);
        });
        flows_[source] = flow;
        if (flows_.size() <= bound_) return;
        auto oldest = flows_.begin();
        for (auto it = flows_.begin(); it != flows_.end(); ++it)
            if (detail::FlowAccess::lastActivity(*it->second) < detail::FlowAccess::lastActivity(*oldest->second))
                oldest = it;
        auto victim = oldest->second;
        detail::FlowAccess::end(*victim);
    }

    /// Ends every flow.
    void endAll() {
        // An ended flow removes itself from the table: end them from a copy.
        auto flows = std::move(flows_);
        flows_.clear();
        for (auto& [source, flow] : flows) detail::FlowAccess::end(*flow);
    }

private:
    const std::size_t bound_;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<NEAppProxyUDPFlow>> flows_;
};

}  // namespace kv::netext
