#include "platform/netext/CaptureRuleSet.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

#include <arpa/inet.h>
#include <fmt/format.h>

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

CaptureRuleSet compileCaptureRules(const NETransparentProxyNetworkSettings& settings, const CaptureLimits& limits) {
    CaptureRuleSet result;
    std::vector<Entry> tcp4, tcp6, udp4, udp6;
    PortSets portSets;
    const std::uint32_t everyPort = portSets.idOf(std::vector<PortRange>{{0, 65535}});
    std::set<std::string> seenHosts, seenProblems;
    auto invalid = [&](std::size_t count, std::string problem) {
        result.invalidRuleCount += count;
        if (seenProblems.insert(problem).second) result.invalidRules.push_back(std::move(problem));
    };
    auto add = [&](bool tcp, bool udp, bool v6, AddressValue first, AddressValue last, std::uint32_t ports) {
        if (tcp) (v6 ? tcp6 : tcp4).push_back({first, last, ports});
        if (udp) (v6 ? udp6 : udp4).push_back({first, last, ports});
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
    std::optional<std::string> lastHost;
    std::optional<Family> lastAddress;
    std::map<std::tuple<bool, bool, bool, std::uint32_t>, std::size_t> hostClassOf;
    auto addHost = [&](const std::string& host, bool tcp, bool udp, std::uint32_t ports, std::size_t count,
                       bool refuseUdp = false) {
        auto [it, inserted] = hostClassOf.try_emplace({tcp, udp, refuseUdp, ports}, result.hostClasses.size());
        if (inserted) {
            HostCaptureClass c;
            c.tcp = tcp;
            c.udp = udp;
            c.refuseUdp = refuseUdp;
            for (auto range : portSets[ports]) c.ports.emplace_back(range.first, range.last);
            result.hostClasses.push_back(std::move(c));
        }
        result.hostClasses[it->second].hosts.add(host);
        // A refused rule is counted with the refused ones.
        if (!refuseUdp) result.hostnameRules += count;
        if (seenHosts.insert(host).second) result.hostnames.push_back(host);
    };

    for (const auto& group : settings.includedNetworkRules.groups()) {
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
            addHost(endpoint.hostname, tcp, udp, ports, count);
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
        const AddressValue hostMask = hostBits == 0 ? 0 : (hostBits >= 128 ? kMaxV6 : (AddressValue(1) << hostBits) - 1);
        const AddressValue first = address.address & (max & ~hostMask);
        add(tcp, udp, address.v6, first, first | hostMask, ports);
        result.acceptedRules += count;
    }

    for (const auto& group : settings.hostPatternRules.groups()) {
        const auto& rule = group.rule;
        if (!rule.remoteNetwork || rule.direction == NETrafficDirection::inbound || rule.localNetwork) {
            invalid(group.size(), "host patterns are captured for outbound rules with a remote host only");
            continue;
        }
        const auto groupPorts = portsOf(group);
        if (!groupPorts) continue;
        const std::uint32_t ports = *groupPorts;
        addHost(rule.remoteNetwork->hostname, rule.protocol != NENetworkRuleProtocol::UDP,
                rule.protocol != NENetworkRuleProtocol::TCP, ports, group.size());
    }
    // UDP refused at once: only what a rule names, never every address.
    std::vector<Entry> refuse4, refuse6;
    const std::string everyAddress = "UDP is refused for named destinations only, not for every address";
    for (const auto& group : settings.refusedUDPRules.groups()) {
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
            refuse4.push_back({group.addresses->first, group.addresses->last, ports});
            result.refusedRules += count;
            continue;
        }
        const auto& endpoint = *rule.remoteNetwork;
        const auto address = parseAddress(endpoint.hostname);
        if (!address) {
            addHost(endpoint.hostname, false, false, ports, count, true);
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
        (address->v6 ? refuse6 : refuse4).push_back({first, first | hostMask, ports});
        result.refusedRules += count;
    }

    std::erase_if(result.hostClasses, [](const HostCaptureClass& c) { return c.hosts.empty(); });
    if (!result.hostClasses.empty()) {
        // The answers that teach the hosts' addresses: DNS of every application.
        const auto dns = portSets.idOf(std::vector<PortRange>{{53, 53}});
        add(true, true, false, 0, kMaxV4, dns);
        add(true, true, true, 0, kMaxV6, dns);
    }

    compileFamily(tcp4, kMaxV4, portSets, limits.pairWork, result.tcp4, result.tcp4Classes);
    compileFamily(tcp6, kMaxV6, portSets, limits.pairWork, result.tcp6, result.tcp6Classes);
    compileFamily(udp4, kMaxV4, portSets, limits.pairWork, result.udp4, result.udp4Classes);
    compileFamily(udp6, kMaxV6, portSets, limits.pairWork, result.udp6, result.udp6Classes);
    compileFamily(refuse4, kMaxV4, portSets, limits.pairWork, result.refuse4, result.refuse4Classes);
    compileFamily(refuse6, kMaxV6, portSets, limits.pairWork, result.refuse6, result.refuse6Classes);
    return result;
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

    auto set = [&](const char* name, const char* type, const std::vector<CaptureElement>& elements, bool v6) {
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
    set("tcp4", "ipv4_addr", rules.tcp4, false);
    set("tcp6", "ipv6_addr", rules.tcp6, true);
    set("udp4", "ipv4_addr", rules.udp4, false);
    set("udp6", "ipv6_addr", rules.udp6, true);
    if (!rules.refuse4.empty()) set("refuse4", "ipv4_addr", rules.refuse4, false);
    if (!rules.refuse6.empty()) set("refuse6", "ipv6_addr", rules.refuse6, true);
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
            if (!verdict4.empty())
                out += fmt::format("\t\tmeta nfproto ipv4 meta l4proto {} ip daddr @{}{} {}\n", l4,
                                   hostSetName(c, false), ports, verdict4);
            if (!verdict6.empty())
                out += fmt::format("\t\tmeta nfproto ipv6 meta l4proto {} ip6 daddr @{}{} {}\n", l4,
                                   hostSetName(c, true), ports, verdict6);
        }
    };

    // A class: one rule with an anonymous address set and port set.
    auto classRules = [&](const std::vector<CaptureClass>& classes, bool v6, const char* l4, const std::string& verdict) {
        for (const auto& c : classes) {
            out += fmt::format("\t\tmeta nfproto {} meta l4proto {} {} daddr {{ ", v6 ? "ipv6" : "ipv4", l4, v6 ? "ip6" : "ip");
            for (std::size_t i = 0; i < c.addresses.size(); ++i) {
                if (i) out += ", ";
                out += formatAddress(c.addresses[i].first, v6);
                if (c.addresses[i].second != c.addresses[i].first) out += "-" + formatAddress(c.addresses[i].second, v6);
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

    // Link-local and multicast destinations: no proxy can reach them, and a redirected or
    // diverted packet loses the interface that a scoped address needs.
    const std::string local =
        "\t\tip daddr { 169.254.0.0/16, 224.0.0.0/4 } return\n"
        "\t\tip6 daddr { fe80::/10, ff00::/8 } return\n";
    out += fmt::format("\tchain output_nat {{\n\t\ttype nat hook output priority -100; policy accept;\n"
                       "\t\tmeta mark {:#x} return\n",
                       config.bypassMark);
    if (config.unwantedMark) out += fmt::format("\t\tmeta mark {:#x} return\n", config.unwantedMark);
    out += local;
    if (config.tcpPort4 && !rules.tcp4.empty())
        out += fmt::format("\t\tmeta nfproto ipv4 meta l4proto tcp ip daddr . tcp dport @tcp4 redirect to :{}\n",
                           config.tcpPort4);
    if (config.tcpPort6 && !rules.tcp6.empty())
        out += fmt::format("\t\tmeta nfproto ipv6 meta l4proto tcp ip6 daddr . tcp dport @tcp6 redirect to :{}\n",
                           config.tcpPort6);
    if (config.tcpPort4) classRules(rules.tcp4Classes, false, "tcp", fmt::format("redirect to :{}", config.tcpPort4));
    if (config.tcpPort6) classRules(rules.tcp6Classes, true, "tcp", fmt::format("redirect to :{}", config.tcpPort6));
    hostRules(true, config.tcpPort4 ? fmt::format("redirect to :{}", config.tcpPort4) : std::string(),
              config.tcpPort6 ? fmt::format("redirect to :{}", config.tcpPort6) : std::string());
    out += "\t}\n";

    out += fmt::format("\tchain output_divert {{\n\t\ttype route hook output priority mangle; policy accept;\n"
                       "\t\tmeta mark {:#x} return\n",
                       config.bypassMark);
    out += local;
    if (config.udpPort4 && !rules.udp4.empty())
        out += fmt::format("\t\tmeta nfproto ipv4 meta l4proto udp ip daddr . udp dport @udp4 meta mark set {:#x}\n",
                           config.divertMark);
    if (config.udpPort6 && !rules.udp6.empty())
        out += fmt::format("\t\tmeta nfproto ipv6 meta l4proto udp ip6 daddr . udp dport @udp6 meta mark set {:#x}\n",
                           config.divertMark);
    const auto divert = fmt::format("meta mark set {:#x}", config.divertMark);
    if (config.udpPort4) classRules(rules.udp4Classes, false, "udp", divert);
    if (config.udpPort6) classRules(rules.udp6Classes, true, "udp", divert);
    hostRules(false, config.udpPort4 ? divert : std::string(), config.udpPort6 ? divert : std::string());
    out += "\t}\n";

    // UDP that must not leave directly is refused at once, so that the sender learns it (a
    // connected socket's next receive fails) and can fall back to TCP, which the rules decide.
    // DNS (port 53, and what is diverted) is never refused.
    const bool refuseHosts = std::any_of(rules.hostClasses.begin(), rules.hostClasses.end(),
                                         [](const HostCaptureClass& c) { return c.refuseUdp; });
    if (!rules.refuse4.empty() || !rules.refuse6.empty() || !rules.refuse4Classes.empty() ||
        !rules.refuse6Classes.empty() || refuseHosts) {
        const std::string reject = "reject with icmpx port-unreachable";
        out += fmt::format(
            "\tchain output_refuse {{\n\t\ttype filter hook output priority filter; policy accept;\n"
            "\t\tmeta mark {:#x} return\n\t\tmeta mark {:#x} return\n\t\tmeta l4proto != udp return\n"
            "\t\tudp dport 53 return\n",
            config.bypassMark, config.divertMark);
        if (config.unwantedMark) out += fmt::format("\t\tmeta mark {:#x} return\n", config.unwantedMark);
        out += local;
        if (!rules.refuse4.empty())
            out += "\t\tmeta nfproto ipv4 meta l4proto udp ip daddr . udp dport @refuse4 " + reject + "\n";
        if (!rules.refuse6.empty())
            out += "\t\tmeta nfproto ipv6 meta l4proto udp ip6 daddr . udp dport @refuse6 " + reject + "\n";
        classRules(rules.refuse4Classes, false, "udp", reject);
        classRules(rules.refuse6Classes, true, "udp", reject);
        for (std::size_t c = 0; c < rules.hostClasses.size(); ++c) {
            const auto& hc = rules.hostClasses[c];
            if (!hc.refuseUdp) continue;
            const auto ports = portClause(hc.ports, "udp");
            out += fmt::format("\t\tmeta nfproto ipv4 meta l4proto udp ip daddr @{}{} {}\n", hostSetName(c, false),
                               ports, reject);
            out += fmt::format("\t\tmeta nfproto ipv6 meta l4proto udp ip6 daddr @{}{} {}\n", hostSetName(c, true),
                               ports, reject);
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
