/*
 * Drives proxy settings through the capture rule compiler and checks what comes out at each stage.
 * Small helpers build rules and settings, compileCaptureRules turns them into per-protocol address
 * and port elements plus classes for host names and applications, and the elements are compared as
 * text. Several tests then pass the compiled result to renderNftablesRuleset and search the
 * ruleset for fragments, so wording and spacing there are part of what is checked.
 * classifyApplications, which gives groups of applications their mark bits, is tested by itself;
 * the compile tests pass such bits in by hand. Tests build their own settings, and only the named
 * logger is used by more than one.
 */
#include "platform/netext/CaptureRuleSet.hpp"

#include "platform/netext/ApplicationClasses.hpp"

#include <gtest/gtest.h>

#include "tests/support/LogCapture.hpp"

namespace kv::netext {
namespace {

// Builds a rule on the remote side only: the local network is left out, with prefix 0. Host and
// port stay strings, so tests can pass names, patterns and malformed ports through the same
// helper. The defaults, outbound TCP, are what most cases need, so a rule that differs spells it
// out.
NENetworkRule rule(std::string host, std::string port, int prefix,
                   NENetworkRuleProtocol protocol = NENetworkRuleProtocol::TCP,
                   NETrafficDirection direction = NETrafficDirection::outbound) {
    return NENetworkRule::initWithRemoteNetwork(NWHostEndpoint::endpointWithHostname(std::move(host), std::move(port)),
                                                prefix, std::nullopt, 0, protocol, direction);
}

// The tunnel address is only there because the initialiser takes one; no test checks it.
// Application groups, host patterns and refused rules are added by the tests afterwards.
NETransparentProxyNetworkSettings settingsOf(std::vector<NENetworkRule> rules) {
    auto settings = NETransparentProxyNetworkSettings::initWithTunnelRemoteAddress("127.0.0.1");
    settings.includedNetworkRules = std::move(rules);
    return settings;
}

// The address family is passed in by the caller and applies to the whole list, so v6 must agree
// with the set being printed: false for tcp4, udp4 and refuse4, true for their IPv6 counterparts.
// Order is kept, which makes the comparisons check the order of the elements too.
std::vector<std::string> texts(const std::vector<CaptureElement>& elements, bool v6) {
    std::vector<std::string> out;
    for (const auto& element : elements) out.push_back(formatCaptureElement(element, v6));
    return out;
}

TEST(CaptureRules, PerPortRulesCollapseIntoRanges) {
    // The rule engine emits one rule per port; 53 is left out.
    std::vector<NENetworkRule> rules;
    // Each host yields 65534 rules, 131068 together. The IPv4 host has prefix 32 and stays one
    // address; "::1" has prefix 0, so its bits are all masked away and it stands for the whole
    // IPv6 range. The gap at port 53 must survive the merge as two ranges, 1-52 and 54-65535.
    for (const char* host : {"10.0.0.5", "::1"}) {
        for (int port = 1; port <= 65535; ++port)
            if (port != 53) rules.push_back(rule(host, std::to_string(port), std::string(host) == "::1" ? 0 : 32));
    }
    auto compiled = compileCaptureRules(settingsOf(rules));
    EXPECT_EQ(texts(compiled.tcp4, false), (std::vector<std::string>{"10.0.0.5 . 1-52", "10.0.0.5 . 54-65535"}));
    EXPECT_EQ(texts(compiled.tcp6, true),
              (std::vector<std::string>{"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff . 1-52",
                                        "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff . 54-65535"}));
    EXPECT_TRUE(compiled.udp4.empty());
    // Accepted rules are counted as they come in, before merging: 131068 here, although only four
    // elements remain.
    EXPECT_EQ(compiled.acceptedRules, rules.size());
}

// Expected lists are in compiled order, and an empty list asserts that the protocol captures
// nothing.
struct MergeCase {
    const char* name;
    std::vector<NENetworkRule> rules;
    std::vector<std::string> tcp4;
    std::vector<std::string> udp4;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure
// in place of the raw bytes of the struct.
void PrintTo(const MergeCase& item, std::ostream* out) { *out << item.name; }

class CaptureRulesMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(CaptureRulesMerge, GivesDisjointElements) {
    auto compiled = compileCaptureRules(settingsOf(GetParam().rules));
    EXPECT_EQ(texts(compiled.tcp4, false), GetParam().tcp4);
    EXPECT_EQ(texts(compiled.udp4, false), GetParam().udp4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureRulesMerge,
    ::testing::Values(
        MergeCase{"EveryAddressAndPort", {rule("0.0.0.1", "0", 0)}, {"0.0.0.0-255.255.255.255 . 0-65535"}, {}},
        MergeCase{"HostBitsAreMasked", {rule("192.168.1.7", "80", 24)}, {"192.168.1.0-192.168.1.255 . 80"}, {}},
        MergeCase{"OverlappingBlocksSplit",
                  {rule("10.0.0.0", "80", 8), rule("10.1.0.0", "443", 16)},
                  {"10.0.0.0-10.0.255.255 . 80", "10.1.0.0-10.1.255.255 . 80", "10.1.0.0-10.1.255.255 . 443",
                   "10.2.0.0-10.255.255.255 . 80"},
                  {}},
        MergeCase{"NeighboursJoin",
                  {rule("10.0.0.0", "80", 25), rule("10.0.0.128", "80", 25), rule("10.0.1.0", "81", 24)},
                  {"10.0.0.0-10.0.0.255 . 80", "10.0.1.0-10.0.1.255 . 81"},
                  {}},
        MergeCase{"DuplicatesAndAdjacentPorts",
                  {rule("1.2.3.4", "80", 32), rule("1.2.3.4", "80", 32), rule("1.2.3.4", "81", 32)},
                  {"1.2.3.4 . 80-81"},
                  {}},
        MergeCase{"ProtocolsApart",
                  {rule("0.0.0.1", "53", 0, NENetworkRuleProtocol::UDP), rule("198.18.0.0", "0", 15)},
                  {"198.18.0.0-198.19.255.255 . 0-65535"},
                  {"0.0.0.0-255.255.255.255 . 53"}},
        MergeCase{"AnyProtocolIsBoth",
                  {rule("10.9.9.9", "5000", 32, NENetworkRuleProtocol::any)},
                  {"10.9.9.9 . 5000"},
                  {"10.9.9.9 . 5000"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Five rules fail for one reason each: a prefix above 32 for IPv4, one above 128 for IPv6, a port
// that is no number, a port beyond 16 bits, and the inbound direction. A bad rule is dropped by
// itself, so the sixth still compiles.
TEST(CaptureRules, SkipsWhatTheKernelCannotMatch) {
    auto compiled = compileCaptureRules(settingsOf({
        rule("10.0.0.1", "80", 33),
        rule("fd00::1", "80", 129),
        rule("10.0.0.1", "http", 32),
        rule("10.0.0.1", "65536", 32),
        rule("10.0.0.1", "80", 32, NENetworkRuleProtocol::TCP, NETrafficDirection::inbound),
        rule("10.0.0.2", "80", 32),
    }));
    EXPECT_EQ(compiled.invalidRuleCount, 5u);
    EXPECT_EQ(compiled.invalidRules.size(), 5u);
    EXPECT_EQ(texts(compiled.tcp4, false), (std::vector<std::string>{"10.0.0.2 . 80"}));
    EXPECT_EQ(compiled.acceptedRules, 1u);
    // The rule with port "http" has a literal address, so it is counted as invalid and does not
    // turn into a host rule.
    EXPECT_TRUE(compiled.hostClasses.empty());
}

// Rules that name a host have no address at compile time. They are grouped by port set into host
// classes, whose address sets are filled from DNS answers later.
TEST(CaptureRules, HostRulesGetLearnedSetsPerPortSetAndCaptureDNS) {
    auto settings = settingsOf({
        rule("printer.lan", "80", 0),
        rule("Example.TEST.", "80", 0),
        rule("example.test", "0", 0),
        rule("10.0.0.2", "80", 32),
    });
    settings.hostPatternRules.push_back(rule("*.example.test", "80", 0));
    auto compiled = compileCaptureRules(settings);
    // Names are listed as written, in rule order with the pattern rules last. "Example.TEST." and
    // "example.test" therefore both appear, although they differ only in case and the trailing
    // dot.
    EXPECT_EQ(compiled.hostnames,
              (std::vector<std::string>{"printer.lan", "Example.TEST.", "example.test", "*.example.test"}));
    EXPECT_EQ(compiled.hostnameRules, 4u);
    // Four host rules give two classes: three share port 80, and "example.test" with port 0 has
    // every port. The index of a class matters, because it numbers the rendered sets: class 0 owns
    // host0_4, class 1 owns host1_6.
    ASSERT_EQ(compiled.hostClasses.size(), 2u);
    const auto& port80 = compiled.hostClasses[0];
    EXPECT_TRUE(port80.tcp);
    EXPECT_FALSE(port80.udp);
    EXPECT_EQ(port80.ports, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{80, 80}}));
    EXPECT_TRUE(port80.hosts.matches("printer.lan"));
    // The class holds this name as "Example.TEST.", next to the pattern for the same domain; the
    // plain lower-case form has to match.
    EXPECT_TRUE(port80.hosts.matches("example.test"));
    EXPECT_TRUE(port80.hosts.matches("www.example.test"));
    // A name that merely begins with a listed host is no match.
    EXPECT_FALSE(port80.hosts.matches("printer.lan.example"));
    EXPECT_EQ(compiled.hostClasses[1].ports, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 65535}}));
    // DNS of every application is captured, so that the answers teach the addresses.
    EXPECT_EQ(texts(compiled.tcp4, false),
              (std::vector<std::string>{"0.0.0.0-10.0.0.1 . 53", "10.0.0.2 . 53", "10.0.0.2 . 80",
                                        "10.0.0.3-255.255.255.255 . 53"}));
    EXPECT_EQ(texts(compiled.udp4, false), (std::vector<std::string>{"0.0.0.0-255.255.255.255 . 53"}));
    EXPECT_EQ(compiled.udp6.size(), 1u);

    CaptureRulesetConfig config;
    config.tcpPort4 = 1111;
    config.tcpPort6 = 2222;
    config.udpPort4 = 3333;
    config.udpPort6 = 4444;
    auto text = renderNftablesRuleset(
        compiled, config, {{0, asio::ip::make_address("10.1.2.3")}, {1, asio::ip::make_address("fd00::9")}});
    EXPECT_NE(text.find("set host0_4 {\n\t\ttype ipv4_addr\n\t\tsize 131072\n\t\telements = { 10.1.2.3 }"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("elements = { fd00::9 }"), std::string::npos) << text;
    EXPECT_NE(text.find("meta nfproto ipv4 meta l4proto tcp ip daddr @host0_4 tcp dport { 80 } redirect to :1111"),
              std::string::npos)
        << text;
    // A class for every port is rendered without any dport match, unlike class 0 above with its {
    // 80 }.
    EXPECT_NE(text.find("meta nfproto ipv6 meta l4proto tcp ip6 daddr @host1_6 redirect to :2222"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("daddr @host0_4 udp"), std::string::npos) << "TCP rules only";

    EXPECT_EQ(renderHostElementChanges(
                  "kv", {{0, asio::ip::make_address("10.1.2.3")}, {0, asio::ip::make_address("10.1.2.4")}},
                  {{1, asio::ip::make_address("fd00::1")}}),
              "delete element inet kv host1_6 { fd00::1 }\n"
              "add element inet kv host0_4 { 10.1.2.3, 10.1.2.4 }\n");
}

// Refusal answers UDP with an ICMP error and captures nothing, so it is kept in its own element
// sets and its own chain. It is limited to destinations that a rule really names.
TEST(CaptureRules, RefusedUdpCoversNamedDestinationsOnly) {
    auto settings = settingsOf({rule("10.0.0.2", "80", 32)});
    const auto udp = NENetworkRuleProtocol::UDP;
    settings.refusedUDPRules =
        std::vector<NENetworkRule>{rule("198.18.0.0", "0", 15, udp), rule("FD66:1:0:0::30", "443", 128, udp),
                                   rule("fd66:2::", "443", 64, udp), rule("quic.test", "443", 0, udp),
                                   // every address: a rule without targets, "*" or ::/0, is not refused
                                   rule("0.0.0.0", "0", 0, udp), rule("::", "443", 0, udp)};
    settings.refusedUDPRules.push_back(
        NENetworkRule{std::nullopt, 0, std::nullopt, 0, udp, NETrafficDirection::outbound});
    auto compiled = compileCaptureRules(settings);
    EXPECT_EQ(texts(compiled.refuse4, false), (std::vector<std::string>{"198.18.0.0-198.19.255.255 . 0-65535"}));
    // Addresses are printed in canonical form, so "FD66:1:0:0::30" comes back as fd66:1::30. The
    // /64 spans its low 64 bits, from fd66:2:: to fd66:2::ffff:ffff:ffff:ffff.
    EXPECT_EQ(texts(compiled.refuse6, true),
              (std::vector<std::string>{"fd66:1::30 . 443", "fd66:2::-fd66:2::ffff:ffff:ffff:ffff . 443"}));
    // Refusing captures nothing but the DNS that teaches the refused host's addresses.
    EXPECT_EQ(texts(compiled.udp4, false), (std::vector<std::string>{"0.0.0.0-255.255.255.255 . 53"}));
    EXPECT_EQ(texts(compiled.tcp4, false),
              (std::vector<std::string>{"0.0.0.0-10.0.0.1 . 53", "10.0.0.2 . 53", "10.0.0.2 . 80",
                                        "10.0.0.3-255.255.255.255 . 53"}));
    ASSERT_EQ(compiled.hostClasses.size(), 1u);
    EXPECT_TRUE(compiled.hostClasses[0].refuseUdp);
    // A class made by a refused rule alone must not capture; otherwise traffic to quic.test would
    // be sent to a listener as well.
    EXPECT_FALSE(compiled.hostClasses[0].tcp || compiled.hostClasses[0].udp);
    EXPECT_TRUE(compiled.hostClasses[0].hosts.matches("quic.test"));
    EXPECT_EQ(compiled.refusedRules, 4u);
    EXPECT_EQ(compiled.invalidRuleCount, 3u);

    // No UDP listener port is set, yet the refusal rules are expected in the text: rejecting a
    // packet needs no listener.
    CaptureRulesetConfig config;
    config.bypassMark = 0x10;
    config.divertMark = 0x20;
    config.tcpPort4 = 4001;
    auto text = renderNftablesRuleset(compiled, config);
    EXPECT_NE(text.find("ip daddr . udp dport @refuse4 reject with icmpx port-unreachable"), std::string::npos) << text;
    EXPECT_NE(text.find("ip6 daddr . udp dport @refuse6 reject with icmpx port-unreachable"), std::string::npos);
    EXPECT_NE(text.find("ip6 daddr @host0_6 udp dport { 443 } reject with icmpx port-unreachable"), std::string::npos);
    EXPECT_NE(text.find("meta mark 0x20 return"), std::string::npos) << "diverted DNS is not refused";
    EXPECT_NE(text.find("udp dport 53 return"), std::string::npos);

    // Without anything to refuse there is no such chain.
    EXPECT_EQ(renderNftablesRuleset(compileCaptureRules(settingsOf({rule("10.0.0.2", "80", 32)})), config)
                  .find("output_refuse"),
              std::string::npos);
}

// The rules of an application class capture only the sockets that carry its bit of the
// application mark (TCP redirect, UDP divert and refusal, host classes); the rules for every
// application match no mark, and a group without a bit is compiled with them.
TEST(CaptureRules, ApplicationClassesCaptureOnlyTheSocketsWithTheirMark) {
    // The base settings hold one rule for every application, UDP port 53 at every address, so the
    // expectations below can tell shared elements from those of a class.
    const auto udp = NENetworkRuleProtocol::UDP;
    auto settings = settingsOf({rule("0.0.0.1", "53", 0, udp)});
    NEApplicationRules curl;
    curl.applications = {"curl"};
    curl.includedNetworkRules =
        std::vector<NENetworkRule>{rule("10.0.0.2", "80", 32), rule("10.0.0.2", "443", 32, udp)};
    curl.hostPatternRules = std::vector<NENetworkRule>{rule("*.curl.test", "443", 0)};
    curl.refusedUDPRules = std::vector<NENetworkRule>{rule("10.0.0.9", "443", 32, udp)};
    NEApplicationRules wget;
    wget.applications = {"wget"};
    wget.includedNetworkRules = std::vector<NENetworkRule>{rule("10.0.0.3", "0", 32)};
    settings.applicationRules = {curl, wget};

    // The third argument runs parallel to applicationRules: curl gets bit 0x10, and wget gets 0,
    // which means no class.
    auto compiled = compileCaptureRules(settings, {}, {0x10, 0});
    // The count is the shared DNS rule, curl's two address rules and wget's one. The host pattern
    // and the refused rule are not part of it.
    EXPECT_EQ(compiled.acceptedRules, 4u);
    // wget's, and the DNS that teaches the host's addresses, for every application.
    EXPECT_EQ(texts(compiled.tcp4, false), (std::vector<std::string>{"0.0.0.0-10.0.0.2 . 53", "10.0.0.3 . 0-65535",
                                                                     "10.0.0.4-255.255.255.255 . 53"}));
    EXPECT_EQ(texts(compiled.udp4, false), (std::vector<std::string>{"0.0.0.0-255.255.255.255 . 53"}));
    // Only curl has an entry; a group without a bit gets none, since its rules already went into
    // the shared sets.
    ASSERT_EQ(compiled.applications.size(), 1u);
    const auto& named = compiled.applications[0];
    EXPECT_EQ(named.mark, 0x10u);
    EXPECT_EQ(named.applications, (std::vector<std::string>{"curl"}));
    // The host rule's port at every address besides: curl may reach the host by an address no
    // answer taught.
    EXPECT_EQ(texts(named.tcp4, false), (std::vector<std::string>{"0.0.0.0-10.0.0.1 . 443", "10.0.0.2 . 80",
                                                                  "10.0.0.2 . 443", "10.0.0.3-255.255.255.255 . 443"}));
    EXPECT_EQ(texts(named.tcp6, true), (std::vector<std::string>{"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff . 443"}));
    // The pattern rule is TCP, so it adds nothing here; the one element is curl's own UDP rule.
    EXPECT_EQ(texts(named.udp4, false), (std::vector<std::string>{"10.0.0.2 . 443"}));
    EXPECT_EQ(texts(named.refuse4, false), (std::vector<std::string>{"10.0.0.9 . 443"}));
    ASSERT_EQ(compiled.hostClasses.size(), 1u);
    EXPECT_EQ(compiled.hostClasses[0].applicationMark, 0x10u);
    // Both the application name and the port have to fit, as the two negative checks below show:
    // the right name on port 80 fails, and so does the right port for wget.
    EXPECT_TRUE(compiled.hostClasses[0].capturesEveryAddress("curl", 443));
    EXPECT_FALSE(compiled.hostClasses[0].capturesEveryAddress("curl", 80));
    EXPECT_FALSE(compiled.hostClasses[0].capturesEveryAddress("wget", 443));

    CaptureRulesetConfig config;
    config.bypassMark = 0x6b760001;
    config.divertMark = 0x6b760002;
    config.applicationMark = 0x6b800000;
    config.applicationMarkMask = 0xfff00000;
    config.tcpPort4 = 4001;
    config.udpPort4 = 4003;
    const auto text = renderNftablesRuleset(compiled, config);
    // The class bit is added to both sides of the comparison: 0xfff00000 with 0x10 gives the mask
    // 0xfff00010, and 0x6b800000 with 0x10 gives the value 0x6b800010. Other class bits are
    // ignored, so a socket marked 0x6b800030, in two classes, still matches this one.
    const std::string mark = "meta mark & 0xfff00010 == 0x6b800010 ";
    // The first four lines belong to curl's class and carry the mark match. The last two must be
    // found without one between the protocol and the address, which shows that the shared rules
    // apply to every socket.
    for (const auto& line :
         {"meta l4proto tcp " + mark + "ip daddr . tcp dport @a0_tcp4 redirect to :4001",
          "meta l4proto udp " + mark + "ip daddr . udp dport @a0_udp4 meta mark set 0x6b760002",
          "meta l4proto udp " + mark + "ip daddr . udp dport @a0_refuse4 reject with icmpx port-unreachable",
          "meta l4proto tcp " + mark + "ip daddr @host0_4 tcp dport { 443 } redirect to :4001",
          std::string("meta l4proto tcp ip daddr . tcp dport @tcp4 redirect to :4001"),
          std::string("meta l4proto udp ip daddr . udp dport @udp4 meta mark set 0x6b760002")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("set a0_udp6"), std::string::npos) << "a class's empty sets are left out";

    // Without bits, every group is compiled for every application.
    auto unclassed = compileCaptureRules(settings);
    EXPECT_TRUE(unclassed.applications.empty());
    // curl's port 80 rule now applies to everyone, but port 443 at every address is gone: without
    // a mark the capture could not be confined to curl, so only learned addresses remain for the
    // host rule.
    EXPECT_EQ(texts(unclassed.tcp4, false),
              (std::vector<std::string>{"0.0.0.0-10.0.0.1 . 53", "10.0.0.2 . 53", "10.0.0.2 . 80", "10.0.0.3 . 0-65535",
                                        "10.0.0.4-255.255.255.255 . 53"}));
    EXPECT_EQ(texts(unclassed.refuse4, false), (std::vector<std::string>{"10.0.0.9 . 443"}));
    EXPECT_EQ(unclassed.hostClasses[0].applicationMark, 0u);
    EXPECT_FALSE(unclassed.hostClasses[0].capturesEveryAddress("curl", 443)) << "only where the kernel tells curl";
    // The config still carries an application mark and mask; with no classes compiled, they must
    // not lead to any mark comparison.
    EXPECT_EQ(renderNftablesRuleset(unclassed, config).find("meta mark &"), std::string::npos);
}

// A class's host rules on every port capture its TCP at every address but DNS; patterns of
// applications match as the rule engine's.
TEST(CaptureRules, AClassesHostRulesCaptureItsConnectionsAtEveryAddressButDNS) {
    auto settings = settingsOf({});
    NEApplicationRules browsers;
    browsers.applications = {"fire*", "chromium"};
    browsers.includedNetworkRules = std::vector<NENetworkRule>{rule("b.shared.test", "0", 0)};
    settings.applicationRules = {browsers};
    auto compiled = compileCaptureRules(settings, {}, {0x20});
    ASSERT_EQ(compiled.applications.size(), 1u);
    // Port 0 opens to 0-65535 and port 53 is then cut out, which leaves two ranges over all
    // addresses.
    EXPECT_EQ(texts(compiled.applications[0].tcp4, false),
              (std::vector<std::string>{"0.0.0.0-255.255.255.255 . 0-52", "0.0.0.0-255.255.255.255 . 54-65535"}));
    EXPECT_TRUE(compiled.applications[0].udp4.empty());
    ASSERT_EQ(compiled.hostClasses.size(), 1u);
    const auto& c = compiled.hostClasses[0];
    // "fire*" takes any name with that beginning, while "chromium" is an exact name and does not
    // take chromium-browser. Port 53 stays false even for a listed application, in line with the
    // gap in the sets.
    for (const auto& [name, port, captured] :
         std::vector<std::tuple<std::string, std::uint16_t, bool>>{{"firefox", 443, true},
                                                                   {"firefox-esr", 8000, true},
                                                                   {"chromium", 1, true},
                                                                   {"chromium", 53, false},
                                                                   {"chromium-browser", 443, false},
                                                                   {"curl", 443, false}}) {
        EXPECT_EQ(c.capturesEveryAddress(name, port), captured) << name << ":" << port;
    }
    // The apply names the ports the sets hold.
    auto& logger = kv::log::Logger::named("capture-rules-test");
    // The capture has to exist before logCaptureRules runs, or the messages would be missed.
    kv::testing::LogCapture log(logger, kv::log::Level::info);
    logCaptureRules(compiled, logger);
    EXPECT_TRUE(
        log.contains("capture: class 0x20 (fire*, chromium): TCP to ports 0-52, 54-65535 is captured at "
                     "every address"))
        << ::testing::PrintToString(log.messages());
}

// A class whose host rules name DNS only captures nothing at every address, and its apply
// says nothing of it.
TEST(CaptureRules, AClassWhoseOnlyPortIsDNSCapturesNothingAtEveryAddress) {
    auto settings = settingsOf({});
    NEApplicationRules resolvers;
    resolvers.applications = {"dig"};
    resolvers.includedNetworkRules = std::vector<NENetworkRule>{rule("dns.test", "53", 0)};
    settings.applicationRules = {resolvers};
    auto compiled = compileCaptureRules(settings, {}, {0x40});
    // The class is kept although its sets are empty: taking port 53 out of a rule for port 53
    // leaves no range at all.
    ASSERT_EQ(compiled.applications.size(), 1u);
    EXPECT_TRUE(compiled.applications[0].tcp4.empty());
    EXPECT_TRUE(compiled.applications[0].tcp6.empty());
    ASSERT_EQ(compiled.hostClasses.size(), 1u);
    EXPECT_FALSE(compiled.hostClasses[0].capturesEveryAddress("dig", 53));
    auto& logger = kv::log::Logger::named("capture-rules-test");
    kv::testing::LogCapture log(logger, kv::log::Level::info);
    logCaptureRules(compiled, logger);
    // This message proves that logging took place, so the absence checked next is not just an
    // empty log.
    EXPECT_TRUE(log.contains("capture: 1 rules name a host")) << ::testing::PrintToString(log.messages());
    EXPECT_FALSE(log.contains("captured at every address")) << ::testing::PrintToString(log.messages());
}

// Link-local and multicast destinations, the extension's own loopback listeners (where the
// kernel sends DNS to link-local resolvers) and sockets bound to a device (the class mark
// without a class bit) pass every chain before any verdict.
TEST(CaptureRules, LinkLocalMulticastAndTheExtensionsOwnListenersAreLeftAlone) {
    const auto udp = NENetworkRuleProtocol::UDP;
    auto settings = settingsOf({rule("0.0.0.1", "0", 0), rule("::1", "0", 0), rule("0.0.0.1", "0", 0, udp)});
    settings.refusedUDPRules.push_back(rule("127.0.0.0", "0", 8, udp));
    auto compiled = compileCaptureRules(settings);
    CaptureRulesetConfig config;
    config.tcpPort4 = 4001;
    config.tcpPort6 = 4002;
    config.udpPort4 = 4003;
    // The 0 and the repeated 4101 are deliberate: the rendered set must be { 4001, 4002, 4101 },
    // with each real port once.
    config.ownTcpPorts = {4001, 4002, 4101, 0, 4101};
    config.ownUdpPorts = {4003, 4103};
    config.applicationMark = 0x6b800000;
    auto text = renderNftablesRuleset(compiled, config);
    const std::vector<std::pair<const char*, std::vector<std::string>>> chains = {
        {"chain output_nat {",
         {"ip daddr 127.0.0.1 tcp dport { 4001, 4002, 4101 } return",
          "ip6 daddr ::1 tcp dport { 4001, 4002, 4101 } return"}},
        {"chain output_divert {",
         {"ip daddr 127.0.0.1 udp dport { 4003, 4103 } return", "ip6 daddr ::1 udp dport { 4003, 4103 } return"}},
        {"chain output_refuse {", {"ip daddr 127.0.0.1 udp dport { 4003, 4103 } return"}}};
    for (const auto& [chain, own] : chains) {
        SCOPED_TRACE(chain);
        auto start = text.find(chain);
        ASSERT_NE(start, std::string::npos);
        // The earliest of the three verdict forms counts. A form that does not occur gives npos,
        // the largest value, and so never wins the minimum.
        auto firstVerdict =
            std::min({text.find("redirect to", start), text.find("meta mark set", start), text.find("reject", start)});
        std::vector<std::string> returns = own;
        returns.push_back("ip daddr { 169.254.0.0/16, 224.0.0.0/4 } return");
        returns.push_back("ip6 daddr { fe80::/10, ff00::/8 } return");
        // This is an exact match on the mark without class bits, so a socket marked 0x6b800010
        // goes on to the class rules.
        returns.push_back("meta mark 0x6b800000 return");
        // Being present is not enough, since nftables evaluates a chain from top to bottom. A
        // return that is missing gives npos and fails the comparison, and one found only in a
        // later chain lies behind this chain's verdict and fails as well.
        for (const auto& line : returns) EXPECT_LT(text.find(line, start), firstVerdict) << line << "\n" << text;
    }
}

TEST(CaptureRules, RulesetRefersOnlyToOpenListeners) {
    // One IPv4 TCP rule and one UDP rule for DNS over all of IPv6. Just the two matching listeners
    // are opened below.
    auto compiled = compileCaptureRules(settingsOf({rule("10.0.0.2", "80", 32), rule("::1", "53", 0, NENetworkRuleProtocol::UDP)}));
    CaptureRulesetConfig config;
    config.bypassMark = 0x10;
    config.divertMark = 0x20;
    config.tcpPort4 = 4001;
    config.udpPort6 = 4002;
    auto text = renderNftablesRuleset(compiled, config);
    // No table name is set, so this is the default. The owner flag ties the table to the process
    // that loaded it: others cannot change it, and the kernel removes it when that netlink socket
    // closes.
    EXPECT_NE(text.find("table inet kestrelvane {\n\tflags owner"), std::string::npos);
    EXPECT_NE(text.find("ip daddr . tcp dport @tcp4 redirect to :4001"), std::string::npos);
    EXPECT_EQ(text.find("@tcp6 redirect"), std::string::npos);  // no IPv6 TCP listener
    // UDP takes two steps where TCP needs one redirect. The output rule only marks the packet;
    // tproxy works in prerouting, which locally sent packets reach only after being routed back
    // through loopback.
    EXPECT_NE(text.find("ip6 daddr . udp dport @udp6 meta mark set 0x20"), std::string::npos);
    EXPECT_NE(text.find("tproxy ip6 to [::1]:4002"), std::string::npos);
    EXPECT_NE(text.find("meta mark 0x10 return"), std::string::npos);
    EXPECT_NE(text.find("10.0.0.2 . 80"), std::string::npos);
}

// A profile rule with many targets and a long port list: one group per target sharing the list.
NETransparentProxyNetworkSettings manyTargetsManyPorts(int targets, int ports) {
    std::vector<NEPortRange> ranges;
    // Ports go up in steps of two from 1001, so no two are adjacent and none merge: 500 ports end
    // at 1999. The cast to 16 bits limits the count to 32268.
    for (int i = 0; i < ports; ++i) ranges.push_back({static_cast<std::uint16_t>(1001 + 2 * i), static_cast<std::uint16_t>(1001 + 2 * i)});
    auto list = std::make_shared<const NEPortList>(std::move(ranges));
    auto settings = settingsOf({});
    for (int i = 0; i < targets; ++i)
        settings.includedNetworkRules.append(
            {rule("10.1." + std::to_string(i / 100) + "." + std::to_string(2 * (i % 100)), "0", 32), std::nullopt, list});
    settings.includedNetworkRules.append({rule("0.0.0.0", "0", 0), NEAddressRange{0x0A020001, 0x0A0200FE}, list});
    return settings;
}

TEST(CaptureRules, RangeGroupsCompileWithoutExpanding) {
    auto ports = std::make_shared<const NEPortList>(std::vector<NEPortRange>{{1, 52}, {54, 65535}});
    auto settings = settingsOf({});
    settings.includedNetworkRules.append({rule("0.0.0.1", "0", 32), NEAddressRange{1, 0xFFFFFFFE}, ports});
    // A port list holding only {0, 0} means every port, as port "0" does in a single rule. This
    // host therefore gets port 53 back, which the wide group leaves out.
    settings.includedNetworkRules.append({rule("10.0.0.5", "0", 32), std::nullopt,
                                          std::make_shared<const NEPortList>(std::vector<NEPortRange>{{0, 0}})});
    auto compiled = compileCaptureRules(settings);
    EXPECT_EQ(compiled.acceptedRules, 4'063'109u);
    EXPECT_EQ(texts(compiled.tcp4, false),
              (std::vector<std::string>{"0.0.0.1-10.0.0.4 . 1-52", "0.0.0.1-10.0.0.4 . 54-65535", "10.0.0.5 . 0-65535",
                                        "10.0.0.6-255.255.255.254 . 1-52", "10.0.0.6-255.255.255.254 . 54-65535"}));
}

// Listing each address range with each port range multiplies the two counts. Past some size the
// compiler keeps both lists side by side and the ruleset matches them in a single rule.
TEST(CaptureRules, TooManyPairsBecomeOneRulePerPortSet) {
    auto small = compileCaptureRules(manyTargetsManyPorts(20, 30));
    EXPECT_EQ(small.tcp4.size(), 21u * 30u);  // few enough to list as pairs
    EXPECT_EQ(small.classCount(), 0u);

    // As pairs this would be 3001 times 500, or 1,500,500 elements. As one class it is 3001 plus
    // 500, the 3501 checked below.
    auto settings = manyTargetsManyPorts(3000, 500);
    auto compiled = compileCaptureRules(settings);
    EXPECT_EQ(compiled.acceptedRules, settings.includedNetworkRules.size());
    EXPECT_TRUE(compiled.tcp4.empty());
    ASSERT_EQ(compiled.tcp4Classes.size(), 1u);
    const auto& c = compiled.tcp4Classes.front();
    EXPECT_EQ(c.addresses.size(), 3001u);
    EXPECT_EQ(c.addresses.back(), (std::pair<AddressValue, AddressValue>{0x0A020001, 0x0A0200FE}));
    EXPECT_EQ(c.ports.size(), 500u);
    EXPECT_EQ(c.ports.front(), (std::pair<std::uint16_t, std::uint16_t>{1001, 1001}));
    EXPECT_EQ(compiled.elementCount(), 3501u);

    CaptureRulesetConfig config;
    config.tcpPort4 = 4001;
    auto text = renderNftablesRuleset(compiled, config);
    // The class is written with its sets inside the rule, so nothing may refer to the named set
    // @tcp4, which is empty here.
    EXPECT_NE(text.find("meta nfproto ipv4 meta l4proto tcp ip daddr { 10.1.0.0, 10.1.0.2, "), std::string::npos);
    EXPECT_NE(text.find(", 10.2.0.1-10.2.0.254 } tcp dport { 1001, 1003, "), std::string::npos);
    EXPECT_NE(text.find(", 1999 } redirect to :4001\n"), std::string::npos);
    EXPECT_EQ(text.find("@tcp4 redirect"), std::string::npos);
}

// Each group of rules that name applications gets a bit; the kernel's scope names each
// application with the bits of the groups that name it. What the maps cannot hold makes its
// group every application's; past 15 groups the last bit is shared.
TEST(ApplicationClasses, EachGroupGetsABitAndEachApplicationItsGroupsBits) {
    // Only the application lists matter for classification, so the three rule lists of each group
    // stay empty.
    auto groups = [](std::vector<std::vector<std::string>> lists) {
        std::vector<NEApplicationRules> out;
        for (auto& list : lists) out.push_back({std::move(list), {}, {}, {}});
        return out;
    };
    auto classes =
        classifyApplications(groups({{"curl", "fire*"}, {"*.bin", "curl", "wget"}, {std::string(200, 'x')}}));
    // Bits are handed out in group order, starting at 0x10. curl is in the first two groups and so
    // carries 0x10 and 0x20, together 0x30. The third group keeps 0x40 although its 200-character
    // name gets no entry in the scope.
    EXPECT_EQ(classes.marks, (std::vector<std::uint32_t>{0x10, 0x20, 0x40}));
    using Name = bpf::ApplicationScope::Name;
    using Pattern = bpf::ApplicationScope::Pattern;
    EXPECT_EQ(classes.scope.names, (std::vector<Name>{{"curl", 0x30}, {"wget", 0x20}})) << "a long name needs none";
    EXPECT_EQ(classes.scope.patterns, (std::vector<Pattern>{{"fire", "", 0x10}, {"", ".bin", 0x20}}));
    EXPECT_EQ(classes.scope.everyClass, 0x70u);
    EXPECT_TRUE(classes.scope.enabled);
    EXPECT_EQ(classes.scope.markBase, 0x6b800000u);
    EXPECT_EQ(classes.scope.markMask, 0xfff00000u);
    EXPECT_FALSE(bpf::scopeTooWide(classes.scope));

    // The first group has a bare "*" and the second a pattern too long for the maps, so both get
    // mark 0 and apply to every application. They use up no bit, so wget gets the first one, and
    // curl is not listed because its group was widened.
    auto widened = classifyApplications(groups({{"curl", "*"}, {std::string(64, 'a') + "*"}, {"wget"}}));
    EXPECT_EQ(widened.marks, (std::vector<std::uint32_t>{0, 0, 0x10}));
    EXPECT_EQ(widened.widened.size(), 2u);
    EXPECT_EQ(widened.scope.names, (std::vector<Name>{{"wget", 0x10}}));

    std::vector<std::vector<std::string>> many;
    for (int i = 0; i < 17; ++i) many.push_back({"app" + std::to_string(i)});
    auto shared = classifyApplications(groups(many));
    // The 15th group has 0x10 shifted by 14, which is 0x40000. The 16th and 17th share 0x80000,
    // the highest bit below the mask 0xfff00000, so class bits never run into the base mark.
    EXPECT_EQ(shared.marks[14], 0x40000u);
    EXPECT_EQ(shared.marks[15], 0x80000u);
    EXPECT_EQ(shared.marks[16], 0x80000u);
    EXPECT_EQ(shared.scope.everyClass, 0xffff0u);

    // The maps hold 4096 names: a group of that many keeps its bit, one more makes it every
    // application's.
    for (const auto& [count, mark] : {std::pair<std::size_t, std::uint32_t>{4096, 0x10}, {4097, 0}}) {
        SCOPED_TRACE(count);
        std::vector<std::vector<std::string>> one(1);
        for (std::size_t i = 0; i < count; ++i) one.front().push_back("app" + std::to_string(i));
        auto limit = classifyApplications(groups(one));
        EXPECT_EQ(limit.marks, (std::vector<std::uint32_t>{mark}));
        EXPECT_EQ(limit.widened.size(), mark ? 0u : 1u);
        // A group over the limit is left out as a whole; keeping its first 4096 names would miss
        // the last application.
        EXPECT_EQ(limit.scope.names.size(), mark ? count : 0u);
        EXPECT_FALSE(bpf::scopeTooWide(limit.scope));
    }

    // Patterns have a limit of their own, far below that for names: 33 in one group already make
    // it every application's.
    std::vector<std::vector<std::string>> patterns(1);
    for (int i = 0; i < 33; ++i) patterns.front().push_back("p" + std::to_string(i) + "*");
    EXPECT_EQ(classifyApplications(groups(patterns)).marks, (std::vector<std::uint32_t>{0}));
    // With no groups there is nothing to tell apart, so the scope stays off.
    EXPECT_FALSE(classifyApplications(groups({})).scope.enabled);
}

// The table name is written straight into nftables commands, where a space or semicolon would end
// the name and start something else.
TEST(CaptureRules, TableNamesAreChecked) {
    EXPECT_TRUE(isValidTableName("kestrelvane"));
    EXPECT_TRUE(isValidTableName("kv_test2"));
    // Apart from the empty name, the bad ones break one rule each: a leading digit, a character
    // other than a letter, digit or underscore, or, for the last with its 33 characters, the
    // length.
    for (const char* bad : {"", "1table", "a b", "x;flush ruleset", "a-b", "abcdefghijklmnopqrstuvwxyz0123456"})
        EXPECT_FALSE(isValidTableName(bad)) << bad;
}

}  // namespace
}  // namespace kv::netext
