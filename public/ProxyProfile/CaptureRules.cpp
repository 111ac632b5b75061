#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include "platform/base/FakeAddresses.hpp"
#include "public/ProxyProfile/RuleEngineInternal.hpp"

#include <algorithm>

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

NENetworkRule fakeAddressRule(NENetworkRuleProtocol protocol) {
    return captureRule(std::string(fakeaddress::networkText), "0", fakeaddress::prefixLength, protocol);
}

RuleList remoteDNSCaptureRules() {
    return {captureRule("0.0.0.1", "53", 0, NENetworkRuleProtocol::UDP),
            captureRule("::1", "53", 0, NENetworkRuleProtocol::UDP),
            captureRule("0.0.0.1", "53", 0, NENetworkRuleProtocol::TCP),
            captureRule("::1", "53", 0, NENetworkRuleProtocol::TCP), fakeAddressRule(NENetworkRuleProtocol::TCP)};
}

RuleList generateGlobalRules(const std::string& ruleName, const PortList& ports, LogBudget& budget) {
    RuleList list;
    addNetworkRulesToList(list, "0.0.0.1", 0, std::nullopt, ports, "为规则 '" + ruleName + "' 添加全局 IPv4 匹配", budget);
    addNetworkRulesToList(list, "::1", 0, std::nullopt, ports, "为规则 '" + ruleName + "' 添加全局 IPv6 匹配", budget);
    return list;
}

RuleList generateSingleIPRules(const target::Target& target, const std::string& ruleName, const PortList& ports,
                               LogBudget& budget) {
    KV_RULE_LOG(verbose, fnSingleIP, "处理单个IP目标: " + target.text);
    RuleList list;
    // An IPv6 address is one address too: all 128 bits.
    addNetworkRulesToList(list, target.address, target.prefix, std::nullopt, ports,
                          "为规则 '" + ruleName + "' 单个IP '" + target.text + "'", budget);
    return list;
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

RuleList generateCIDRRules(const target::Target& target, const std::string& ruleName, const PortList& ports,
                           LogBudget& budget) {
    RuleList list;
    addNetworkRulesToList(list, target.address, target.prefix, std::nullopt, ports,
                          "为规则 '" + ruleName + "' 添加CIDR目标 '" + target.text + "'", budget);
    return list;
}

RuleList generateWildcardRules(const target::Target& target, const std::string& ruleName, const PortList& ports,
                               LogBudget& budget) {
    KV_RULE_LOG(verbose, fnWildcard, "处理通配符目标: " + target.text);
    RuleList list;
    addNetworkRulesToList(list, target.address, target.prefix, std::nullopt, ports,
                          "为规则 '" + ruleName + "' 通配符目标 '" + target.text + "'", budget);
    return list;
}

RuleList generateRangeRules(const target::Target& target, const std::string& ruleName, const PortList& ports,
                            LogBudget& budget) {
    KV_RULE_LOG(verbose, fnRange, "处理IP范围目标: " + target.text);
    const auto logPrefix = "为规则 '" + ruleName + "' IP范围 '" + target.text + "'";
    RuleList list;
    if (target.v6) {
        const auto blocks = ipv6Blocks(target.v6->first, target.v6->last);
        KV_RULE_LOG(debug, fnRange, fmt::format("IP范围 {} 转换为 {} 个CIDR块", target.text, blocks.size()));
        for (const auto& [address, prefix] : blocks)
            addNetworkRulesToList(list, target::ipv6Text(address), prefix, std::nullopt, ports, logPrefix, budget);
        return list;
    }
    if (!target.v4) {
        KV_RULE_LOG(warning, fnRange, fmt::format("无效的IP格式: {} - {}", target.rangeStart, target.rangeEnd));
        return {};
    }
    // The blocks stay a range: one group stands for every block and port.
    NEAddressRange addresses{target.v4->first, target.v4->last};
    std::size_t blocks = 0;
    netext::forEachCIDRBlock(addresses, [&](std::uint32_t, int) { return ++blocks, true; });
    KV_RULE_LOG(debug, fnRange, fmt::format("IP范围 {} 转换为 {} 个CIDR块", target.text, blocks));
    if (blocks > 0)
        addNetworkRulesToList(list, ProxyProfileProvider::uint32ToIP(addresses.first), 32, addresses, ports, logPrefix,
                              budget);
    return list;
}

RuleList generateHostnameRules(const target::Target& target, const std::string& ruleName, const PortList& ports,
                               LogBudget& budget, RuleList* patterns) {
    const std::string& host = target.address;
    if (host.empty() || text::contains(host, '*') || text::contains(host, '?')) {
        KV_RULE_LOG(warning, fnHostname,
                    fmt::format("规则 '{}' 的域名目标 '{}' 包含通配符，无法生成系统 hostname rule，将依赖 "
                                "fake-IP/remoteHostname 运行时匹配",
                                ruleName, target.text));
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
void addRefusedUDPRules(RuleList& list, const std::vector<target::Target>& targets, const PortList& ports) {
    auto add = [&](std::string host, int prefix, std::optional<NEAddressRange> addresses = std::nullopt) {
        list.append(NENetworkRuleGroup{captureRule(std::move(host), "0", prefix, NENetworkRuleProtocol::UDP), addresses,
                                       ports});
    };
    for (const auto& target : targets) {
        switch (target.kind) {
            case target::Kind::hostName:
                if (!target.address.empty()) add(target.address, 0);
                break;
            case target::Kind::ipv4Range:
            case target::Kind::ipv6Range:
                if (target.v6) {
                    for (const auto& [address, prefix] : ipv6Blocks(target.v6->first, target.v6->last))
                        add(target::ipv6Text(address), prefix);
                } else if (target.v4 && target.v4->first <= target.v4->last) {
                    add(ProxyProfileProvider::uint32ToIP(target.v4->first), 32,
                        NEAddressRange{target.v4->first, target.v4->last});
                }
                break;
            case target::Kind::invalid: break;
            default: add(target.address, target.prefix);
        }
    }
}

}  // namespace

std::vector<target::Target> ProxyProfileProvider::parseTargetHosts(std::string_view targets) {
    auto parsed = target::readList(targets);
    std::vector<std::string_view> hostnames;
    for (const auto& target : parsed)
        if (target.kind == target::Kind::hostName) hostnames.push_back(target.text);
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
        settings.refusedUDPRules.push_back(fakeAddressRule(NENetworkRuleProtocol::UDP));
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

        std::vector<target::Target> targets;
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
            for (const auto& target : targets) {
                if (target.note)
                    KV_RULE_LOG(warning, fnMakeProxySettings,
                                fmt::format("规则 '{}' 的目标 '{}': {}", rule.name, target.text, *target.note));
                RuleList list;
                switch (target.kind) {
                    case target::Kind::ipv4Wildcard:
                        list = generateWildcardRules(target, rule.name, ports, budget);
                        break;
                    case target::Kind::ipv4Range:
                    case target::Kind::ipv6Range: list = generateRangeRules(target, rule.name, ports, budget); break;
                    case target::Kind::ipv4Block:
                    case target::Kind::ipv6Block: list = generateCIDRRules(target, rule.name, ports, budget); break;
                    case target::Kind::ipv4:
                    case target::Kind::ipv6: list = generateSingleIPRules(target, rule.name, ports, budget); break;
                    case target::Kind::hostName:
                        list = generateHostnameRules(target, rule.name, ports, budget, &lists.hostPatterns);
                        KV_RULE_LOG(info, fnMakeProxySettings,
                                    fmt::format("域名目标 '{}' 已生成 {} 条 hostname/domain 捕获规则", target.text,
                                                list.size()));
                        break;
                    case target::Kind::invalid: break;  // its note says why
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
