/*
 * Builds profiles from XML, lets ProxyProfileProvider turn their rules into network capture
 * settings, and compares the result with literal tables. Targets are split into address blocks or
 * host names and combined with the ports. The outcome lands in included rules, host pattern rules,
 * refused UDP rules or per-application groups. With remote DNS on, a fixed set of rules comes
 * first in the included list. Several tests also compare log texts, so the wording of those
 * messages is part of what is checked. The last test covers the conversion from address ranges to
 * CIDR blocks on its own.
 */
#include "public/ProxyProfile/ProxyProfileProvider.hpp"
#include "RuleEngineTestSupport.hpp"

#include <gtest/gtest.h>

using kv::ProxyProfileProvider;
using kv::log::Level;
using kv::netext::NENetworkRule;
using kv::netext::NENetworkRuleProtocol;
using kv::netext::NETrafficDirection;
using namespace kv::testing;

namespace kv::netext {
// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// NENetworkRule. A rule without a remote network prints "-" in place of host, prefix and port.
void PrintTo(const NENetworkRule& r, std::ostream* os) {
    *os << (r.remoteNetwork ? r.remoteNetwork->hostname + "/" + std::to_string(r.remotePrefix) + ":" + r.remoteNetwork->port
                            : std::string("-"))
        << " proto=" << static_cast<int>(r.protocol) << " dir=" << static_cast<int>(r.direction);
}
}  // namespace kv::netext

namespace {

// A row that stops after the port means TCP. A host name has prefix 0, and port "0" is what a rule
// without ports produces.
struct Expected {
    std::string host;
    int prefix;
    std::string port;
    NENetworkRuleProtocol protocol = NENetworkRuleProtocol::TCP;
};

// Turns the short rows into the engine's own rule type, so whole lists can be compared with == and
// a wrong order fails as well as a wrong value. The direction is outbound throughout.
std::vector<NENetworkRule> rules(const std::vector<Expected>& list) {
    std::vector<NENetworkRule> out;
    for (const auto& e : list)
        out.push_back(NENetworkRule::initWithRemoteNetwork({e.host, e.port}, e.prefix, std::nullopt, 0, e.protocol,
                                                           NETrafficDirection::outbound));
    return out;
}

// Port 53 for both address families, over UDP and TCP, and then the block of fake addresses. The
// engine puts these five ahead of what the profile's rules add, so expected lists start with them.
const std::vector<Expected> kRemoteDNSRules = {
    {"0.0.0.1", 0, "53", NENetworkRuleProtocol::UDP},
    {"::1", 0, "53", NENetworkRuleProtocol::UDP},
    {"0.0.0.1", 0, "53"},
    {"::1", 0, "53"},
    {"198.18.0.0", 15, "0"},
};
const std::string kRemoteDNSOn = "<ViaProxy enabled=\"true\"/>";

}  // namespace

// Nine blocks times five ports make 45 rules, and the five for remote DNS bring the total to 50.
TEST(CaptureRules, MixedTargetsExpandPerPortInTargetOrder) {
    ProxyProfileProvider engine(
        profileXML("",
                   ruleXML("Mixed", "Block", "", "1.2.3.4;10.*.*.*;10.0.0.5-10.0.0.20;192.168.0.0/16;printer.lan",
                           "80;443;1000-1002"),
                   kRemoteDNSOn),
        realTime());
    std::vector<Expected> expected = kRemoteDNSRules;
    const std::pair<const char*, int> blocks[] = {{"1.2.3.4", 32},  {"10.0.0.0", 8},   {"10.0.0.5", 32},
                                                  {"10.0.0.6", 31}, {"10.0.0.8", 29},  {"10.0.0.16", 30},
                                                  {"10.0.0.20", 32}, {"192.168.0.0", 16}, {"printer.lan", 0}};
    // Ports vary fastest: a block is listed with its five ports before the next block starts, and
    // 1000-1002 counts as three separate ports.
    for (auto [host, prefix] : blocks)
        for (const char* port : {"80", "443", "1000", "1001", "1002"}) expected.push_back({host, prefix, port});

    RuleLogCapture log(Level::debug);
    auto settings = engine.makeProxySettings();
    EXPECT_EQ(settings.tunnelRemoteAddress, "127.0.0.1");
    EXPECT_TRUE(settings.excludedNetworkRules.empty());
    ASSERT_EQ(settings.includedNetworkRules.size(), 50u);
    EXPECT_EQ(settings.includedNetworkRules, rules(expected));
    // A second call has to give equal settings, so building them must not use up or change the
    // engine's rules.
    EXPECT_EQ(engine.makeProxySettings(), settings);

    EXPECT_TRUE(log.has(Level::info, "Remote DNS 已启用，添加 5 条 DNS/fake-IP 运行时捕获规则"));
    EXPECT_TRUE(log.has(Level::info, "以下域名目标将用于运行时 hostname 匹配: printer.lan"));
    EXPECT_TRUE(log.has(Level::info, "域名目标 'printer.lan' 已生成 5 条 hostname/domain 捕获规则"));
    EXPECT_TRUE(log.has(Level::debug, "IP范围 10.0.0.5-10.0.0.20 转换为 5 个CIDR块"));
    EXPECT_TRUE(log.has(Level::debug, "为规则 'Mixed' 单个IP '1.2.3.4'添加带端口的网络规则: 1.2.3.4/32:80"));
    EXPECT_TRUE(log.has(Level::debug, "为规则 'Mixed' 域名 'printer.lan'添加 hostname 捕获规则: printer.lan:1002"));
    EXPECT_TRUE(log.has(Level::debug, "规则 'Mixed' 共生成了 45 条代理设置项"));
    auto info = log.messages(Level::info);
    // Both calls above were logged, so the summary is read from the end: five fixed lines and one
    // line for the single rule.
    std::vector<std::string> summary(info.end() - 6, info.end());
    EXPECT_EQ(summary, (std::vector<std::string>{"代理设置项生成完成:", "- 启用规则数: 1", "- 空目标规则数: 0",
                                                 "- 生成代理设置项数: 50", "规则详情:", "1. 'Mixed': 45 条代理设置项"}));
}

// Runs one Direct rule per row without remote DNS, so the included rules are exactly what that
// row's targets and ports produce.
TEST(CaptureRules, TargetAndPortForms) {
    struct Case {
        // Null leaves the element out of the XML, whereas " ; ;" writes an element that holds
        // nothing but blanks. Both count as a rule without targets.
        const char* targets;  // nullptr: no Targets element
        const char* ports;
        std::vector<Expected> expected;
        // Left out, it stands for no warnings, and the loop then fails on an unexpected one.
        std::vector<std::string> warnings = {};
    };
    const Case cases[] = {
        {nullptr, "", {{"0.0.0.1", 0, "0"}, {"::1", 0, "0"}}},
        {nullptr, "80;53", {{"0.0.0.1", 0, "80"}, {"::1", 0, "80"}}},
        {" ; ;", "0", {{"0.0.0.1", 0, "0"}, {"::1", 0, "0"}}},
        {"1.2.3.4", "53", {}},
        {"*", "", {{"0.0.0.0", 0, "0"}}},
        {"10.*.5.*", "", {{"10.0.0.0", 8, "0"}}},
        {"192.168.*", "", {{"192.168.0.0", 16, "0"}}},
        {"10.1*.*.*", "", {{"10.1*.0.0", 16, "0"}}},
        {"192.168.1.7/24", "", {{"192.168.1.7", 24, "0"}}},
        {"192.168.1.0/33", "", {{"192.168.1.0/33", 0, "0"}}},
        // IPv6 like IPv4: one address is all 128 bits, a block its length, a range its blocks
        {"FD66:1:0:0::30;fd66:0001::50", "443", {{"FD66:1:0:0::30", 128, "443"}, {"fd66:0001::50", 128, "443"}}},
        {"2001:db8::/32", "", {{"2001:db8::", 32, "0"}}},
        {"fd66:3::10-fd66:3::20", "", {{"fd66:3::10", 124, "0"}, {"fd66:3::20", 128, "0"}}},
        {"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", {{"::", 0, "0"}}},
        {"fd66:3::20-fd66:3::10", "", {}},
        // in brackets, with a zone dropped, IPv4-mapped
        {"[fd66::1];fd66::2%eth0;::ffff:10.0.0.7;::ffff:10.0.0.0/120",
         "",
         {{"fd66::1", 128, "0"}, {"fd66::2", 128, "0"}, {"10.0.0.7", 32, "0"}, {"10.0.0.0", 24, "0"}},
         {"规则 'R' 的目标 'fd66::2%eth0': The zone of fd66::2%eth0 is dropped: the rule takes fd66::2 on every "
          "interface."}},
        // a text with ':' that names no address takes nothing; an unreadable IPv4 form is a host name
        {"fd66:2::/129;1.2.3",
         "",
         {{"1.2.3", 0, "0"}},
         {"规则 'R' 的目标 'fd66:2::/129': Invalid IPv6 prefix: 129 in fd66:2::/129. Prefix length must be between 0 "
          "and 128."}},
        // range sides are trimmed, and numbers above 255 are no address
        {"10.0.0.2 - 10.0.0.3", "", {{"10.0.0.2", 31, "0"}}},
        {"10.0.0.1-10.0.0.300", "", {}, {"无效的IP格式: 10.0.0.1 - 10.0.0.300"}},
        {"10.0.0.9-10.0.0.1", "", {}},
        {"0.0.0.0-255.255.255.255", "", {{"0.0.0.0", 0, "0"}}},
        {"255.255.255.0-255.255.255.255", "8080", {{"255.255.255.0", 24, "8080"}}},
        {".printer.lan.", "", {{"printer.lan", 0, "0"}}},
        {"*.printer.lan",
         "",
         {},
         {"规则 'R' 的域名目标 '*.printer.lan' 包含通配符，无法生成系统 hostname rule，将依赖 fake-IP/remoteHostname "
          "运行时匹配"}},
        {"host?",
         "",
         {},
         {"规则 'R' 的域名目标 'host?' 包含通配符，无法生成系统 hostname rule，将依赖 fake-IP/remoteHostname "
          "运行时匹配"}},
        {"a.test;a.test", "1-2", {{"a.test", 0, "1"}, {"a.test", 0, "2"}, {"a.test", 0, "1"}, {"a.test", 0, "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "targets=" << (c.targets ? c.targets : "(none)") << " ports=" << c.ports);
        // An empty port text leaves the Ports element out altogether, so those rows cover a rule
        // that names no ports.
        std::string rule = "<Rule><enabled>true</enabled><Name>R</Name><Action><type>Direct</type></Action>" +
                           std::string(*c.ports ? "<Ports>" + std::string(c.ports) + "</Ports>" : "") +
                           (c.targets ? "<Targets>" + std::string(c.targets) + "</Targets>" : "") + "</Rule>";
        ProxyProfileProvider engine(profileXML("", rule), realTime());
        // Created after the engine, so the comparison below concerns the warnings logged while the
        // settings are built, not those from loading the profile.
        RuleLogCapture log(Level::warning);
        EXPECT_EQ(engine.makeProxySettings().includedNetworkRules, rules(c.expected));
        EXPECT_EQ(log.messages(Level::warning), c.warnings);
    }
}

// Targets with * or ? can't be written as a plain host rule, so they go into a list of their own
// and the literal name stays in the included rules. Port 53 is dropped from both lists.
TEST(CaptureRules, NamePatternsGoToTheHostPatternRules) {
    std::string rule =
        "<Rule><enabled>true</enabled><Name>R</Name><Action><type>Direct</type></Action>"
        "<Ports>80;53</Ports><Targets>*.printer.lan;host?;printer.lan</Targets></Rule>";
    ProxyProfileProvider engine(profileXML("", rule), realTime());
    auto settings = engine.makeProxySettings();
    EXPECT_EQ(settings.includedNetworkRules, rules({{"printer.lan", 0, "80"}}));
    // The pattern text is kept as the host, wildcards included, in the order of the targets.
    EXPECT_EQ(settings.hostPatternRules, rules({{"*.printer.lan", 0, "80"}, {"host?", 0, "80"}}));
}

TEST(CaptureRules, UdpToWhatBlockAndProxyRulesNameIsRefused) {
    // The rules P and B have targets and refuse UDP. D is Direct, while Everything and AppsOnly
    // have no targets, so these three add nothing to the refused list.
    ProxyProfileProvider engine(
        profileXML(proxyXML("p1", "SOCKS5"),
                   ruleXML("P", "Proxy", "p1", "1.2.3.4;FD66:2::/64;quic.test;*.glob.test", "443;53") +
                       ruleXML("B", "Block", "", "10.0.0.5-10.0.0.8;fd66:3::1-fd66:3::2") +
                       ruleXML("D", "Direct", "", "5.6.7.8") + ruleXML("Everything", "Proxy", "p1", "") +
                       ruleXML("AppsOnly", "Block", "", "", "", "curl"),
                   kRemoteDNSOn),
        realTime());
    auto settings = engine.makeProxySettings();
    // Ten rows come out: one for the fake addresses, four for P's targets on 443, three for the
    // IPv4 range .5-.8 and two for fd66:3::1-fd66:3::2. Host patterns appear here beside
    // addresses, unlike in the included rules.
    const auto udp = NENetworkRuleProtocol::UDP;
    // Direct rules and rules without targets refuse nothing; a Block or Proxy rule's targets on
    // its ports (53 left out), and the fake addresses.
    EXPECT_EQ(settings.refusedUDPRules, rules({{"198.18.0.0", 15, "0", udp},
                                               {"1.2.3.4", 32, "443", udp},
                                               {"FD66:2::", 64, "443", udp},
                                               {"quic.test", 0, "443", udp},
                                               {"*.glob.test", 0, "443", udp},
                                               {"10.0.0.5", 32, "0", udp},
                                               {"10.0.0.6", 31, "0", udp},
                                               {"10.0.0.8", 32, "0", udp},
                                               {"fd66:3::1", 128, "0", udp},
                                               {"fd66:3::2", 128, "0", udp}}));
}

// Each rule's capture rules go with the applications it names (rules that name the same ones
// share a group); a rule that names none is every application's.
TEST(CaptureRules, EachRuleIsCapturedForTheApplicationsItNames) {
    using Groups = std::vector<std::pair<std::vector<std::string>, std::size_t>>;  // applications, rules
    struct Case {
        const char* name;
        std::string rules;
        Groups expected;
        std::size_t everyApplication;  // besides remote DNS
    };
    // Names are trimmed, lower-cased and listed once, so "curl;Fire*;curl" becomes curl and fire*.
    // A group needs the same whole list: {curl, fire*} and {fire*, wget} share a name but stay
    // apart. The counts follow from the targets: a rule without targets adds two rules, one per
    // address family, and a single address adds one. Two rules for curl with one address each
    // therefore make a group of two.
    const std::vector<Case> cases = {
        {"one rule for one application", ruleXML("A", "Proxy", "p1", "", "", " Curl "), Groups{{{"curl"}, 2}}, 0},
        {"rules keep their own applications",
         ruleXML("A", "Proxy", "p1", "", "", "curl;Fire*;curl") +
             ruleXML("B", "Block", "", "1.2.3.4", "", "fire*;wget"),
         Groups{{{"curl", "fire*"}, 2}, {{"fire*", "wget"}, 1}}, 0},
        {"a rule without applications is every application's",
         ruleXML("A", "Proxy", "p1", "", "", "curl") + ruleXML("B", "Direct", "", "1.2.3.4"), Groups{{{"curl"}, 2}}, 1},
        {"rules naming the same applications share a group",
         ruleXML("A", "Proxy", "p1", "1.2.3.4", "", "curl") + ruleXML("B", "Block", "", "5.6.7.8", "", "CURL"),
         Groups{{{"curl"}, 2}}, 0},
        {"blank applications are none", ruleXML("A", "Proxy", "p1", "", "", "  "), Groups{}, 2},
        {"no rule", "", Groups{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyProfileProvider engine(profileXML(proxyXML("p1", "SOCKS5"), c.rules, kRemoteDNSOn), realTime());
        const auto settings = engine.makeProxySettings();
        // Reduced to names and rule counts, which is what the table lists. The order of the groups
        // is compared as well.
        Groups groups;
        for (const auto& group : settings.applicationRules)
            groups.emplace_back(group.applications, group.includedNetworkRules.size());
        EXPECT_EQ(groups, c.expected);
        // Remote DNS and the fake addresses are every application's.
        EXPECT_EQ(settings.includedNetworkRules.size(), kRemoteDNSRules.size() + c.everyApplication);
    }
}

// A disabled rule adds nothing, yet the remote DNS rules are there without any enabled rule. With
// neither, the settings hold no included rules at all.
TEST(CaptureRules, ProfilesWithoutEnabledRulesAndTheSummaryCounts) {
    ProxyProfileProvider dnsOnly(profileXML("", ruleXML("Off", "Block", "", "", "", "", false), kRemoteDNSOn),
                                 realTime());
    EXPECT_EQ(dnsOnly.makeProxySettings().includedNetworkRules, rules(kRemoteDNSRules));
    ProxyProfileProvider nothing(profileXML("", ""), realTime());
    EXPECT_TRUE(nothing.makeProxySettings().includedNetworkRules.empty());

    ProxyProfileProvider two(
        profileXML("", ruleXML("Any", "Direct", "", " ; ") + ruleXML("Only53", "Block", "", "a.test", "53"),
                   kRemoteDNSOn),
        realTime());
    RuleLogCapture log(Level::info);
    // Five rules for remote DNS and two for "Any", whose blank targets count as none. "Only53"
    // loses its one port and adds nothing.
    EXPECT_EQ(two.makeProxySettings().includedNetworkRules.size(), 7u);
    auto info = log.messages(Level::info);
    // Seven lines this time: the five fixed ones and a line for each of the two rules, including
    // the one that produced nothing.
    std::vector<std::string> summary(info.end() - 7, info.end());
    EXPECT_EQ(summary, (std::vector<std::string>{"代理设置项生成完成:", "- 启用规则数: 2", "- 空目标规则数: 1",
                                                 "- 生成代理设置项数: 7", "规则详情:", "1. 'Any': 2 条代理设置项",
                                                 "2. 'Only53': 0 条代理设置项"}));
}

// Over four million rules must stay cheap to hold, to walk and to log. The engine therefore keeps
// them as ranges, and the test checks both the count and the individual rules they stand for.
TEST(CaptureRules, WideRangesStayRangesWithBoundedLogLines) {
    // Every port of almost every IPv4 address: 62 blocks x 65,534 ports.
    ProxyProfileProvider engine(profileXML("", ruleXML("Wide", "Block", "", "0.0.0.1-255.255.255.254", "1-65535")),
                                realTime());
    RuleLogCapture log(Level::debug);
    auto settings = engine.makeProxySettings();
    const auto& rules = settings.includedNetworkRules;
    ASSERT_EQ(rules.size(), 4'063'108u);
    // The number of stored groups has to stay this small whatever the number of rules, or memory
    // would grow with blocks times ports.
    EXPECT_LE(rules.groups().size(), 2u);

    // The rules one by one: ports ascending without 53, then the next block.
    std::vector<std::string> head;
    std::size_t walked = 0;
    for (auto it = rules.begin(); it != rules.end(); ++it, ++walked) {
        // Ports 1-52 take the indexes 0-51 and 54 takes 52, so index 53 must show port 55. Index
        // 65534 is the first rule of the second block, because a block has 65,534 ports.
        if (walked == 53 || walked == 65534 || walked < 2 || walked + 1 == rules.size()) {
            // Done just for the picked indexes, so the walk over the other rules builds no
            // strings.
            auto rule = *it;
            head.push_back(rule.remoteNetwork->hostname + "/" + std::to_string(rule.remotePrefix) + ":" +
                           rule.remoteNetwork->port);
        }
    }
    EXPECT_EQ(walked, rules.size());
    EXPECT_EQ(head, (std::vector<std::string>{"0.0.0.1/32:1", "0.0.0.1/32:2", "0.0.0.1/32:55", "0.0.0.2/31:1",
                                              "255.255.255.254/32:65535"}));

    auto debug = log.messages(Level::debug);
    // Of the 4,063,108 rules, 4,062,852 are reported as not logged singly, which leaves 256 with a
    // line of their own. The limit of 300 leaves room for the other debug lines.
    EXPECT_LT(debug.size(), 300u);
    EXPECT_TRUE(log.has(Level::debug, "IP范围 0.0.0.1-255.255.255.254 转换为 62 个CIDR块"));
    EXPECT_TRUE(log.has(Level::debug,
                        "为规则 'Wide' IP范围 '0.0.0.1-255.255.255.254'添加带端口的网络规则: 0.0.0.1/32:1"));
    EXPECT_TRUE(log.has(Level::debug, "规则 'Wide' 另有 4062852 条代理设置项未逐条记录"));
    EXPECT_TRUE(log.has(Level::debug, "规则 'Wide' 共生成了 4063108 条代理设置项"));
    EXPECT_TRUE(log.has(Level::info, "- 生成代理设置项数: 4063108"));
}

TEST(CaptureRules, RangeToCIDRList) {
    struct Case {
        const char* start;
        const char* end;
        std::vector<std::string> blocks;
    };
    const Case cases[] = {
        {"10.0.0.5", "10.0.0.20", {"10.0.0.5/32", "10.0.0.6/31", "10.0.0.8/29", "10.0.0.16/30", "10.0.0.20/32"}},
        {"10.0.0.0", "10.0.0.255", {"10.0.0.0/24"}},
        {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
        {"128.0.0.0", "128.0.0.1", {"128.0.0.0/31"}},
        {"255.255.255.255", "255.255.255.255", {"255.255.255.255/32"}},
        {"0.0.0.1", "0.0.0.2", {"0.0.0.1/32", "0.0.0.2/32"}},
        {"10.0.0.9", "10.0.0.1", {}},
        {"1.2.0.256", "1.2.1.0", {"1.2.1.0/32"}},  // 256 spills into the octet above
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << "-" << c.end);
        EXPECT_EQ(ProxyProfileProvider::rangeToCIDRList(c.start, c.end), c.blocks);
    }
    // The first octet is the highest byte: 192, 168, 1 and 2 are C0, A8, 01 and 02.
    EXPECT_EQ(ProxyProfileProvider::ipToUInt32("192.168.1.2"), 0xC0A80102u);
    EXPECT_EQ(ProxyProfileProvider::uint32ToIP(0x0A000001u), "10.0.0.1");
}
