#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include "public/ProxyProfile/RuleEngineInternal.hpp"

#include <algorithm>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kv {

namespace text = kv::profiletext;
using netext::NENetworkRule;
using netext::NENetworkRuleProtocol;
using netext::NETrafficDirection;
using netext::NWHostEndpoint;

namespace {

constexpr std::string_view fnMakeProxySettings = "makeProxySettings()";
constexpr std::string_view fnParseTargetHosts = "parseTargetHosts(_:)";
constexpr std::string_view fnSingleIP = "generateSingleIPRules(target:ruleName:portRangeList:)";
constexpr std::string_view fnWildcard = "generateWildcardRules(target:ruleName:portRangeList:)";
constexpr std::string_view fnRange = "generateRangeRules(target:ruleName:portRangeList:)";
constexpr std::string_view fnHostname = "generateHostnameRules(target:ruleName:portRangeList:)";
constexpr std::string_view fnAddNetwork = "addNetworkRulesToList(_:hostname:prefix:portRangeList:logPrefix:)";
constexpr std::string_view fnAddHostname = "addHostnameRulesToList(_:hostname:portRangeList:logPrefix:)";

using RuleList = netext::NENetworkRuleList;
using netext::NEAddressRange;
using netext::NENetworkRuleGroup;
using netext::NEPortRange;
// A rule's ports as capture rules take them (port 53 left out); null: every port.
using PortList = std::shared_ptr<const netext::NEPortList>;

// Per-rule log lines of one build: a rule per port of a wide range must not become a
// log record each, so only the first lines are written and the rest are counted.
struct LogBudget {
    static constexpr std::size_t lines = 256;
    std::size_t remaining = lines;
    std::size_t omitted = 0;
};

PortList portList(const std::vector<PortRange>& ranges) {
    if (ranges.empty()) return nullptr;
    std::vector<NEPortRange> list;
    auto add = [&](std::int64_t first, std::int64_t last) {
        if (first <= last) list.push_back({static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)});
    };
    for (const auto& range : ranges) {
        if (range.min <= 53 && 53 <= range.max) {
            add(range.min, 52);
            add(54, range.max);
        } else {
            add(range.min, range.max);
        }
    }
    return std::make_shared<const netext::NEPortList>(std::move(list));
}

NENetworkRule captureRule(std::string host, std::string port, int prefix,
                          NENetworkRuleProtocol protocol = NENetworkRuleProtocol::TCP) {
    return NENetworkRule::initWithRemoteNetwork(NWHostEndpoint::endpointWithHostname(std::move(host), std::move(port)),
                                                prefix, std::nullopt, 0, protocol, NETrafficDirection::outbound);
}

// Appends the group (one rule per block and port) and logs its first rules.
template <class LogLine>
void appendGroup(RuleList& list, NENetworkRuleGroup group, std::string_view function, LogBudget& budget,
                 LogLine logLine) {
    RuleList added;
    added.append(std::move(group));
    std::size_t logged = 0;
    if (budget.remaining > 0 && rules::log().isEnabled(kv::log::Level::debug)) {
        for (auto it = added.begin(); it != added.end() && logged < budget.remaining; ++it, ++logged) {
            const auto rule = *it;
            KV_RULE_LOG(debug, function, logLine(rule, added.groups().front().ports != nullptr));
        }
        budget.remaining -= logged;
    }
    budget.omitted += added.size() - logged;
    list.append(added);
}

void addNetworkRulesToList(RuleList& list, const std::string& host, int prefix, std::optional<NEAddressRange> addresses,
                           const PortList& ports, const std::string& logPrefix, LogBudget& budget) {
    appendGroup(list, {captureRule(host, "0", prefix), addresses, ports}, fnAddNetwork, budget,
                [&](const NENetworkRule& rule, bool withPort) {
                    const auto& endpoint = *rule.remoteNetwork;
                    return withPort ? fmt::format("{}添加带端口的网络规则: {}/{}:{}", logPrefix, endpoint.hostname,
                                                  rule.remotePrefix, endpoint.port)
                                    : fmt::format("{}添加网络规则: {}/{}", logPrefix, endpoint.hostname, rule.remotePrefix);
                });
}

void addHostnameRulesToList(RuleList& list, const std::string& host, const PortList& ports,
                            const std::string& logPrefix, LogBudget& budget) {
    appendGroup(list, {captureRule(host, "0", 0), std::nullopt, ports}, fnAddHostname, budget,
                [&](const NENetworkRule& rule, bool withPort) {
                    return withPort ? fmt::format("{}添加 hostname 捕获规则: {}:{}", logPrefix, host, rule.remoteNetwork->port)
                                    : fmt::format("{}添加 hostname 捕获规则: {}", logPrefix, host);
                });
}

RuleList remoteDNSCaptureRules() {
    return {captureRule("0.0.0.1", "53", 0, NENetworkRuleProtocol::UDP),
            captureRule("::1", "53", 0, NENetworkRuleProtocol::UDP),
            captureRule("0.0.0.1", "53", 0, NENetworkRuleProtocol::TCP),
            captureRule("::1", "53", 0, NENetworkRuleProtocol::TCP),
            captureRule("198.18.0.0", "0", 15, NENetworkRuleProtocol::TCP)};
}

RuleList generateGlobalRules(const std::string& ruleName, const PortList& ports, LogBudget& budget) {
    RuleList list;
    addNetworkRulesToList(list, "0.0.0.1", 0, std::nullopt, ports, "为规则 '" + ruleName + "' 添加全局 IPv4 匹配", budget);
    addNetworkRulesToList(list, "::1", 0, std::nullopt, ports, "为规则 '" + ruleName + "' 添加全局 IPv6 匹配", budget);
    return list;
}

RuleList generateSingleIPRules(const std::string& target, const std::string& ruleName, const PortList& ports,
                               LogBudget& budget) {
    KV_RULE_LOG(verbose, fnSingleIP, "处理单个IP目标: " + target);
    RuleList list;
    // An IPv6 address is one address too: all 128 bits.
    const int prefix = text::contains(target, ':') ? 128 : 32;
    addNetworkRulesToList(list, target, prefix, std::nullopt, ports,
                          "为规则 '" + ruleName + "' 单个IP '" + target + "'", budget);
    return list;
}

std::string ipv6Text(text::IPv6Value value) {
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[7 - i] = static_cast<unsigned char>(value.high >> (8 * i));
        bytes[15 - i] = static_cast<unsigned char>(value.low >> (8 * i));
    }
    char out[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, bytes, out, sizeof out);
    return out;
}

/// The minimal list of aligned blocks that covers first..last, ascending (at most 254).
std::vector<std::pair<text::IPv6Value, int>> ipv6Blocks(text::IPv6Value first, text::IPv6Value last) {
    __extension__ typedef unsigned __int128 Wide;
    const Wide start0 = (Wide(first.high) << 64) | first.low;
    const Wide end = (Wide(last.high) << 64) | last.low;
    std::vector<std::pair<text::IPv6Value, int>> blocks;
    if (end < start0) return blocks;
    Wide start = start0;
    // Whether the block of 2^bits addresses at start ends within the range.
    auto fits = [&](int bits) { return bits == 128 ? end - start == ~Wide(0) : end - start >= (Wide(1) << bits) - 1; };
    for (;;) {
        int bits = 128;
        if (const auto low = static_cast<std::uint64_t>(start); low != 0)
            bits = __builtin_ctzll(low);
        else if (const auto high = static_cast<std::uint64_t>(start >> 64); high != 0)
            bits = 64 + __builtin_ctzll(high);
        while (!fits(bits)) --bits;
        blocks.push_back({{static_cast<std::uint64_t>(start >> 64), static_cast<std::uint64_t>(start)}, 128 - bits});
        if (bits == 128) break;
        const Wide next = start + (Wide(1) << bits);
        if (next == 0 || next > end) break;  // past the last address, or done
        start = next;
    }
    return blocks;
}

RuleList generateCIDRRules(const std::string& target, const std::string& ruleName, const PortList& ports,
                           LogBudget& budget) {
    auto parts = text::split(target, '/');
    std::string host(parts.empty() ? std::string_view{} : parts[0]);
    int prefix = 32;
    if (parts.size() > 1)
        if (auto n = text::readInt64(parts[1])) prefix = static_cast<int>(*n);
    RuleList list;
    addNetworkRulesToList(list, host, prefix, std::nullopt, ports,
                          "为规则 '" + ruleName + "' 添加CIDR目标 '" + target + "'", budget);
    return list;
}

// The host text and prefix of an IPv4 wildcard target.
std::pair<std::string, int> wildcardBlock(const std::string& target) {
    std::string octets[4] = {"0", "0", "0", "0"};
    auto parts = text::split(target, '.');
    std::size_t n = 0;
    if (!parts.empty() && parts[0] != "*") {
        while (n < parts.size() && parts[n] != "*") {
            if (n < 4) octets[n] = std::string(parts[n]);
            ++n;
        }
    }
    return {fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]), static_cast<int>(8 * n)};
}

RuleList generateWildcardRules(const std::string& target, const std::string& ruleName, const PortList& ports,
                               LogBudget& budget) {
    KV_RULE_LOG(verbose, fnWildcard, "处理通配符目标: " + target);
    auto [host, prefix] = wildcardBlock(target);
    RuleList list;
    addNetworkRulesToList(list, host, prefix, std::nullopt, ports,
                          "为规则 '" + ruleName + "' 通配符目标 '" + target + "'", budget);
    return list;
}

RuleList generateRangeRules(const std::string& target, const std::string& ruleName, const PortList& ports,
                            LogBudget& budget) {
    KV_RULE_LOG(verbose, fnRange, "处理IP范围目标: " + target);
    auto sides = text::split(target, '-');
    if (sides.size() != 2) {
        KV_RULE_LOG(warning, fnRange, "无效的IP范围: " + target);
        return {};
    }
    auto fourNumbers = [](std::string_view side) {
        auto parts = text::split(side, '.');
        if (parts.size() != 4) return false;
        for (auto part : parts)
            if (!text::readUInt32(part)) return false;
        return true;
    };
    const auto low6 = text::parseIPv6(text::trimWhitespace(sides[0]));
    const auto high6 = text::parseIPv6(text::trimWhitespace(sides[1]));
    if (low6 && high6) {
        const auto blocks = ipv6Blocks(*low6, *high6);
        KV_RULE_LOG(debug, fnRange, fmt::format("IP范围 {} 转换为 {} 个CIDR块", target, blocks.size()));
        RuleList list;
        for (const auto& [address, prefix] : blocks)
            addNetworkRulesToList(list, ipv6Text(address), prefix, std::nullopt, ports,
                                  "为规则 '" + ruleName + "' IP范围 '" + target + "'", budget);
        return list;
    }
    if (!fourNumbers(sides[0]) || !fourNumbers(sides[1])) {
        KV_RULE_LOG(warning, fnRange, fmt::format("无效的IP格式: {} - {}", sides[0], sides[1]));
        return {};
    }
    // The blocks stay a range: one group stands for every block and port.
    NEAddressRange addresses{ProxyProfileProvider::ipToUInt32(sides[0]), ProxyProfileProvider::ipToUInt32(sides[1])};
    std::size_t blocks = 0;
    netext::forEachCIDRBlock(addresses, [&](std::uint32_t, int) { return ++blocks, true; });
    KV_RULE_LOG(debug, fnRange, fmt::format("IP范围 {} 转换为 {} 个CIDR块", target, blocks));
    RuleList list;
    if (blocks > 0)
        addNetworkRulesToList(list, ProxyProfileProvider::uint32ToIP(addresses.first), 32, addresses, ports,
                              "为规则 '" + ruleName + "' IP范围 '" + target + "'", budget);
    return list;
}

RuleList generateHostnameRules(const std::string& target, const std::string& ruleName, const PortList& ports,
                               LogBudget& budget, RuleList* patterns) {
    std::string host(hostname::trimmed(target));
    if (host.empty() || text::contains(host, '*') || text::contains(host, '?')) {
        KV_RULE_LOG(warning, fnHostname,
                    fmt::format("规则 '{}' 的域名目标 '{}' 包含通配符，无法生成系统 hostname rule，将依赖 "
                                "fake-IP/remoteHostname 运行时匹配",
                                ruleName, target));
        // The capture layer still selects the addresses that DNS answers give for it.
        if (!host.empty() && patterns)
            patterns->append(NENetworkRuleGroup{captureRule(host, "0", 0), std::nullopt, ports});
        return {};
    }
    RuleList list;
    addHostnameRulesToList(list, host, ports, "为规则 '" + ruleName + "' 域名 '" + host + "'", budget);
    return list;
}

/// UDP to the rule's targets on its ports, refused by the capture layer: a flow of a rule
/// that must not go direct has no way through over UDP. Host names are refused at the
/// addresses DNS answers give for them.
void addRefusedUDPRules(RuleList& list, const std::vector<std::pair<std::string, bool>>& targets,
                        const PortList& ports) {
    auto add = [&](std::string host, int prefix, std::optional<NEAddressRange> addresses = std::nullopt) {
        list.append(NENetworkRuleGroup{captureRule(std::move(host), "0", prefix, NENetworkRuleProtocol::UDP), addresses,
                                       ports});
    };
    for (const auto& [target, isIP] : targets) {
        if (!isIP) {
            std::string host(hostname::trimmed(target));
            if (!host.empty()) add(std::move(host), 0);
        } else if (text::contains(target, '*')) {
            auto [host, prefix] = wildcardBlock(target);
            add(std::move(host), prefix);
        } else if (text::contains(target, '-')) {
            auto sides = text::split(target, '-');
            const auto low6 = text::parseIPv6(text::trimWhitespace(sides[0]));
            const auto high6 = text::parseIPv6(text::trimWhitespace(sides[1]));
            if (low6 && high6) {
                for (const auto& [address, prefix] : ipv6Blocks(*low6, *high6)) add(ipv6Text(address), prefix);
            } else {
                NEAddressRange range{ProxyProfileProvider::ipToUInt32(sides[0]),
                                     ProxyProfileProvider::ipToUInt32(sides[1])};
                if (range.first <= range.last) add(ProxyProfileProvider::uint32ToIP(range.first), 32, range);
            }
        } else if (auto slash = target.find('/'); slash != std::string::npos) {
            auto prefix = text::readInt64(std::string_view(target).substr(slash + 1));
            add(target.substr(0, slash), static_cast<int>(prefix.value_or(32)));
        } else {
            add(target, text::contains(target, ':') ? 128 : 32);
        }
    }
}

}  // namespace

std::vector<std::pair<std::string, bool>> ProxyProfileProvider::parseTargetHosts(std::string_view targets) {
    std::vector<std::pair<std::string, bool>> parsed;
    std::vector<std::string_view> hostnames;
    for (auto piece : text::splitTrimmed(targets, ';')) {
        if (piece.empty()) continue;
        bool isIP;
        if (text::contains(piece, '*'))
            isIP = rules::isWildcardIPTarget(piece);
        else if (text::contains(piece, '-'))
            isIP = rules::isRangeTarget(piece) || rules::isIPv6RangeTarget(piece);
        else if (text::contains(piece, '/'))
            isIP = rules::isCIDRTarget(piece) || rules::ipv6Target(piece).has_value();
        else
            isIP = rules::isPlainIPTarget(piece) || rules::ipv6Target(piece).has_value();
        parsed.emplace_back(std::string(piece), isIP);
        if (!isIP) hostnames.push_back(piece);
    }
    if (!hostnames.empty())
        KV_RULE_LOG(info, fnParseTargetHosts,
                    fmt::format("以下域名目标将用于运行时 hostname 匹配: {}", fmt::join(hostnames, ", ")));
    return parsed;
}

netext::NETransparentProxyNetworkSettings ProxyProfileProvider::makeProxySettings() const {
    auto settings = netext::NETransparentProxyNetworkSettings::initWithTunnelRemoteAddress("127.0.0.1");
    auto& included = settings.includedNetworkRules;
    const auto& enabled = ruleIndexInfo_.enabledRules;
    std::size_t rulesWithoutTargets = 0, added = 0;
    KV_RULE_LOG(verbose, fnMakeProxySettings, fmt::format("开始生成网络规则，共有 {} 条启用规则...", enabled.size()));

    if (profile_.options && profile_.options->resolve && profile_.options->resolve->dnsSettings().usesRemoteDNS()) {
        auto dns = remoteDNSCaptureRules();
        included.append(dns);
        // Fake addresses reach their hosts through the proxy only: their UDP is refused.
        settings.refusedUDPRules.push_back(captureRule("198.18.0.0", "0", 15, NENetworkRuleProtocol::UDP));
        added += dns.size();
        KV_RULE_LOG(info, fnMakeProxySettings,
                    fmt::format("Remote DNS 已启用，添加 {} 条 DNS/fake-IP 运行时捕获规则", dns.size()));
    }

    // Where each rule's capture rules go: the settings' own for every application, or the group
    // of the applications the rule names (rules that name the same ones share a group).
    struct Lists {
        RuleList& included;
        RuleList& hostPatterns;
        RuleList& refused;
    };
    const Lists everyApplication{included, settings.hostPatternRules, settings.refusedUDPRules};
    auto listsOf = [&](const ProxyProfile::RuleList::Rule& rule) {
        if (!rule.applications || text::trimWhitespace(*rule.applications).empty()) return everyApplication;
        std::vector<std::string> applications;
        for (auto& pattern : rules::applicationPatterns(*rule.applications))
            if (std::find(applications.begin(), applications.end(), pattern) == applications.end())
                applications.push_back(std::move(pattern));
        auto& groups = settings.applicationRules;
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const netext::NEApplicationRules& g) { return g.applications == applications; });
        if (group == groups.end()) {
            groups.push_back({std::move(applications), {}, {}, {}});
            group = std::prev(groups.end());
        }
        return Lists{group->includedNetworkRules, group->hostPatternRules, group->refusedUDPRules};
    };

    static const std::vector<PortRange> noRanges;
    LogBudget budget;
    std::vector<std::size_t> perRule;
    for (const auto& rule : enabled) {
        KV_RULE_LOG(verbose, fnMakeProxySettings, fmt::format("处理规则 '{}'", rule.name));
        auto found = ruleIndexInfo_.rulePortRanges.find(rule.id);
        const auto& ranges = found == ruleIndexInfo_.rulePortRanges.end() ? noRanges : found->second;
        if (ranges.empty())
            KV_RULE_LOG(verbose, fnMakeProxySettings, fmt::format("规则 '{}' 没有指定端口，将匹配所有端口", rule.name));
        else
            KV_RULE_LOG(verbose, fnMakeProxySettings,
                        fmt::format("规则 '{}' 指定的端口（范围）: {}", rule.name, rules::describeRanges(ranges)));
        const auto ports = portList(ranges);

        std::vector<std::pair<std::string, bool>> targets;
        if (rule.targets) {
            targets = parseTargetHosts(*rule.targets);
            KV_RULE_LOG(verbose, fnMakeProxySettings,
                        fmt::format("规则 '{}' 指定了 {} 个目标地址", rule.name, targets.size()));
        }
        const auto lists = listsOf(rule);
        if (!targets.empty() && (rule.action.type == "Block" || rule.action.type == "Proxy"))
            addRefusedUDPRules(lists.refused, targets, ports);
        const std::size_t omittedBefore = budget.omitted;
        std::size_t produced = 0;
        if (targets.empty()) {
            KV_RULE_LOG(info, fnMakeProxySettings, fmt::format("规则 '{}' 未指定目标地址，将使用全局匹配", rule.name));
            ++rulesWithoutTargets;
            auto list = generateGlobalRules(rule.name, ports, budget);
            produced += list.size();
            lists.included.append(list);
        } else {
            for (const auto& [target, isIP] : targets) {
                RuleList list;
                if (isIP && text::contains(target, '*'))
                    list = generateWildcardRules(target, rule.name, ports, budget);
                else if (isIP && text::contains(target, '-'))
                    list = generateRangeRules(target, rule.name, ports, budget);
                else if (isIP && text::contains(target, '/'))
                    list = generateCIDRRules(target, rule.name, ports, budget);
                else if (isIP)
                    list = generateSingleIPRules(target, rule.name, ports, budget);
                else {
                    list = generateHostnameRules(target, rule.name, ports, budget, &lists.hostPatterns);
                    KV_RULE_LOG(info, fnMakeProxySettings,
                                fmt::format("域名目标 '{}' 已生成 {} 条 hostname/domain 捕获规则", target, list.size()));
                }
                produced += list.size();
                lists.included.append(list);
            }
        }
        if (budget.omitted > omittedBefore)
            KV_RULE_LOG(debug, fnMakeProxySettings,
                        fmt::format("规则 '{}' 另有 {} 条代理设置项未逐条记录", rule.name, budget.omitted - omittedBefore));
        added += produced;
        perRule.push_back(produced);
        KV_RULE_LOG(debug, fnMakeProxySettings, fmt::format("规则 '{}' 共生成了 {} 条代理设置项", rule.name, produced));
    }

    KV_RULE_LOG(info, fnMakeProxySettings, "代理设置项生成完成:");
    KV_RULE_LOG(info, fnMakeProxySettings, fmt::format("- 启用规则数: {}", enabled.size()));
    KV_RULE_LOG(info, fnMakeProxySettings, fmt::format("- 空目标规则数: {}", rulesWithoutTargets));
    KV_RULE_LOG(info, fnMakeProxySettings, fmt::format("- 生成代理设置项数: {}", added));
    KV_RULE_LOG(info, fnMakeProxySettings, "规则详情:");
    for (std::size_t i = 0; i < enabled.size(); ++i)
        KV_RULE_LOG(info, fnMakeProxySettings,
                    fmt::format("{}. '{}': {} 条代理设置项", i + 1, enabled[i].name, perRule[i]));
    return settings;
}

std::uint32_t ProxyProfileProvider::ipToUInt32(std::string_view ip) {
    auto parts = text::split(ip, '.');
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && i < parts.size(); ++i)
        value |= text::readUInt32(parts[i]).value_or(0) << (8 * (3 - i));
    return value;
}

std::string ProxyProfileProvider::uint32ToIP(std::uint32_t value) {
    return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

std::vector<std::string> ProxyProfileProvider::rangeToCIDRList(std::string_view start, std::string_view end) {
    std::vector<std::string> blocks;
    netext::forEachCIDRBlock({ipToUInt32(start), ipToUInt32(end)}, [&](std::uint32_t address, int prefix) {
        blocks.push_back(fmt::format("{}/{}", uint32ToIP(address), prefix));
        return true;
    });
    return blocks;
}

}  // namespace kv
