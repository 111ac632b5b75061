#include "platform/netext/CaptureRuleSet.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <arpa/inet.h>
#include <fmt/format.h>

namespace kv::netext {

namespace {

constexpr AddressValue kMaxV4 = 0xFFFFFFFFu;
constexpr AddressValue kMaxV6 = ~AddressValue(0);

struct PortRange {
    std::uint16_t first;
    std::uint16_t last;
    bool operator==(const PortRange&) const = default;
};

struct Entry {
    AddressValue first;
    AddressValue last;
    PortRange ports;
};

struct Family {
    bool v6;
    AddressValue address;
};

std::optional<Family> parseAddress(const std::string& text) {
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

/// Turns possibly overlapping (address block, port range) entries into disjoint elements:
/// addresses are cut at every block boundary, each piece gets the union of the ports of the
/// blocks covering it, and neighbouring pieces with equal ports are joined again.
std::vector<CaptureElement> mergeEntries(std::vector<Entry>& entries, AddressValue maxAddress) {
    std::vector<CaptureElement> elements;
    if (entries.empty()) return elements;

    struct Group {
        AddressValue first;
        AddressValue last;
        std::vector<PortRange> ports;
    };
    std::map<std::pair<AddressValue, AddressValue>, std::vector<PortRange>> byBlock;
    for (const auto& entry : entries) byBlock[{entry.first, entry.last}].push_back(entry.ports);
    std::vector<Group> groups;
    groups.reserve(byBlock.size());
    for (auto& [block, ports] : byBlock) {
        mergePorts(ports);
        groups.push_back({block.first, block.second, std::move(ports)});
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
        for (const auto* group : active) ports.insert(ports.end(), group->ports.begin(), group->ports.end());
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

CaptureRuleSet compileCaptureRules(const NETransparentProxyNetworkSettings& settings) {
    CaptureRuleSet result;
    std::vector<Entry> tcp4, tcp6, udp4, udp6;
    std::set<std::string> seenHosts, seenProblems;
    auto invalid = [&](std::string problem) {
        ++result.invalidRuleCount;
        if (seenProblems.insert(problem).second) result.invalidRules.push_back(std::move(problem));
    };

    // The current run of rules with the same block and protocols; consecutive ports join at once,
    // so a rule per port costs no memory of its own.
    struct Run {
        bool tcp, udp, v6;
        AddressValue first, last;
        std::vector<PortRange> ports;
    };
    std::optional<Run> run;
    auto flush = [&] {
        if (!run) return;
        for (auto range : run->ports) {
            if (run->tcp) (run->v6 ? tcp6 : tcp4).push_back({run->first, run->last, range});
            if (run->udp) (run->v6 ? udp6 : udp4).push_back({run->first, run->last, range});
        }
        run.reset();
    };
    auto add = [&](bool tcp, bool udp, bool v6, AddressValue first, AddressValue last, PortRange ports) {
        if (run && (run->tcp != tcp || run->udp != udp || run->v6 != v6 || run->first != first || run->last != last))
            flush();
        if (!run) run = Run{tcp, udp, v6, first, last, {}};
        auto& list = run->ports;
        if (!list.empty() && ports.first >= list.back().first &&
            static_cast<unsigned>(ports.first) <= static_cast<unsigned>(list.back().last) + 1) {
            list.back().last = std::max(list.back().last, ports.last);
        } else {
            list.push_back(ports);
        }
    };
    std::optional<std::string> lastHost;
    std::optional<Family> lastAddress;

    for (const auto& rule : settings.includedNetworkRules) {
        if (rule.direction == NETrafficDirection::inbound) {
            invalid("inbound rules are not captured");
            continue;
        }
        if (rule.localNetwork) {
            invalid("rules with a local network are not supported");
            continue;
        }
        const bool tcp = rule.protocol != NENetworkRuleProtocol::UDP;
        const bool udp = rule.protocol != NENetworkRuleProtocol::TCP;
        if (!rule.remoteNetwork) {  // every destination
            add(tcp, udp, false, 0, kMaxV4, {0, 65535});
            add(tcp, udp, true, 0, kMaxV6, {0, 65535});
            ++result.acceptedRules;
            continue;
        }
        const auto& endpoint = *rule.remoteNetwork;
        // Rules come in runs of one host with many ports: parse each host once per run.
        if (!lastHost || *lastHost != endpoint.hostname) {
            lastHost = endpoint.hostname;
            lastAddress = parseAddress(endpoint.hostname);
        }
        if (!lastAddress) {
            ++result.skippedHostnameRules;
            if (seenHosts.insert(endpoint.hostname).second) result.skippedHostnames.push_back(endpoint.hostname);
            continue;
        }
        const auto& address = *lastAddress;
        const int bits = address.v6 ? 128 : 32;
        if (rule.remotePrefix < 0 || rule.remotePrefix > bits) {
            invalid(fmt::format("prefix {} of {} is out of range", rule.remotePrefix, endpoint.hostname));
            continue;
        }
        auto ports = parsePort(endpoint.port);
        if (!ports) {
            invalid(fmt::format("port \"{}\" of {} is not a port number", endpoint.port, endpoint.hostname));
            continue;
        }
        const AddressValue max = address.v6 ? kMaxV6 : kMaxV4;
        const int hostBits = bits - rule.remotePrefix;
        const AddressValue hostMask = hostBits == 0 ? 0 : (hostBits >= 128 ? kMaxV6 : (AddressValue(1) << hostBits) - 1);
        const AddressValue first = address.address & (max & ~hostMask);
        add(tcp, udp, address.v6, first, first | hostMask, *ports);
        ++result.acceptedRules;
    }
    flush();

    result.tcp4 = mergeEntries(tcp4, kMaxV4);
    result.tcp6 = mergeEntries(tcp6, kMaxV6);
    result.udp4 = mergeEntries(udp4, kMaxV4);
    result.udp6 = mergeEntries(udp6, kMaxV6);
    return result;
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

std::string renderNftablesRuleset(const CaptureRuleSet& rules, const CaptureRulesetConfig& config) {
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

    out += fmt::format("\tchain output_nat {{\n\t\ttype nat hook output priority -100; policy accept;\n"
                       "\t\tmeta mark {:#x} return\n",
                       config.bypassMark);
    if (config.tcpPort4 && !rules.tcp4.empty())
        out += fmt::format("\t\tmeta nfproto ipv4 meta l4proto tcp ip daddr . tcp dport @tcp4 redirect to :{}\n",
                           config.tcpPort4);
    if (config.tcpPort6 && !rules.tcp6.empty())
        out += fmt::format("\t\tmeta nfproto ipv6 meta l4proto tcp ip6 daddr . tcp dport @tcp6 redirect to :{}\n",
                           config.tcpPort6);
    out += "\t}\n";

    out += fmt::format("\tchain output_divert {{\n\t\ttype route hook output priority mangle; policy accept;\n"
                       "\t\tmeta mark {:#x} return\n",
                       config.bypassMark);
    if (config.udpPort4 && !rules.udp4.empty())
        out += fmt::format("\t\tmeta nfproto ipv4 meta l4proto udp ip daddr . udp dport @udp4 meta mark set {:#x}\n",
                           config.divertMark);
    if (config.udpPort6 && !rules.udp6.empty())
        out += fmt::format("\t\tmeta nfproto ipv6 meta l4proto udp ip6 daddr . udp dport @udp6 meta mark set {:#x}\n",
                           config.divertMark);
    out += "\t}\n";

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
