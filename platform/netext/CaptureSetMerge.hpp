#pragma once
// Merging the address blocks and port sets of compiled rules into disjoint set elements.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "platform/netext/CaptureRuleSet.hpp"

namespace kv::netext {

struct PortRange {
    std::uint16_t first;
    std::uint16_t last;
    auto operator<=>(const PortRange&) const = default;
};

/// One address block of a rule with the port set it captures.
struct Entry {
    AddressValue first;
    AddressValue last;
    std::uint32_t ports;  // index into PortSets
    auto operator<=>(const Entry&) const = default;
};

/// Sorts `ports` and joins the ranges that overlap or touch.
void mergePorts(std::vector<PortRange>& ports);

/// The distinct port sets of one compilation, each merged and ascending.
class PortSets {
public:
    std::uint32_t idOf(std::vector<PortRange> ports) {
        mergePorts(ports);
        auto [it, inserted] = ids_.try_emplace(ports, static_cast<std::uint32_t>(sets_.size()));
        if (inserted) sets_.push_back(std::move(ports));
        return it->second;
    }
    /// A shared port list: "port 0" stands for every port, as in a single rule.
    std::uint32_t idOf(const NEPortList& list) {
        if (auto it = byList_.find(&list); it != byList_.end()) return it->second;
        std::vector<PortRange> ports;
        ports.reserve(list.ranges().size());
        for (auto range : list.ranges())
            ports.push_back(range.first == 0 ? PortRange{0, 65535} : PortRange{range.first, range.last});
        auto id = idOf(std::move(ports));
        byList_.emplace(&list, id);
        return id;
    }
    const std::vector<PortRange>& operator[](std::uint32_t id) const { return sets_[id]; }

private:
    std::vector<std::vector<PortRange>> sets_;
    std::map<std::vector<PortRange>, std::uint32_t, std::less<>> ids_;
    std::map<const void*, std::uint32_t> byList_;
};

/// Sorts and dedupes one family's entries and merges them into `elements`; where that passes
/// `budget` port ranges of work, into `classes` instead.
void compileFamily(std::vector<Entry>& entries, AddressValue maxAddress, const PortSets& sets, std::size_t budget,
                   std::vector<CaptureElement>& elements, std::vector<CaptureClass>& classes);

}  // namespace kv::netext
