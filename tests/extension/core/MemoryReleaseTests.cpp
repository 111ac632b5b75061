#include "extension/core/MemoryRelease.hpp"
#include "tests/extension/ExtensionTestSupport.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::ext::MemoryRelease;

constexpr std::size_t MiB = std::size_t(1) << 20;

/// A resident size that the test moves and that a trim brings down to `live`.
struct FakeHeap {
    std::size_t resident = 10 * MiB;
    std::size_t live = 10 * MiB;
    std::size_t inUse = 5 * MiB;  // handed out by the allocator
    int trims = 0;
};

class MemoryReleaseTest : public ::testing::Test {
protected:
    kv::testing::ManualScheduler scheduler;
    FakeHeap heap;
    std::shared_ptr<MemoryRelease> release =
        MemoryRelease::create(scheduler, {5s, MiB, [this] { return heap.resident; },
                                          [this] {
                                              ++heap.trims;
                                              heap.resident = heap.live;
                                          },
                                          [this] { return heap.inUse; }});

    /// The number of trims after each look, one look per step, with the resident size of that step.
    std::vector<int> trimsAfter(const std::vector<std::size_t>& residentMiB) {
        std::vector<int> trims;
        for (auto mib : residentMiB) {
            heap.resident = mib * MiB;
            scheduler.advance(5s);
            trims.push_back(heap.trims);
        }
        return trims;
    }
};

TEST_F(MemoryReleaseTest, TrimsOnceABurstHasEndedAndNotWhileItGrows) {
    release->start();
    // Growing burst: no trim. It ends (the size stands): one trim, to the live size. Idle
    // after it: no more.
    EXPECT_EQ(trimsAfter({10, 20, 30, 30, 10, 10, 10}), (std::vector{0, 0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(heap.resident, 10 * MiB);
    // A steady load held after a burst is trimmed once, then left alone while it stays.
    heap.live = 25 * MiB;
    EXPECT_EQ(trimsAfter({40, 40, 25, 25, 25}), (std::vector{1, 2, 2, 2, 2}));
    // A size that falls by itself (a large block unmapped) is the new mark: the next burst is
    // measured from there.
    heap.live = 12 * MiB;
    EXPECT_EQ(trimsAfter({12, 12, 14, 14}), (std::vector{2, 2, 2, 3}));
    release->stop();
    EXPECT_EQ(trimsAfter({40, 40, 40}), (std::vector{3, 3, 3})) << "stopped: no more looks";
}

TEST_F(MemoryReleaseTest, MemoryFreedAfterTheTrimOfABurstIsTrimmedToo) {
    release->start();
    heap.inUse = 25 * MiB;
    heap.live = 30 * MiB;  // what the burst holds stays resident through its trim
    EXPECT_EQ(trimsAfter({40, 40, 30}), (std::vector{0, 1, 1}));
    // Its last holders go later (the resident size does not move by itself): one more trim.
    heap.inUse = 6 * MiB;
    heap.live = 11 * MiB;
    EXPECT_EQ(trimsAfter({30, 11, 11}), (std::vector{2, 2, 2}));
    EXPECT_EQ(heap.resident, 11 * MiB);
    // A steady load's small ups and downs of what is in use trim nothing.
    for (auto inUse : {8, 6, 9, 7, 6}) {
        heap.inUse = inUse * MiB;
        scheduler.advance(5s);
    }
    EXPECT_EQ(heap.trims, 2);
}

TEST_F(MemoryReleaseTest, ReleaseSoonTrimsOnTheSchedulersThread) {
    release->start();
    heap.resident = 30 * MiB;
    release->releaseSoon();
    EXPECT_EQ(heap.trims, 0) << "posted, not run on the caller's thread";
    scheduler.runPending();
    EXPECT_EQ(heap.trims, 1);
    EXPECT_EQ(heap.resident, 10 * MiB);
    release.reset();
    scheduler.advance(10s);  // a look after the owner let go does nothing
}

TEST(MemoryReleaseOfProcess, ReadsThisProcessesResidentSize) {
    const auto resident = MemoryRelease::residentBytesOfProcess();
    EXPECT_GT(resident, 1 * MiB);
    EXPECT_LT(resident, std::size_t(64) << 30);
}

}  // namespace
