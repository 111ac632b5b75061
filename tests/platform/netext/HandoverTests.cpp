// What one run of the capture hands to the next through the descriptor store: memory files
// that hold everything appended until the run ended (a kill included), a file that does not
// read dropped whole, and the learned host names taken over by the next run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <set>

#include "platform/netext/Handover.hpp"
#include "platform/netext/HostLearning.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/HandoverStore.hpp"

namespace kv::netext {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Handover> run(kv::testing::HandoverStore& store) {
    return std::make_shared<Handover>(store.passOn(), store.store());
}

/// The one file of `kind` the store holds (its name), or nothing.
std::optional<std::string> fileOf(kv::testing::HandoverStore& store, const std::string& kind) {
    std::optional<std::string> found;
    for (const auto& name : store.names())
        if (name == kind + "-0" || name == kind + "-1") {
            if (found) return std::nullopt;
            found = name;
        }
    return found;
}

std::vector<std::string> recordsOf(const HandedOverRecords& records) {
    std::vector<std::string> all;
    records.forEach([&](std::string_view record) {
        all.emplace_back(record);
        return true;
    });
    return all;
}

TEST(Handover, WhatARunAppendedUntilItWasKilledReachesTheNextRun) {
    kv::testing::HandoverStore store;
    std::set<std::string> state;  // what the snapshot gives: every change so far
    std::string firstFile;
    {
        auto first = run(store);
        auto journal = first->journal("hosts", [&] { return std::vector<std::string>(state.begin(), state.end()); });
        state.insert("learned before the start");
        first->openJournals();
        ASSERT_TRUE(fileOf(store, "hosts"));
        // About 200 KiB of changes to 50 names: the file is written afresh several times.
        for (int i = 0; i < 4000; ++i) {
            const auto change = fmt::format("name {:02}{:40}", i % 50, "");
            state.insert(change);
            journal.lock()->append(change);
        }
        journal.lock()->append("the last change");
        state.insert("the last change");
        firstFile = fileOf(store, "hosts").value_or("two files");
        // Ends without a stop, as a killed run does: what it stored stays.
    }
    EXPECT_EQ(firstFile.substr(0, 6), "hosts-") << "one file of the kind stays, the older ones went";

    auto next = run(store);
    std::string why;
    auto records = next->takeRecords("hosts", why);
    ASSERT_TRUE(records) << why;
    const auto taken = recordsOf(*records);
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()), state);
    EXPECT_EQ(taken.back(), "the last change");

    // The next run's own file replaces the one it read, under the other name.
    next->journal("hosts", [] { return std::vector<std::string>{"the next run's"}; });
    next->openJournals();
    const auto nextFile = fileOf(store, "hosts");
    ASSERT_TRUE(nextFile);
    EXPECT_NE(*nextFile, firstFile);
    auto third = run(store)->takeRecords("hosts", why);
    ASSERT_TRUE(third) << why;
    EXPECT_EQ(recordsOf(*third), std::vector<std::string>{"the next run's"});

    // A stop takes it from the store.
    next->releaseAll();
    EXPECT_FALSE(fileOf(store, "hosts"));
}

/// The inode behind what the store holds under `name` (0: nothing).
ino_t heldInode(kv::testing::HandoverStore& store, const std::string& name) {
    struct stat st {};
    const int fd = store.descriptor(name);
    return fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The connect-time programs' links and maps: the store keeps what the next run carries on (not
// stored again, so it never lapses), takes what is new in place of what it held under that
// name, and lets go of what the next run does not use, of names that are no program's, and of
// everything at a requested stop or when nothing is to be captured.
TEST(Handover, TheProgramsLinksAndMapsAreKeptReplacedAndDropped) {
    kv::testing::HandoverStore store;
    auto fd = [] { return kv::UniqueFd(::memfd_create("part", MFD_CLOEXEC)); };
    auto link = fd(), map = fd(), gone = fd();
    {
        auto first = run(store);
        first->keepPrograms({{"bpf-link-note", link.get(), false}, {"bpf-map-scope", map.get(), false}});
    }
    store.put("bpf-link-gone", kv::UniqueFd(::dup(gone.get())));
    store.put("bpf-link-../elsewhere", fd());
    auto second = run(store);
    EXPECT_FALSE(store.names().contains("bpf-link-../elsewhere")) << "a name that is no program's stayed";
    auto carried = second->takePrograms();
    EXPECT_EQ(carried.size(), 3u);
    EXPECT_TRUE(second->takePrograms().empty()) << "taken twice";
    const auto storedLink = store.descriptor("bpf-link-note");
    auto freshMap = fd(), added = fd();
    second->keepPrograms({{"bpf-link-note", carried.at("bpf-link-note").get(), true},
                          {"bpf-map-scope", freshMap.get(), false},
                          {"bpf-link-added", added.get(), false}});
    EXPECT_EQ(store.descriptor("bpf-link-note"), storedLink) << "a carried link was stored again";
    EXPECT_EQ(heldInode(store, "bpf-link-note"), inodeOf(link.get()));
    EXPECT_EQ(heldInode(store, "bpf-map-scope"), inodeOf(freshMap.get()));
    EXPECT_EQ(heldInode(store, "bpf-link-added"), inodeOf(added.get()));
    EXPECT_FALSE(store.names().contains("bpf-link-gone"));

    second->releaseAll();
    for (const auto& name : store.names()) EXPECT_FALSE(name.starts_with("bpf-")) << name;

    // Stored again at the next start; a run with nothing to capture by drops them.
    second->keepPrograms({{"bpf-link-note", carried.at("bpf-link-note").get(), true}});
    EXPECT_EQ(heldInode(store, "bpf-link-note"), inodeOf(link.get()));
    auto third = run(store);
    third->dropInherited();
    EXPECT_TRUE(third->takePrograms().empty());
    EXPECT_TRUE(store.names().empty());
}

TEST(Handover, AFileThatDoesNotReadIsDroppedWhole) {
    auto append = [](int fd, std::string_view bytes) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), ::lseek(fd, 0, SEEK_END)),
                  static_cast<ssize_t>(bytes.size()));
    };
    struct Case {
        const char* name;
        std::function<void(kv::testing::HandoverStore&, const std::string& file)> spoil;
        std::optional<std::size_t> records;  // nothing: dropped
    };
    const std::vector<Case> cases = {
        {"as written", [](auto&, const auto&) {}, 3},
        {"its last record cut short (killed while appending)",
         [&](auto& store, const auto& file) {
             append(store.descriptor(file), std::string("\x10\x00"
                                                        "abc",
                                                        5));
         },
         3},
        {"an empty record",
         [&](auto& store, const auto& file) { append(store.descriptor(file), std::string("\x00\x00\x01\x00x", 5)); },
         std::nullopt},
        {"its header", [](auto& store, const auto& file) { ::pwrite(store.descriptor(file), "X", 1, 0); },
         std::nullopt},
        {"larger than 64 MiB",
         [](auto& store, const auto& file) { ::ftruncate(store.descriptor(file), (64 << 20) + 1); }, std::nullopt},
        {"another kind's file",
         [](auto& store, const auto& file) {
             auto other = run(store);
             other->journal("fakeaddresses", [] { return std::vector<std::string>{"x"}; });
             other->openJournals();
             store.put(file, kv::UniqueFd(::dup(store.descriptor(*fileOf(store, "fakeaddresses")))));
         },
         std::nullopt},
        {"not a memory file",
         [](auto& store, const auto& file) {
             int fds[2];
             ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
             ::close(fds[1]);
             store.put(file, kv::UniqueFd(fds[0]));
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv::testing::HandoverStore store;
        {
            auto first = run(store);
            auto journal = first->journal("hosts", [] { return std::vector<std::string>{"one", "two"}; });
            first->openJournals();
            journal.lock()->append("three");
        }
        const auto file = fileOf(store, "hosts");
        ASSERT_TRUE(file);
        c.spoil(store, *file);
        std::string why;
        auto records = run(store)->takeRecords("hosts", why);
        if (c.records) {
            ASSERT_TRUE(records) << why;
            EXPECT_EQ(records->count(), *c.records);
        } else {
            EXPECT_FALSE(records);
            EXPECT_NE(why.find(*file), std::string::npos) << why;
        }
    }
}

class LearnedHostHandover : public ::testing::Test {
protected:
    void SetUp() override {
        HostCaptureClass blocked;
        blocked.tcp = true;
        blocked.ports = {{0, 65535}};
        blocked.hosts.add("blocked.test");
        classes_ = {blocked};
    }

    /// A run that learns what `learn` teaches it, handing it over, and then is killed.
    void firstRun(const std::function<void(HostLearning&, HandoverJournal&)>& learn) {
        auto handover = run(store_);
        HostLearning learning(limits_, false, clock());
        learning.publish(classes_);
        auto journal = handover->journal("hosts", [&] { return learning.records(); });
        learning.record([journal](std::string_view record) { journal.lock()->append(record); });
        handover->openJournals();
        learn(learning, *journal.lock());
    }
    static void teach(HostLearning& learning, const std::string& name, const char* address, std::uint32_t ttl,
                      std::optional<LookupProcess> process = std::nullopt) {
        learning.learn(
            ResolvedAddresses{{name}, {{asio::ip::make_address(address), ttl}}, process}, [] {}, [] {});
    }
    const kv::Clock& clock() const { return clock_; }

    LearnedHostLimits limits_{.ttlFloor = 60s, .ttlCeiling = 3600s};
    std::vector<HostCaptureClass> classes_;
    kv::testing::ManualClock clock_{kv::Clock::Monotonic{} + 24h};
    kv::testing::HandoverStore store_;
};

TEST_F(LearnedHostHandover, TheNextRunNamesTheAddressesForWhatIsLeftOfTheirTime) {
    const LookupProcess browser{4242, 77};
    firstRun([&](HostLearning& learning, HandoverJournal&) {
        teach(learning, "blocked.test", "10.77.0.31", 600, browser);
        teach(learning, "short.test", "10.77.0.32", 1);  // kept for the 60 s floor
    });
    clock_.advance(120s);

    HostLearning next(limits_, false, clock());
    std::string why;
    auto records = run(store_)->takeRecords("hosts", why);
    ASSERT_TRUE(records) << why;
    EXPECT_EQ(next.restore(*records, why), 1u) << why;
    const auto address = asio::ip::make_address("10.77.0.31");
    EXPECT_EQ(next.hostname(address), "blocked.test");
    EXPECT_FALSE(next.hostname(asio::ip::make_address("10.77.0.32"))) << "an expired name came back";
    // Who looked it up came along: its connection is named without its first bytes.
    next.publish(classes_);
    const auto choice = next.choose(address, [&] { return std::optional(browser); });
    EXPECT_EQ(choice.name, "blocked.test");
    EXPECT_FALSE(choice.readFirstBytes);
    // The name lives as long as it would have in the first run: 600 s from its answer.
    clock_.advance(479s);
    EXPECT_TRUE(next.hostname(address));
    clock_.advance(2s);
    EXPECT_FALSE(next.hostname(address));
}

TEST_F(LearnedHostHandover, ARecordThatDoesNotReadDropsThemAll) {
    firstRun([&](HostLearning& learning, HandoverJournal& journal) {
        teach(learning, "blocked.test", "10.77.0.31", 600);
        journal.append("not a record");
    });
    HostLearning next(limits_, false, clock());
    std::string why;
    auto records = run(store_)->takeRecords("hosts", why);
    ASSERT_TRUE(records) << why;
    EXPECT_FALSE(next.restore(*records, why));
    EXPECT_EQ(why, "its record 2 does not read");
    EXPECT_FALSE(next.hostname(asio::ip::make_address("10.77.0.31")));
}

}  // namespace
}  // namespace kv::netext
