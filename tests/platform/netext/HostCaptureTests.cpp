#include "platform/netext/HostCapture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kv::netext::HostPatterns;
using kv::netext::LearnedHostLimits;
using kv::netext::LearnedHostTable;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

struct GlobCase {
    const char* pattern;
    const char* name;
    bool matches;
};

TEST(HostPatterns, NamesAndPatternsMatchWholeFoldedNames) {
    HostPatterns hosts;
    for (const char* host : {" Blocked.TEST. ", "*.example.test", "host?.lan", "", "..."}) hosts.add(host);
    const GlobCase cases[] = {
        {"", "blocked.test", true},     {"", "www.blocked.test", false}, {"", "www.example.test", true},
        {"", "a.b.example.test", true}, {"", "example.test", false},     {"", "www.example.test.evil", false},
        {"", "host1.lan", true},        {"", "host12.lan", false},       {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hosts.matches(c.name), c.matches) << c.name;
    EXPECT_TRUE(HostPatterns().empty());
}

TEST(HostPatterns, GlobIsLinearEnoughForHostileNames) {
    const std::string longName(200, 'a');
    const GlobCase cases[] = {
        {"*", "", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"*.*.*.*.*.x", longName.c_str(), false},
        {"??", "ab", true},
        {"??", "abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::netext::globMatches(c.pattern, c.name), c.matches) << c.pattern;
    // Many stars against a long name that never matches: bounded work.
    std::string pattern;
    for (int i = 0; i < 60; ++i) pattern += "*a";
    pattern += "b";
    EXPECT_FALSE(kv::netext::globMatches(pattern, std::string(250, 'a')));
}

class LearnedHosts : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    LearnedHostTable table{LearnedHostLimits{60s, 86400s, 4, 3}, [this] { return now; }};
};

TEST_F(LearnedHosts, TTLIsClampedAndTheNewestNameAnswers) {
    auto update = table.learn("a.test", {{ip("10.0.0.1"), 5}, {ip("fd00::1"), 200000}});
    ASSERT_EQ(update.learned.size(), 2u);
    EXPECT_EQ(update.learned[0].timeout, 60s) << "floor";
    EXPECT_EQ(update.learned[1].timeout, 86400s) << "ceiling";
    table.learn("b.test", {{ip("10.0.0.1"), 600}});
    EXPECT_EQ(table.hostname(ip("10.0.0.1")), "b.test");
    EXPECT_EQ(table.hostnames(ip("10.0.0.1")), (std::vector<std::string>{"a.test", "b.test"}));
    table.learn("a.test", {{ip("10.0.0.1"), 600}});
    EXPECT_EQ(table.hostname(ip("10.0.0.1")), "a.test") << "learned again, newest again";

    now += 601s;
    EXPECT_EQ(table.hostname(ip("10.0.0.1")), std::nullopt) << "every name expired";
    EXPECT_EQ(table.hostname(ip("fd00::1")), "a.test");
    EXPECT_EQ(table.entries().size(), 1u);
}

TEST_F(LearnedHosts, ARenewalWithTimeLeftNeedsNoKernelUpdate) {
    EXPECT_EQ(table.learn("a.test", {{ip("10.0.0.1"), 600}}).learned.size(), 1u);
    EXPECT_TRUE(table.learn("a.test", {{ip("10.0.0.1"), 600}}).learned.empty()) << "still 600 s left";
    EXPECT_EQ(table.learn("b.test", {{ip("10.0.0.1"), 60}}).learned.size(), 1u) << "a name it did not have";
    now += 400s;
    auto renewed = table.learn("a.test", {{ip("10.0.0.1"), 600}});
    ASSERT_EQ(renewed.learned.size(), 1u) << "200 s left of 600";
    EXPECT_EQ(renewed.learned[0].timeout, 600s);
}

TEST_F(LearnedHosts, TheBoundEvictsTheLeastRecentlyLearnedFirst) {
    for (int i = 1; i <= 4; ++i) table.learn("n.test", {{ip(("10.0.0." + std::to_string(i)).c_str()), 600}});
    table.learn("again.test", {{ip("10.0.0.1"), 600}});  // 10.0.0.2 is now the oldest
    auto update = table.learn("new.test", {{ip("10.0.0.5"), 600}, {ip("10.0.0.6"), 600}});
    ASSERT_EQ(update.evicted.size(), 2u);
    EXPECT_EQ(update.evicted[0].address, ip("10.0.0.2"));
    EXPECT_EQ(update.evicted[0].names, std::vector<std::string>{"n.test"});
    EXPECT_EQ(update.evicted[1].address, ip("10.0.0.3"));
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.evictions(), 2u);
    EXPECT_TRUE(table.hostname(ip("10.0.0.1")));
    EXPECT_FALSE(table.hostname(ip("10.0.0.2")));

    // Expired entries make room without counting as evictions.
    now += 700s;
    auto fresh = table.learn("late.test", {{ip("10.0.1.1"), 600}});
    EXPECT_TRUE(fresh.evicted.empty());
    EXPECT_EQ(table.evictions(), 2u);
    EXPECT_LE(table.size(), 4u);

    // More addresses in one answer than the bound: only the last ones stay, and only those
    // are reported as learned.
    auto flood = table.learn("flood.test", {{ip("10.0.2.1"), 600},
                                            {ip("10.0.2.2"), 600},
                                            {ip("10.0.2.3"), 600},
                                            {ip("10.0.2.4"), 600},
                                            {ip("10.0.2.5"), 600},
                                            {ip("10.0.2.6"), 600}});
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(flood.learned.size(), 4u);
    EXPECT_EQ(flood.learned.front().address, ip("10.0.2.3"));
}

TEST_F(LearnedHosts, NamesPerAddressAreBounded) {
    for (int i = 0; i < 10; ++i) table.learn("n" + std::to_string(i) + ".test", {{ip("10.0.0.1"), 600}});
    EXPECT_EQ(table.hostnames(ip("10.0.0.1")), (std::vector<std::string>{"n7.test", "n8.test", "n9.test"}));
}

}  // namespace
