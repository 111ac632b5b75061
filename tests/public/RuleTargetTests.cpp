// Every spelling of an address is one address: to the rule engine, and to the capture sets the
// engine's settings compile into (TCP captured, UDP refused).

#include "platform/netext/CaptureRuleSet.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"
#include "public/ProxyProfile/RuleTarget.hpp"
#include "RuleEngineTestSupport.hpp"

#include <gtest/gtest.h>

using kv::ProxyProfileProvider;
using kv::log::Level;
using namespace kv::testing;
using Action = ProxyProfileProvider::TrafficAction;

namespace {

// The elements of one family, as text, whether merged into the set or split into classes.
std::vector<std::string> family(const std::vector<kv::netext::CaptureElement>& elements,
                                const std::vector<kv::netext::CaptureClass>& classes, bool v6) {
    std::vector<std::string> out;
    for (const auto& element : elements) out.push_back(kv::netext::formatCaptureElement(element, v6));
    for (const auto& c : classes)
        for (auto [first, last] : c.addresses)
            for (auto [low, high] : c.ports)
                out.push_back(kv::netext::formatCaptureElement({first, last, low, high}, v6));
    return out;
}

struct Spelling {
    const char* target;
    bool v6;            // the family of the addresses it names
    const char* first;  // the first and last address it takes
    const char* last;
    const char* below;  // the addresses just outside
    const char* above;
    const char* set;    // its element in the capture sets, port 443
    bool zone = false;  // a zone dropped, with a note
};

const Spelling kSpellings[] = {
    {"2001:db8::14%eth0", true, "2001:db8::14", "2001:db8::14", "2001:db8::13", "2001:db8::15", "2001:db8::14 . 443",
     true},
    {"[2001:db8::4]", true, "2001:db8::4", "2001:db8::4", "2001:db8::3", "2001:db8::5", "2001:db8::4 . 443"},
    {"[2001:db8::c%br-lan]", true, "2001:db8::c", "2001:db8::c", "2001:db8::b", "2001:db8::d", "2001:db8::c . 443",
     true},
    {"::ffff:10.77.0.5", false, "10.77.0.5", "10.77.0.5", "10.77.0.4", "10.77.0.6", "10.77.0.5 . 443"},
    {"::FFFF:a4d:6", false, "10.77.0.6", "10.77.0.6", "10.77.0.5", "10.77.0.7", "10.77.0.6 . 443"},
    {"2001:db8::a", true, "2001:db8::a", "2001:db8::a", "2001:db8::9", "2001:db8::b", "2001:db8::a . 443"},
    {"2001:0db8:0000:0000:0000:0000:0000:000e", true, "2001:db8::e", "2001:db8::e", "2001:db8::d", "2001:db8::f",
     "2001:db8::e . 443"},
    {"2001:DB8::F", true, "2001:db8::f", "2001:db8::f", "2001:db8::e", "2001:db8::10", "2001:db8::f . 443"},
    {"[2001:db8:1::]/64", true, "2001:db8:1::", "2001:db8:1:0:ffff:ffff:ffff:ffff",
     "2001:db8:0:ffff:ffff:ffff:ffff:ffff", "2001:db8:1:1::", "2001:db8:1::-2001:db8:1:0:ffff:ffff:ffff:ffff . 443"},
    {"::ffff:10.0.0.0/104", false, "10.0.0.0", "10.255.255.255", "9.255.255.255", "11.0.0.0",
     "10.0.0.0-10.255.255.255 . 443"},
    {"::ffff:10.1.0.1 - ::FFFF:10.1.0.9", false, "10.1.0.1", "10.1.0.9", "10.1.0.0", "10.1.0.10",
     "10.1.0.1-10.1.0.9 . 443"},
    {"fd66:3::10-fd66:3::20", true, "fd66:3::10", "fd66:3::20", "fd66:3::f", "fd66:3::21",
     "fd66:3::10-fd66:3::20 . 443"},
    {"fd66:4::1%br-0 - fd66:4::9%br-0", true, "fd66:4::1", "fd66:4::9", "fd66:4::", "fd66:4::a",
     "fd66:4::1-fd66:4::9 . 443", true},
    // A zone on either end alone is dropped all the same.
    {"fd66:5::1%br-0-fd66:5::9", true, "fd66:5::1", "fd66:5::9", "fd66:5::", "fd66:5::a", "fd66:5::1-fd66:5::9 . 443",
     true},
    {"fd66:6::1 - fd66:6::9%eth1", true, "fd66:6::1", "fd66:6::9", "fd66:6::", "fd66:6::a", "fd66:6::1-fd66:6::9 . 443",
     true},
    {"::ffff:10.2.0.1-::ffff:10.2.0.9%eth1", false, "10.2.0.1", "10.2.0.9", "10.2.0.0", "10.2.0.10",
     "10.2.0.1-10.2.0.9 . 443", true},
};

TEST(RuleTargets, EverySpellingIsItsAddressToTheEngineAndTheCaptureSets) {
    for (const auto& s : kSpellings) {
        for (const char* type : {"Block", "Proxy"}) {
            SCOPED_TRACE(::testing::Message() << s.target << " " << type);
            const auto rule = std::string(type) == "Block" ? ruleXML("R", "Block", "", s.target, "443")
                                                           : ruleXML("R", "Proxy", "p1", s.target, "443");
            ProxyProfileProvider engine(profileXML(proxyXML("p1", "SOCKS5"), rule), realTime());
            const auto action = std::string(type) == "Block" ? Action::block("R") : Action::proxy("p1", "R");
            EXPECT_EQ(engine.matchTrafficAction(s.first, "443", std::nullopt, std::nullopt), action);
            EXPECT_EQ(engine.matchTrafficAction(s.last, "443", std::nullopt, std::nullopt), action);
            EXPECT_EQ(engine.matchTrafficAction(s.below, "443", std::nullopt, std::nullopt), std::nullopt);
            EXPECT_EQ(engine.matchTrafficAction(s.above, "443", std::nullopt, std::nullopt), std::nullopt);

            RuleLogCapture log(Level::warning);
            const auto sets = kv::netext::compileCaptureRules(engine.makeProxySettings());
            const std::vector<std::string> one{s.set}, none;
            EXPECT_EQ(family(sets.tcp4, sets.tcp4Classes, false), s.v6 ? none : one);
            EXPECT_EQ(family(sets.tcp6, sets.tcp6Classes, true), s.v6 ? one : none);
            EXPECT_EQ(family(sets.refuse4, sets.refuse4Classes, false), s.v6 ? none : one);
            EXPECT_EQ(family(sets.refuse6, sets.refuse6Classes, true), s.v6 ? one : none);
            EXPECT_TRUE(sets.hostnames.empty());
            EXPECT_TRUE(sets.invalidRules.empty());
            // The apply says when a zone is dropped, and nothing else.
            const auto warnings = log.messages(Level::warning);
            ASSERT_EQ(warnings.size(), s.zone ? 1u : 0u);
            if (s.zone) {
                EXPECT_TRUE(warnings[0].starts_with("规则 'R' 的目标 '" + std::string(s.target) + "': The zone of "));
            }
        }
    }
}

// Texts with ':' that name no address take nothing: no capture (not even by name), no match,
// and the apply says why.
TEST(RuleTargets, TextsWithAColonThatNameNoAddressTakeNothing) {
    struct Case {
        const char* target;
        const char* note;
    };
    const Case cases[] = {
        {"fd66:2::/129", "Invalid IPv6 prefix: 129 in fd66:2::/129. Prefix length must be between 0 and 128."},
        {"fd66:2::/+64", "Invalid IPv6 prefix: +64 in fd66:2::/+64. Prefix length must be between 0 and 128."},
        {"fd66::zz", "Invalid IPv6 address: fd66::zz. Use an address like 'fd00::1' or a block like 'fd00::/64'."},
        {"[fd66::1", "Invalid IPv6 address: [fd66::1. Use an address like 'fd00::1' or a block like 'fd00::/64'."},
        {"fd66::1%", "Invalid IPv6 address: fd66::1%. Use an address like 'fd00::1' or a block like 'fd00::/64'."},
        {"fd66::1%a/b", "Invalid IPv6 prefix: b in fd66::1%a/b. Prefix length must be between 0 and 128."},
        {"host:8080", "Invalid IPv6 address: host:8080. Use an address like 'fd00::1' or a block like 'fd00::/64'."},
        {"fd66:4::1-fd66:4::zz",
         "Invalid IPv6 range: fd66:4::1-fd66:4::zz. Use two IPv6 addresses like 'fd00::1-fd00::ff'."},
        {"10.0.0.1-fd66::1", "Invalid IPv6 range: 10.0.0.1-fd66::1. Use two IPv6 addresses like 'fd00::1-fd00::ff'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto target = kv::target::read(c.target);
        EXPECT_EQ(target.kind, kv::target::Kind::invalid);
        EXPECT_EQ(target.note, c.note);

        ProxyProfileProvider engine(profileXML("", ruleXML("R", "Block", "", c.target)), realTime());
        RuleLogCapture log(Level::warning);
        const auto settings = engine.makeProxySettings();
        EXPECT_EQ(settings.includedNetworkRules.size(), 0u);
        EXPECT_EQ(settings.refusedUDPRules.size(), 0u);
        EXPECT_EQ(log.messages(Level::warning),
                  std::vector<std::string>{"规则 'R' 的目标 '" + std::string(c.target) + "': " + c.note});
        for (const char* address : {"fd66:2::", "fd66::1", "fd66:4::1", "10.0.0.1"})
            EXPECT_EQ(engine.matchTrafficAction(address, "80", std::nullopt, "host"), std::nullopt);
    }
}

// A hostile text costs time in proportion to its length: every '-' of a would-be range is
// tried as its middle, but no side longer than an address is read. (Read in quadratic time,
// the first text alone takes longer than the test's time-out.)
TEST(RuleTargets, LongTextsAreReadInLinearTime) {
    for (const std::string& text : {":" + std::string(10'000'000, '-'), "fd66::1" + std::string(1'000'000, '-') + "::1",
                                    std::string(500'000, ':') + "-" + std::string(500'000, ':')}) {
        const auto target = kv::target::read(text);
        EXPECT_EQ(target.kind, kv::target::Kind::invalid);
    }
}

}  // namespace
