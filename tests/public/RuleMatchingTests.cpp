/*
 * Checks how the rule engine decides a flow from its address, port, application and host name. A
 * typical test builds an engine from a generated profile, sends flows through matchTrafficAction,
 * and compares the returned action, the log lines or the cache count. Further tests cover the port
 * index built with the engine and the result cache, which a manual clock ages. An engine keeps
 * results between calls, so the order of flows matters within a test. A log capture made before
 * the engine also sees its construction.
 */
#include "public/ProxyProfile/ProxyProfileProvider.hpp"
#include "RuleEngineTestSupport.hpp"

#include <gtest/gtest.h>


using kv::ProxyProfileProvider;
using kv::log::Level;
using Action = ProxyProfileProvider::TrafficAction;
using namespace kv::testing;
using namespace std::chrono_literals;

namespace kv {
// Must be in namespace kv, where GoogleTest finds it by argument-dependent lookup. The array is
// indexed by the kind's numeric value, so its names have to stay in the order of the enumerators.
void PrintTo(const ProxyProfileProvider::TrafficAction& a, std::ostream* os) {
    static const char* kinds[] = {"block", "direct", "proxy"};
    *os << kinds[static_cast<int>(a.kind)] << "(" << a.id << ", " << a.ruleName << ")";
}
}  // namespace kv

namespace {

// Order carries meaning here. AppScoped precedes Fallback, Unknown precedes Later and First
// precedes Second on the same host, so swapping a pair changes which rule answers. Disabled has no
// filter at all and stands before First, so it would take order.test if it were not skipped. Rules
// without ports, such as Glob, keep the port index from being built.
const std::string kNoIndexProfile = profileXML(
    proxyXML("p1", "SOCKS5") + proxyXML("p2", "SOCKS5", 1081),
    ruleXML("Apps", "Proxy", "p1", "app.test", "", "Curl; *fox ;fire*;ab*bc;*x*") +
        ruleXML("Ports", "Block", "", "ports.test", "8080;9000-9100") +
        ruleXML("Glob", "Direct", "", "*.glob.test;h?st.test") +
        ruleXML("Wildcard", "Proxy", "p2", "192.168.*") +
        ruleXML("Range", "Block", "", "172.16.0.5-172.16.0.20;9.9.0.x-9.9.0.9;172.17.0.1-172.17.0.300") +
        ruleXML("CIDR", "Block", "", "10.0.0.0/8;192.0.2.7/24") +
        ruleXML("Exact", "Direct", "", "203.0.113.7; Exact.Test. ") +
        ruleXML("AppScoped", "Proxy", "p1", "scoped.test", "", "Safari") +
        ruleXML("Fallback", "Direct", "", "scoped.test") +
        ruleXML("Unknown", "block", "", "unknown.test") + ruleXML("Later", "Direct", "", "unknown.test") +
        ruleXML("Disabled", "Block", "", "", "", "", false) + ruleXML("First", "Direct", "", "order.test") +
        ruleXML("Second", "Block", "", "order.test"));

// Input and expected result of one flow. A missing app or host means the flow carries none; a
// missing expected action means the engine returns no decision, which is not the same as direct.
struct FlowCase {
    const char* address;
    const char* port;
    std::optional<std::string_view> app;
    std::optional<std::string_view> host;
    std::optional<Action> expected;
};

}  // namespace

TEST(RuleMatching, FirstMatchingRuleDecidesEachFlow) {
    ProxyProfileProvider engine(kNoIndexProfile, realTime());
    // Makes sure these flows take the plain rule walk. With a port index in place, a port it does
    // not list would end the lookup early.
    ASSERT_TRUE(engine.ruleIndexInfo().portToRules.empty());
    const auto none = std::nullopt;
    const FlowCase cases[] = {
        // applications
        {"198.18.0.1", "443", "curl", "app.test", Action::proxy("p1", "Apps")},
        {"198.18.0.1", "443", " CURL\n", "app.test", Action::proxy("p1", "Apps")},
        {"198.18.0.1", "443", "Firefox", "app.test", Action::proxy("p1", "Apps")},
        {"198.18.0.1", "443", "firewall", "app.test", Action::proxy("p1", "Apps")},
        {"198.18.0.1", "443", "abc", "app.test", Action::proxy("p1", "Apps")},  // prefix and suffix overlap
        {"198.18.0.1", "443", "*xyz", "app.test", Action::proxy("p1", "Apps")},  // "*x*" is the prefix "*x"
        {"198.18.0.1", "443", "xyz", "app.test", none},
        {"198.18.0.1", "443", none, "app.test", none},
        {"198.18.0.1", "443", "  ", "app.test", none},
        // ports: single items compare as text, ranges as numbers
        {"198.18.0.2", "8080", none, "ports.test", Action::block("Ports")},
        {"198.18.0.2", "08080", none, "ports.test", none},
        {"198.18.0.2", "8081", none, "ports.test", none},
        {"198.18.0.2", "09050", none, "ports.test", Action::block("Ports")},
        {"198.18.0.2", "+9100", none, "ports.test", Action::block("Ports")},
        {"198.18.0.2", "9101", none, "ports.test", none},
        // host-name globs
        {"198.18.0.3", "80", none, "a.b.glob.test", Action::direct("Glob")},
        {"198.18.0.3", "80", none, " A.Glob.TEST.. ", Action::direct("Glob")},
        {"198.18.0.3", "80", none, "glob.test", none},
        {"198.18.0.3", "80", none, "host.test", Action::direct("Glob")},
        {"198.18.0.3", "80", none, "hoost.test", none},
        // IPv4 wildcard, with or without a host name
        {"192.168.1.1", "80", none, none, Action::proxy("p2", "Wildcard")},
        {"192.168.1.1", "80", none, "x.test", Action::proxy("p2", "Wildcard")},
        {"192.169.1.1", "80", none, none, none},
        // ranges; unreadable components and octets above 255 match nothing
        {"172.16.0.5", "80", none, none, Action::block("Range")},
        {"172.16.0.20", "80", none, none, Action::block("Range")},
        {"172.16.0.21", "80", none, none, none},
        {"1.2.3.4", "80", none, none, none},
        {"172.17.1.44", "80", none, none, none},
        // CIDR blocks
        {"10.20.30.40", "80", none, none, Action::block("CIDR")},
        {"11.0.0.1", "80", none, none, none},
        {"192.0.2.200", "80", none, none, Action::block("CIDR")},
        {"192.0.3.1", "80", none, none, none},
        // exact address and host name
        {"203.0.113.7", "80", none, none, Action::direct("Exact")},
        {"198.18.0.4", "80", none, "EXACT.test", Action::direct("Exact")},
        // application-scoped rule without an application: the next rule may match
        {"198.18.0.5", "80", "safari", "scoped.test", Action::proxy("p1", "AppScoped")},
        {"198.18.0.5", "80", none, "scoped.test", Action::direct("Fallback")},
        // unknown action type: no result, later rules not considered
        {"198.18.0.6", "80", none, "unknown.test", none},
        // first match wins; disabled rules never match
        {"198.18.0.7", "80", none, "order.test", Action::direct("First")},
        {"5.5.5.5", "80", none, none, none},
        {"2001:db8::1", "80", none, none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.address << " " << c.port << " app=" << c.app.value_or("-")
                                          << " host=" << c.host.value_or("-"));
        EXPECT_EQ(engine.matchTrafficAction(c.address, c.port, c.app, c.host), c.expected);
    }
}

TEST(RuleMatching, IPv6TargetsMatchAnySpellingOfTheirAddresses) {
    // Addresses compare by value, so the targets are deliberately spelled differently from the
    // flows: fd66:0001::50 and fd66:1::50 are one address.
    ProxyProfileProvider engine(
        profileXML(proxyXML("p1", "SOCKS5"), ruleXML("Literal", "Block", "", "FD66:1:0:0::30;fd66:0001::50") +
                                                 ruleXML("Block", "Proxy", "p1", "fd66:2::/64") +
                                                 ruleXML("Range", "Direct", "", "fd66:3::10-fd66:3::20") +
                                                 ruleXML("V4", "Direct", "", "10.0.0.0/8") +
                                                 ruleXML("Malformed", "Block", "", "fd66:4::1-fd66:4::zz")),
        realTime());
    const auto none = std::nullopt;
    // fd66:2::/64 fixes the first four groups, fd66:2:0:0, which leaves out fd66:2:0:1::. Both
    // ends of a range belong to it, and its digits are hexadecimal, so 1a lies between 10 and 20.
    // An IPv4 block does not take the IPv4-mapped form ::ffff:10.0.0.48.
    const FlowCase cases[] = {
        {"fd66:1::30", "443", none, none, Action::block("Literal")},
        {"fd66:1:0:0:0:0:0:30", "443", none, none, Action::block("Literal")},
        {"fd66:1::50", "443", none, none, Action::block("Literal")},
        {"fd66:1::31", "443", none, none, none},
        {"fd66:2::abcd", "443", none, none, Action::proxy("p1", "Block")},
        {"fd66:2::", "443", none, none, Action::proxy("p1", "Block")},
        {"fd66:2:0:1::", "443", none, none, none},
        {"fd66:3::10", "80", none, none, Action::direct("Range")},
        {"fd66:3::1a", "80", none, none, Action::direct("Range")},
        {"fd66:3::20", "80", none, none, Action::direct("Range")},
        {"fd66:3::21", "80", none, none, none},
        {"10.0.0.48", "80", none, none, Action::direct("V4")},
        {"::ffff:10.0.0.48", "80", none, none, none},
    };
    // Starts after the engine is built, so warnings from construction are not counted. Flows that
    // match no earlier rule, such as fd66:1::31, go on to the malformed range.
    RuleLogCapture log(Level::warning);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(engine.matchTrafficAction(c.address, c.port, c.app, c.host), c.expected);
    }
    // A range written in IPv6 that does not read takes nothing, without a warning per flow: the
    // apply says why, once.
    EXPECT_TRUE(log.messages(Level::warning).empty());
}

// A flow decided at one address is asked about another address of its name without a new match:
// a rule before the deciding one takes it by its address targets only, the deciding one by what
// it took the flow by, and where that was the first address itself nothing can be told.
TEST(RuleMatching, TheKindAtAnotherAddressAsksOnlyWhatCouldTakeIt) {
    ProxyProfileProvider engine(
        profileXML(proxyXML("p1", "SOCKS5"), ruleXML("ProxiedAddress", "Proxy", "p1", "10.9.0.2;proxied.test") +
                                                 ruleXML("BlockedAddress", "Block", "", "10.9.0.3") +
                                                 ruleXML("Web", "Direct", "", "web.test", "443") +
                                                 ruleXML("Pinned", "Direct", "", "10.8.0.1;10.8.0.0/30") +
                                                 ruleXML("AppOnly", "Proxy", "p1", "", "", "Wget")),
        realTime());
    struct Case {
        const char* what;
        const char* address;  // where the flow was decided
        std::optional<std::string_view> app, host;
        const char* other;  // the other address asked about
        // An empty value means the answer cannot be told without a new match. It does not mean
        // that no rule matched: that case gives direct.
        std::optional<Action::Kind> expected;
    };
    const auto none = std::nullopt;
    const Case cases[] = {
        {"the deciding rule takes the name at any address", "10.9.0.1", none, "web.test", "10.9.0.9",
         Action::Kind::direct},
        {"an earlier rule takes the other address: proxied", "10.9.0.1", none, "web.test", "10.9.0.2",
         Action::Kind::proxy},
        {"an earlier rule takes the other address: blocked", "10.9.0.1", none, "web.test", "10.9.0.3",
         Action::Kind::block},
        {"the deciding rule took the first address alone: it does not take another", "10.8.0.1", none, "other.test",
         "10.8.0.9", none},
        {"the deciding rule took the first address alone: it takes this one too", "10.8.0.1", none, "other.test",
         "10.8.0.2", Action::Kind::direct},
        {"a rule for every address of the application", "10.7.0.1", "Wget", "other.test", "10.7.0.9",
         Action::Kind::proxy},
        {"no rule took the flow: direct unless an address target takes the other", "10.6.0.1", none, "other.test",
         "10.6.0.9", Action::Kind::direct},
        {"no rule took the flow, a rule takes the other address", "10.6.0.1", none, "other.test", "10.9.0.2",
         Action::Kind::proxy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled by the first call and handed to the second, which gets the same port, application
        // and host. Made anew for each case so that nothing carries over from the previous flow.
        ProxyProfileProvider::MatchedRule matched;
        engine.matchTrafficAction(c.address, "443", c.app, c.host, &matched);
        EXPECT_EQ(engine.kindAtOtherAddress(matched, c.other, "443", c.app, c.host), c.expected);
    }
}

TEST(RuleMatching, LogLinesOfADecision) {
    ProxyProfileProvider engine(kNoIndexProfile, realTime());
    // Each flow below is new to this engine, because a cached answer would skip the rule lines
    // being checked. Messages are compared whole, so a change of wording in the engine fails these
    // checks.
    RuleLogCapture log;
    engine.matchTrafficAction("198.18.0.6", "80", std::nullopt, "unknown.test");
    EXPECT_TRUE(log.has(Level::warning, "未知的规则类型: block - 忽略此规则"));
    EXPECT_TRUE(log.has(Level::verbose, "尝试匹配流量规则: 地址=198.18.0.6, hostname=unknown.test, 端口=80, 应用=未知"));
    EXPECT_TRUE(log.has(Level::debug, "hostname 'unknown.test' 精确匹配规则 'Unknown' 中的目标"));
    EXPECT_EQ(log.records().back().functionName, "matchTrafficAction(remoteAddress:remotePort:appName:remoteHostname:)");

    log.clear();
    engine.matchTrafficAction("2001:db8::1", "80", std::nullopt, std::nullopt);
    EXPECT_EQ(log.count("IP格式无效: 172.16.0.5 - 172.16.0.20"), 1u);
    EXPECT_TRUE(log.has(Level::verbose, "未匹配到规则: addr=2001:db8::1|port=80|host=|app="));

    log.clear();
    // An empty application name counts as no application, so AppScoped is passed over and Fallback
    // decides.
    EXPECT_EQ(engine.matchTrafficAction("198.18.0.5", "80", "", "scoped.test"), Action::direct("Fallback"));
    EXPECT_TRUE(log.has(Level::debug, "规则 'AppScoped' 指定了应用程序: Safari"));
    EXPECT_TRUE(log.has(Level::debug, "当前流量没有应用程序信息，跳过需要应用筛选的规则 'AppScoped'"));
    EXPECT_TRUE(log.has(Level::info, "匹配到Direct规则: Fallback - 连接将直接放行"));

    log.clear();
    // The host is not a target of Apps, yet the application mismatch is logged, so that filter
    // does not wait for a target match. The name is logged in lower case because it is normalised
    // first.
    engine.matchTrafficAction("198.18.0.2", "8080", "Wget", "ports.test");
    EXPECT_TRUE(log.has(Level::debug, "应用程序 'wget' 不匹配规则 'Apps' 中的任何应用"));
    EXPECT_TRUE(log.has(Level::debug, "规则 'Ports' 指定了端口: 8080;9000-9100"));
    EXPECT_TRUE(log.has(Level::debug, "端口 '8080' 匹配规则 'Ports'"));
    EXPECT_TRUE(log.has(Level::info, "匹配到Block规则: Ports - 连接将被阻断"));

    log.clear();
    engine.matchTrafficAction("10.1.1.1", "80", std::nullopt, std::nullopt);
    EXPECT_TRUE(log.has(Level::debug, "端口 '80' 不匹配规则 'Ports' 中的任何端口"));
    EXPECT_TRUE(log.has(Level::debug, "IP地址 '10.1.1.1' CIDR匹配规则 'CIDR' 中的目标网段 '10.0.0.0/8'"));

    log.clear();
    engine.matchTrafficAction("192.168.3.3", "80", std::nullopt, std::nullopt);
    EXPECT_TRUE(log.has(Level::info, "匹配到Proxy规则: Wildcard - 使用代理ID: p2"));
    EXPECT_TRUE(log.has(Level::debug, "IP地址 '192.168.3.3' 通配符匹配规则 'Wildcard' 中的目标模式 '192.168.*'"));
}

TEST(RuleMatching, PortIndexNarrowsRulesAndSkipsCachingOnMisses) {
    ProxyProfileProvider engine(
        profileXML(proxyXML("p1", "SOCKS5"), ruleXML("Web", "Proxy", "p1", "", "80;443") +
                                                 ruleXML("Alt", "Direct", "", "alt.test", " 8000-9000 ")),
        realTime());
    ASSERT_FALSE(engine.ruleIndexInfo().portToRules.empty());
    RuleLogCapture log;
    EXPECT_EQ(engine.matchTrafficAction("198.18.0.1", "443", std::nullopt, std::nullopt), Action::proxy("p1", "Web"));
    EXPECT_EQ(engine.matchTrafficAction("198.18.0.1", "08080", std::nullopt, "alt.test"), Action::direct("Alt"));
    EXPECT_TRUE(log.has(Level::verbose, "找到端口 8080 的索引规则：1 条"));
    // Port 08080 is looked up as 8080 and finds Alt, whose target then fails. A rule walk without
    // a match is cached like a match, which makes this the third entry, after 443 and alt.test.
    EXPECT_EQ(engine.matchTrafficAction("198.18.0.1", "08080", std::nullopt, "other.test"), std::nullopt);
    EXPECT_EQ(engine.cacheEntryCount(), 3u);

    // Port 22 is in no range, so the lookup ends at the index. The line appears twice because the
    // empty result was not cached; a cached one would have answered the second flow.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(engine.matchTrafficAction("198.18.0.1", "22", std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(log.count("端口 22 没有对应的索引规则"), 2u);
    EXPECT_EQ(engine.matchTrafficAction("198.18.0.1", "http", std::nullopt, std::nullopt), std::nullopt);
    EXPECT_TRUE(log.has(Level::warning, "端口 http 不是整数，忽略当前链接，跳过端口索引快速路径"));
    EXPECT_EQ(engine.cacheEntryCount(), 3u);
}

TEST(RuleIndex, PortRangesAndIndexContents) {
    RuleLogCapture log;
    ProxyProfileProvider indexed(
        profileXML("", ruleXML("Twice", "Direct", "", "", "80;80-81") + ruleXML("Bad", "Direct", "", "", "abc") +
                           ruleXML("Off", "Direct", "", "", "", "", false)),
        realTime());
    const auto& info = indexed.ruleIndexInfo();
    ASSERT_EQ(info.enabledRules.size(), 2u);
    // Entries are positions in enabledRules, one per covering range. Port 80 lies in both 80-80
    // and 80-81 of rule 0, giving 0 twice; port 81 lies in the second range alone.
    auto port80 = info.portToRules.rulesForPort(80);
    EXPECT_EQ(std::vector<std::uint32_t>(port80.begin(), port80.end()), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(info.portToRules.rulesForPort(81).size(), 1u);
    EXPECT_EQ(info.portToRules.portCount(), 2u);
    // Bad has a ports text that yields no range. Its entry exists but is empty, and it does not
    // count as a rule without ports, so the index is still built. The disabled rule does not
    // prevent the index either.
    EXPECT_TRUE(info.rulePortRanges.at(info.enabledRules[1].id).empty());
    EXPECT_TRUE(log.has(Level::warning, "无效的端口值: abc"));
    EXPECT_TRUE(log.has(Level::debug, "端口索引构建完成: 包含 2 个端口"));
    EXPECT_TRUE(log.has(Level::verbose, "规则 'Twice' 的端口范围: [(min: 80, max: 80), (min: 80, max: 81)]"));

    log.clear();
    // B has no ports and may match on any port, so a lookup by port would miss it. The engine
    // skips the index altogether and records ranges for A alone.
    ProxyProfileProvider plain(
        profileXML("", ruleXML("A", "Direct", "", "", "80;443") + ruleXML("B", "Direct", "", "x")), realTime());
    EXPECT_TRUE(plain.ruleIndexInfo().portToRules.empty());
    ASSERT_EQ(plain.ruleIndexInfo().rulePortRanges.size(), 1u);
    EXPECT_EQ(plain.ruleIndexInfo().rulePortRanges.begin()->second, (std::vector<kv::PortRange>{{80, 80}, {443, 443}}));
    EXPECT_TRUE(log.has(Level::debug, "存在没有配置端口过滤的规则，跳过索引构建，将使用普通匹配"));

    log.clear();
    ProxyProfileProvider empty(profileXML("", ruleXML("Off", "Direct", "", "", "80", "", false)), realTime());
    auto debug = log.messages(Level::debug);
    // No rule is enabled here, and the index is skipped with the same line as for a rule without
    // ports. The fixed count guards the indexed reads below.
    ASSERT_EQ(debug.size(), 4u);
    EXPECT_EQ(debug[0], "proxyList: []");
    EXPECT_EQ(debug[2], "规则索引预处理开始: 共 0 条启用的规则");
    EXPECT_EQ(debug[3], "存在没有配置端口过滤的规则，跳过索引构建，将使用普通匹配");
}

TEST(RuleIndex, ListsEachCoveringRangeInProfileOrder) {
    // Overlapping and nested ranges across rules, compared with a port-by-port walk.
    const char* ports[] = {"1-10;5;8-20;0", "20-65535;7;65535", "1000-2000;1500-1600;1550;0-65535"};
    std::string rules;
    for (int i = 0; i < 3; ++i) rules += ruleXML("R" + std::to_string(i), "Direct", "", "", ports[i]);
    ProxyProfileProvider engine(profileXML("", rules), realTime());
    const auto& info = engine.ruleIndexInfo();
    std::size_t covered = 0;
    // Walks one step past each end, so ports -1 and 65536 must give empty lists.
    for (std::int64_t port = -1; port <= 65536; ++port) {
        // Port 5 should list 0, 0, 2: rule 0 holds it in 1-10 and 5, rule 2 in 0-65535. Port 1550
        // should list 1 and then 2 four times, once for each range of rule 2.
        std::vector<std::uint32_t> expected;
        for (std::uint32_t position = 0; position < 3; ++position)
            for (const auto& r : info.rulePortRanges.at(info.enabledRules[position].id))
                if (r.min <= port && port <= r.max) expected.push_back(position);
        auto listed = info.portToRules.rulesForPort(port);
        ASSERT_EQ(std::vector<std::uint32_t>(listed.begin(), listed.end()), expected) << "port " << port;
        if (port >= 0 && port <= 65535 && !expected.empty()) ++covered;
    }
    EXPECT_EQ(info.portToRules.portCount(), covered);
}

TEST(RuleIndex, RangesSpanningMoreThanFourBillionPortsStayIndexed) {
    // 65,537 full ranges: one entry per port per range would be 2^32 + 65,536 entries.
    std::string ports;
    for (int i = 0; i < 65537; ++i) ports += "0-65535;";
    ProxyProfileProvider engine(profileXML("", ruleXML("All", "Block", "", "", ports)), realTime());
    const auto& index = engine.ruleIndexInfo().portToRules;
    // Counts distinct ports, not entries. An entry total kept in 32 bits would wrap to 65,536
    // here, while each port still has to list all 65,537 ranges.
    EXPECT_EQ(index.portCount(), 65536u);
    EXPECT_EQ(index.rulesForPort(0).size(), 65537u);
    EXPECT_EQ(index.rulesForPort(65535).size(), 65537u);
    EXPECT_EQ(engine.matchTrafficAction("10.0.0.1", "443", std::nullopt, std::nullopt), Action::block("All"));
}

TEST(RuleIndex, ParsePortRanges) {
    struct Case {
        const char* text;
        std::vector<kv::PortRange> ranges;
        const char* warning;
    };
    // A hyphen makes an item a range, so -80 is a range with an empty start, not a negative
    // number. Ports run from 0 to 65535, and an item outside that is dropped whole rather than
    // clipped, as 1-65536 shows. A leading plus sign is accepted, and blank items are skipped
    // without a warning.
    const Case cases[] = {
        {" 80 ; ;443", {{80, 80}, {443, 443}}, nullptr},
        {"8000-8080", {{8000, 8080}}, nullptr},
        {"0;65535;+5", {{0, 0}, {65535, 65535}, {5, 5}}, nullptr},
        {"-80", {}, "端口范围格式错误: -80"},
        {"80-", {}, "端口范围格式错误: 80-"},
        {"1-2-3", {}, "端口范围格式错误: 1-2-3"},
        {"70000", {}, "无效的端口值: 70000"},
        {"90-80", {}, "无效的端口范围: 90-80"},
        {"1-65536", {}, "无效的端口范围: 1-65536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RuleLogCapture log;
        EXPECT_EQ(ProxyProfileProvider::parsePortRanges(c.text), c.ranges);
        auto expected = c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{};
        EXPECT_EQ(log.messages(Level::warning), expected);
    }
}

TEST(ResultCache, AgesOutAt600SecondsAndSharesNormalisedKeys) {
    ManualClock clock;
    ProxyProfileProvider engine(profileXML("", ruleXML("Shop", "Direct", "", "shop.test")), clock);
    RuleLogCapture log;
    // The first two flows reduce to this key: letters are lowered, and outer blanks and the host
    // name's final dot are dropped.
    const std::string key = "addr=198.18.0.9|port=443|host=shop.test|app=safari";

    EXPECT_EQ(engine.matchTrafficAction("198.18.0.9", "443", "Safari", "Shop.TEST."), Action::direct("Shop"));
    EXPECT_TRUE(log.has(Level::verbose, "无缓存，尝试为 " + key + " 匹配规则"));
    clock.advance(599.999s);
    EXPECT_EQ(engine.matchTrafficAction("198.18.0.9", "443", " safari\t", " shop.test "), Action::direct("Shop"));
    EXPECT_EQ(log.count("从缓存中找到匹配结果: " + key), 1u);
    EXPECT_EQ(log.count("hostname 'shop.test' 精确匹配规则 'Shop' 中的目标"), 1u);  // rules ran once

    clock.advance(0.001s);  // exactly 600 s old: stale
    // A hit does not renew an entry. This one was read 1 ms ago, yet its age counts from when it
    // was stored, and at exactly 600 s it no longer answers.
    engine.matchTrafficAction("198.18.0.9", "443", "safari", "shop.test");
    EXPECT_EQ(log.count("无缓存，尝试为 " + key + " 匹配规则"), 2u);

    // A miss without a match is cached too.
    engine.matchTrafficAction("198.18.0.9", "443", "safari", "other.test");
    engine.matchTrafficAction("198.18.0.9", "443", "safari", "other.test");
    EXPECT_EQ(log.count("从缓存中找到匹配结果: addr=198.18.0.9|port=443|host=other.test|app=safari"), 1u);
    EXPECT_EQ(engine.cacheEntryCount(), 2u);
}

TEST(ResultCache, TrimmingThresholds) {
    const auto profile = profileXML("", ruleXML("All", "Direct", ""));
    auto address = [](int i) { return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); };
    // Stores n results 1 ms apart, so address(0) is the oldest and the clock ends n ms after the
    // first. Matching is a const call although it fills the cache.
    auto fill = [&](const ProxyProfileProvider& engine, ManualClock& clock, int n) {
        for (int i = 0; i < n; ++i) {
            engine.matchTrafficAction(address(i), "1", std::nullopt, std::nullopt);
            clock.advance(1ms);
        }
    };
    // Asks for a flow and reads its second verbose line, which tells whether the cache answered.
    // It clears the log first, and a miss stores the flow again, so checks on the log and the
    // entry count have to come before it.
    auto hit = [&](const ProxyProfileProvider& engine, RuleLogCapture& log, int i) {
        log.clear();
        engine.matchTrafficAction(address(i), "1", std::nullopt, std::nullopt);
        return !log.messages(Level::verbose).empty() &&
               log.messages(Level::verbose).at(1).starts_with("从缓存中找到匹配结果");
    };
    struct Case {
        int entries;
        std::chrono::duration<double> ageBeforeNext;  // of the oldest entry
        std::size_t after;  // entries after one more new flow
    };
    // Trimming happens before the new flow is stored, so the last column includes that flow: 5001
    // - 501 + 1 = 4501. At 603 s the youngest of 2501 entries, stored at 2.5 s, is 600.5 s old, so
    // the whole set goes and one remains. At 600 s the oldest survives trimming although a lookup
    // would already treat it as stale.
    const Case cases[] = {
        {1251, 0s, 1252},    // cleanup entered, nothing to do
        {2501, 0s, 2502},    // all young: nothing removed
        {2501, 600s, 2502},  // oldest exactly 600 s old: survives
        {2501, 603s, 1},     // all older than 600 s: removed
        {5001, 0s, 4501},    // oldest 501 removed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.entries << " entries, then " << c.ageBeforeNext.count() << " s");
        ManualClock clock;
        ProxyProfileProvider engine(profile, clock);
        fill(engine, clock, c.entries);
        // Age of the oldest entry when the next flow arrives.
        auto filled = std::chrono::duration<double>(std::chrono::milliseconds(c.entries));
        // Filling has already aged the oldest entry, so the difference is added: for 600 s and
        // 2501 entries, 597.499 s. Cases with 0 s add nothing.
        if (c.ageBeforeNext > filled) clock.advance(c.ageBeforeNext - filled);
        RuleLogCapture log(Level::verbose);
        engine.matchTrafficAction("127.0.0.1", "1", std::nullopt, std::nullopt);
        EXPECT_EQ(engine.cacheEntryCount(), c.after);
        EXPECT_EQ(log.has(Level::debug, "清理 2501 个过期缓存项"), c.after == 1);
        if (c.entries == 5001) {
            EXPECT_TRUE(log.has(Level::debug, "缓存超过容量限制，删除最旧的项"));
            // The 501 removed entries are numbers 0 to 500, so 500 is the last one gone and 501
            // the oldest kept.
            EXPECT_FALSE(hit(engine, log, 500));
            EXPECT_TRUE(hit(engine, log, 501));
        }
    }
}
