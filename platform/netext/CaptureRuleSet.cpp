// Network settings compiled into validated capture sets (merged in CaptureSetMerge.cpp), and their log lines.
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
#include "platform/netext/CaptureSetMerge.hpp"

namespace kv::netext {

namespace {

constexpr AddressValue kMaxV4 = 0xFFFFFFFFu;
// All 128 bits set; AddressValue has to be wide enough for an IPv6 address.
constexpr AddressValue kMaxV6 = ~AddressValue(0);

// An address as a number in host byte order, so that ranges and masks are plain arithmetic.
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
        // The most significant byte goes in first, so that the order of the numbers is the order
        // of the addresses.
        for (auto byte : v6.s6_addr) value = (value << 8) | byte;
        return Family{true, value};
    }
    return std::nullopt;
}

/// "0" = every port; otherwise 1..65535 in plain decimal.
std::optional<PortRange> parsePort(const std::string& text) {
    // Five digits are enough for 65535, and with no more than that the value cannot overflow
    // `unsigned`.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The check of `end` turns down trailing text: "80x" parses as 80 but stops before the x.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    if (value == 0) return PortRange{0, 65535};
    return PortRange{static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(value)};
}

/// The ports of a class's capture at every address: its rules' ports, DNS (53) excepted.
std::vector<PortRange> everyAddressPorts(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& ports) {
    // Cuts 53 out of each range: 1-100 becomes 1-52 and 54-100, 53-60 becomes 54-60, and 53 alone
    // leaves nothing, so the result can be empty.
    std::vector<PortRange> out;
    for (auto [first, last] : ports) {
        if (first <= 53 && 53 <= last) {
            if (first < 53) out.push_back({first, 52});
            if (last > 53) out.push_back({54, last});
        } else {
            out.push_back({first, last});
        }
    }
    return out;
}

}  // namespace

// Works in three stages. The rules are first sorted into address ranges per mark and into classes
// of host names. The host classes then add ranges of their own: every address for a marked class's
// TCP, and DNS for all applications. Only after that are the ranges of each mark compiled into
// sets, so an entry added later would be lost. A rule that cannot be used is counted and reported,
// and the others still go through.
CaptureRuleSet compileCaptureRules(const NETransparentProxyNetworkSettings& settings, const CaptureLimits& limits,
                                   const std::vector<std::uint32_t>& applicationMarks) {
    CaptureRuleSet result;
    // The entries of every application's sets (mark 0) and of each application class's.
    struct Entries {
        std::vector<Entry> tcp4, tcp6, udp4, udp6, refuse4, refuse6;
        std::vector<std::string> applications;
    };
    // A map, because compileRules holds a reference to one element, which stays valid when others
    // are inserted. Groups that share a mark share one element, and the walk at the end goes by
    // ascending mark, with 0 first.
    std::map<std::uint32_t, Entries> byMark;
    PortSets portSets;
    const std::uint32_t everyPort = portSets.idOf(std::vector<PortRange>{{0, 65535}});
    std::set<std::string> seenHosts, seenProblems;
    // Counts every rule but keeps each message once: two inbound groups of 10 rules add 20 to the
    // count and one line to the log.
    auto invalid = [&](std::size_t count, std::string problem) {
        result.invalidRuleCount += count;
        if (seenProblems.insert(problem).second) result.invalidRules.push_back(std::move(problem));
    };
    // The port set of a rule group: its own ranges, else the rule's port ("0" for every port);
    // nothing when that does not read, counted as invalid.
    auto portsOf = [&](const auto& group) -> std::optional<std::uint32_t> {
        // Explicit ranges win over the rule's own port. A group that has neither ranges nor a
        // remote network, such as one of IPv4 blocks alone, falls to "0" and so to all ports.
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
    // From what makes a host class to its index in `hostClasses`. Hosts with the same protocols,
    // refusal, port set and mark share a class; an index stays good when the vector grows, where a
    // pointer would not.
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
        // A host can be in several classes, for instance with two port sets; the list for the log
        // names it once.
        if (seenHosts.insert(host).second) result.hostnames.push_back(host);
    };

    // One list of rules for the sets of `mark`.
    auto compileRules = [&](const NENetworkRuleList& included, const NENetworkRuleList& hostPatterns,
                            const NENetworkRuleList& refused, std::uint32_t mark) {
        auto& entries = byMark[mark];
        // Protocol and family pick the list: a rule for both protocols puts the same range into
        // the TCP and the UDP list.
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
            // Each flag excludes only the other protocol, so a rule that is neither TCP nor UDP
            // alone sets both.
            const bool tcp = rule.protocol != NENetworkRuleProtocol::UDP;
            const bool udp = rule.protocol != NENetworkRuleProtocol::TCP;
            // Handled before the code below, which relies on a group having addresses or a remote
            // network.
            if (!rule.remoteNetwork && !group.addresses) {  // every destination
                add(tcp, udp, false, 0, kMaxV4, everyPort);
                add(tcp, udp, true, 0, kMaxV6, everyPort);
                result.acceptedRules += count;
                continue;
            }
            const auto groupPorts = portsOf(group);
            if (!groupPorts) continue;
            const std::uint32_t ports = *groupPorts;
            // Such a group may have no remote network, so it has to be done with before
            // `remoteNetwork` is dereferenced below.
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
            // Not an address, so a host name. It has no range yet: it goes into a host class, and
            // DNS answers supply the addresses.
            if (!lastAddress) {
                addHost(endpoint.hostname, tcp, udp, ports, count, mark);
                continue;
            }
            const auto& address = *lastAddress;
            const int bits = address.v6 ? 128 : 32;
            // Checked before the shift below, which a negative prefix or one longer than the
            // address would make meaningless.
            if (rule.remotePrefix < 0 || rule.remotePrefix > bits) {
                invalid(count, fmt::format("prefix {} of {} is out of range", rule.remotePrefix, endpoint.hostname));
                continue;
            }
            const AddressValue max = address.v6 ? kMaxV6 : kMaxV4;
            const int hostBits = bits - rule.remotePrefix;
            const AddressValue hostMask =
                hostBits == 0 ? 0 : (hostBits >= 128 ? kMaxV6 : (AddressValue(1) << hostBits) - 1);
            // Clears the host bits, so an address from the middle of a network selects the whole
            // of it.
            const AddressValue first = address.address & (max & ~hostMask);
            add(tcp, udp, address.v6, first, first | hostMask, ports);
            result.acceptedRules += count;
        }

        // A pattern's host is not tried as an address; it goes to the host classes as it stands.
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
                // The whole IPv4 space written as a range is turned down just like a rule without
                // a destination.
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
                // Neither TCP nor UDP is set, only the refusal, so the name lands in another class
                // than the same name under a capture rule. addHost leaves these rules out of its
                // count; they are counted here.
                addHost(endpoint.hostname, false, false, ports, count, mark, true);
                result.refusedRules += count;
                continue;
            }
            const int bits = address->v6 ? 128 : 32;
            if (rule.remotePrefix < 0 || rule.remotePrefix > bits) {
                invalid(count, fmt::format("prefix {} of {} is out of range", rule.remotePrefix, endpoint.hostname));
                continue;
            }
            // Turning prefix 0 down also keeps the shift below in range: at most 127 host bits
            // remain.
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

    // The rules that name no application go under mark 0, which the sets for all applications are
    // built from.
    compileRules(settings.includedNetworkRules, settings.hostPatternRules, settings.refusedUDPRules, 0);
    for (std::size_t i = 0; i < settings.applicationRules.size(); ++i) {
        const auto& group = settings.applicationRules[i];
        // A group with no mark, because it was widened or because no marks were given, joins the
        // sets of mark 0 and is captured for every application. Its application names are not
        // kept, since nothing is told apart by them.
        const std::uint32_t mark = i < applicationMarks.size() ? applicationMarks[i] : 0;
        compileRules(group.includedNetworkRules, group.hostPatternRules, group.refusedUDPRules, mark);
        if (mark != 0) {
            // Groups past the last free class share a bit, so several can add to this list; each
            // application is kept once.
            auto& applications = byMark[mark].applications;
            for (const auto& application : group.applications)
                if (std::find(applications.begin(), applications.end(), application) == applications.end())
                    applications.push_back(application);
        }
    }

    // Done before the two steps below, so that a class without hosts brings neither capture at
    // every address nor the DNS entries.
    std::erase_if(result.hostClasses, [](const HostCaptureClass& c) { return c.hosts.empty(); });
    // An application class's connections to a name its rules target may come by an address that
    // no answer taught (a lookup of its own, a hard-coded address): its TCP on the rules' ports is
    // captured at every address, and its first bytes name it. DNS stays as it is.
    for (auto& c : result.hostClasses) {
        // Mark 0 is left out because its entries apply to all applications: a range over every
        // address there would capture everyone's TCP on those ports.
        if (c.applicationMark == 0 || !c.tcp || c.refuseUdp) continue;
        for (const auto& application : byMark[c.applicationMark].applications)
            c.applications.push_back(ApplicationPattern::read(application));
        // A class on port 443 adds 443 at every IPv4 and IPv6 address, under its own mark only.
        // One on port 53 alone adds nothing.
        auto ports = everyAddressPorts(c.ports);
        if (ports.empty()) continue;
        const auto id = portSets.idOf(std::move(ports));
        byMark[c.applicationMark].tcp4.push_back({0, kMaxV4, id});
        byMark[c.applicationMark].tcp6.push_back({0, kMaxV6, id});
    }
    // Rules by address alone need no answers, so DNS is captured only when some rule names a host.
    // The entries go under mark 0 since the lookup may be made by another process than the one
    // that connects.
    if (!result.hostClasses.empty()) {
        // The answers that teach the hosts' addresses: DNS of every application.
        const auto dns = portSets.idOf(std::vector<PortRange>{{53, 53}});
        byMark[0].tcp4.push_back({0, kMaxV4, dns});
        byMark[0].udp4.push_back({0, kMaxV4, dns});
        byMark[0].tcp6.push_back({0, kMaxV6, dns});
        byMark[0].udp6.push_back({0, kMaxV6, dns});
    }

    // Takes the common base of both results, so that the sets for all applications and those of
    // each class are compiled the same way.
    auto compileSets = [&](Entries& entries, CaptureSets& sets) {
        compileFamily(entries.tcp4, kMaxV4, portSets, limits.pairWork, sets.tcp4, sets.tcp4Classes);
        compileFamily(entries.tcp6, kMaxV6, portSets, limits.pairWork, sets.tcp6, sets.tcp6Classes);
        compileFamily(entries.udp4, kMaxV4, portSets, limits.pairWork, sets.udp4, sets.udp4Classes);
        compileFamily(entries.udp6, kMaxV6, portSets, limits.pairWork, sets.udp6, sets.udp6Classes);
        compileFamily(entries.refuse4, kMaxV4, portSets, limits.pairWork, sets.refuse4, sets.refuse4Classes);
        compileFamily(entries.refuse6, kMaxV6, portSets, limits.pairWork, sets.refuse6, sets.refuse6Classes);
    };
    // Mark 0 fills the result's own sets; each other mark becomes an element of `applications`, in
    // ascending order.
    for (auto& [mark, entries] : byMark) {
        if (mark == 0) {
            compileSets(entries, result);
            continue;
        }
        ApplicationCaptureSets sets;
        sets.mark = mark;
        // Moved out only now: the host classes above still read these names from `byMark`.
        sets.applications = std::move(entries.applications);
        compileSets(entries, sets);
        result.applications.push_back(std::move(sets));
    }
    return result;
}

// Answers for the ranges that compileCaptureRules adds at every address, and must agree with them:
// `applications` is filled only for marked TCP classes, and 53 is cut out there as well. For a
// class on 443 with the application "curl", "curl" on 443 gives true, and on 80 false. The name
// has to come in lower case.
bool HostCaptureClass::capturesEveryAddress(std::string_view lowerName, std::uint16_t port) const {
    if (applications.empty() || port == 53) return false;  // DNS is not captured so
    if (std::none_of(ports.begin(), ports.end(), [&](const auto& r) { return r.first <= port && port <= r.second; }))
        return false;
    return std::any_of(applications.begin(), applications.end(),
                       [&](const ApplicationPattern& pattern) { return pattern.matches(lowerName); });
}

// Writes what was compiled, from totals to details: the general sets, the host names, the
// refusals, each application class, and last the rules that were skipped. Lines about things the
// rules do not use are left out.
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
        // At most eight names are written out: ten hosts give eight names and "and 2 more".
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
        // Uses the same cut as the compilation, so the line shows the ports really captured; a
        // class left without any gets no line.
        for (auto [first, last] : everyAddressPorts(c.ports))
            ports.push_back(first == last ? std::to_string(first) : fmt::format("{}-{}", first, last));
        if (ports.empty()) continue;
        // Puts the pattern back together from its two parts: head "fire" and tail "x" read
        // "fire*x".
        for (const auto& a : c.applications) applications.push_back(a.wildcard ? a.head + "*" + a.tail : a.head);
        KV_INFO(logger, fmt::format("capture: class {:#x} ({}): TCP to ports {} is captured at every address, named "
                                    "by its first bytes where they name a host the rules target",
                                    c.applicationMark, fmt::join(applications, ", "), fmt::join(ports, ", ")));
    }
    // One warning for each distinct problem, which can be fewer than `invalidRuleCount`.
    for (const auto& problem : rules.invalidRules) KV_WARNING(logger, "capture: rule skipped: " + problem);
}

}  // namespace kv::netext
