/*
 * Decides which enabled rule takes a traffic flow and turns that rule into a block, direct or
 * proxy action. Targets are compiled once into TargetItem, and a Flow holds one connection's
 * inputs while rules are tested in order: port, then application, then target. The first accepting
 * rule wins, and its position, or -1 for no match, is cached under a key built from the normalised
 * inputs. enabledRules and compiledRules_ are parallel, so one index must mean the same rule in
 * both. cacheLock_ is held for cache access here, not while rules are being tested.
 */
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include "public/ProxyProfile/RuleEngineInternal.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kv {

namespace text = kv::profiletext;

namespace rules {

TargetItem compileTarget(std::string_view piece) { return compileTarget(target::read(piece)); }

// Takes the target by value so its strings can be moved out. After the first move read.text must
// not be used, which is why the later steps work from item.t.
TargetItem compileTarget(target::Target read) {
    TargetItem item;
    item.t = std::move(read.text);
    // Folded the same way as a flow's host name in normalisedHost, so the two can be compared with
    // plain equality.
    item.n = hostname::folded(item.t);
    item.nIsIPv4Literal = text::isIPv4Literal(item.n);
    if (text::contains(item.n, '*') || text::contains(item.n, '?')) item.hostGlob.emplace(item.n);
    item.tHasStar = text::contains(item.t, '*');
    item.ipWildcard = read.kind == target::Kind::ipv4Wildcard;
    // The parts are copied into owned strings, because views into item.t could dangle once the
    // item is returned or moved. For 192.168.* they are 192, 168 and *.
    if (item.ipWildcard)
        for (auto part : text::split(item.t, '.')) item.wildcardParts.emplace_back(part);
    item.kind = read.kind;
    item.rangeShape = read.rangeShape;
    item.rangeStart = std::move(read.rangeStart);
    item.rangeEnd = std::move(read.rangeEnd);
    item.v4 = read.v4;
    item.v6 = read.v6;
    using enum TargetItem::AddressTest;
    // Range is chosen before value because a well-formed range also carries a v4 or v6 span.
    // Testing rangeShape as well as kind sends a malformed range to rangeAccepts, which logs why
    // it takes nothing. A plain IPv4 address has no span, so it gets neither test and matches by
    // its text.
    if (item.rangeShape != target::RangeShape::none || item.kind == target::Kind::ipv4Range ||
        item.kind == target::Kind::ipv6Range)
        item.addressTest = range;
    else if (item.v4 || item.v6)
        item.addressTest = value;
    return item;
}

// Splits at ';' and lowercases each trimmed piece, so "Chrome; Firefox" gives chrome and firefox.
// normalisedApp lowercases the flow's side to match.
std::vector<std::string> applicationPatterns(std::string_view applications) {
    std::vector<std::string> patterns;
    for (auto piece : text::splitTrimmed(applications, ';')) patterns.push_back(text::lowercased(piece));
    return patterns;
}

std::vector<ApplicationPattern> readApplicationPatterns(std::string_view applications) {
    std::vector<ApplicationPattern> patterns;
    // The temporary vector lives for the whole loop, so its strings can be moved into the patterns
    // instead of copied.
    for (auto& pattern : applicationPatterns(applications))
        patterns.push_back(ApplicationPattern::read(std::move(pattern)));
    return patterns;
}

// An empty pattern list matches nothing, so a rule with checkApps set and no patterns rejects the
// flow.
bool matchApplicationPatterns(const std::vector<ApplicationPattern>& patterns, std::string_view name) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& pattern) { return pattern.matches(name); });
}

}  // namespace rules

namespace {

using rules::fnMatchIPRange;
using rules::fnMatchRule;
using rules::fnMatchTrafficAction;
using rules::TargetItem;

// One flow's inputs, with the address forms computed on first use.
struct Flow {
    // Stores views and pointers without copying. The address, port text, host and app passed in
    // must outlive the Flow.
    Flow(std::string_view address, std::string_view portText, std::optional<std::int64_t> port,
         const std::string* host = nullptr, const std::string* app = nullptr)
        : address(address), portText(portText), port(port), host(host), app(app) {}

    std::string_view address;
    std::string_view portText;
    std::optional<std::int64_t> port;
    const std::string* host = nullptr;  // normalised
    const std::string* app = nullptr;   // normalised

    // Dereferences host without a check, so call it only when host is set, as targetAccepts does.
    const hostname::GlobSubject& hostSubject() {
        if (!hostSubject_) hostSubject_.emplace(*host);
        return *hostSubject_;
    }
    // The parts are views into address and stay valid as long as the caller's text does.
    const std::vector<std::string_view>& addressParts() {
        if (!addressParts_) addressParts_ = text::split(address, '.');
        return *addressParts_;
    }
    std::optional<std::uint32_t> addressValue() {
        if (!addressValue_) {
            const auto& parts = addressParts();
            std::optional<std::uint32_t> value;
            if (parts.size() == 4) {
                std::uint32_t v = 0;
                bool ok = true;
                for (auto part : parts) {
                    auto octet = text::readUInt32(part);
                    // Once one part fails, ok stays false and v is no longer updated.
                    ok = ok && octet && *octet <= 255;
                    if (ok) v = (v << 8) | *octet;
                }
                if (ok) value = v;
            }
            addressValue_ = value;
        }
        return *addressValue_;
    }

    std::optional<text::IPv6Value> addressV6() {
        if (!addressV6_) addressV6_ = text::parseIPv6(address);
        return *addressV6_;
    }

private:
    // The outer optional says whether the parse has been done, the inner whether it gave an
    // address. A failed parse is thus remembered and not repeated for the next rule.
    std::optional<std::optional<text::IPv6Value>> addressV6_;
    std::optional<hostname::GlobSubject> hostSubject_;
    std::optional<std::vector<std::string_view>> addressParts_;
    std::optional<std::optional<std::uint32_t>> addressValue_;
};

bool wildcardAccepts(const std::vector<std::string>& pattern, const std::vector<std::string_view>& address) {
    if (address.size() != 4) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == "*") return true;
        // The i >= 4 test comes first so that a pattern with five or more parts cannot index past
        // the four address parts.
        if (i >= 4 || pattern[i] != address[i]) return false;
    }
    // Reached when no * was met. A shorter pattern such as 10.1 has matched its own parts by now
    // but still must not take a full address.
    return pattern.size() == 4;
}

// A range written in IPv4 is tested as text first: a malformed one, and a flow that is not
// four dotted numbers, give the range test's warnings. Ranges written in IPv6 go by value.
bool rangeAccepts(const TargetItem& item, Flow& flow) {
    using target::RangeShape;
    // The shape is settled before any value is compared. Shape none falls through to the kind
    // tests below, which is the path of a range written in IPv6.
    switch (item.rangeShape) {
        case RangeShape::none: break;
        case RangeShape::notTwoParts: KV_RULE_LOG(warning, fnMatchIPRange, "无效的IP范围: " + item.t); return false;
        case RangeShape::notFourComponents:
            KV_RULE_LOG(warning, fnMatchIPRange, "IP格式无效: " + item.rangeStart + " - " + item.rangeEnd);
            return false;
        case RangeShape::fourComponents:
            if (flow.addressParts().size() != 4) {
                KV_RULE_LOG(warning, fnMatchIPRange, "IP格式无效: " + item.rangeStart + " - " + item.rangeEnd);
                return false;
            }
            break;
    }
    if (item.kind == target::Kind::ipv4Range) {
        auto value = flow.addressValue();
        return item.v4 && value && item.v4->contains(*value);
    }
    if (item.kind == target::Kind::ipv6Range) {
        // An IPv4 flow is simply outside an IPv6 range.
        auto value = flow.addressV6();
        return item.v6 && value && item.v6->contains(*value);
    }
    return false;
}

// A numeric range needs a port that parsed as an integer, so 8000-8100 takes 8080. The text
// comparison works without a number, so a port text that is not an integer can still equal an
// item.
bool portAccepts(const rules::PortItem& item, Flow& flow) {
    if (item.range && flow.port && item.range->first <= *flow.port && *flow.port <= item.range->second) return true;
    return item.text == flow.portText;
}

// Tests run from exact text to host name to patterns to address values, and the first success ends
// the search. The order also decides which message is logged when several tests would succeed.
bool targetAccepts(const TargetItem& item, const std::string& ruleName, Flow& flow) {
    // Compares the texts as written, with no folding or parsing. This is how a plain IPv4 target
    // matches; another spelling of the same IPv6 address is left to the value test below.
    if (item.t == flow.address) {
        KV_RULE_LOG(debug, fnMatchRule, fmt::format("IP地址 '{}' 精确匹配规则 '{}' 中的目标", flow.address, ruleName));
        return true;
    }
    // Without a host name both name tests are skipped. kindAtOtherAddress uses this by passing a
    // null host to match on the address alone.
    if (flow.host) {
        if (item.n == *flow.host) {
            KV_RULE_LOG(debug, fnMatchRule,
                        fmt::format("hostname '{}' 精确匹配规则 '{}' 中的目标", *flow.host, ruleName));
            return true;
        }
        if (item.hostGlob && item.hostGlob->matches(flow.hostSubject())) {
            KV_RULE_LOG(
                debug, fnMatchRule,
                fmt::format("hostname '{}' 通配符匹配规则 '{}' 中的目标模式 '{}'", *flow.host, ruleName, item.t));
            return true;
        }
    }
    // A target containing * ends here whether or not it matches, so it does not reach the range
    // and value tests. A name pattern such as *.example.com has already had its chance in the glob
    // test above.
    if (item.tHasStar) {
        if (item.ipWildcard && wildcardAccepts(item.wildcardParts, flow.addressParts())) {
            KV_RULE_LOG(
                debug, fnMatchRule,
                fmt::format("IP地址 '{}' 通配符匹配规则 '{}' 中的目标模式 '{}'", flow.address, ruleName, item.t));
            return true;
        }
        return false;
    }
    if (item.addressTest == TargetItem::AddressTest::none) return false;
    if (item.addressTest == TargetItem::AddressTest::range) {
        if (rangeAccepts(item, flow)) {
            KV_RULE_LOG(debug, fnMatchRule,
                        fmt::format("IP地址 '{}' 范围匹配规则 '{}' 中的目标范围 '{}'", flow.address, ruleName, item.t));
            return true;
        }
        return false;
    }
    // Blocks, and addresses written in IPv6, by value.
    bool inside = false;
    // The flow's address is converted on first need and kept in the Flow, so a long list of blocks
    // parses it once.
    if (item.v4) {
        auto value = flow.addressValue();
        inside = value && item.v4->contains(*value);
    } else if (item.v6) {
        auto value = flow.addressV6();
        inside = value && item.v6->contains(*value);
    }
    if (!inside) return false;
    // Affects the log wording alone. Kind ipv4 can arrive here because an IPv4-mapped address
    // written in IPv6 is read as ipv4 but matched by value.
    if (item.kind == target::Kind::ipv4 || item.kind == target::Kind::ipv6)
        KV_RULE_LOG(debug, fnMatchRule, fmt::format("IP地址 '{}' 精确匹配规则 '{}' 中的目标", flow.address, ruleName));
    else
        KV_RULE_LOG(debug, fnMatchRule,
                    fmt::format("IP地址 '{}' CIDR匹配规则 '{}' 中的目标网段 '{}'", flow.address, ruleName, item.t));
    return true;
}

}  // namespace

namespace {

// The three tests of one rule, in order; logs as it goes.
bool ruleAccepts(const ProxyProfile::RuleList::Rule& rule, const ProxyProfileProvider::CompiledRule& compiled,
                 Flow& flow, bool checkPort) {
    // checkPort is false when the port index has already picked the rule. Reading *rule.ports in
    // the log relies on checkPorts being set only for rules that have ports; checkApps and
    // rule.applications below are tied in the same way.
    if (checkPort && compiled.checkPorts) {
        KV_RULE_LOG(debug, fnMatchRule, fmt::format("规则 '{}' 指定了端口: {}", rule.name, *rule.ports));
        bool any = std::any_of(compiled.ports.begin(), compiled.ports.end(),
                               [&](const auto& item) { return portAccepts(item, flow); });
        if (!any) {
            KV_RULE_LOG(debug, fnMatchRule,
                        fmt::format("端口 '{}' 不匹配规则 '{}' 中的任何端口", flow.portText, rule.name));
            return false;
        }
        KV_RULE_LOG(debug, fnMatchRule, fmt::format("端口 '{}' 匹配规则 '{}'", flow.portText, rule.name));
    }
    if (compiled.checkApps) {
        KV_RULE_LOG(debug, fnMatchRule, fmt::format("规则 '{}' 指定了应用程序: {}", rule.name, *rule.applications));
        // A rule that names applications rejects a flow whose application is unknown, so it cannot
        // match by accident on port and target alone.
        if (!flow.app) {
            KV_RULE_LOG(debug, fnMatchRule,
                        fmt::format("当前流量没有应用程序信息，跳过需要应用筛选的规则 '{}'", rule.name));
            return false;
        }
        if (!rules::matchApplicationPatterns(compiled.apps, *flow.app)) {
            KV_RULE_LOG(debug, fnMatchRule,
                        fmt::format("应用程序 '{}' 不匹配规则 '{}' 中的任何应用", *flow.app, rule.name));
            return false;
        }
        KV_RULE_LOG(debug, fnMatchRule, fmt::format("应用程序 '{}' 匹配规则 '{}'", *flow.app, rule.name));
    }
    // An unrestricted target is marked by anyTarget, not by an empty list. With the flag off and
    // no targets, the loop below accepts nothing.
    if (compiled.anyTarget) {
        KV_RULE_LOG(debug, fnMatchRule,
                    fmt::format("规则 '{}' 未指定目标地址，将匹配所有地址: {}", rule.name, flow.address));
        return true;
    }
    for (const auto& item : compiled.targets)
        if (targetAccepts(item, rule.name, flow)) return true;
    return false;
}

// A name that folds to empty counts as no name, so Flow gets a null host instead of an empty
// string to compare with targets.
std::optional<std::string> normalisedHost(std::optional<std::string_view> host) {
    if (!host) return std::nullopt;
    auto folded = hostname::folded(*host);
    if (folded.empty()) return std::nullopt;
    return folded;
}

// Trims and lowercases to agree with the lowercased patterns. A blank name becomes unknown, which
// rules with applications reject.
std::optional<std::string> normalisedApp(std::optional<std::string_view> app) {
    if (!app) return std::nullopt;
    auto folded = text::lowercased(text::trimWhitespace(*app));
    if (folded.empty()) return std::nullopt;
    return folded;
}

}  // namespace

// Returns nothing when no rule matches, when the deciding rule's type is unknown, or when the port
// index is in use and cannot serve the port. The rules are read outside cacheLock_, so they must
// not change during the call.
std::optional<ProxyProfileProvider::TrafficAction> ProxyProfileProvider::matchTrafficAction(
    std::string_view remoteAddress, std::string_view remotePort, std::optional<std::string_view> appName,
    std::optional<std::string_view> remoteHostname, MatchedRule* matched) const {
    // Cleared first so that an early return cannot leave the caller with the index of a previous
    // flow.
    if (matched) matched->index.reset();
    const auto host = normalisedHost(remoteHostname);
    const auto app = normalisedApp(appName);
    std::string key;
    // The four fixed labels take 22 characters, so 24 plus the variable parts builds the key in
    // one allocation. Using the normalised host and app lets spellings that differ only in case
    // share an entry.
    key.reserve(24 + remoteAddress.size() + remotePort.size() + (host ? host->size() : 0) + (app ? app->size() : 0));
    key.append("addr=").append(remoteAddress).append("|port=").append(remotePort);
    key.append("|host=")
        .append(host ? *host : std::string_view{})
        .append("|app=")
        .append(app ? *app : std::string_view{});

    KV_RULE_LOG(verbose, fnMatchTrafficAction,
                fmt::format("尝试匹配流量规则: 地址={}, hostname={}, 端口={}, 应用={}", remoteAddress,
                            host ? std::string_view(*host) : "无", remotePort, app ? std::string_view(*app) : "未知"));

    std::size_t count;
    {
        // The lock covers just the size read, because cleanupCache takes cacheLock_ itself.
        std::lock_guard lock(cacheLock_);
        count = remote2Rule_.size();
    }
    if (count > 1250) cleanupCache();

    std::optional<CacheEntry> cached;
    {
        // The entry is copied out, so it stays usable after the lock is released even if another
        // thread erases it from the map.
        std::lock_guard lock(cacheLock_);
        if (auto it = remote2Rule_.find(key); it != remote2Rule_.end()) cached = it->second;
    }

    const auto timeNow = now();
    const auto lifetime = std::chrono::duration<double>(cacheExpirationInterval);
    int found = -1;
    // An expired entry is treated as absent: the rules are run again and insert_or_assign below
    // replaces it. A cached -1 is a valid hit and saves a repeat scan for flows that no rule
    // takes.
    if (cached && timeNow - cached->timestamp < lifetime) {
        KV_RULE_LOG(verbose, fnMatchTrafficAction, "从缓存中找到匹配结果: " + key);
        found = cached->rule;
    } else {
        KV_RULE_LOG(verbose, fnMatchTrafficAction, "无缓存，尝试为 " + key + " 匹配规则");
        Flow flow{remoteAddress, remotePort, text::readInt64(remotePort), host ? &*host : nullptr,
                  app ? &*app : nullptr};
        const auto& enabled = ruleIndexInfo_.enabledRules;
        const auto& index = ruleIndexInfo_.portToRules;
        // Without a port index the enabled rules are scanned in order, each testing its own ports.
        // With one, the index supplies the candidates and the port test is skipped.
        if (index.empty()) {
            for (std::size_t i = 0; i < enabled.size(); ++i) {
                if (ruleAccepts(enabled[i], compiledRules_[i], flow, true)) {
                    found = static_cast<int>(i);
                    break;
                }
            }
        } else {
            if (!flow.port) {
                KV_RULE_LOG(warning, fnMatchTrafficAction,
                            fmt::format("端口 {} 不是整数，忽略当前链接，跳过端口索引快速路径", remotePort));
                // This return and the one for an empty candidate list come before the cache is
                // written, so those flows are looked up afresh each time.
                return std::nullopt;
            }
            auto candidates = index.rulesForPort(*flow.port);
            if (candidates.empty()) {
                KV_RULE_LOG(debug, fnMatchTrafficAction, fmt::format("端口 {} 没有对应的索引规则", *flow.port));
                return std::nullopt;
            }
            KV_RULE_LOG(verbose, fnMatchTrafficAction,
                        fmt::format("找到端口 {} 的索引规则：{} 条", *flow.port, candidates.size()));
            // Candidates are tried in the order the index gives them and the first accepted one
            // wins, so that order decides priority between rules.
            for (auto position : candidates) {
                if (ruleAccepts(enabled[position], compiledRules_[position], flow, false)) {
                    found = static_cast<int>(position);
                    break;
                }
            }
        }
        std::lock_guard lock(cacheLock_);
        // The entry stores a position in enabledRules, so it has meaning only for the rule list it
        // was computed from.
        remote2Rule_.insert_or_assign(key, CacheEntry{found, timeNow});
        // Keeps the bound no later than the stored timestamps, which cleanupCache relies on to
        // skip its expiry scan.
        oldestEntryBound_ = std::min(oldestEntryBound_, timeNow);
    }

    if (found < 0) {
        KV_RULE_LOG(verbose, fnMatchTrafficAction, "未匹配到规则: " + key);
        return std::nullopt;
    }
    // Set before the action is built, so the caller learns the deciding rule even when its type is
    // unknown and nothing is returned.
    if (matched) matched->index = static_cast<std::size_t>(found);
    const auto& rule = ruleIndexInfo_.enabledRules[static_cast<std::size_t>(found)];
    auto action = trafficAction(rule.action.type, rule.action.value, rule.name);
    if (!action) {
        KV_RULE_LOG(warning, fnMatchTrafficAction, fmt::format("未知的规则类型: {} - 忽略此规则", rule.action.type));
        return std::nullopt;
    }
    switch (action->kind) {
        case TrafficAction::Kind::block:
            KV_RULE_LOG(info, fnMatchTrafficAction, fmt::format("匹配到Block规则: {} - 连接将被阻断", rule.name));
            break;
        case TrafficAction::Kind::direct:
            KV_RULE_LOG(info, fnMatchTrafficAction, fmt::format("匹配到Direct规则: {} - 连接将直接放行", rule.name));
            break;
        case TrafficAction::Kind::proxy:
            KV_RULE_LOG(info, fnMatchTrafficAction,
                        fmt::format("匹配到Proxy规则: {} - 使用代理ID: {}", rule.name, action->id));
            break;
    }
    return action;
}

// Tells which kind of action the same flow would get at another address, given the rule that
// decided it before. With index 3, rules 0 to 2 are tried by address alone, then rule 3 with the
// host name. If none accepts, the result is empty, because the later rules are not tried. The
// cache is neither read nor written.
std::optional<ProxyProfileProvider::TrafficAction::Kind> ProxyProfileProvider::kindAtOtherAddress(
    const MatchedRule& matched, std::string_view remoteAddress, std::string_view remotePort,
    std::optional<std::string_view> appName, std::optional<std::string_view> remoteHostname) const {
    const auto host = normalisedHost(remoteHostname);
    const auto app = normalisedApp(appName);
    const auto& enabled = ruleIndexInfo_.enabledRules;
    // An unknown rule type counts as direct here, the same kind as when no rule matched, while
    // matchTrafficAction returns nothing for it.
    auto kindOf = [&](std::size_t i) {
        auto action = trafficAction(enabled[i].action.type, enabled[i].action.value, enabled[i].name);
        return action ? action->kind : TrafficAction::Kind::direct;
    };
    const auto port = text::readInt64(remotePort);
    // The rules before the deciding one did not take the name: only an address target can take
    // the other address.
    Flow byAddress{remoteAddress, remotePort, port, nullptr, app ? &*app : nullptr};
    // With no deciding rule, the whole list is tried by address. The cap keeps an index beyond the
    // current list from reading past its end.
    const std::size_t end = std::min(matched.index.value_or(enabled.size()), enabled.size());
    for (std::size_t i = 0; i < end; ++i)
        if (ruleAccepts(enabled[i], compiledRules_[i], byAddress, true)) return kindOf(i);
    // No rule took the flow earlier and none takes the new address, so the kind is direct. The
    // next line handles an index beyond the list, where the deciding rule cannot be tested.
    if (!matched.index) return TrafficAction::Kind::direct;
    if (*matched.index >= enabled.size()) return std::nullopt;
    Flow named{remoteAddress, remotePort, port, host ? &*host : nullptr, app ? &*app : nullptr};
    if (ruleAccepts(enabled[*matched.index], compiledRules_[*matched.index], named, true))
        return kindOf(*matched.index);
    return std::nullopt;
}

void ProxyProfileProvider::cleanupCache() const {
    std::size_t expired = 0;
    bool trimmed = false;
    {
        std::lock_guard lock(cacheLock_);
        const auto timeNow = now();
        if (remote2Rule_.size() <= 2500) return;
        const auto lifetime = std::chrono::duration<double>(cacheExpirationInterval);
        // If even the lower bound is within the lifetime, no entry can have expired and the full
        // scan is skipped.
        if (timeNow - oldestEntryBound_ > lifetime) {
            expired = std::erase_if(remote2Rule_,
                                    [&](const auto& entry) { return timeNow - entry.second.timestamp > lifetime; });
            // Rebuilt from the survivors; starting at the maximum lets the first timestamp replace
            // it. The size trim below does not rebuild it, which leaves it at worst too early and
            // costs one extra scan.
            oldestEntryBound_ = std::chrono::steady_clock::time_point::max();
            for (const auto& entry : remote2Rule_)
                oldestEntryBound_ = std::min(oldestEntryBound_, entry.second.timestamp);
        }
        if (remote2Rule_.size() > static_cast<std::size_t>(cacheCapacityLimit)) {
            trimmed = true;
            std::vector<decltype(remote2Rule_)::iterator> entries;
            entries.reserve(remote2Rule_.size());
            for (auto it = remote2Rule_.begin(); it != remote2Rule_.end(); ++it) entries.push_back(it);
            // Trimming goes down to the newest 4500 entries rather than just to the limit, so it
            // does not run again on the next insert. With 5200 entries excess is 700. A capacity
            // limit well under 4500 would make excess negative.
            auto excess = static_cast<std::ptrdiff_t>(remote2Rule_.size()) - 4500;
            // Puts the excess oldest entries in front without sorting the rest. Erasing through
            // saved iterators depends on the map keeping its other iterators valid when one entry
            // is removed.
            std::nth_element(entries.begin(), entries.begin() + excess, entries.end(),
                             [](auto a, auto b) { return a->second.timestamp < b->second.timestamp; });
            for (auto it = entries.begin(); it != entries.begin() + excess; ++it) remote2Rule_.erase(*it);
        }
    }
    // Logged after the lock is released.
    if (expired > 0) KV_RULE_LOG(debug, rules::fnCleanupCache, fmt::format("清理 {} 个过期缓存项", expired));
    if (trimmed) KV_RULE_LOG(debug, rules::fnCleanupCache, "缓存超过容量限制，删除最旧的项");
}

// Type names are compared exactly, so "block" in lower case gives nothing. The value is used for
// Proxy alone, as the proxy id.
std::optional<ProxyProfileProvider::TrafficAction> ProxyProfileProvider::trafficAction(std::string_view type,
                                                                                       std::string_view value,
                                                                                       std::string_view ruleName) {
    if (type == "Block") return TrafficAction::block(std::string(ruleName));
    if (type == "Direct") return TrafficAction::direct(std::string(ruleName));
    if (type == "Proxy") return TrafficAction::proxy(std::string(value), std::string(ruleName));
    return std::nullopt;
}

// Tests one address against one pattern with the same segment comparison the compiled rules use,
// but without reading the pattern as a target first.
bool ProxyProfileProvider::matchIPWildcard(std::string_view remoteAddress, std::string_view pattern) {
    std::vector<std::string> parts;
    for (auto part : text::split(pattern, '.')) parts.emplace_back(part);
    return wildcardAccepts(parts, text::split(remoteAddress, '.'));
}

// Reads the text as a range whatever else it could be, then runs the same test as the rules,
// warnings included. The Flow has no port, host or app because rangeAccepts looks at the address
// alone.
bool ProxyProfileProvider::matchIPRange(std::string_view remoteAddress, std::string_view rangePattern) {
    Flow flow{remoteAddress, {}, std::nullopt};
    return rangeAccepts(rules::compileTarget(target::readRange(rangePattern)), flow);
}

}  // namespace kv
