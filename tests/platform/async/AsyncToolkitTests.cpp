/*
 * Exercises the coroutine and descriptor helpers against real timers, threads, sockets and pipes.
 * The timing tests share one scheme: small coroutines sleep or throw, a helper races them, and the
 * loop that drives them returns as soon as it has no work left. A loser that was not cancelled
 * therefore shows up as lost time, since its 10 s timer would hold the loop past the 3 s bound.
 * Results and cancellation flags are written to locals of the test, which outlive the coroutines
 * that refer to them. The later tests need no loop and check ownership instead: of shared values,
 * of descriptors and of pipes.
 */
#include "platform/async/BlockingWait.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/SharedSlot.hpp"
#include "platform/async/SocketDeadline.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Splice.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/async/UseTuple.hpp"
#include "tests/support/LogCapture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

using namespace std::chrono_literals;

namespace {

// F_GETFD fails on a number that is not open. Numbers are reused, so ask before anything else in
// the process can open a descriptor and be given the same one.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

/// Waits `delay`, then returns `value`; records whether the wait was cancelled.
asio::awaitable<int> slowValue(std::chrono::milliseconds delay, int value, bool* cancelled) {
    // The timer lives in the coroutine's frame, on the executor of whoever awaits it, so
    // cancelling the awaiting operation ends this wait with an exception.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    try {
        auto wait = timer.async_wait(asio::use_awaitable);
        co_await std::move(wait);
    } catch (const std::system_error&) {
        *cancelled = true;
        // Passed on after the flag is set, so that the awaiting side still sees the cancellation
        // rather than a value.
        throw;
    }
    co_return value;
}

// Like slowValue, but with no result and no flag: a test can tell that it was cancelled only from
// the loop ending early.
asio::awaitable<void> slowVoid(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
}

// The post suspends it once, so the exception comes from a later turn of the loop and not from the
// first step of the coroutine.
asio::awaitable<int> failing() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("boom");
}

/// Runs `body` to completion on a fresh loop; fails the test if it takes longer than 5 s.
template <class Body>
std::chrono::steady_clock::duration run(Body body) {
    asio::io_context io;
    bool done = false;
    // The lambda refers to `body` and `done` on this stack. That holds because the loop runs only
    // inside this call and is destroyed before they are.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await body();
            done = true;
        },
        [](std::exception_ptr e) {
            // Rethrown out of run_for, so an exception that escapes `body` reaches the caller of
            // run() instead of being lost.
            if (e) std::rethrow_exception(e);
        });
    const auto start = std::chrono::steady_clock::now();
    // Returns as soon as no work is left, so the duration covers leftovers as well as `body`: a
    // forgotten 10 s timer would make it 5 s, not a few milliseconds.
    io.run_for(5s);
    EXPECT_TRUE(done) << "the race did not end";
    return std::chrono::steady_clock::now() - start;
}

}  // namespace

TEST(AsyncTimeout, OperationOrTimerWinsAndTheLoserIsCancelled) {
    struct Case {
        std::chrono::milliseconds work;
        std::chrono::milliseconds timeout;
        std::optional<int> expected;
        // Speaks of the operation only. When the timer loses, the flag stays false, and the
        // elapsed time shows that the timer was cancelled.
        bool loserCancelled;
    };
    const Case cases[] = {
        {0ms, 10s, 7, false},             // finishes well before the time-out
        {10s, 20ms, std::nullopt, true},  // time-out first: the operation is cancelled
    };
    for (const auto& c : cases) {
        bool cancelled = false;
        std::optional<int> result;
        auto elapsed = run([&]() -> asio::awaitable<void> {
            auto op = slowValue(c.work, 7, &cancelled);
            result = co_await kv::async::withTimeout(std::move(op), c.timeout);
        });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(cancelled, c.loserCancelled);
        // A 10 s timer loses in both cases. Left running, it would hold the loop until the 5 s cap
        // and miss this bound.
        EXPECT_LT(elapsed, 3s);
    }
}

// With no value to return, the result is a plain bool: true when the operation finished, false
// when the time passed first.
TEST(AsyncTimeout, VoidOperationReportsWhetherItFinished) {
    bool fast = false, slow = true;
    auto elapsed = run([&]() -> asio::awaitable<void> {
        auto quick = slowVoid(0ms);
        fast = co_await kv::async::withTimeout(std::move(quick), 10s);
        auto stuck = slowVoid(10s);
        slow = co_await kv::async::withTimeout(std::move(stuck), 20ms);
    });
    EXPECT_TRUE(fast);
    EXPECT_FALSE(slow);
    EXPECT_LT(elapsed, 3s);
}

TEST(AsyncTimeout, ExceptionPassesThroughAtOnceInsteadOfBecomingATimeout) {
    std::string caught;
    auto elapsed = run([&]() -> asio::awaitable<void> {
        try {
            auto op = failing();
            (void)co_await kv::async::withTimeout(std::move(op), 10s);
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    EXPECT_EQ(caught, "boom");
    // The failure comes after one turn of the loop, so neither the 10 s time-out nor its timer may
    // hold up the end.
    EXPECT_LT(elapsed, 3s);
}

TEST(AsyncTimeout, CallbackStyleCallAnswersOrTimesOutAndALateAnswerIsDropped) {
    std::optional<int> atOnce, fromThread, never;
    std::thread answering;
    std::function<void(int)> late;
    auto elapsed = run([&]() -> asio::awaitable<void> {
        // Answers from inside the call itself, before the coroutine has begun to wait; the answer
        // must not be lost.
        atOnce = co_await kv::async::withTimeout<int>([](std::function<void(int)> answer) { answer(1); }, 10s);
        fromThread = co_await kv::async::withTimeout<int>(
            [&](std::function<void(int)> answer) { answering = std::thread([answer] { answer(2); }); }, 10s);
        // Keeps the answer function beyond the call, so that it can still be invoked once the 20
        // ms are over.
        never = co_await kv::async::withTimeout<int>([&](std::function<void(int)> answer) { late = answer; }, 20ms);
        late(3);  // after the race: dropped
        // Gives the loop another turn, so that anything the late answer might have queued runs
        // while the test is still watching.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    });
    // The thread is started inside the second race, and its function may still be returning when
    // that race is over, so it is joined only here.
    answering.join();
    EXPECT_EQ(atOnce, 1);
    EXPECT_EQ(fromThread, 2);
    EXPECT_EQ(never, std::nullopt);
    EXPECT_LT(elapsed, 3s);
}

TEST(AsyncTimeout, CallMadeAtOnceIsAnsweredOnItsExecutorOrTimesOut) {
    kv::log::Logger logger("timeout-test", kv::log::Level::verbose);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    struct Outcome {
        int calls = 0;
        std::optional<int> answer;
        bool onStrand = false;
    };
    // Declared before the calls because the handlers write to them by reference when the loop
    // runs.
    Outcome early, threaded, timedOut;
    auto into = [&](Outcome& outcome) {
        return [&strand, &outcome](std::optional<int> answer) {
            ++outcome.calls;
            outcome.answer = answer;
            // Recorded inside the handler, the only place where it can be seen whether the strand
            // is running it.
            outcome.onStrand = strand.running_in_this_thread();
        };
    };
    std::function<void(int)> late, fromThread;
    bool calledAtOnce = false;
    kv::async::withTimeout<int>(
        strand,
        [&](std::function<void(int)> answer) {
            calledAtOnce = true;
            answer(1);
            answer(9);  // a second answer is dropped
        },
        10s, into(early), "answered before the loop runs", logger);
    // The loop has not run yet, so this can hold only if the call was made directly and not
    // posted.
    EXPECT_TRUE(calledAtOnce) << "the call waited for a later turn";
    kv::async::withTimeout<int>(
        strand, [&](std::function<void(int)> answer) { fromThread = answer; }, 10s, into(threaded),
        "answered from a thread", logger);
    kv::async::withTimeout<int>(
        strand, [&](std::function<void(int)> answer) { late = answer; }, 20ms, into(timedOut), "never answered",
        logger);
    // Answers from a foreign thread and is joined before the loop runs, so the handler has to be
    // carried over to the strand to pass the check below.
    std::thread answering([&] { fromThread(2); });
    answering.join();
    const auto start = std::chrono::steady_clock::now();
    io.run_for(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    late(3);  // after the time-out: dropped
    // A loop that ran out of work counts as stopped, and poll() would do nothing without this.
    // With it, a handler wrongly queued by the late answer would run and raise the count to 2.
    io.restart();
    io.poll();
    for (const auto* outcome : {&early, &threaded, &timedOut}) {
        // Exactly one outcome each: neither the second answer 9 nor the late 3 may call a handler
        // again.
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_TRUE(outcome->onStrand);
    }
    EXPECT_EQ(early.answer, 1);
    EXPECT_EQ(threaded.answer, 2);
    EXPECT_EQ(timedOut.answer, std::nullopt);
}

TEST(SocketDeadline, ClosesTheSocketOnlyWhenItsTimePassesFirst) {
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
        bool peerWrites;
        bool expired;
    };
    const Case cases[] = {
        {"the peer answers in time", 10s, true, false},
        {"the peer stays silent", 20ms, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::local::stream_protocol::socket socket(io), peer(io);
        asio::local::connect_pair(socket, peer);
        // Written before the loop starts, so the first read finds its byte waiting and the 10 s
        // deadline plays no part.
        if (c.peerWrites) asio::write(peer, asio::buffer("x", 1));
        bool expired = false, readFailed = false, laterFailedAtOnce = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                {
                    // Lives only in this inner block. Its verdict has to be read before the block
                    // ends, and the read further down runs without any deadline.
                    kv::async::SocketDeadline deadline(socket, c.timeout);
                    char byte = 0;
                    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), kv::async::useTuple);
                    readFailed = ec || n != 1;
                    expired = deadline.expired();
                }
                if (!expired) co_return;
                // A run's later step fails at once instead of waiting.
                char byte = 0;
                // The peer is still open and silent, so on an open socket this read, and io.run()
                // with it, would never end. It ends because the deadline closed the socket.
                auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), kv::async::useTuple);
                laterFailedAtOnce = ec && n == 0;
            },
            asio::detached);
        io.run();
        EXPECT_EQ(expired, c.expired);
        EXPECT_EQ(readFailed, c.expired);
        EXPECT_EQ(socket.is_open(), !c.expired);
        EXPECT_EQ(laterFailedAtOnce, c.expired);
    }
}

TEST(AsyncFirstOf, TheFirstToEndWinsAndTheOthersAreCancelled) {
    struct Case {
        std::chrono::milliseconds a, b, c;  // b has no result
        std::size_t winner;
    };
    const Case cases[] = {{0ms, 10s, 10s, 0}, {10s, 0ms, 10s, 1}, {10s, 10s, 0ms, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.winner);
        bool cancelled[3] = {false, false, false};
        // Outside the possible indexes 0 to 2, so a race that never reported a winner cannot pass
        // for one.
        std::size_t winner = 9;
        int value = 0;
        auto elapsed = run([&]() -> asio::awaitable<void> {
            auto race =
                kv::async::firstOf(slowValue(c.a, 1, &cancelled[0]), slowVoid(c.b), slowValue(c.c, 3, &cancelled[2]));
            auto first = co_await std::move(race);
            winner = first.index();
            if (first.index() == 0) value = std::get<0>(first);
            if (first.index() == 2) value = std::get<2>(first);
        });
        EXPECT_EQ(winner, c.winner);
        // The operations return 1 and 3: winner 0 gives 0 + 1 = 1 and winner 2 gives 2 + 1 = 3,
        // while winner 1 has no value and leaves 0.
        EXPECT_EQ(value, c.winner == 1 ? 0 : int(c.winner) + 1);
        EXPECT_EQ(cancelled[0], c.winner != 0);
        EXPECT_EQ(cancelled[2], c.winner != 2);
        EXPECT_LT(elapsed, 3s);
    }
}

TEST(AsyncFirstOf, WithTimeoutBoundsTheWholeRaceAndAnExceptionPassesThrough) {
    bool cancelled[2] = {false, false};
    std::optional<std::variant<int, int>> timedOut;
    std::string caught;
    auto elapsed = run([&]() -> asio::awaitable<void> {
        auto race = kv::async::firstOf(slowValue(10s, 1, &cancelled[0]), slowValue(10s, 2, &cancelled[1]));
        // Cancelling the race as a whole must reach both operations inside it, which their two
        // flags show.
        timedOut = co_await kv::async::withTimeout(std::move(race), 20ms);
        try {
            auto failingRace = kv::async::firstOf(failing(), slowVoid(10s));
            (void)co_await std::move(failingRace);
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(cancelled[0] && cancelled[1]);
    EXPECT_EQ(caught, "boom");
    EXPECT_LT(elapsed, 3s);
}

TEST(AsyncBlockingWait, EndsWhenTheConditionHoldsOrAtTheBoundAndAnyBoundIsOne) {
    struct Case {
        bool signalled;  // by another thread, once the wait has begun
        std::chrono::steady_clock::duration timeout;
        bool expected;
    };
    const Case cases[] = {
        {true, 10s, true},
        {false, 20ms, false},
        // Far deadlines saturate; a plain wait_for overflows here and returns false at once.
        {true, std::chrono::steady_clock::duration::max(), true},
        {false, -1s, false},
    };
    for (const auto& c : cases) {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        // Taken before the thread starts, so the signaller cannot set `done` until the wait
        // releases the mutex.
        std::unique_lock lock(mutex);
        std::thread signaller;
        if (c.signalled)
            signaller = std::thread([&] {
                {
                    std::lock_guard held(mutex);  // free once the wait has begun
                    done = true;
                }
                changed.notify_all();
            });
        const bool result = kv::async::waitUntil(changed, lock, c.timeout, [&] { return done; });
        // Released before the join: had the wait returned without ever letting go of the mutex,
        // the signaller would still need it, and joining it would hang.
        lock.unlock();
        if (signaller.joinable()) signaller.join();
        EXPECT_EQ(result, c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

TEST(AsyncSpawn, EscapingExceptionIsLoggedWithItsLabel) {
    kv::log::Logger logger("spawn-test", kv::log::Level::verbose);
    kv::testing::LogCapture capture(logger);

    asio::io_context io;
    kv::async::spawn(io, failing(), "failing work", logger);
    kv::async::spawn(
        io,
        []() -> asio::awaitable<void> {
            // The error with which asio ends a cancelled operation. It is expected at shutdown,
            // hence a debug record and not an error.
            throw asio::system_error(asio::error::operation_aborted);
            co_return;
        },
        "cancelled work", logger);
    kv::async::spawn(io, slowVoid(0ms), "quiet work", logger);
    io.run_for(5s);

    const auto records = capture.records();
    // Three pieces of work but two records: the one that ends normally leaves none.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, kv::log::Level::error);
    EXPECT_EQ(records[0].message, "failing work ended with an exception: boom");
    EXPECT_EQ(records[1].level, kv::log::Level::debug);
    EXPECT_EQ(records[1].message, "cancelled work was cancelled");
}

TEST(SharedSlot, ReplacesOnlyWhatItWasToldAndReadersKeepTheirCopy) {
    kv::SharedSlot<int> slot;
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    std::shared_ptr<int> expected;
    // The null `expected` matches the empty slot, so the exchange takes place.
    EXPECT_TRUE(slot.compare_exchange_strong(expected, first));
    expected = second;  // stale: the slot holds `first`
    EXPECT_FALSE(slot.compare_exchange_strong(expected, nullptr));
    // A failed exchange writes what the slot really holds into `expected`, ready for another try.
    EXPECT_EQ(expected, first);
    EXPECT_EQ(slot.exchange(second), first);
    auto held = slot.load();
    slot.store(nullptr);
    EXPECT_EQ(slot.load(), nullptr);
    EXPECT_EQ(*held, 2);  // a reader's copy outlives its replacement
}

TEST(SharedSlot, ConcurrentReadersSeeWholeValues) {
    // The 64 elements of a vector are equal, so a first and last element that differ would mean a
    // reader saw a mix of two values.
    kv::SharedSlot<const std::vector<int>> slot(std::make_shared<const std::vector<int>>(64, 0));
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&slot] {
            for (int i = 0; i < 2000; ++i) {
                const auto value = slot.load();
                // A failed assertion leaves only this thread's function, so the joins below still
                // take place.
                ASSERT_TRUE(value);
                ASSERT_EQ(value->front(), value->back());
            }
        });
    for (int i = 1; i <= 2000; ++i) slot.store(std::make_shared<const std::vector<int>>(64, i));
    for (auto& reader : readers) reader.join();
}

TEST(UniqueFd, OwnsClosesMovesAndReleases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        kv::UniqueFd read(fds[0]);
        kv::UniqueFd moved(std::move(read));
        EXPECT_FALSE(read);
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved.get(), fds[0]);
        EXPECT_TRUE(isOpen(fds[0]));
    }
    EXPECT_FALSE(isOpen(fds[0]));  // closed once, by the owner it was moved to

    kv::UniqueFd write(fds[1]);
    // Gives up ownership without closing; until reset() takes the number back, nothing would close
    // it.
    const int raw = write.release();
    EXPECT_FALSE(write);
    EXPECT_TRUE(isOpen(raw));
    write.reset(raw);
    int other[2];
    // Opened while `raw` is still open, so neither new descriptor can have its number and the
    // check after the move is about the old one.
    ASSERT_EQ(::pipe(other), 0);
    kv::UniqueFd second(other[0]);
    write = std::move(second);  // the previous descriptor is closed
    EXPECT_FALSE(isOpen(raw));
    write.reset(other[1]);
    EXPECT_FALSE(isOpen(other[0]));
    write.reset();
    EXPECT_FALSE(isOpen(other[1]));
    // Any negative number counts as holding nothing, not just -1.
    EXPECT_FALSE(kv::UniqueFd(-5));
}

TEST(Splice, MovesBytesBetweenSocketsThroughAReusedPipe) {
    int pair[2], other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, other), 0);
    kv::UniqueFd writer(pair[0]), source(pair[1]), target(other[0]), reader(other[1]);
    std::error_code ec;
    auto pipe = kv::async::takePipe(ec);
    ASSERT_FALSE(ec) << ec.message();
    const int pipeRead = pipe.read.get();

    // Nothing has arrived yet: the caller is told to wait, nothing is lost.
    EXPECT_EQ(kv::async::spliceSome(source.get(), pipe.write.get(), 65536, ec), 0u);
    EXPECT_EQ(ec, std::errc::operation_would_block);

    ASSERT_EQ(::write(writer.get(), "hello", 5), 5);
    // 65536 is an upper limit; the call moves what has arrived, here 5 bytes.
    EXPECT_EQ(kv::async::spliceSome(source.get(), pipe.write.get(), 65536, ec), 5u);
    EXPECT_FALSE(ec);
    // Takes out exactly the 5 bytes put in, which leaves the pipe empty and fit to be given back
    // at the end.
    EXPECT_EQ(kv::async::spliceSome(pipe.read.get(), target.get(), 5, ec), 5u);
    char got[5];
    ASSERT_EQ(::read(reader.get(), got, 5), 5);
    EXPECT_EQ(std::string(got, 5), "hello");

    // The end of the stream is 0 without an error.
    writer.reset();
    EXPECT_EQ(kv::async::spliceSome(source.get(), pipe.write.get(), 65536, ec), 0u);
    EXPECT_FALSE(ec);

    // Neither end a pipe: the error that sends a relay back to copying.
    kv::async::spliceSome(source.get(), target.get(), 16, ec);
    EXPECT_EQ(ec, std::errc::invalid_argument);

    // An empty pipe given back is the next one taken on this thread.
    kv::async::returnPipe(std::move(pipe));
    // The end of the stream and the refused splice put nothing into the pipe, so it went back
    // empty.
    auto again = kv::async::takePipe(ec);
    EXPECT_EQ(again.read.get(), pipeRead);
}
