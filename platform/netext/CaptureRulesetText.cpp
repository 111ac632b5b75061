// The nftables text of compiled capture sets: the whole table, host set changes, its deletion.
#include "platform/netext/CaptureRuleSet.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kv::netext {

namespace {

std::string formatAddress(AddressValue value, bool v6) {
    char text[INET6_ADDRSTRLEN];
    if (!v6) {
        // The cast keeps the low 32 bits, where an IPv4 address lives; inet_ntop reads bytes in
        // network order, hence htonl.
        in_addr address{htonl(static_cast<std::uint32_t>(value))};
        ::inet_ntop(AF_INET, &address, text, sizeof text);
    } else {
        in6_addr address{};
        // The lowest eight bits belong in the last byte of the address, so the array is filled
        // from the back: a value of 1 sets only s6_addr[15] and prints as "::1".
        for (int i = 15; i >= 0; --i) {
            address.s6_addr[i] = static_cast<std::uint8_t>(value & 0xFF);
            value >>= 8;
        }
        ::inet_ntop(AF_INET6, &address, text, sizeof text);
    }
    return text;
}

}  // namespace

// The render functions below paste the table name into their scripts unquoted and do not call this
// check, so a caller runs it on a name first.
bool isValidTableName(const std::string& name) {
    // The empty test has to stay ahead of front(), which is undefined on an empty string.
    if (name.empty() || name.size() > 32) return false;
    // The cast matters because isalpha is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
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

// Class 2 gives "host2_4" and "host2_6". The index is the position in CaptureRuleSet::hostClasses,
// so elements sent later must be numbered by the same rule set that the loaded table was rendered
// from.
std::string hostSetName(std::size_t hostClass, bool v6) { return fmt::format("host{}_{}", hostClass, v6 ? 6 : 4); }

namespace {

void appendHostElement(std::string& out, const HostElement& element) { out += element.address.to_string(); }

// The result starts with a space and ends without one, because callers put it straight after a set
// name. Ranges 80-80 and 8000-8080 for tcp give " tcp dport { 80, 8000-8080 }".
std::string portClause(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& ports, const char* l4) {
    // The full range needs no port match: the rule's l4proto test already limits the protocol.
    // Only a single merged 0-65535 range is recognised here; the same ports split into two ranges
    // would be listed.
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

// Two empty lists give an empty script. nftables applies a script as a whole, so deleting an
// element that its set does not hold makes the additions fail too.
std::string renderHostElementChanges(const std::string& tableName, const std::vector<HostElement>& added,
                                     const std::vector<HostElement>& deleted) {
    std::string out;
    out.reserve(64 + (added.size() + deleted.size()) * 40);
    // One command per set and verb, each listing its elements.
    auto commands = [&](const char* verb, const std::vector<HostElement>& elements) {
        // An nft element command names exactly one set, so elements are grouped by class and
        // family. The map stores pointers into the caller's vector, which outlives it, and its
        // ordering makes the output repeatable.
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
    // Deletions come first so that an address present in both lists is in the set afterwards; the
    // other order would remove it.
    commands("delete", deleted);
    commands("add", added);
    return out;
}

// Sets are written before the chains, whose rules refer to them by name. TCP is redirected in
// output_nat. UDP takes two steps: output_divert marks the packet, and prerouting_tproxy hands
// packets with that mark to the listener. A listener port of 0 leaves out that family's capture
// rules, though its sets may still be declared.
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
        // Points into `rules` through the common base, so the general sets and each application
        // class go through the same loops without being copied.
        const CaptureSets* sets;
        std::string prefix;
        std::string mark;  // "meta mark & … == … " or nothing
    };
    // With mask 0xff00, base 0x1200 and bit 0x1 this gives "meta mark & 0xff01 == 0x1201 ". Other
    // class bits fall outside the mask, so a socket carrying several bits can match each of its
    // classes. The trailing space separates it from the address match that follows.
    auto markOf = [&](std::uint32_t bit) {
        return bit == 0 ? std::string()
                        : fmt::format("meta mark & {:#x} == {:#x} ", config.applicationMarkMask | bit,
                                      config.applicationMark | bit);
    };
    // The general group comes first and has an empty prefix, which the loop declaring the sets
    // uses to recognise it.
    std::vector<Sets> all{{&rules, "", ""}};
    for (std::size_t i = 0; i < rules.applications.size(); ++i)
        all.push_back({&rules.applications[i], fmt::format("a{}_", i), markOf(rules.applications[i].mark)});

    // The interval flag is what lets a set hold ranges. Without auto-merge nft rejects overlapping
    // intervals, so this relies on the elements being disjoint.
    auto set = [&](const std::string& name, const char* type, const std::vector<CaptureElement>& elements, bool v6) {
        out += fmt::format("\tset {} {{\n\t\ttype {} . inet_service\n\t\tflags interval\n", name, type);
        // An empty set is declared without an elements block, since nft does not accept empty
        // braces there.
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
        // Refusal sets may be left out when empty because setRules writes no rule for an empty
        // element set, so no reference dangles.
        if (!sets->refuse4.empty()) set(prefix + "refuse4", "ipv4_addr", sets->refuse4, false);
        if (!sets->refuse6.empty()) set(prefix + "refuse6", "ipv6_addr", sets->refuse6, true);
    }
    // Both sets of each class are declared even when nothing is learned yet, so that later element
    // changes find them. They hold single addresses only; the ports stand in the rules that use
    // the sets.
    for (std::size_t c = 0; c < rules.hostClasses.size(); ++c) {
        for (bool v6 : {false, true}) {
            out += fmt::format("\tset {} {{\n\t\ttype {}\n\t\tsize {}\n", hostSetName(c, v6),
                               v6 ? "ipv6_addr" : "ipv4_addr", config.hostSetSize);
            // Tracks whether the elements block has been opened: it picks the opening text or a
            // comma, and the block is closed only if some learned address belonged to this set.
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
        // An empty verdict turns a family off. A class with both tcp and udp set gets rules from
        // both calls, one in each chain.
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
            // `refuse` is tested before `tcp`, so refusal calls pass tcp as false, which also
            // makes the protocol text "udp".
            const auto& elements4 = refuse ? sets->refuse4 : tcp ? sets->tcp4 : sets->udp4;
            const auto& elements6 = refuse ? sets->refuse6 : tcp ? sets->tcp6 : sets->udp6;
            const char* name = refuse ? "refuse" : l4;
            // The port serves only as an on/off switch for the family here; the number itself is
            // already part of the verdict text. For application class 0 the set name comes out as
            // "@a0_tcp4".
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

    // A socket bound to a device carries the class mark without a class bit (the kernel's
    // connect-time program gives it): redirected or diverted, it could not reach the listeners.
    const std::string bound =
        config.applicationMark ? fmt::format("\t\tmeta mark {:#x} return\n", config.applicationMark) : std::string();
    // Link-local and multicast destinations: no proxy can reach them, and a redirected or
    // diverted packet loses the interface that a scoped address needs.
    const std::string local =
        "\t\tip daddr { 169.254.0.0/16, 224.0.0.0/4 } return\n"
        "\t\tip6 daddr { fe80::/10, ff00::/8 } return\n";
    // The extension's own loopback listeners.
    auto own = [](const std::vector<std::uint16_t>& ports, const char* l4) {
        // The set drops duplicates and sorts the ports, and 0, which is no real listener port, is
        // removed: 5300, 0, 5300 leaves just 5300. With nothing left no rule is written, as the
        // braces would be empty.
        std::set<std::uint16_t> distinct(ports.begin(), ports.end());
        distinct.erase(0);
        if (distinct.empty()) return std::string();
        const auto list = fmt::format("{}", fmt::join(distinct, ", "));
        return fmt::format(
            "\t\tip daddr 127.0.0.1 {} dport {{ {} }} return\n\t\tip6 daddr ::1 {} dport {{ {} }} return\n", l4, list,
            l4, list);
    };
    // The return rules must precede the redirects, because the first matching redirect settles the
    // connection. Without the bypass mark test, the extension's own outgoing connections could be
    // redirected back to its listener.
    out += fmt::format(
        "\tchain output_nat {{\n\t\ttype nat hook output priority -100; policy accept;\n"
        "\t\tmeta mark {:#x} return\n",
        config.bypassMark);
    out += bound;
    out += local;
    out += own(config.ownTcpPorts, "tcp");
    // With a port of 0 this text reads "redirect to :0" but is never emitted: setRules skips the
    // family by its port, and hostRules receives an empty verdict instead.
    const auto redirect4 = fmt::format("redirect to :{}", config.tcpPort4);
    const auto redirect6 = fmt::format("redirect to :{}", config.tcpPort6);
    setRules(true, false, config.tcpPort4, config.tcpPort6, redirect4, redirect6);
    hostRules(true, config.tcpPort4 ? redirect4 : std::string(), config.tcpPort6 ? redirect6 : std::string());
    out += "\t}\n";

    // The chain is of type route because such a chain makes the kernel look up the route again
    // when the mark changes; a filter chain would set the mark and leave the packet on its old
    // route.
    out += fmt::format(
        "\tchain output_divert {{\n\t\ttype route hook output priority mangle; policy accept;\n"
        "\t\tmeta mark {:#x} return\n",
        config.bypassMark);
    out += bound;
    out += local;
    out += own(config.ownUdpPorts, "udp");
    // Setting the mark does not end evaluation, and it replaces the whole mark, class bits
    // included. Later rules in the chain may match again, but they can only set the same value.
    const auto divert = fmt::format("meta mark set {:#x}", config.divertMark);
    setRules(false, false, config.udpPort4, config.udpPort6, divert, divert);
    hostRules(false, config.udpPort4 ? divert : std::string(), config.udpPort6 ? divert : std::string());
    out += "\t}\n";

    // UDP that must not leave directly is refused at once, so that the sender learns it (a
    // connected socket's next receive fails) and can fall back to TCP, which the rules decide.
    // DNS (port 53, and what is diverted) is never refused.
    const bool refuseHosts = std::any_of(rules.hostClasses.begin(), rules.hostClasses.end(),
                                         [](const HostCaptureClass& c) { return c.refuseUdp; });
    // Every group is checked, element sets and classes alike, so the refusal chain exists only
    // when some rule would go in it.
    const bool refuseSets = std::any_of(all.begin(), all.end(), [](const Sets& s) {
        return !s.sets->refuse4.empty() || !s.sets->refuse6.empty() || !s.sets->refuse4Classes.empty() ||
               !s.sets->refuse6Classes.empty();
    });
    if (refuseSets || refuseHosts) {
        // The icmpx form suits an inet table: the kernel answers with ICMP or ICMPv6 according to
        // the packet's family.
        const std::string reject = "reject with icmpx port-unreachable";
        // Priority filter runs after mangle, so packets that output_divert captured already carry
        // the divert mark and return here. Running this chain earlier would refuse UDP that is
        // meant for the proxy.
        out += fmt::format(
            "\tchain output_refuse {{\n\t\ttype filter hook output priority filter; policy accept;\n"
            "\t\tmeta mark {:#x} return\n\t\tmeta mark {:#x} return\n\t\tmeta l4proto != udp return\n"
            "\t\tudp dport 53 return\n",
            config.bypassMark, config.divertMark);
        out += bound;
        out += local;
        out += own(config.ownUdpPorts, "udp");
        // The two 1s merely switch both families on: refusing needs no listener, and the verdict
        // contains no port.
        setRules(false, true, 1, 1, reject, reject);
        // Host classes are picked by refuseUdp rather than udp, and both families are written
        // whatever the listener ports are, so hostRules does not fit here.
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

    // Packets sent by this machine reach prerouting only once routing has looped them back, still
    // carrying the mark from output_divert. The tproxy statement works in this hook and not in
    // output, hence the separate chain, which stays empty when both UDP ports are 0.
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

// Unlike renderNftablesRuleset, this does not declare the table before deleting it, so a missing
// table is reported as an error instead of being passed over.
std::string renderTableDeletion(const std::string& tableName) {
    return fmt::format("delete table inet {}\n", tableName);
}

}  // namespace kv::netext
