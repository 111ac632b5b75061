/*
 * Checks how rule patterns match host names, and how addresses from DNS answers are remembered
 * under the names that were looked up. The table tests feed answers in with learn(), move a
 * hand-driven clock, and then ask for names, removals or the name a connecting process most likely
 * meant. Time passes only through that clock, so TTLs of minutes or hours are tested without
 * waiting, and the order of learn() and advance() calls decides each result. The last tests go
 * through HostLearning, where the published rule classes decide which names matter and where
 * evictions are logged.
 */
#include "platform/netext/HostCapture.hpp"
#include "platform/netext/HostLearning.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using kv::netext::HostPatterns;
using kv::netext::LearnedHostLimits;
using kv::netext::LearnedHostTable;

// make_address throws on text that is not an address, so a mistyped literal fails its test instead
// of comparing as some default address.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// One match to try. The pattern is read only by the glob test; the HostPatterns test leaves it
// empty because there every name is asked of one shared set.
struct GlobCase {
    const char* pattern;
    const char* name;
    bool matches;
};

// Patterns are normalised as they are added: " Blocked.TEST. " loses its spaces and final dot and
// is folded, so it matches "blocked.test". The entries "" and "..." have nothing left after that
// and must not match the empty name.
TEST(HostPatterns, NamesAndPatternsMatchWholeFoldedNames) {
    HostPatterns hosts;
    for (const char* host : {" Blocked.TEST. ", "*.example.test", "host?.lan", "", "...", "*.BÜCHER.Test"})
        hosts.add(host);
    const GlobCase cases[] = {
        {"", "www.bücher.test", true},  // folded as the rule engine folds: Unicode letters too
        {"", "blocked.test", true},     {"", "www.blocked.test", false}, {"", "www.example.test", true},
        {"", "a.b.example.test", true}, {"", "example.test", false},     {"", "www.example.test.evil", false},
        {"", "host1.lan", true},        {"", "host12.lan", false},       {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hosts.matches(c.name), c.matches) << c.name;
    EXPECT_TRUE(HostPatterns().empty());
}

TEST(HostPatterns, GlobIsLinearEnoughForHostileNames) {
    // Held in a variable because the case below keeps only its c_str() pointer, which must stay
    // valid until the loop has run.
    const std::string longName(200, 'a');
    const GlobCase cases[] = {
        {"*", "", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"*.*.*.*.*.x", longName.c_str(), false},
        {"??", "ab", true},
        {"??", "abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::hostname::Glob(c.pattern).matches(c.name), c.matches) << c.pattern;
    // Many stars against a long name that never matches: bounded work.
    std::string pattern;
    // The result is 60 times "*a" and then "b", against 250 letters a. The name holds no "b", so a
    // matcher that retried every way of sharing the letters among the stars would practically
    // never finish. No time is asserted: such a matcher shows as a test that hangs.
    for (int i = 0; i < 60; ++i) pattern += "*a";
    pattern += "b";
    EXPECT_FALSE(kv::hostname::Glob(pattern).matches(std::string(250, 'a')));
}

// A small table whose bounds a handful of answers can reach. The clock is declared before the
// table because members are built in that order and the table is constructed with it.
class LearnedHosts : public ::testing::Test {
protected:
    kv::testing::ManualClock clock{kv::Clock::Monotonic(std::chrono::hours(1))};
    // TTLs are held between 60 s and one day; then come at most 4 addresses, 3 names for an
    // address and 2 processes for a name. The expected values in the tests below follow from these
    // numbers.
    LearnedHostTable table{LearnedHostLimits{60s, 86400s, 4, 3, 2}, clock};

    // The time left for an address. One that is absent gives 0 ms, which no test expects, so a
    // missing entry fails the comparison.
    std::chrono::milliseconds remaining(const char* address) {
        for (const auto& entry : table.entries())
            if (entry.address == ip(address)) return entry.remaining;
        return 0ms;
    }
    // Flattens removals to one "address name" text per name, in the order the table reported them,
    // so that an address losing two names counts twice and eviction order can be compared.
    static std::vector<std::string> removedNames(const std::vector<LearnedHostTable::Removed>& removed) {
        std::vector<std::string> out;
        for (const auto& r : removed)
            for (const auto& name : r.names) out.push_back(r.address.to_string() + " " + name);
        return out;
    }
};

TEST_F(LearnedHosts, TTLIsClampedAndTheNewestNameAnswers) {
    // One answer reaches both limits: 5 s is raised to 60 s, and 200000 s is cut to 86400 s.
    auto update = table.learn("a.test", {{ip("10.0.0.1"), 5}, {ip("fd00::1"), 200000}});
    EXPECT_EQ(update.learned, (std::vector{ip("10.0.0.1"), ip("fd00::1")}));
    EXPECT_EQ(remaining("10.0.0.1"), 60s) << "floor";
    EXPECT_EQ(remaining("fd00::1"), 86400s) << "ceiling";
    table.learn("b.test", {{ip("10.0.0.1"), 600}});
    EXPECT_EQ(table.hostname(ip("10.0.0.1")), "b.test");
    // The names come oldest lookup first, so the last one is what hostname() answers.
    EXPECT_EQ(table.hostnames(ip("10.0.0.1")), (std::vector<std::string>{"a.test", "b.test"}));
    table.learn("a.test", {{ip("10.0.0.1"), 600}});
    EXPECT_EQ(table.hostname(ip("10.0.0.1")), "a.test") << "learned again, newest again";

    clock.advance(601s);
    EXPECT_EQ(table.hostname(ip("10.0.0.1")), std::nullopt) << "every name expired";
    EXPECT_EQ(table.hostname(ip("fd00::1")), "a.test");
    EXPECT_EQ(table.entries().size(), 1u);
}

TEST_F(LearnedHosts, ANameIsAddedOnceAndLeavesOnlyWhenLookupsStop) {
    EXPECT_EQ(table.learn("a.test", {{ip("10.0.0.1"), 120}}).learned.size(), 1u);
    // Looked up every 5 s for five TTLs: never added again, never expired meanwhile.
    for (int i = 0; i < 120; ++i) {
        // 120 rounds of 5 s make 600 s, five times the 120 s TTL. Each lookup renews the name
        // before it runs out, so neither the answer nor the expiry pass may report a change.
        clock.advance(5s);
        auto update = table.learn("a.test", {{ip("10.0.0.1"), 120}});
        ASSERT_TRUE(update.learned.empty() && update.removed.empty()) << "lookup " << i;
        ASSERT_TRUE(table.expire().empty()) << "lookup " << i;
    }
    EXPECT_EQ(table.hostname(ip("10.0.0.1")), "a.test");
    EXPECT_EQ(table.learn("b.test", {{ip("10.0.0.1"), 60}}).learned.size(), 1u) << "a name it did not have";

    // Lookups stop: each name leaves when its own time runs out, and says which names stay.
    clock.advance(61s);
    // b.test had 60 s and is over after 61 s; a.test was renewed to 120 s by the last round and
    // has 59 s left. The removal therefore names b.test alone and lists a.test as live, and a
    // further 60 s ends a.test too.
    auto first = table.expire();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].names, std::vector<std::string>{"b.test"});
    EXPECT_EQ(first[0].live, std::vector<std::string>{"a.test"});
    clock.advance(60s);
    EXPECT_EQ(removedNames(table.expire()), std::vector<std::string>{"10.0.0.1 a.test"});
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(table.expire().empty());

    // An answer with a shorter TTL never shortens what a name was given.
    table.learn("c.test", {{ip("10.0.0.2"), 600}});
    table.learn("c.test", {{ip("10.0.0.2"), 60}});
    EXPECT_EQ(remaining("10.0.0.2"), 600s);
}

TEST_F(LearnedHosts, TheBoundEvictsTheLeastRecentlyLearnedFirst) {
    for (int i = 1; i <= 4; ++i) table.learn("n.test", {{ip(("10.0.0." + std::to_string(i)).c_str()), 600}});
    table.learn("again.test", {{ip("10.0.0.1"), 600}});  // 10.0.0.2 is now the oldest
    auto update = table.learn("new.test", {{ip("10.0.0.5"), 600}, {ip("10.0.0.6"), 600}});
    EXPECT_EQ(update.evicted, 2u);
    EXPECT_EQ(removedNames(update.removed), (std::vector<std::string>{"10.0.0.2 n.test", "10.0.0.3 n.test"}));
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.evictions(), 2u);
    EXPECT_TRUE(table.hostname(ip("10.0.0.1")));
    EXPECT_FALSE(table.hostname(ip("10.0.0.2")));

    // Expired entries make room without counting as evictions, and are reported all the same.
    clock.advance(700s);
    // After 700 s every 600 s entry is over. Their removal is still reported, since a caller that
    // follows the table has to drop those addresses too, but the eviction count stays at 2.
    auto fresh = table.learn("late.test", {{ip("10.0.1.1"), 600}});
    EXPECT_EQ(fresh.evicted, 0u);
    EXPECT_FALSE(fresh.removed.empty());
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
    EXPECT_EQ(flood.learned.front(), ip("10.0.2.3"));
}

TEST(LearnedHostTable, AFloodsIndexShrinksOnceItsNamesExpireOrAreCleared) {
    kv::testing::ManualClock clock{kv::Clock::Monotonic(std::chrono::hours(1))};
    // The bound of 65536 addresses lies well above the flood, so nothing is evicted and only
    // expiry or clear() can empty the table.
    LearnedHostTable table{LearnedHostLimits{60s, 86400s, 65536, 8, 4}, clock};
    auto flood = [&](std::uint32_t ttl) {
        for (std::uint32_t i = 0; i < 20000; ++i)
            table.learn("h" + std::to_string(i) + ".flood.test", {{asio::ip::address_v4(0x0a640000 + i), ttl}});
        ASSERT_GE(table.size(), 20000u);
        // Proves that the index really grew; without this the later limit of 64 buckets would show
        // nothing.
        ASSERT_GE(table.buckets(), 20000u);
    };
    flood(60);
    table.learn("kept.test", {{ip("10.0.0.1"), 3600}});
    clock.advance(61s);
    // One removal for each flooded address; kept.test, with 3600 s, must survive the index being
    // rebuilt smaller.
    EXPECT_EQ(table.expire().size(), 20000u);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_LE(table.buckets(), 64u) << "the index follows the addresses left";
    EXPECT_EQ(table.hostname(ip("10.0.0.1")), "kept.test");

    flood(600);
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_LE(table.buckets(), 64u) << "cleared: nothing of the flood is kept";
    // The table must still take new answers after being cleared.
    EXPECT_EQ(table.learn("again.test", {{ip("10.0.0.2"), 60}}).learned.size(), 1u);
}

TEST_F(LearnedHosts, NamesPerAddressAreBounded) {
    std::vector<std::string> removed;
    // From the fourth name on, each lookup pushes out the oldest: n3 removes n0, and so on until
    // n9 removes n6. That makes 7 removals while the address itself stays.
    for (int i = 0; i < 10; ++i) {
        auto update = table.learn("n" + std::to_string(i) + ".test", {{ip("10.0.0.1"), 600}});
        for (const auto& name : removedNames(update.removed)) removed.push_back(name);
    }
    EXPECT_EQ(table.hostnames(ip("10.0.0.1")), (std::vector<std::string>{"n7.test", "n8.test", "n9.test"}));
    EXPECT_EQ(removed.size(), 7u) << "every name pushed out is reported";
}

// A connection's name comes from its own process's lookups: pid and start time, not the program.
TEST_F(LearnedHosts, AConnectionsNameFromItsProcesssLookups) {
    const auto shared = ip("10.0.0.9");
    // curlAgain differs from curl in its pid, reusedPid only in its start time; both must count as
    // strangers to curl's lookups.
    const kv::netext::LookupProcess curl{100, 1}, curlAgain{101, 2}, wget{200, 3}, reusedPid{100, 9};
    using P = std::optional<kv::netext::LookupProcess>;
    struct Lookup {
        const char* name;
        P process;
        // Whether a rule names this name. The table remembers the others too, since they can show
        // that a connection was meant for a host no rule names.
        bool named = true;
    };
    struct Case {
        const char* what;
        std::vector<Lookup> lookups;  // in order
        P connecting;
        std::optional<std::string> chosen;
        // True where the lookups do not settle the name, so that the connection's first bytes have
        // to.
        bool readFirstBytes;
        // True where the chosen name does not come from the connecting process's own lookups.
        bool guessed;
    };
    // Take the five-lookup case: curl asks for a, b and then a again, and wget's b is the newest
    // answer. curl gets a.test, its own latest, but its first bytes are still read because it had
    // looked up both names.
    const Case cases[] = {
        {"one name, its own lookup", {{"a.test", curl}}, curl, "a.test", false, false},
        {"one name, another process's lookup: bytes decide", {{"a.test", curl}}, curlAgain, "a.test", true, true},
        {"a pid reused by another process is another process", {{"a.test", curl}}, reusedPid, "a.test", true, true},
        {"it looked up one of two", {{"a.test", curl}, {"b.test", wget}}, curl, "a.test", false, false},
        {"the same, other order", {{"b.test", wget}, {"a.test", curl}}, wget, "b.test", false, false},
        {"a name no rule names, then a named one",
         {{"i.test", curl, false}, {"b.test", wget}},
         curl,
         "i.test",
         false,
         false},
        {"a named one, then a name no rule names",
         {{"b.test", wget}, {"i.test", curl, false}},
         curl,
         "i.test",
         false,
         false},
        {"it looked up both: its last, bytes decide",
         {{"a.test", curl}, {"b.test", curl}},
         curl,
         "b.test",
         true,
         false},
        {"its last lookup counts, not the newest answer",
         {{"a.test", curl}, {"b.test", curl}, {"b.test", wget}, {"a.test", curl}, {"b.test", wget}},
         curl,
         "a.test",
         true,
         false},
        {"it looked up none: the newest, a guess",
         {{"a.test", curl}, {"b.test", wget}},
         curlAgain,
         "b.test",
         true,
         true},
        {"unknown lookups", {{"a.test", {}}, {"b.test", {}}}, curl, "b.test", true, true},
        {"unknown connecting process", {{"a.test", curl}}, {}, "a.test", true, true},
        {"no name a rule names: nothing to decide", {{"i.test", curl, false}}, curl, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        table.clear();
        bool named = false;
        for (const auto& lookup : c.lookups) {
            // Gives each lookup its own time, so that "last" is never a tie.
            clock.advance(1s);
            table.learn(lookup.name, {{shared, 600}}, lookup.process, lookup.named);
            named = named || lookup.named;
        }
        int asked = 0;
        // The process is supplied through a callback, so that finding it out can be skipped; the
        // counter shows whether it was.
        auto choice = table.choose(shared, [&] {
            ++asked;
            return c.connecting;
        });
        EXPECT_EQ(choice.name, c.chosen);
        EXPECT_EQ(choice.readFirstBytes, c.readFirstBytes);
        EXPECT_EQ(choice.guessed, c.guessed);
        EXPECT_EQ(asked, named ? 1 : 0) << "the process is asked for only when a named name is live";
    }
    // An address without names is answered before any process is needed, so the callback may be
    // empty.
    EXPECT_EQ(table.choose(ip("10.9.9.9"), {}).name, std::nullopt);
    // An expired name is no candidate.
    table.clear();
    table.learn("short.test", {{shared, 60}}, curl);
    table.learn("long.test", {{shared, 600}}, wget);
    clock.advance(61s);
    auto choice = table.choose(shared, [&] { return P(wget); });
    EXPECT_EQ(choice.name, "long.test");
    EXPECT_FALSE(choice.readFirstBytes);
}

// Each name keeps the processes that looked it up last (2 here): the oldest lookup goes.
// The answer a process received for a name of the address it connects to: only its own lookups'
// addresses, of the name it sent where it looked that one up, else the one it looked up last.
TEST_F(LearnedHosts, AProcesssOwnAnswerForANameOfTheAddress) {
    const kv::netext::LookupProcess curl{100, 1}, other{200, 2};
    // These lookups are marked as named by no rule, yet they are kept and answered: a process's
    // own answer does not depend on the rules.
    table.learn("web.test", {{ip("10.0.0.1"), 600}, {ip("10.0.0.2"), 600}}, curl, false);
    table.learn("web.test", {{ip("10.0.0.3"), 600}}, other, false);  // another process's answer
    table.learn("cdn.test", {{ip("10.0.0.1"), 600}, {ip("fd00::4"), 600}}, curl, false);
    table.learn("ads.test", {{ip("10.0.0.1"), 600}}, other, false);
    // Turns an answer into its name and its addresses in text order, so the checks do not depend
    // on the order in which the table lists them.
    auto sorted = [](std::optional<LearnedHostTable::Answer> answer) {
        if (!answer) return std::string("none");
        std::vector<std::string> texts;
        for (const auto& a : answer->addresses) texts.push_back(a.to_string());
        std::sort(texts.begin(), texts.end());
        std::string text = answer->name;
        for (const auto& t : texts) text += " " + t;
        return text;
    };
    // The clock has not moved between the lookups, so cdn.test counts as the last by the order of
    // the calls alone.
    EXPECT_EQ(sorted(table.answerOf(curl, ip("10.0.0.1"))), "cdn.test 10.0.0.1 fd00::4") << "looked up last";
    EXPECT_EQ(sorted(table.answerOf(curl, ip("10.0.0.1"), "web.test")), "web.test 10.0.0.1 10.0.0.2");
    EXPECT_EQ(sorted(table.answerOf(curl, ip("10.0.0.1"), "ads.test")), "cdn.test 10.0.0.1 fd00::4")
        << "a name it did not look up is not its answer";
    EXPECT_EQ(sorted(table.answerOf(curl, ip("10.0.0.3"))), "none") << "another process's address";
    EXPECT_EQ(sorted(table.answerOf(other, ip("10.0.0.2"))), "none");
    clock.advance(601s);
    EXPECT_EQ(sorted(table.answerOf(curl, ip("10.0.0.1"))), "none") << "expired";
}

TEST_F(LearnedHosts, ANamesLookupsKeepTheLatestProcesses) {
    const auto shared = ip("10.0.0.9");
    const kv::netext::LookupProcess p1{1, 1}, p2{2, 2}, p3{3, 3}, other{9, 9};
    // After p1 and p2 both places are taken. p1's second lookup makes it the newer of the two, so
    // p3 pushes out p2.
    for (const auto& process : {p1, p2, p1, p3}) {  // p1 looks again: p2 is now its oldest
        clock.advance(1s);
        table.learn("a.test", {{shared, 600}}, process);
    }
    // Makes b.test the newest name of the address. p1 and p3 can then get a.test only through
    // their remembered lookups, while p2, forgotten, falls back to a guess.
    table.learn("b.test", {{shared, 600}}, other);
    auto chosenFor = [&](kv::netext::LookupProcess process) {
        return table.choose(shared, [&] { return std::optional(process); });
    };
    for (const auto& kept : {p1, p3}) {
        auto choice = chosenFor(kept);
        EXPECT_EQ(choice.name, "a.test") << kept.pid;
        EXPECT_FALSE(choice.readFirstBytes) << "kept: " << kept.pid;
    }
    auto dropped = chosenFor(p2);
    EXPECT_TRUE(dropped.readFirstBytes) << "the oldest lookup went";
    EXPECT_TRUE(dropped.guessed);
}

// Addresses whose names no rule names make room first: they select nothing in the kernel.
TEST_F(LearnedHosts, TheBoundEvictsAddressesWithoutANamedNameFirst) {
    table.learn("named.test", {{ip("10.0.0.1"), 600}});
    for (int i = 2; i <= 6; ++i)
        table.learn("plain" + std::to_string(i) + ".test", {{ip(("10.0.0." + std::to_string(i)).c_str()), 600}},
                    std::nullopt, false);
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.hostname(ip("10.0.0.1")), "named.test") << "the oldest, yet named";
    EXPECT_FALSE(table.hostname(ip("10.0.0.2")));
    // New rules name it no more: it goes like the others.
    table.rename([](const std::string&) { return false; });
    // With no named address left, age alone decides again, and the first new address already
    // pushes out 10.0.0.1.
    for (int i = 7; i <= 10; ++i)
        table.learn("plain" + std::to_string(i) + ".test", {{ip(("10.0.0." + std::to_string(i)).c_str()), 600}},
                    std::nullopt, false);
    EXPECT_FALSE(table.hostname(ip("10.0.0.1")));
}

// A name is a target only where a rule captures it: a class whose UDP is refused names hosts
// that no connection is captured for.
TEST(HostLearning, RefusedUdpClassesTargetNothing) {
    kv::testing::ManualClock clock;
    kv::netext::HostLearning learning(LearnedHostLimits{}, false, clock);
    EXPECT_FALSE(learning.targets("web.test")) << "nothing before the rules are published";
    kv::netext::HostCaptureClass captured;
    captured.tcp = true;
    captured.hosts.add("web.test");
    kv::netext::HostCaptureClass refused;
    refused.udp = true;
    refused.refuseUdp = true;
    refused.hosts.add("*.quic.test");
    refused.hosts.add("web.test");
    // web.test is in both classes, and the refusing one comes first: it must not hide the class
    // that does capture the name.
    learning.publish({refused, captured});
    EXPECT_TRUE(learning.targets("Web.Test"));
    EXPECT_FALSE(learning.targets("video.quic.test"));
    // Publishing replaces the earlier classes, so the captured one no longer counts.
    learning.publish({refused});
    EXPECT_FALSE(learning.targets("web.test")) << "named by a refused class only";
    EXPECT_FALSE(learning.targets("video.quic.test"));
}

// A full table reports what its bound pushed out at most once every 10 s of the clock it was given.
TEST(HostLearning, EvictionLinesPacedByTheGivenClock) {
    kv::testing::ManualClock clock;  // at the epoch itself: the first line still comes
    // With room for one address, each lookup of a new address after the first evicts exactly one.
    // The 600 s TTL outlasts the whole test, so no removal is an expiry.
    kv::netext::HostLearning learning(LearnedHostLimits{60s, 86400s, 1, 2, 2}, false, clock);
    kv::netext::HostCaptureClass rule;
    rule.tcp = true;
    rule.hosts.add("*.test");
    learning.publish({rule});
    kv::testing::LogCapture log(kv::log::Logger::named("extension"));
    int next = 0;
    auto learnOne = [&] {
        ++next;
        learning.learn(
            {{"h.test"}, {{ip(("10.0.0." + std::to_string(next)).c_str()), 600}}, kv::netext::LookupProcess{1, 1}},
            [] {}, [] {});
    };
    // Counts the lines whatever number of addresses they state; the numbers are checked
    // separately.
    const auto lines = [&] { return log.count("learned host addresses evicted"); };
    learnOne();
    EXPECT_EQ(lines(), 0) << "nothing pushed out yet";
    learnOne();
    EXPECT_TRUE(log.contains("capture: 1 learned host addresses evicted (at most 1 are kept"));
    learnOne();
    clock.advance(9s);
    learnOne();
    EXPECT_EQ(lines(), 1) << "held back within 10 s";
    clock.advance(1s);
    // Exactly 10 s after the first line is late enough. The count of 3 is the two evictions held
    // back plus this one.
    learnOne();
    EXPECT_EQ(lines(), 2);
    EXPECT_TRUE(log.contains("capture: 3 learned host addresses evicted")) << "the held-back ones are counted";

    // A burst that ends within 10 s of its line is told once the 10 s are over, by the expiry pass.
    learnOne();
    learnOne();
    // Two evictions are waiting now. At 9 s the expiry pass stays silent, and at 10 s it reports
    // them although no new eviction prompts it.
    clock.advance(9s);
    EXPECT_TRUE(learning.expire(nullptr));
    EXPECT_EQ(lines(), 2);
    clock.advance(1s);
    learning.expire(nullptr);
    EXPECT_EQ(lines(), 3);
    EXPECT_TRUE(log.contains("capture: 2 learned host addresses evicted"));
    learning.expire(nullptr);
    EXPECT_EQ(lines(), 3) << "nothing more to tell";
    // What is left untold when the rules go is told then.
    learnOne();
    // Only one eviction is waiting and no time has passed since the last line; clear() tells it at
    // once because no later pass would.
    learning.clear();
    EXPECT_EQ(lines(), 4);
}

}  // namespace
