#include "platform/netext/CaptureRuleSet.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/Log.hpp"

namespace kv::netext {

namespace {

constexpr AddressValue kMaxV4 = 0xFFFFFFFFu;
constexpr AddressValue kMaxV6 = ~AddressValue(0);

struct PortRange {
    std::uint16_t first;
    std::uint16_t last;
    auto operator<=>(const PortRange&) const = default;
};

struct Family {
    bool v6;
    AddressValue address;
};

std::optional<Family> parseAddress(const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::nullopt;  // never a C-string prefix
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return Family{false, ntohl(v4.s_addr)};
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        AddressValue value = 0;
        for (auto byte : v6.s6_addr) value = (value << 8) | byte;
        return Family{true, value};
    }
    return std::nullopt;
}

/// "0" = every port; otherwise 1..65535 in plain decimal.
std::optional<PortRange> parsePort(const std::string& text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    if (value == 0) return PortRange{0, 65535};
    return PortRange{static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(value)};
}

/// One address block of a rule with the port set it captures.
struct Entry {
    AddressValue first;
    AddressValue last;
    std::uint32_t ports;  // index into PortSets
    auto operator<=>(const Entry&) const = default;
};

void mergePorts(std::vector<PortRange>& ports) {
    std::sort(ports.begin(), ports.end(), [](auto a, auto b) { return a.first < b.first; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (out > 0 && static_cast<unsigned>(ports[i].first) <= static_cast<unsigned>(ports[out - 1].last) + 1) {
            ports[out - 1].last = std::max(ports[out - 1].last, ports[i].last);
        } else {
            ports[out++] = ports[i];
        }
    }
    ports.resize(out);
}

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
        for (auto range : list.ranges()) ports.push_back(range.first == 0 ? PortRange{0, 65535} : PortRange{range.first, range.last});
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
        points.push_back(group.first);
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
        std::erase_if(active, [&](const Group* group) { return group->last < first; });
        ports.clear();
        work += active.size() + 1;
        for (const auto* group : active) {
            work += group->ports.size();
            ports.insert(ports.end(), group->ports.begin(), group->ports.end());
        }
        if (work > budget) return std::nullopt;
        mergePorts(ports);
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
    flush();
    return elements;
}

/// One class per port set, with the union of the blocks that capture it.
std::vector<CaptureClass> classesOf(const std::vector<Entry>& entries, const PortSets& sets) {
    std::map<std::uint32_t, std::vector<std::pair<AddressValue, AddressValue>>> byPorts;
    for (const auto& entry : entries) byPorts[entry.ports].emplace_back(entry.first, entry.last);
    std::vector<CaptureClass> classes;
    for (auto& [id, blocks] : byPorts) {
        std::sort(blocks.begin(), blocks.end());
        CaptureClass c;
        for (auto [first, last] : blocks) {
            if (!c.addresses.empty() && (c.addresses.back().second == ~AddressValue(0) || first <= c.addresses.back().second + 1))
                c.addresses.back().second = std::max(c.addresses.back().second, last);
            else
                c.addresses.emplace_back(first, last);
        }
        for (auto range : sets[id]) c.ports.emplace_back(range.first, range.last);
        classes.push_back(std::move(c));
    }
    return classes;
}

void compileFamily(std::vector<Entry>& entries, AddressValue maxAddress, const PortSets& sets, std::size_t budget,
                   std::vector<CaptureElement>& elements, std::vector<CaptureClass>& classes) {
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    if (auto merged = mergeEntries(entries, maxAddress, sets, budget))
        elements = std::move(*merged);
    else
        classes = classesOf(entries, sets);
}

std::string formatAddress(AddressValue value, bool v6) {
    char text[INET6_ADDRSTRLEN];
    if (!v6) {
        in_addr address{htonl(static_cast<std::uint32_t>(value))};
        ::inet_ntop(AF_INET, &address, text, sizeof text);
    } else {
        in6_addr address{};
        for (int i = 15; i >= 0; --i) {
            address.s6_addr[i] = static_cast<std::uint8_t>(value & 0xFF);
            value >>= 8;
        }
        ::inet_ntop(AF_INET6, &address, text, sizeof text);
    }
    return text;
}

}  // namespace

CaptureRuleSet compileCaptureRules(const NETransparentProxyNetworkSettings& settings, const CaptureLimits& limits,
                                   const std::vector<std::uint32_t>& applicationMarks) {
    CaptureRuleSet result;
    // The entries of every application's sets (mark 0) and of each application class's.
    struct Entries {
        std::vector<Entry> tcp4, tcp6, udp4, udp6, refuse4, refuse6;
        std::vector<std::string> applications;
    };
    std::map<std::uint32_t, Entries> byMark;
    PortSets portSets;
    const std::uint32_t everyPort = portSets.idOf(std::vector<PortRange>{{0, 65535}});
    std::set<std::string> seenHosts, seenProblems;
    auto invalid = [&](std::size_t count, std::string problem) {
        result.invalidRuleCount += count;
        if (seenProblems.insert(problem).second) result.invalidRules.push_back(std::move(problem));
    };
    // The port set of a rule group: its own ranges, else the rule's port ("0" for every port);
    // nothing when that does not read, counted as invalid.
    auto portsOf = [&](const auto& group) -> std::optional<std::uint32_t> {
        if (group.ports) return portSets.idOf(*group.ports);
        const auto& remote = group.rule.remoteNetwork;
        const std::string portText = remote ? remote->port : "0";
        auto parsed = parsePort(portText);
        if (!parsed) {
            invalid(group.size(), fmt::format("port \"{}\" of {} is not a port number", portText,
                                              remote ? remote->hostname : std::string()));
            return std::nullopt;
        }
        return portSets.idOf(std::vector<PortRange>{*parsed});
    };
    std::map<std::tuple<bool, bool, bool, std::uint32_t, std::uint32_t>, std::size_t> hostClassOf;
    auto addHost = [&](const std::string& host, bool tcp, bool udp, std::uint32_t ports, std::size_t count,
                       std::uint32_t mark, bool refuseUdp = false) {
        auto [it, inserted] = hostClassOf.try_emplace({tcp, udp, refuseUdp, ports, mark}, result.hostClasses.size());
        if (inserted) {
            HostCaptureClass c;
            c.tcp = tcp;
            c.udp = udp;
            c.refuseUdp = refuseUdp;
            c.applicationMark = mark;
            for (auto range : portSets[ports]) c.ports.emplace_back(range.first, range.last);
            result.hostClasses.push_back(std::move(c));
        }
        result.hostClasses[it->second].hosts.add(host);
        // A refused rule is counted with the refused ones.
        if (!refuseUdp) result.hostnameRules += count;
        if (seenHosts.insert(host).second) result.hostnames.push_back(host);
    };

    // One list of rules for the sets of `mark`.
    auto compileRules = [&](const NENetworkRuleList& included, const NENetworkRuleList& hostPatterns,
                            const NENetworkRuleList& refused, std::uint32_t mark) {
        auto& entries = byMark[mark];
        auto add = [&](bool tcp, bool udp, bool v6, AddressValue first, AddressValue last, std::uint32_t ports) {
            if (tcp) (v6 ? entries.tcp6 : entries.tcp4).push_back({first, last, ports});
            if (udp) (v6 ? entries.udp6 : entries.udp4).push_back({first, last, ports});
        };
        std::optional<std::string> lastHost;
        std::optional<Family> lastAddress;
        for (const auto& group : included.groups()) {
            const auto& rule = group.rule;
            const std::size_t count = group.size();
            if (rule.direction == NETrafficDirection::inbound) {
                invalid(count, "inbound rules are not captured");
                continue;
            }
            if (rule.localNetwork) {
                invalid(count, "rules with a local network are not supported");
                continue;
            }
            const bool tcp = rule.protocol != NENetworkRuleProtocol::UDP;
            const bool udp = rule.protocol != NENetworkRuleProtocol::TCP;
            if (!rule.remoteNetwork && !group.addresses) {  // every destination
                add(tcp, udp, false, 0, kMaxV4, everyPort);
                add(tcp, udp, true, 0, kMaxV6, everyPort);
                result.acceptedRules += count;
                continue;
            }
            const auto groupPorts = portsOf(group);
            if (!groupPorts) continue;
            const std::uint32_t ports = *groupPorts;
            if (group.addresses) {  // a range of IPv4 blocks
                add(tcp, udp, false, group.addresses->first, group.addresses->last, ports);
                result.acceptedRules += count;
                continue;
            }
            const auto& endpoint = *rule.remoteNetwork;
            // Rules come in runs of one host: parse each host once per run.
            if (!lastHost || *lastHost != endpoint.hostname) {
                lastHost = endpoint.hostname;
                lastAddress = parseAddress(endpoint.hostname);
            }
            if (!lastAddress) {
                addHost(endpoint.hostname, tcp, udp, ports, count, mark);
                continue;
            }
            const auto& address = *lastAddress;
            const int bits = address.v6 ? 128 : 32;
            if (rule.remotePrefix < 0 || rule.remotePrefix > bits) {
                invalid(count, fmt::format("prefix {} of {} is out of range", rule.remotePrefix, endpoint.hostname));
                continue;
            }
            const AddressValue max = address.v6 ? kMaxV6 : kMaxV4;
            const int hostBits = bits - rule.remotePrefix;
            const AddressValue hostMask =
                hostBits == 0 ? 0 : (hostBits >= 128 ? kMaxV6 : (AddressValue(1) << hostBits) - 1);
            const AddressValue first = address.address & (max & ~hostMask);
            add(tcp, udp, address.v6, first, first | hostMask, ports);
            result.acceptedRules += count;
        }

        for (const auto& group : hostPatterns.groups()) {
            const auto& rule = group.rule;
            if (!rule.remoteNetwork || rule.direction == NETrafficDirection::inbound || rule.localNetwork) {
                invalid(group.size(), "host patterns are captured for outbound rules with a remote host only");
                continue;
            }
            const auto groupPorts = portsOf(group);
            if (!groupPorts) continue;
            const std::uint32_t ports = *groupPorts;
            addHost(rule.remoteNetwork->hostname, rule.protocol != NENetworkRuleProtocol::UDP,
                    rule.protocol != NENetworkRuleProtocol::TCP, ports, group.size(), mark);
        }
        // UDP refused at once: only what a rule names, never every address.
        const std::string everyAddress = "UDP is refused for named destinations only, not for every address";
        for (const auto& group : refused.groups()) {
            const auto& rule = group.rule;
            const std::size_t count = group.size();
            if (!rule.remoteNetwork && !group.addresses) {
                invalid(count, everyAddress);
                continue;
            }
            const auto groupPorts = portsOf(group);
            if (!groupPorts) continue;
            const std::uint32_t ports = *groupPorts;
            if (group.addresses) {
                if (group.addresses->first == 0 && group.addresses->last == kMaxV4) {
                    invalid(count, everyAddress);
                    continue;
                }
                entries.refuse4.push_back({group.addresses->first, group.addresses->last, ports});
                result.refusedRules += count;
                continue;
            }
            const auto& endpoint = *rule.remoteNetwork;
            const auto address = parseAddress(endpoint.hostname);
            if (!address) {
                addHost(endpoint.hostname, false, false, ports, count, mark, true);
                result.refusedRules += count;
                continue;
            }
            const int bits = address->v6 ? 128 : 32;
            if (rule.remotePrefix < 0 || rule.remotePrefix > bits) {
                invalid(count, fmt::format("prefix {} of {} is out of range", rule.remotePrefix, endpoint.hostname));
                continue;
            }
            if (rule.remotePrefix == 0) {
                invalid(count, everyAddress);
                continue;
            }
            const AddressValue max = address->v6 ? kMaxV6 : kMaxV4;
            const int hostBits = bits - rule.remotePrefix;
            const AddressValue hostMask = hostBits == 0 ? 0 : (AddressValue(1) << hostBits) - 1;
            const AddressValue first = address->address & (max & ~hostMask);
            (address->v6 ? entries.refuse6 : entries.refuse4).push_back({first, first | hostMask, ports});
            result.refusedRules += count;
        }
    };

    compileRules(settings.includedNetworkRules, settings.hostPatternRules, settings.refusedUDPRules, 0);
    for (std::size_t i = 0; i < settings.applicationRules.size(); ++i) {
        const auto& group = settings.applicationRules[i];
        const std::uint32_t mark = i < applicationMarks.size() ? applicationMarks[i] : 0;
        compileRules(group.includedNetworkRules, group.hostPatternRules, group.refusedUDPRules, mark);
        if (mark != 0) {
            auto& applications = byMark[mark].applications;
            for (const auto& application : group.applications)
                if (std::find(applications.begin(), applications.end(), application) == applications.end())
                    applications.push_back(application);
        }
    }

    std::erase_if(result.hostClasses, [](const HostCaptureClass& c) { return c.hosts.empty(); });
    // An application class's connections to a name its rules target may come by an address that
    // no answer taught (a lookup of its own, a hard-coded address): its TCP on the rules' ports is
    // captured at every address, and its first bytes name it. DNS stays as it is.
    for (auto& c : result.hostClasses) {
        if (c.applicationMark == 0 || !c.tcp || c.refuseUdp) continue;
        for (const auto& application : byMark[c.applicationMark].applications)
            c.applications.push_back(ApplicationPattern::read(application));
        std::vector<PortRange> ports;
        for (auto [first, last] : c.ports) {
            if (first <= 53 && 53 <= last) {
                if (first < 53) ports.push_back({first, 52});
                if (last > 53) ports.push_back({54, last});
            } else {
                ports.push_back({first, last});
            }
        }
        if (ports.empty()) continue;
        const auto id = portSets.idOf(std::move(ports));
        byMark[c.applicationMark].tcp4.push_back({0, kMaxV4, id});
        byMark[c.applicationMark].tcp6.push_back({0, kMaxV6, id});
    }
    if (!result.hostClasses.empty()) {
        // The answers that teach the hosts' addresses: DNS of every application.
        const auto dns = portSets.idOf(std::vector<PortRange>{{53, 53}});
        byMark[0].tcp4.push_back({0, kMaxV4, dns});
        byMark[0].udp4.push_back({0, kMaxV4, dns});
        byMark[0].tcp6.push_back({0, kMaxV6, dns});
        byMark[0].udp6.push_back({0, kMaxV6, dns});
    }

    auto compileSets = [&](Entries& entries, CaptureSets& sets) {
        compileFamily(entries.tcp4, kMaxV4, portSets, limits.pairWork, sets.tcp4, sets.tcp4Classes);
        compileFamily(entries.tcp6, kMaxV6, portSets, limits.pairWork, sets.tcp6, sets.tcp6Classes);
        compileFamily(entries.udp4, kMaxV4, portSets, limits.pairWork, sets.udp4, sets.udp4Classes);
        compileFamily(entries.udp6, kMaxV6, portSets, limits.pairWork, sets.udp6, sets.udp6Classes);
        compileFamily(entries.refuse4, kMaxV4, portSets, limits.pairWork, sets.refuse4, sets.refuse4Classes);
        compileFamily(entries.refuse6, kMaxV6, portSets, limits.pairWork, sets.refuse6, sets.refuse6Classes);
    };
    for (auto& [mark, entries] : byMark) {
        if (mark == 0) {
            compileSets(entries, result);
            continue;
        }
        ApplicationCaptureSets sets;
        sets.mark = mark;
        sets.applications = std::move(entries.applications);
        compileSets(entries, sets);
        result.applications.push_back(std::move(sets));
    }
    return result;
}

bool HostCaptureClass::capturesEveryAddress(std::string_view lowerName, std::uint16_t port) const {
    if (applications.empty() || port == 53) return false;  // DNS is not captured so
    if (std::none_of(ports.begin(), ports.end(), [&](const auto& r) { return r.first <= port && port <= r.second; }))
        return false;
    return std::any_of(applications.begin(), applications.end(),
                       [&](const ApplicationPattern& pattern) { return pattern.matches(lowerName); });
}

void logCaptureRules(const CaptureRuleSet& rules, kv::log::Logger& logger) {
    KV_INFO(logger, fmt::format("capture: {} network rules as {} set elements (TCP {} + {}, UDP {} + {})",
                                rules.acceptedRules, rules.elementCount(), rules.tcp4.size(), rules.tcp6.size(),
                                rules.udp4.size(), rules.udp6.size()));
    if (rules.classCount() > 0)
        KV_INFO(logger,
                fmt::format("capture: too many address-port pairs; {} rules with their own address and port sets",
                            rules.classCount()));
    if (!rules.hostnames.empty()) {
        std::string names;
        for (std::size_t i = 0; i < rules.hostnames.size() && i < 8; ++i) names += (i ? ", " : "") + rules.hostnames[i];
        if (rules.hostnames.size() > 8) names += fmt::format(" and {} more", rules.hostnames.size() - 8);
        KV_INFO(logger, fmt::format("capture: {} rules name a host; DNS is captured and the addresses its answers "
                                    "give for them are selected: {}",
                                    rules.hostnameRules, names));
    }
    if (rules.refusedRules > 0)
        KV_INFO(logger, fmt::format("capture: UDP to what {} rules name is refused at once ({} + {} set elements)",
                                    rules.refusedRules, rules.refuse4.size(), rules.refuse6.size()));
    for (const auto& sets : rules.applications)
        KV_INFO(logger,
                fmt::format("capture: class {:#x} ({}): {} set elements (TCP {} + {}, UDP {} + {}, refused {} + {})",
                            sets.mark, fmt::join(sets.applications, ", "), sets.elementCount(), sets.tcp4.size(),
                            sets.tcp6.size(), sets.udp4.size(), sets.udp6.size(), sets.refuse4.size(),
                            sets.refuse6.size()));
    for (const auto& c : rules.hostClasses) {
        if (c.applications.empty()) continue;
        std::vector<std::string> ports, applications;
        for (auto [first, last] : c.ports)
            ports.push_back(first == last ? std::to_string(first) : fmt::format("{}-{}", first, last));
        for (const auto& a : c.applications) applications.push_back(a.wildcard ? a.head + "*" + a.tail : a.head);
        KV_INFO(logger, fmt::format("capture: class {:#x} ({}): TCP to ports {} is captured at every address, named "
                                    "by its first bytes where they name a host the rules target",
                                    c.applicationMark, fmt::join(applications, ", "), fmt::join(ports, ",")));
    }
    for (const auto& problem : rules.invalidRules) KV_WARNING(logger, "capture: rule skipped: " + problem);
}

bool isValidTableName(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    if (!std::isalpha(static_cast<unsigned char>(name.front()))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string formatCaptureElement(const CaptureElement& element, bool v6) {
    std::string text = formatAddress(element.addressFirst, v6);
    if (element.addressLast != element.addressFirst) text += "-" + formatAddress(element.addressLast, v6);
    text += " . ";
    text += std::to_string(element.portFirst);
    if (element.portLast != element.portFirst) text += "-" + std::to_string(element.portLast);
    return text;
}

std::string hostSetName(std::size_t hostClass, bool v6) { return fmt::format("host{}_{}", hostClass, v6 ? 6 : 4); }

namespace {

void appendHostElement(std::string& out, const HostElement& element) { out += element.address.to_string(); }

std::string portClause(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& ports, const char* l4) {
    if (ports == std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 65535}}) return {};
    std::string out = fmt::format(" {} dport {{ ", l4);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(ports[i].first);
        if (ports[i].second != ports[i].first) out += "-" + std::to_string(ports[i].second);
    }
    return out + " }";
}

}  // namespace

std::string renderHostElementChanges(const std::string& tableName, const std::vector<HostElement>& added,
                                     const std::vector<HostElement>& deleted) {
    std::string out;
    out.reserve(64 + (added.size() + deleted.size()) * 40);
    // One command per set and verb, each listing its elements.
    auto commands = [&](const char* verb, const std::vector<HostElement>& elements) {
        std::map<std::pair<std::size_t, bool>, std::vector<const HostElement*>> bySet;
        for (const auto& e : elements) bySet[{e.hostClass, e.address.is_v6()}].push_back(&e);
        for (const auto& [set, list] : bySet) {
            out += fmt::format("{} element inet {} {} {{ ", verb, tableName, hostSetName(set.first, set.second));
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) out += ", ";
                appendHostElement(out, *list[i]);
            }
            out += " }\n";
        }
    };
    commands("delete", deleted);
    commands("add", added);
    return out;
}

std::string renderNftablesRuleset(const CaptureRuleSet& rules, const CaptureRulesetConfig& config,
                                  const std::vector<HostElement>& learned) {
    const std::string& table = config.tableName;
    std::string out;
    out.reserve(256 + rules.elementCount() * 48);
    // Create-or-keep, delete, create: one transaction replaces the whole table.
    out += fmt::format("table inet {} {{ flags owner; }}\ndelete table inet {}\ntable inet {} {{\n\tflags owner\n",
                       table, table, table);

    // The sets of every application are named tcp4 … refuse6, those of application class i
    // a<i>_tcp4 …; a class's rules match its bit of the socket's mark first.
    struct Sets {
        const CaptureSets* sets;
        std::string prefix;
        std::string mark;  // "meta mark & … == … " or nothing
    };
    auto markOf = [&](std::uint32_t bit) {
        return bit == 0 ? std::string()
                        : fmt::format("meta mark & {:#x} == {:#x} ", config.applicationMarkMask | bit,
                                      config.applicationMark | bit);
    };
    std::vector<Sets> all{{&rules, "", ""}};
    for (std::size_t i = 0; i < rules.applications.size(); ++i)
        all.push_back({&rules.applications[i], fmt::format("a{}_", i), markOf(rules.applications[i].mark)});

    auto set = [&](const std::string& name, const char* type, const std::vector<CaptureElement>& elements, bool v6) {
        out += fmt::format("\tset {} {{\n\t\ttype {} . inet_service\n\t\tflags interval\n", name, type);
        if (!elements.empty()) {
            out += "\t\telements = {\n";
            for (std::size_t i = 0; i < elements.size(); ++i) {
                out += "\t\t\t";
                out += formatCaptureElement(elements[i], v6);
                out += i + 1 < elements.size() ? ",\n" : "\n";
            }
            out += "\t\t}\n";
        }
        out += "\t}\n";
    };
    for (const auto& [sets, prefix, mark] : all) {
        // Every application's four sets are always there (tools list them); others only with elements.
        const bool always = prefix.empty();
        if (always || !sets->tcp4.empty()) set(prefix + "tcp4", "ipv4_addr", sets->tcp4, false);
        if (always || !sets->tcp6.empty()) set(prefix + "tcp6", "ipv6_addr", sets->tcp6, true);
        if (always || !sets->udp4.empty()) set(prefix + "udp4", "ipv4_addr", sets->udp4, false);
        if (always || !sets->udp6.empty()) set(prefix + "udp6", "ipv6_addr", sets->udp6, true);
        if (!sets->refuse4.empty()) set(prefix + "refuse4", "ipv4_addr", sets->refuse4, false);
        if (!sets->refuse6.empty()) set(prefix + "refuse6", "ipv6_addr", sets->refuse6, true);
    }
    for (std::size_t c = 0; c < rules.hostClasses.size(); ++c) {
        for (bool v6 : {false, true}) {
            out += fmt::format("\tset {} {{\n\t\ttype {}\n\t\tsize {}\n", hostSetName(c, v6),
                               v6 ? "ipv6_addr" : "ipv4_addr", config.hostSetSize);
            bool first = true;
            for (const auto& e : learned) {
                if (e.hostClass != c || e.address.is_v6() != v6) continue;
                out += first ? "\t\telements = { " : ", ";
                first = false;
                appendHostElement(out, e);
            }
            if (!first) out += " }\n";
            out += "\t}\n";
        }
    }
    // Addresses learned for host names, with the ports of their rules.
    auto hostRules = [&](bool tcp, const std::string& verdict4, const std::string& verdict6) {
        for (std::size_t c = 0; c < rules.hostClasses.size(); ++c) {
            const auto& hc = rules.hostClasses[c];
            if (tcp ? !hc.tcp : !hc.udp) continue;
            const char* l4 = tcp ? "tcp" : "udp";
            const auto ports = portClause(hc.ports, l4);
            const auto mark = markOf(hc.applicationMark);
            if (!verdict4.empty())
                out += fmt::format("\t\tmeta nfproto ipv4 meta l4proto {} {}ip daddr @{}{} {}\n", l4, mark,
                                   hostSetName(c, false), ports, verdict4);
            if (!verdict6.empty())
                out += fmt::format("\t\tmeta nfproto ipv6 meta l4proto {} {}ip6 daddr @{}{} {}\n", l4, mark,
                                   hostSetName(c, true), ports, verdict6);
        }
    };

    // A class: one rule with an anonymous address set and port set.
    auto classRules = [&](const std::vector<CaptureClass>& classes, bool v6, const char* l4, const std::string& mark,
                          const std::string& verdict) {
        for (const auto& c : classes) {
            out += fmt::format("\t\tmeta nfproto {} meta l4proto {} {}{} daddr {{ ", v6 ? "ipv6" : "ipv4", l4, mark,
                               v6 ? "ip6" : "ip");
            for (std::size_t i = 0; i < c.addresses.size(); ++i) {
                if (i) out += ", ";
                out += formatAddress(c.addresses[i].first, v6);
                if (c.addresses[i].second != c.addresses[i].first)
                    out += "-" + formatAddress(c.addresses[i].second, v6);
            }
            out += " }";
            if (c.ports != std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 65535}}) {
                out += fmt::format(" {} dport {{ ", l4);
                for (std::size_t i = 0; i < c.ports.size(); ++i) {
                    if (i) out += ", ";
                    out += std::to_string(c.ports[i].first);
                    if (c.ports[i].second != c.ports[i].first) out += "-" + std::to_string(c.ports[i].second);
                }
                out += " }";
            }
            out += " " + verdict + "\n";
        }
    };
    // The rules of one protocol for every set group: its element sets, then its classes.
    auto setRules = [&](bool tcp, bool refuse, std::uint16_t port4, std::uint16_t port6, const std::string& verdict4,
                        const std::string& verdict6) {
        const char* l4 = tcp ? "tcp" : "udp";
        for (const auto& [sets, prefix, mark] : all) {
            const auto& elements4 = refuse ? sets->refuse4 : tcp ? sets->tcp4 : sets->udp4;
            const auto& elements6 = refuse ? sets->refuse6 : tcp ? sets->tcp6 : sets->udp6;
            const char* name = refuse ? "refuse" : l4;
            if (port4 && !elements4.empty())
                out += fmt::format("\t\tmeta nfproto ipv4 meta l4proto {} {}ip daddr . {} dport @{}{}4 {}\n", l4, mark,
                                   l4, prefix, name, verdict4);
            if (port6 && !elements6.empty())
                out += fmt::format("\t\tmeta nfproto ipv6 meta l4proto {} {}ip6 daddr . {} dport @{}{}6 {}\n", l4, mark,
                                   l4, prefix, name, verdict6);
            const auto& classes4 = refuse ? sets->refuse4Classes : tcp ? sets->tcp4Classes : sets->udp4Classes;
            const auto& classes6 = refuse ? sets->refuse6Classes : tcp ? sets->tcp6Classes : sets->udp6Classes;
            if (port4) classRules(classes4, false, l4, mark, verdict4);
            if (port6) classRules(classes6, true, l4, mark, verdict6);
        }
    };

    // Link-local and multicast destinations: no proxy can reach them, and a redirected or
    // diverted packet loses the interface that a scoped address needs.
    const std::string local =
        "\t\tip daddr { 169.254.0.0/16, 224.0.0.0/4 } return\n"
        "\t\tip6 daddr { fe80::/10, ff00::/8 } return\n";
    // The extension's own loopback listeners.
    auto own = [](const std::vector<std::uint16_t>& ports, const char* l4) {
        std::set<std::uint16_t> distinct(ports.begin(), ports.end());
        distinct.erase(0);
        if (distinct.empty()) return std::string();
        const auto list = fmt::format("{}", fmt::join(distinct, ", "));
        return fmt::format(
            "\t\tip daddr 127.0.0.1 {} dport {{ {} }} return\n\t\tip6 daddr ::1 {} dport {{ {} }} return\n", l4, list,
            l4, list);
    };
    out += fmt::format("\tchain output_nat {{\n\t\ttype nat hook output priority -100; policy accept;\n"
                       "\t\tmeta mark {:#x} return\n",
                       config.bypassMark);
    out += local;
    out += own(config.ownTcpPorts, "tcp");
    const auto redirect4 = fmt::format("redirect to :{}", config.tcpPort4);
    const auto redirect6 = fmt::format("redirect to :{}", config.tcpPort6);
    setRules(true, false, config.tcpPort4, config.tcpPort6, redirect4, redirect6);
    hostRules(true, config.tcpPort4 ? redirect4 : std::string(), config.tcpPort6 ? redirect6 : std::string());
    out += "\t}\n";

    out += fmt::format("\tchain output_divert {{\n\t\ttype route hook output priority mangle; policy accept;\n"
                       "\t\tmeta mark {:#x} return\n",
                       config.bypassMark);
    out += local;
    out += own(config.ownUdpPorts, "udp");
    const auto divert = fmt::format("meta mark set {:#x}", config.divertMark);
    setRules(false, false, config.udpPort4, config.udpPort6, divert, divert);
    hostRules(false, config.udpPort4 ? divert : std::string(), config.udpPort6 ? divert : std::string());
    out += "\t}\n";

    // UDP that must not leave directly is refused at once, so that the sender learns it (a
    // connected socket's next receive fails) and can fall back to TCP, which the rules decide.
    // DNS (port 53, and what is diverted) is never refused.
    const bool refuseHosts = std::any_of(rules.hostClasses.begin(), rules.hostClasses.end(),
                                         [](const HostCaptureClass& c) { return c.refuseUdp; });
    const bool refuseSets = std::any_of(all.begin(), all.end(), [](const Sets& s) {
        return !s.sets->refuse4.empty() || !s.sets->refuse6.empty() || !s.sets->refuse4Classes.empty() ||
               !s.sets->refuse6Classes.empty();
    });
    if (refuseSets || refuseHosts) {
        const std::string reject = "reject with icmpx port-unreachable";
        out += fmt::format(
            "\tchain output_refuse {{\n\t\ttype filter hook output priority filter; policy accept;\n"
            "\t\tmeta mark {:#x} return\n\t\tmeta mark {:#x} return\n\t\tmeta l4proto != udp return\n"
            "\t\tudp dport 53 return\n",
            config.bypassMark, config.divertMark);
        out += local;
        out += own(config.ownUdpPorts, "udp");
        setRules(false, true, 1, 1, reject, reject);
        for (std::size_t c = 0; c < rules.hostClasses.size(); ++c) {
            const auto& hc = rules.hostClasses[c];
            if (!hc.refuseUdp) continue;
            const auto ports = portClause(hc.ports, "udp");
            const auto mark = markOf(hc.applicationMark);
            out += fmt::format("\t\tmeta nfproto ipv4 meta l4proto udp {}ip daddr @{}{} {}\n", mark,
                               hostSetName(c, false), ports, reject);
            out += fmt::format("\t\tmeta nfproto ipv6 meta l4proto udp {}ip6 daddr @{}{} {}\n", mark,
                               hostSetName(c, true), ports, reject);
        }
        out += "\t}\n";
    }

    out += "\tchain prerouting_tproxy {\n\t\ttype filter hook prerouting priority mangle; policy accept;\n";
    if (config.udpPort4)
        out += fmt::format("\t\tmeta mark {:#x} meta nfproto ipv4 meta l4proto udp tproxy ip to 127.0.0.1:{} accept\n",
                           config.divertMark, config.udpPort4);
    if (config.udpPort6)
        out += fmt::format("\t\tmeta mark {:#x} meta nfproto ipv6 meta l4proto udp tproxy ip6 to [::1]:{} accept\n",
                           config.divertMark, config.udpPort6);
    out += "\t}\n}\n";
    return out;
}

std::string renderTableDeletion(const std::string& tableName) {
    return fmt::format("delete table inet {}\n", tableName);
}

}  // namespace kv::netext
