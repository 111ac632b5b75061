/*
 * Checks the coroutine tools of kv::task: timed sleeps, waits for a reply or a Qt signal,
 * cancellation tokens and the one-shot gate. The coroutine tests share one pattern: a lambda
 * starts a Task that stores its outcome in a local of the test, and runUntil turns the event loop
 * until that outcome appears. Tests on mainScheduler use real time, while those on ManualScheduler
 * move time by hand, so their limits can be checked to the millisecond. Outcomes are compared by
 * how the wait ended as well as by value.
 */
#include "platform/qt/Task.hpp"

#include "support/AppEventLoop.hpp"
#include "tests/support/MainScheduler.hpp"
#include "tests/support/ManualScheduler.hpp"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace kv::task;
using kv::testing::mainScheduler;
using kv::testing::runUntil;

namespace {

// Needs a living QCoreApplication, since the instance pointer is dereferenced unchecked.
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Q_OBJECT in a .cpp file needs the matching .moc include at the end, or the signal has no
// definition to link against.
class Emitter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void progress(int step, const QString& note);
};

}  // namespace

TEST(TaskTimer, ResumesOnTheMainThreadAfterTheDelay) {
    std::optional<bool> elapsed;
    std::chrono::steady_clock::duration took{};
    // The captures live in the lambda object, not in the coroutine frame, so body and the locals
    // it refers to must outlive the suspended task.
    auto body = [&]() -> Task {
        auto start = std::chrono::steady_clock::now();
        elapsed = co_await sleep(30ms, {}, mainScheduler());
        took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(onMainThread());
    };
    // The call runs the body at once up to its first suspension, so elapsed is still empty when it
    // returns.
    body();
    EXPECT_FALSE(elapsed) << "the task must suspend";
    ASSERT_TRUE(runUntil([&] { return elapsed.has_value(); }));
    EXPECT_TRUE(*elapsed);
    // One millisecond below the requested 30 leaves room for timer rounding.
    EXPECT_GE(took, 29ms);
}

TEST(TaskTimer, ManualTimeAndCancellation) {
    ManualScheduler time;
    CancellationSource source;
    std::vector<std::pair<int, bool>> results;
    auto body = [&](int n, std::chrono::milliseconds delay, CancellationToken token) -> Task {
        results.emplace_back(n, co_await sleep(delay, token, time));
    };
    body(1, 5s, {});
    body(2, 5s, source.token());
    body(3, 2s, {});
    // At 4999 ms the 2 s sleep is over and both 5 s sleeps have 1 ms left, so task 3 alone has
    // reported.
    time.advance(4999ms);
    kv::testing::drainPosted();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], std::make_pair(3, true));

    source.cancel();  // ends the second wait before its time; its timer is dropped
    ASSERT_TRUE(runUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1], std::make_pair(2, false));
    // The one timer left is that of task 1, due at 5000 ms.
    EXPECT_EQ(time.pendingCount(), 1u);

    time.advance(1ms);
    ASSERT_TRUE(runUntil([&] { return results.size() == 3; }));
    EXPECT_EQ(results[2], std::make_pair(1, true));

    body(4, 1h, source.token());  // already cancelled: no wait at all
    ASSERT_TRUE(runUntil([&] { return results.size() == 4; }));
    EXPECT_EQ(results[3], std::make_pair(4, false));
    EXPECT_EQ(time.pendingCount(), 0u);
}

TEST(TaskReply, ReplyFromAnotherThreadOrFailure) {
    std::optional<Outcome<int>> got;
    std::thread worker;
    auto body = [&]() -> Task {
        auto [wait, replier] = expectReply<int>(10s, {}, mainScheduler());
        // The init capture gives the thread its own copy of the replier, and worker sits outside
        // the coroutine so that the test can join it.
        worker = std::thread([replier = replier] { replier.reply(42); });
        got = co_await wait;
        EXPECT_TRUE(onMainThread());
        EXPECT_FALSE(replier.fail(kv::Error{"X", 1, "late"})) << "a settled wait takes nothing more";
    };
    body();
    ASSERT_TRUE(runUntil([&] { return got.has_value(); }));
    worker.join();
    EXPECT_EQ(got->ending, Ending::replied);
    EXPECT_EQ(got->value, 42);

    got.reset();
    auto failing = [&]() -> Task {
        auto [wait, replier] = expectReply<int>(10s, {}, mainScheduler());
        replier.fail(kv::Error{"XPCConnectionError", -3, "连接被中断"});  // before the co_await: kept
        got = co_await wait;
    };
    failing();
    // No event loop turns between the call and this check, so a value here proves that co_await
    // went straight on.
    ASSERT_TRUE(got.has_value()) << "a settled wait does not suspend";
    EXPECT_EQ(got->ending, Ending::failed);
    EXPECT_FALSE(got->value);
    ASSERT_TRUE(got->error);
    EXPECT_EQ(got->error->code, -3);
}

TEST(TaskReply, TimeOutWinsAndALateReplyIsRefused) {
    ManualScheduler time;
    std::optional<Outcome<bool>> got;
    std::optional<Replier<bool>> keep;
    auto body = [&]() -> Task {
        auto [wait, replier] = expectReply<bool>(3s, {}, time);
        // The copy outlives the coroutine, so the test can still try a reply after the wait has
        // ended.
        keep = replier;
        got = co_await wait;
    };
    body();
    time.advance(2999ms);
    kv::testing::drainPosted();
    EXPECT_FALSE(got);
    time.advance(1ms);
    ASSERT_TRUE(runUntil([&] { return got.has_value(); }));
    EXPECT_EQ(got->ending, Ending::timedOut);
    EXPECT_FALSE(keep->reply(true));
}

TEST(TaskReply, CancellationEndsTheWait) {
    CancellationSource source;
    std::optional<Outcome<bool>> got;
    std::optional<Replier<bool>> keep;
    auto body = [&]() -> Task {
        auto [wait, replier] = expectReply<bool>(10s, source.token(), mainScheduler());
        keep = replier;
        got = co_await wait;
    };
    body();
    source.cancel();
    // A repeated cancel must change nothing in the outcome.
    source.cancel();
    ASSERT_TRUE(runUntil([&] { return got.has_value(); }));
    EXPECT_EQ(got->ending, Ending::cancelled);
    EXPECT_FALSE(keep->reply(true));
}

// A reply racing a time-out of the same length: exactly one of them completes the wait,
// and the replier's answer says which.
TEST(TaskReply, ReplyAgainstTimeOutCompletesExactlyOnce) {
    constexpr int rounds = 200;
    int finished = 0, replied = 0, timedOut = 0, mismatches = 0;
    std::vector<std::thread> workers;
    std::mt19937 rng(7);
    for (int i = 0; i < rounds; ++i) {
        // Delays run from 0 to 3999 microseconds around the 1 ms time-out: 300 will tend to win
        // and 3000 to lose. The fixed seed repeats the delays, though thread timing still varies.
        const int spin = static_cast<int>(rng() % 4000);
        auto body = [&, spin]() -> Task {
            auto [wait, replier] = expectReply<int>(1ms, {}, mainScheduler());
            auto won = std::make_shared<std::atomic<int>>(-1);
            workers.emplace_back([replier = replier, won, spin] {
                std::this_thread::sleep_for(std::chrono::microseconds(spin));
                won->store(replier.reply(7) ? 1 : 0);
            });
            auto outcome = co_await wait;
            if (outcome.replied())
                ++replied;
            else
                ++timedOut;
            // The wait may resume before the worker has stored the result of reply(), so won is
            // final only after the join. The last worker belongs to this round, because the next
            // round starts once finished has risen.
            workers.back().join();
            // A reply that returned true must go with a replied outcome, and false with a
            // time-out; any other pair is a mismatch.
            if ((won->load() == 1) != outcome.replied()) ++mismatches;
            ++finished;
        };
        body();
        ASSERT_TRUE(runUntil([&] { return finished == i + 1; }));
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(replied + timedOut, rounds);
    // Both endings must occur, or the rounds would not have exercised the race.
    EXPECT_GT(replied, 0);
    EXPECT_GT(timedOut, 0);
}

TEST(TaskSignal, NextEmissionTimeOutAndDestroyedSender) {
    Emitter emitter;
    std::optional<Outcome<std::tuple<int, QString>>> got;
    auto body = [&](Emitter* from, std::chrono::milliseconds timeout) -> Task {
        got = co_await nextSignal(from, &Emitter::progress, timeout, {}, mainScheduler());
    };

    body(&emitter, 5s);
    std::thread([&] {
        emit emitter.progress(3, "半");  // queued to the GUI thread
        emit emitter.progress(4, "late");
    }).join();
    ASSERT_TRUE(runUntil([&] { return got.has_value(); }));
    // Delivers whatever is left of the second emission, to show that it does not replace the first
    // result.
    kv::testing::drainPosted();
    EXPECT_EQ(got->ending, Ending::replied);
    EXPECT_EQ(got->value, std::make_tuple(3, QString("半")));

    got.reset();
    body(&emitter, 20ms);
    ASSERT_TRUE(runUntil([&] { return got.has_value(); }));
    EXPECT_EQ(got->ending, Ending::timedOut);

    got.reset();
    auto doomed = std::make_unique<Emitter>();
    body(doomed.get(), 5s);
    // Destroying the sender during the wait must end it as failed, well before the 5 s time-out.
    doomed.reset();
    ASSERT_TRUE(runUntil([&] { return got.has_value(); }));
    EXPECT_EQ(got->ending, Ending::failed);
    EXPECT_EQ(got->error, senderDestroyedError());
}

TEST(TaskCancellation, CallbacksRunOnceAndNotAfterTheirRegistrationEnds) {
    CancellationSource source;
    auto token = source.token();
    int kept = 0, dropped = 0;
    // The returned registration must stay alive for the callback to run; b leaves its scope before
    // the cancel, so dropped stays 0.
    auto a = token.onCancel([&] { ++kept; });
    {
        auto b = token.onCancel([&] { ++dropped; });
    }
    EXPECT_FALSE(token.isCancelled());
    // Joining before the checks makes the plain int counters safe to read here, even if the
    // callback ran on that thread.
    std::thread([&] { source.cancel(); }).join();
    source.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    // A default token, passed as {} in the waits above, belongs to no source and reads as not
    // cancelled.
    EXPECT_FALSE(CancellationToken{}.isCancelled());
}

TEST(TaskGate, ExactlyOneCloserAcrossThreads) {
    OneShotGate gate;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { if (gate.tryClose()) ++winners; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners, 1);
    EXPECT_TRUE(gate.isClosed());
}

#include "TaskTests.moc"
#include "tests/support/MainScheduler.hpp"
