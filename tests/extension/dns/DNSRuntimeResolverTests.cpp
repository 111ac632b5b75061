/*
 * Tests the two-way table between hostnames and fake IPv4 addresses: normalising names, handing
 * out addresses in order, expiry, wrap-around, exhaustion, concurrent callers and survival over a
 * restart. Most tests build a table on a manual clock with a fixed first offset, so both the
 * address a name gets and the moment it expires are exact. Asking for a name's address creates or
 * renews its entry, while looking up a hostname only reads it. The restart tests attach a handover
 * to one table, drop both, and attach a second handover on the same store to a new table.
 */
#include "extension/dns/DNSRuntimeResolver.hpp"
#include "extension/dns/DNSMessage.hpp"
#include "extension/dns/FakeAddressHandover.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/HandoverStore.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using kv::ext::DNSRuntimeResolver;
using namespace std::chrono_literals;

namespace {

class FakeTable : public ::testing::Test {
protected:
    const DNSRuntimeResolver::TimePoint start = DNSRuntimeResolver::TimePoint{} + 24h;
    // Initialised from `start`, so it must stay declared after it. Tables read this clock on later
    // calls, which is why advancing it ages entries that already exist.
    kv::testing::ManualClock clock{start};

    // With the default offset 1 the first name gets 198.18.0.1. The table is constructed directly
    // in the caller's variable, so this needs no copy or move.
    DNSRuntimeResolver make(std::uint32_t startOffset = 1) { return DNSRuntimeResolver(clock, startOffset); }
};

}  // namespace

// White space is trimmed first and dots second, with no further pass, so a space uncovered by a
// trimmed dot stays. Only ASCII letters are lowercased: the two-byte \xC3\x84 comes through
// unchanged.
TEST(HostnameNormalisation, TrimsAndLowercases) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {" Mail.Host.TEST. ", "mail.host.test"},
        {"\t\r\n..A.B..\n", "a.b"},
        {"\xC2\xA0x.test\xE3\x80\x80", "x.test"},  // no-break space, ideographic space
        {"a b.test", "a b.test"},
        {". a.test", " a.test"},  // dots are trimmed after white space
        {"\xC3\x84X.test", "\xC3\x84x.test"},
        {"...", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::ext::normalizeHostname(c.in), c.out) << c.in;
}

TEST_F(FakeTable, AllocatesInOrderAndMapsBothWays) {
    auto table = make();
    EXPECT_EQ(table.fakeIP("one.test"), "198.18.0.1");
    EXPECT_EQ(table.fakeIP("two.test"), "198.18.0.2");
    // Spellings of one name share its address.
    for (const char* spelling : {"One.Test", "one.test.", " ONE.test", "one.test\n"})
        EXPECT_EQ(table.fakeIP(spelling), "198.18.0.1") << spelling;
    EXPECT_EQ(table.size(), 2u);

    EXPECT_EQ(table.hostname("198.18.0.1"), "one.test");
    EXPECT_EQ(table.hostname("198.18.0.2"), "two.test");
    // Only the exact dotted form of an address that was handed out finds a name. A leading space
    // or zero fails, as do the unassigned .0.3 and the pool's first and last addresses, which are
    // never given to a host.
    for (const char* text : {" 198.18.0.1", "198.18.0.01", "198.018.0.1", "198.18.0.3", "198.18.0.0",
                             "198.19.255.255", "127.0.0.1", "one.test", ""})
        EXPECT_FALSE(table.hostname(text)) << text;
}

TEST_F(FakeTable, EntryLivesTtlFromItsLastAnswer) {
    auto table = make();
    ASSERT_EQ(table.fakeIP("a.test"), "198.18.0.1");
    ASSERT_EQ(table.fakeIP("b.test"), "198.18.0.2");

    // Renewal moves a.test's expiry from 1800 s to 1000 + 1800 = 2800 s after the start; b.test
    // keeps 1800 s.
    clock.advanceTo(start + 1000s);
    EXPECT_EQ(table.fakeIP("A.test."), "198.18.0.1");  // renews a.test
    EXPECT_EQ(table.hostname("198.18.0.2"), "b.test");  // a lookup does not renew

    clock.advanceTo(start + 1799s);
    EXPECT_EQ(table.size(), 2u);
    clock.advanceTo(start + 1800s);  // b.test expires exactly at its lifetime
    EXPECT_FALSE(table.hostname("198.18.0.2"));
    EXPECT_EQ(table.hostname("198.18.0.1"), "a.test");
    EXPECT_EQ(table.size(), 1u);

    clock.advanceTo(start + 2799s);
    EXPECT_EQ(table.hostname("198.18.0.1"), "a.test");
    // The hostname lookups at 1800 s and 2799 s did not extend the entry, so it ends at 2800 s
    // sharp.
    clock.advanceTo(start + 2800s);
    EXPECT_FALSE(table.hostname("198.18.0.1"));
    EXPECT_EQ(table.size(), 0u);

    // An expired name gets the address at the cursor, not its old one.
    EXPECT_EQ(table.fakeIP("b.test"), "198.18.0.3");
}

TEST_F(FakeTable, ExpiredEntriesAreGoneBeforeTheyAreSwept) {
    auto table = make();
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(table.fakeIP("h" + std::to_string(i) + ".test"));
    clock.advanceTo(start + 1800s);
    // Offset 2000 is far behind the first sweep, still it is expired to every caller.
    EXPECT_FALSE(table.hostname("198.18.7.208"));
    // The expired name is treated as new and takes the cursor's address: offset 2001 = 7 * 256 +
    // 209, hence 198.18.7.209.
    EXPECT_EQ(table.fakeIP("h1999.test"), "198.18.7.209");
    EXPECT_EQ(table.hostname("198.18.7.209"), "h1999.test");
    // The size counts live entries only; the 2000 expired ones do not show, swept or not.
    EXPECT_EQ(table.size(), 1u);
}

TEST_F(FakeTable, WrapsAtTheEndOfThePool) {
    auto table = make(DNSRuntimeResolver::maxHostCount);
    EXPECT_EQ(table.fakeIP("last.test"), "198.19.255.254");
    EXPECT_EQ(table.fakeIP("first.test"), "198.18.0.1");
    EXPECT_EQ(table.fakeIP("second.test"), "198.18.0.2");
}

TEST_F(FakeTable, ExhaustedPoolRefusesNewNamesUntilEntriesExpire) {
    auto table = make();
    // One name for each host offset, so h<i>.test sits at offset i and the pool ends up completely
    // full.
    for (std::uint32_t i = 1; i <= DNSRuntimeResolver::maxHostCount; ++i) {
        if (i == 11) clock.advanceTo(start + 10s);  // the first ten expire ten seconds before the rest
        ASSERT_TRUE(table.fakeIP("h" + std::to_string(i) + ".test")) << i;
    }
    EXPECT_EQ(table.hostname("198.19.255.254"), "h131070.test");
    EXPECT_FALSE(table.fakeIP("new.test"));
    // A full pool still answers names it holds. This call also renews h7 at 10 s, so it now lives
    // until 1810 s.
    EXPECT_EQ(table.fakeIP("h7.test"), "198.18.0.7");
    EXPECT_EQ(table.size(), DNSRuntimeResolver::maxHostCount);

    clock.advanceTo(start + 1800s);  // h1..h10 expire, except h7 that was renewed
    EXPECT_EQ(table.size(), DNSRuntimeResolver::maxHostCount - 9);
    EXPECT_EQ(table.fakeIP("new.test"), "198.18.0.1");
    // h1 lost its old address to new.test, so it continues at the cursor like any new name.
    EXPECT_EQ(table.fakeIP("h1.test"), "198.18.0.2");
    for (int i = 3; i <= 6; ++i) EXPECT_EQ(table.fakeIP("n" + std::to_string(i)), "198.18.0." + std::to_string(i));
    EXPECT_EQ(table.fakeIP("skips.test"), "198.18.0.8");  // .7 is still live
}

TEST_F(FakeTable, AFakeAddressNamesItsNormalisedHost) {
    auto table = make();
    ASSERT_EQ(table.fakeIP("Mapped.Test"), "198.18.0.1");
    EXPECT_EQ(table.hostname("198.18.0.1"), "mapped.test");
    EXPECT_FALSE(table.hostname("198.18.0.2"));
    EXPECT_FALSE(table.hostname("127.0.0.1"));
}

TEST(FakeTableStart, RandomStartStaysInThePool) {
    for (int i = 0; i < 20; ++i) {
        // Even rounds pass 0, which is no host's offset, and odd rounds pass no offset; in both
        // cases the first address must lie at offset 1 to 131070.
        DNSRuntimeResolver table(kv::testing::systemClock(),
                                 i % 2 ? std::optional<std::uint32_t>{} : std::optional<std::uint32_t>{0});
        auto ip = table.fakeIP("x.test");
        ASSERT_TRUE(ip);
        auto offset = *kv::ext::parseIPv4Address(*ip) - DNSRuntimeResolver::baseIPv4;
        EXPECT_GE(offset, 1u);
        EXPECT_LE(offset, DNSRuntimeResolver::maxHostCount);
    }
}

TEST_F(FakeTable, ConcurrentCallersAgree) {
    auto table = make();
    constexpr int names = 2000;
    std::vector<std::vector<std::string>> seen(4, std::vector<std::string>(names));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the thread runs. Each thread
        // writes only its own row `seen[t]`, so the rows need no lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < names; ++i) {
                // Odd threads walk the names backwards (1999 down to 0), so either direction may
                // be first to create a given name.
                const int n = t % 2 ? names - 1 - i : i;
                // A refused name is stored as an empty string; several of them would collapse in
                // the set below and make its size fall short of 2000.
                seen[t][n] = table.fakeIP("n" + std::to_string(n) + ".test").value_or("");
                table.hostname(seen[t][n]);
            }
        });
    }
    // All threads must have finished before `seen` is read without a lock.
    for (auto& th : threads) th.join();
    std::set<std::string> distinct;
    for (int n = 0; n < names; ++n) {
        for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t][n], seen[0][n]) << n;
        distinct.insert(seen[0][n]);
        EXPECT_EQ(table.hostname(seen[0][n]), "n" + std::to_string(n) + ".test");
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(names));
}

// The table outlives the process through the descriptor store: an address handed out before a
// restart still names its host after it, for what is left of its time.
TEST_F(FakeTable, AnAddressHandedOutBeforeARestartStillNamesItsHost) {
    kv::testing::HandoverStore store;
    std::string given, other;
    {
        auto table = make();
        auto handover = std::make_shared<kv::netext::Handover>(store.passOn(), store.store());
        kv::ext::handOverFakeAddresses(table, *handover);
        handover->openJournals();
        given = table.fakeIP("www.example.test").value_or("");
        other = table.fakeIP("other.test").value_or("");
        // Killed: what it stored stays.
    }
    clock.advance(600s);
    // This table starts at offset 1 again, where the handed-over entries already sit, so new.test
    // below gets a free address only if the cursor skips them.
    auto table = make();
    auto handover = std::make_shared<kv::netext::Handover>(store.passOn(), store.store());
    kv::ext::handOverFakeAddresses(table, *handover);
    EXPECT_EQ(table.hostname(given), "www.example.test");
    EXPECT_EQ(table.hostname(other), "other.test");
    const auto fresh = table.fakeIP("new.test");
    EXPECT_TRUE(fresh && *fresh != given && *fresh != other) << "a new name took a handed-over address";
    // 600 s + 1200 s makes the full 1800 s since the address was given out: the restart carries
    // over the remaining time and does not start a new lifetime.
    clock.advance(DNSRuntimeResolver::ttl - 600s);
    EXPECT_FALSE(table.hostname(other)) << "a handed-over address outlived its time";
}

// A record the table could not have made (an address outside the pool) drops the file whole.
TEST_F(FakeTable, AHandedOverFileWithAnAddressOutsideThePoolIsDropped) {
    kv::testing::HandoverStore store;
    std::string given;
    {
        auto table = make();
        auto handover = std::make_shared<kv::netext::Handover>(store.passOn(), store.store());
        kv::ext::handOverFakeAddresses(table, *handover);
        handover->openJournals();
        given = table.fakeIP("www.example.test").value_or("");
    }
    // The records may be under either of two names, so the second is tried when the first has no
    // descriptor.
    int file = store.descriptor("fakeaddresses-0");
    if (file < 0) file = store.descriptor("fakeaddresses-1");
    ASSERT_GE(file, 0);
    // 10.0.0.1 for a name, framed as the file frames its records (two bytes of length first).
    const auto record = kv::ext::fakeAddressRecord({"evil.test", 0x0A000001, clock.now() + 60s});
    // The length goes low byte first with a zero high byte, which holds only for records shorter
    // than 256 bytes, as this one is.
    std::string framed{static_cast<char>(record.size()), '\0'};
    framed += record;
    ASSERT_EQ(::pwrite(file, framed.data(), framed.size(), ::lseek(file, 0, SEEK_END)),
              static_cast<ssize_t>(framed.size()));

    auto table = make();
    auto handover = std::make_shared<kv::netext::Handover>(store.passOn(), store.store());
    kv::ext::handOverFakeAddresses(table, *handover);
    // The valid record is lost along with the bad one: nothing from the file is kept, not even
    // what came before the impossible address.
    EXPECT_FALSE(table.hostname(given));
    EXPECT_EQ(table.size(), 0u);
}
