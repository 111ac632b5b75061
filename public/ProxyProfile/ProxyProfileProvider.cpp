/*
 * Turns the bytes of a profile into the rule data the provider holds: the enabled rules in profile
 * order, a compiled form of each and, when all of them carry port text, an index from port to
 * rules. The constructor reads the profile first, because the preparation of the rules works on
 * profile_. Port texts pass through parsePortRanges, and the resulting ranges are spread over the
 * nodes of a segment tree, which PortIndex::rulesForPort climbs from leaf to root. The index
 * yields positions rather than rules, so the enabled rules and compiledRules_ must keep the same
 * order.
 */
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include "platform/base/Clock.hpp"

#include "public/ProxyProfile/RuleEngineInternal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace kv {

namespace text = kv::profiletext;

namespace {

constexpr std::string_view fnInit = "init(proxyProfileData:)";
constexpr std::string_view fnPrepareRuleIndex = "prepareRuleIndex()";
constexpr std::string_view fnParsePortRanges = "parsePortRanges(_:)";

std::string inQuotes(std::string_view value) { return fmt::format("\"{}\"", value); }
// An absent value shows as a bare nil and an empty one as a pair of quotes, so the log tells the
// two apart.
std::string optionalText(const std::optional<std::string>& value) { return value ? inQuotes(*value) : "nil"; }

// Credentials are left out; only whether authentication is enabled is shown.
std::string describeProxies(const std::vector<ProxyProfile::ProxyList::Proxy>& proxies) {
    std::string out = "[";
    for (const auto& p : proxies) {
        // The text starts as the bracket alone, so a length above 1 means an entry is already
        // there and needs a separator.
        if (out.size() > 1) out += ", ";
        out += fmt::format("Proxy(id: {}, type: {}, options: {}, port: {}, address: {}, authentication: {})",
                           inQuotes(p.id), inQuotes(p.type), inQuotes(p.options), p.port, inQuotes(p.address),
                           p.authentication ? fmt::format("Authentication(enabled: {})", p.authentication->enabled)
                                            : std::string("nil"));
    }
    return out + "]";
}

std::string describeRules(const std::vector<ProxyProfile::RuleList::Rule>& rules) {
    std::string out = "[";
    for (const auto& r : rules) {
        if (out.size() > 1) out += ", ";
        out += fmt::format(
            "Rule(id: {}, enabled: {}, name: {}, applications: {}, targets: {}, ports: {}, action: Action(type: {}, value: {}))",
            inQuotes(r.id), r.enabled, inQuotes(r.name), optionalText(r.applications), optionalText(r.targets),
            optionalText(r.ports), inQuotes(r.action.type), inQuotes(r.action.value));
    }
    return out + "]";
}

// Missing or empty text leaves the matching check at its default; non-empty text turns it on.
ProxyProfileProvider::CompiledRule compileRule(const ProxyProfile::RuleList::Rule& rule) {
    ProxyProfileProvider::CompiledRule compiled;
    if (rule.ports && !rule.ports->empty()) {
        compiled.checkPorts = true;
        for (auto item : text::splitTrimmed(*rule.ports, ';')) {
            // The item's text is kept even when no range can be read from it. "8000-8010" gets the
            // range (8000, 8010), while "80" and "1-2-3" keep text alone. Bounds and order are not
            // checked here, unlike in parsePortRanges.
            rules::PortItem port{std::string(item), std::nullopt};
            if (text::contains(item, '-')) {
                auto pieces = text::split(item, '-');
                if (pieces.size() == 2) {
                    auto first = text::readInt64(text::trimWhitespace(pieces[0]));
                    auto second = text::readInt64(text::trimWhitespace(pieces[1]));
                    if (first && second) port.range = std::pair{*first, *second};
                }
            }
            compiled.ports.push_back(std::move(port));
        }
    }
    if (rule.applications && !rule.applications->empty()) {
        compiled.checkApps = true;
        compiled.apps = rules::readApplicationPatterns(*rule.applications);
    }
    // A list of nothing but white space counts as no list here, although it has already set
    // checkApps above.
    compiled.directForAllApps = !rule.applications || text::trimWhitespace(*rule.applications).empty();
    if (rule.targets && !rule.targets->empty()) {
        compiled.anyTarget = false;
        // Pieces go to compileTarget untrimmed and with empty ones included, as split hands them
        // over.
        for (auto piece : text::split(*rule.targets, ';')) compiled.targets.push_back(rules::compileTarget(piece));
    }
    return compiled;
}

}  // namespace

std::string rules::describeRanges(const std::vector<PortRange>& ranges) {
    std::string out = "[";
    for (const auto& r : ranges) {
        if (out.size() > 1) out += ", ";
        out += fmt::format("(min: {}, max: {})", r.min, r.max);
    }
    return out + "]";
}

// Returns rule positions in ascending order, which is profile order. A rule whose own ranges
// overlap, such as "80-90;85", appears twice for port 85, once per range.
std::vector<std::uint32_t> PortIndex::rulesForPort(std::int64_t port) const {
    std::vector<std::uint32_t> rules;
    if (ranges_ == 0 || port < 0 || port >= static_cast<std::int64_t>(kLeaves)) return rules;
    // Every node on the way from the leaf to the root holds ranges that cover the port.
    for (auto node = kLeaves + static_cast<std::size_t>(port); node >= 1; node /= 2) {
        // The binary search relies on nodes_ being sorted ascending. Nodes without ranges are not
        // stored, so a miss just moves on to the parent.
        auto at = std::lower_bound(nodes_.begin(), nodes_.end(), node);
        if (at == nodes_.end() || *at != node) continue;
        auto i = static_cast<std::size_t>(at - nodes_.begin());
        // Reading offsets_[i + 1] for the last node works because the builder appends a closing
        // offset after the final group.
        rules.insert(rules.end(), entries_.begin() + static_cast<std::ptrdiff_t>(offsets_[i]),
                     entries_.begin() + static_cast<std::ptrdiff_t>(offsets_[i + 1]));
    }
    std::sort(rules.begin(), rules.end());
    return rules;
}

namespace {

// The tree nodes (1-based heap order over kLeaves leaves) whose spans exactly cover first..last.
template <class Node>
void forEachCoveringNode(std::size_t leaves, std::size_t first, std::size_t last, Node&& node) {
    // Works on the half-open span low..high, one tree level per turn. An odd low is a right child
    // whose parent would reach too far left, so it is taken itself; an odd high does the same on
    // the other side. With 8 leaves, 2..5 starts as 10 and 14, halves to 5 and 7, and yields nodes
    // 5 and 6.
    for (auto low = first + leaves, high = last + leaves + 1; low < high; low /= 2, high /= 2) {
        if (low & 1) node(low++);
        if (high & 1) node(--high);
    }
}

}  // namespace

ProxyProfileProvider::ProxyProfileProvider(std::string_view proxyProfileData, const kv::Clock& clock) : clock_(clock) {
    profile_ = ProxyProfile::fromXML(proxyProfileData);
    KV_RULE_LOG(debug, fnInit, "proxyList: " + describeProxies(profile_.proxyList.proxy));
    KV_RULE_LOG(debug, fnInit, "ruleList: " + describeRules(profile_.ruleList.rule));
    prepareRuleIndex();
    prepareDNSSettings();
}

ProxyProfileProvider::~ProxyProfileProvider() = default;

kv::Clock::Monotonic ProxyProfileProvider::now() const { return clock_.now(); }

void ProxyProfileProvider::prepareRuleIndex() {
    RuleIndexInfo info;
    for (const auto& rule : profile_.ruleList.rule)
        if (rule.enabled) info.enabledRules.push_back(rule);
    KV_RULE_LOG(debug, fnPrepareRuleIndex, fmt::format("规则索引预处理开始: 共 {} 条启用的规则", info.enabledRules.size()));

    // One enabled rule without port text rules out the index: that rule has no port check, so a
    // lookup by port would miss it.
    bool buildIndex = !info.enabledRules.empty();
    for (const auto& rule : info.enabledRules)
        if (!rule.ports || rule.ports->empty()) buildIndex = false;

    // Dereferences rule.ports, so callers must have checked it. The returned reference points into
    // info.rulePortRanges.
    auto recordRanges = [&](const Rule& rule) -> const std::vector<PortRange>& {
        auto& ranges = info.rulePortRanges[rule.id] = parsePortRanges(*rule.ports);
        KV_RULE_LOG(verbose, fnPrepareRuleIndex,
                    fmt::format("规则 '{}' 的端口范围: {}", rule.name, rules::describeRanges(ranges)));
        return ranges;
    };

    if (buildIndex) {
        KV_RULE_LOG(debug, fnPrepareRuleIndex, "所有规则都配置了端口过滤，构建端口索引");
        std::vector<const std::vector<PortRange>*> rangesOfRule;
        for (const auto& rule : info.enabledRules) rangesOfRule.push_back(&recordRanges(rule));
        auto& index = info.portToRules;
        constexpr auto leaves = PortIndex::kLeaves;
        // (node, position) for every node that covers a range, then grouped by node; the
        // stable sort keeps each node's positions in profile order.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> placed;
        std::vector<std::pair<std::int64_t, std::int64_t>> covered;
        // The position counts enabled rules only, not the profile's full list.
        for (std::uint32_t position = 0; position < rangesOfRule.size(); ++position)
            for (const auto& r : *rangesOfRule[position]) {
                forEachCoveringNode(leaves, static_cast<std::size_t>(r.min), static_cast<std::size_t>(r.max),
                                    [&](std::size_t node) { placed.emplace_back(static_cast<std::uint32_t>(node), position); });
                covered.emplace_back(r.min, r.max);
                ++index.ranges_;
            }
        std::stable_sort(placed.begin(), placed.end(), [](auto a, auto b) { return a.first < b.first; });
        index.entries_.reserve(placed.size());
        for (const auto& [node, position] : placed) {
            // Each new node opens a group at the current end of entries_. Pairs (5,0), (5,2),
            // (9,1) give nodes 5, 9, entries 0, 2, 1 and, with the closing offset, offsets 0, 2,
            // 3.
            if (index.nodes_.empty() || index.nodes_.back() != node) {
                index.nodes_.push_back(node);
                index.offsets_.push_back(index.entries_.size());
            }
            index.entries_.push_back(position);
        }
        index.offsets_.push_back(index.entries_.size());
        // Distinct ports: the length of the union of the ranges.
        std::sort(covered.begin(), covered.end());
        // Starting at -1 lets port 0 count. For 80-90 and 85-100 the first adds 11 and moves reach
        // to 90, the second adds only 91..100, giving 21.
        std::int64_t reach = -1;
        for (auto [low, high] : covered) {
            if (high > reach) {
                index.portCount_ += static_cast<std::size_t>(high - std::max(low, reach + 1) + 1);
                reach = high;
            }
        }
        // Port text can be present yet hold no valid range; the reset then also drops the closing
        // offset.
        if (index.empty()) index = PortIndex{};
        KV_RULE_LOG(debug, fnPrepareRuleIndex, fmt::format("端口索引构建完成: 包含 {} 个端口", index.portCount()));
    } else {
        for (const auto& rule : info.enabledRules)
            if (rule.ports) recordRanges(rule);
        KV_RULE_LOG(debug, fnPrepareRuleIndex, "存在没有配置端口过滤的规则，跳过索引构建，将使用普通匹配");
    }

    compiledRules_.clear();
    for (const auto& rule : info.enabledRules) compiledRules_.push_back(compileRule(rule));
    // Moved last, since the loop above still reads info.enabledRules.
    ruleIndexInfo_ = std::move(info);
}

// Bad items are logged and dropped while the rest are kept: "80;90-80;8000-8010" gives 80..80 and
// 8000..8010. Each range returned satisfies 0 <= min <= max <= 65535, which the unsigned casts in
// prepareRuleIndex depend on.
std::vector<PortRange> ProxyProfileProvider::parsePortRanges(std::string_view ports) {
    std::vector<PortRange> ranges;
    for (auto item : text::splitTrimmed(ports, ';')) {
        if (item.empty()) continue;
        if (text::contains(item, '-')) {
            auto pieces = text::split(item, '-');
            std::optional<std::int64_t> a, b;
            if (pieces.size() == 2) {
                a = text::readInt64(text::trimWhitespace(pieces[0]));
                b = text::readInt64(text::trimWhitespace(pieces[1]));
            }
            if (!a || !b) {
                KV_RULE_LOG(warning, fnParsePortRanges, "端口范围格式错误: " + std::string(item));
            } else if (0 <= *a && *a <= *b && *b <= 65535) {
                ranges.push_back({*a, *b});
            } else {
                KV_RULE_LOG(warning, fnParsePortRanges, "无效的端口范围: " + std::string(item));
            }
        } else if (auto n = text::readInt64(item); n && *n >= 0 && *n <= 65535) {
            ranges.push_back({*n, *n});
        } else {
            KV_RULE_LOG(warning, fnParsePortRanges, "无效的端口值: " + std::string(item));
        }
    }
    return ranges;
}

std::size_t ProxyProfileProvider::cacheEntryCount() const {
    // The size is read under cacheLock_, and the count may be outdated once the lock is released.
    std::lock_guard lock(cacheLock_);
    return remote2Rule_.size();
}

}  // namespace kv
