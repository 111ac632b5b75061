// Merging the address blocks and port sets of compiled rules into disjoint set elements, or classes.
#include "platform/netext/CaptureSetMerge.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace kv::netext {

// Sorts by first port, then compacts in place: `out` counts the ranges kept so far and trails `i`,
// so no second vector is needed. The result has one form per set of ports, which is what lets
// mergeEntries() and PortSets compare port sets as plain vectors.
void mergePorts(std::vector<PortRange>& ports) {
    std::sort(ports.begin(), ports.end(), [](auto a, auto b) { return a.first < b.first; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // The sum is taken in `unsigned`, so a last port of 65535 gives 65536 and not 0. The + 1
        // joins ranges that only touch: 80-89 and 90-99 become 80-99.
        if (out > 0 && static_cast<unsigned>(ports[i].first) <= static_cast<unsigned>(ports[out - 1].last) + 1) {
            // The later range may lie inside the kept one: after 1-100, 20-30 must not shorten it
            // to 30.
            ports[out - 1].last = std::max(ports[out - 1].last, ports[i].last);
        } else {
            ports[out++] = ports[i];
        }
    }
    ports.resize(out);
}

namespace {

/// Turns possibly overlapping (address block, port set) entries, sorted and distinct, into disjoint elements:
/// addresses are cut at every block boundary, each piece gets the union of the ports of the
/// blocks covering it, and neighbouring pieces with equal ports are joined again. Gives up
/// (nothing) once the work passes `budget` port ranges.
std::optional<std::vector<CaptureElement>> mergeEntries(const std::vector<Entry>& entries, AddressValue maxAddress,
                                                        const PortSets& sets, std::size_t budget) {
    std::vector<CaptureElement> elements;
    if (entries.empty()) return elements;
    std::size_t work = entries.size();

    struct Group {
        AddressValue first;
        AddressValue last;
        std::vector<PortRange> ports;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < entries.size();) {
        Group group{entries[i].first, entries[i].last, {}};
        // Relies on the caller's sort: entries of the same block are adjacent, so one pass gathers
        // all their port sets.
        for (; i < entries.size() && entries[i].first == group.first && entries[i].last == group.last; ++i) {
            const auto& ports = sets[entries[i].ports];
            work += ports.size();
            if (work > budget) return std::nullopt;
            group.ports.insert(group.ports.end(), ports.begin(), ports.end());
        }
        mergePorts(group.ports);
        groups.push_back(std::move(group));
    }

    std::vector<AddressValue> points;
    points.reserve(groups.size() * 2);
    for (const auto& group : groups) {
        // Each block gives a cut at its first address and one just past its last. Blocks 10-20 and
        // 15-30 give 10, 15, 21 and 31, so the pieces are 10-14, 15-20, 21-30 and an uncovered
        // rest.
        points.push_back(group.first);
        // A block that reaches `maxAddress` has nothing after it, and the + 1 could wrap to 0.
        if (group.last != maxAddress) points.push_back(group.last + 1);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());

    std::vector<const Group*> active;
    std::size_t next = 0;
    bool open = false;
    AddressValue runFirst = 0, runLast = 0;
    std::vector<PortRange> runPorts, ports;
    auto flush = [&] {
        if (!open) return;
        for (auto range : runPorts) elements.push_back({runFirst, runLast, range.first, range.last});
        open = false;
    };
    for (std::size_t i = 0; i < points.size(); ++i) {
        const AddressValue first = points[i];
        const AddressValue last = i + 1 < points.size() ? points[i + 1] - 1 : maxAddress;
        while (next < groups.size() && groups[next].first <= first) active.push_back(&groups[next++]);
        // No piece crosses a block boundary, so a group that has started and does not end before
        // `first` covers the whole piece.
        std::erase_if(active, [&](const Group* group) { return group->last < first; });
        ports.clear();
        // The 1 makes pieces that no block covers count towards the budget too.
        work += active.size() + 1;
        for (const auto* group : active) {
            work += group->ports.size();
            ports.insert(ports.end(), group->ports.begin(), group->ports.end());
        }
        if (work > budget) return std::nullopt;
        mergePorts(ports);
        // A gap between blocks ends the run, so no element spans addresses that no rule names.
        if (ports.empty()) {
            flush();
            continue;
        }
        if (open && runLast + 1 == first && ports == runPorts) {
            runLast = last;
            continue;
        }
        flush();
        open = true;
        runFirst = first;
        runLast = last;
        runPorts = ports;
    }
    // The last run has no later piece to close it.
    flush();
    return elements;
}

/// One class per port set, with the union of the blocks that capture it.
std::vector<CaptureClass> classesOf(const std::vector<Entry>& entries, const PortSets& sets) {
    std::map<std::uint32_t, std::vector<std::pair<AddressValue, AddressValue>>> byPorts;
    for (const auto& entry : entries) byPorts[entry.ports].emplace_back(entry.first, entry.last);
    std::vector<CaptureClass> classes;
    // Blocks are joined within one port set only, so an address may appear in several classes.
    for (auto& [id, blocks] : byPorts) {
        std::sort(blocks.begin(), blocks.end());
        CaptureClass c;
        for (auto [first, last] : blocks) {
            // The all-ones test comes first because adding 1 to that address would wrap to 0 and
            // start a needless new block.
            if (!c.addresses.empty() &&
                (c.addresses.back().second == ~AddressValue(0) || first <= c.addresses.back().second + 1))
                c.addresses.back().second = std::max(c.addresses.back().second, last);
            else
                c.addresses.emplace_back(first, last);
        }
        for (auto range : sets[id]) c.ports.emplace_back(range.first, range.last);
        classes.push_back(std::move(c));
    }
    return classes;
}

}  // namespace

void compileFamily(std::vector<Entry>& entries, AddressValue maxAddress, const PortSets& sets, std::size_t budget,
                   std::vector<CaptureElement>& elements, std::vector<CaptureClass>& classes) {
    // mergeEntries() needs this order: equal blocks side by side, and groups ascending by first
    // address for its sweep.
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    // Only one of the two outputs is written. No entries at all counts as merged and leaves
    // `elements` empty.
    if (auto merged = mergeEntries(entries, maxAddress, sets, budget))
        elements = std::move(*merged);
    else
        classes = classesOf(entries, sets);
}

}  // namespace kv::netext
