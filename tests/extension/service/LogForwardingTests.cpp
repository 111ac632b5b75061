/*
 * Checks the path of a log line from a Logger through XPCLogDestination to a sink called on a
 * forwarding thread. Sink decodes the frames it is given and keeps each record's JSON; holding it
 * shut stalls that thread, so a test can fill the bounded queue and count the drops. A thread
 * inside LoopTurns keeps its records until a turn of its io_context ends, and the tests compare
 * hand-over counts and message order with and without that. Delivery is asynchronous, so checks on
 * what arrived first wait for a drain, a shutdown or the destination's end. The last test calls
 * the service's forwardLog directly.
 */
#include "extension/ExtensionTestSupport.hpp"

#include "extension/service/XPCLogDestination.hpp"
#include "platform/ipc/Frame.hpp"
#include "public/LogRecord.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

using namespace kv::testing;
using kv::ext::XPCLogDestination;

namespace {

// A sink that the test can hold shut, and that keeps what it is handed.
struct Sink {
    std::mutex mutex;
    std::condition_variable cv;
    // One entry per record in order of arrival, holding the raw JSON bytes of the frame's data
    // value.
    std::vector<kv::ByteBuffer> records;
    bool open = true;
    // Set by the first call and never reset, so it tells a test that the forwarding thread has
    // taken a record out of the queue and reached the sink.
    bool entered = false;

    void operator()(kv::ByteBuffer frames, std::size_t count) {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        // Waiting releases the mutex, which lets a test take it to set open while this call is
        // held here.
        cv.wait(lock, [&] { return open; });
        // receiveLog: frames, each with the record as its one data value.
        std::span<const std::uint8_t> rest(frames);
        // Each pass cuts one header and its body off the front of rest. With bodies of 10 and 20
        // bytes the second pass starts 10 bytes and one header in, and after it rest must be
        // empty, so count and the byte length have to agree.
        for (std::size_t i = 0; i < count; ++i) {
            // A failed ASSERT returns from this call only, not from the test. The rest of the
            // batch is then missing from records, and the test body goes on to see too few of
            // them.
            ASSERT_GE(rest.size(), kv::ipc::kFrameHeaderSize);
            const std::size_t size = kv::ipc::decodeHeader(rest.data());
            ASSERT_GE(rest.size(), kv::ipc::kFrameHeaderSize + size);
            auto decoded = kv::ipc::decodeBody(rest.subspan(kv::ipc::kFrameHeaderSize, size));
            ASSERT_TRUE(decoded.ok) << decoded.error;
            EXPECT_EQ(decoded.frame.selector, "receiveLog:");
            ASSERT_EQ(decoded.frame.values.size(), 1u);
            records.push_back(*decoded.frame.values.front().asData());
            rest = rest.subspan(kv::ipc::kFrameHeaderSize + size);
        }
        EXPECT_TRUE(rest.empty());
    }
    // Takes the mutex itself, so the caller must not hold it. An index past the end throws from
    // at() instead of reading beyond the vector.
    nlohmann::json json(std::size_t i) {
        std::lock_guard lock(mutex);
        return nlohmann::json::parse(records.at(i));
    }
};

}  // namespace

TEST(LogForwarding, RecordsTravelAsLogRecordsFromDebugUp) {
    auto sink = std::make_shared<Sink>();
    auto destination =
        std::make_shared<XPCLogDestination>([sink](kv::ByteBuffer d, std::size_t n) { (*sink)(std::move(d), n); }, 16);
    kv::log::Logger logger("extension", kv::log::Level::debug);
    logger.addDestination(destination);
    bool built = false;
    // The comma expression would set built if the macro evaluated its message. The logger's level
    // is debug, so a verbose line must cost nothing, not even the building of its text.
    KV_VERBOSE(logger, (built = true, "hidden"));
    KV_LOG_FN(logger, kv::log::Level::notice, "sendStatsToApp(allowWhenStopped:)", "notice line");
    KV_DEBUG(logger, "debug line");
    ASSERT_TRUE(destination->waitUntilDrained(std::chrono::seconds(5)));
    EXPECT_FALSE(built);
    ASSERT_EQ(sink->records.size(), 2u);
    auto notice = sink->json(0);
    EXPECT_EQ(notice["level"], 6);
    EXPECT_EQ(notice["message"], "notice line");
    EXPECT_EQ(notice["functionName"], "sendStatsToApp(allowWhenStopped:)");
    EXPECT_EQ(notice["fileName"], "LogForwardingTests");
    EXPECT_TRUE(notice["lineNumber"].is_number_integer());
    // The six keys are level, message, functionName, fileName, lineNumber and date; a field added
    // to the record's JSON fails here.
    EXPECT_EQ(notice.size(), 6u);
    // A form such as 2000-01-01T00:00:00Z has 10 characters for the day, 1 for the T, 8 for the
    // time and 1 for the Z, 20 in all. Fractions of a second would make it longer.
    EXPECT_EQ(notice["date"].get<std::string>().size(), 20u);  // whole seconds, "Z"
    EXPECT_EQ(sink->json(1)["level"], 0);

    // Text that is not UTF-8 arrives with replacement characters; the records around it intact.
    KV_INFO(logger, "bad \xff\xe4\xb8 end");
    // Quotes, a line break and multi-byte text all need the JSON escaping to be undone exactly, so
    // this record must come back byte for byte.
    KV_INFO(logger, "中文 \"quoted\"\n");
    ASSERT_TRUE(destination->waitUntilDrained(std::chrono::seconds(5)));
    ASSERT_EQ(sink->records.size(), 4u);
    auto replaced = kv::json::decode<kv::LogRecord>(sink->records[2]);
    EXPECT_EQ(replaced.message.substr(0, 4), "bad ");
    EXPECT_NE(replaced.message.find("\xef\xbf\xbd"), std::string::npos);  // U+FFFD
    EXPECT_EQ(kv::json::decode<kv::LogRecord>(sink->records[3]).message, "中文 \"quoted\"\n");
}

TEST(LogForwarding, AFullQueueDropsAndCountsWithoutBlockingTheCaller) {
    auto sink = std::make_shared<Sink>();
    sink->open = false;
    // Declared before the destination and the logger, so it is destroyed after them; the report
    // callback holds only a reference to it. A promise takes one value, so a second report would
    // throw in set_value.
    std::promise<std::uint64_t> reported;
    auto destination =
        std::make_shared<XPCLogDestination>([sink](kv::ByteBuffer d, std::size_t n) { (*sink)(std::move(d), n); }, 4,
                                            [&](std::uint64_t n) { reported.set_value(n); });
    kv::log::Logger logger("extension", kv::log::Level::debug);
    logger.addDestination(destination);
    KV_INFO(logger, "first");
    {
        // The forwarding thread is now stuck in the sink with the first record.
        std::unique_lock lock(sink->mutex);
        // Without this wait "first" might still occupy one of the 4 places, and then 7 lines would
        // be dropped instead of 6.
        sink->cv.wait(lock, [&] { return sink->entered; });
    }
    for (int i = 0; i < 10; ++i) KV_INFO(logger, "line " + std::to_string(i));  // returns although nothing moves
    EXPECT_EQ(destination->droppedTotal(), 6u);
    {
        std::lock_guard lock(sink->mutex);
        // Changed under the mutex, so the sink cannot check open, miss the notify and then go to
        // sleep for good.
        sink->open = true;
    }
    sink->cv.notify_all();
    auto future = reported.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get(), 6u);
    ASSERT_TRUE(destination->waitUntilDrained(std::chrono::seconds(5)));
    // Held to the end of the test, which is why the last record is parsed directly: Sink::json
    // would lock the same non-recursive mutex again.
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->records.size(), 5u);
    EXPECT_EQ(nlohmann::json::parse(sink->records.back())["message"], "line 3");
}

namespace {

std::shared_ptr<XPCLogDestination> destinationInto(const std::shared_ptr<Sink>& sink, std::size_t capacity,
                                                   XPCLogDestination::DropReport report = {}) {
    // The lambda holds its own shared_ptr, so the sink lives at least as long as the destination's
    // callback.
    return std::make_shared<XPCLogDestination>([sink](kv::ByteBuffer d, std::size_t n) { (*sink)(std::move(d), n); },
                                               capacity, std::move(report));
}

/// Marks the calling thread as the one that runs `loop`.
kv::log::LoopTurns turnsOf(asio::io_context& loop) {
    // The loop is captured by reference and must outlive the returned object. asio::post never
    // runs the function inline, so a turn's end queues behind the handlers that are already
    // waiting.
    return kv::log::LoopTurns([&loop](std::function<void()> f) { asio::post(loop, std::move(f)); });
}

// Locks the sink, so it must not be called with the sink's mutex held.
std::vector<std::string> messages(Sink& sink) {
    std::lock_guard lock(sink.mutex);
    std::vector<std::string> out;
    for (const auto& r : sink.records) out.push_back(nlohmann::json::parse(r)["message"]);
    return out;
}

std::vector<std::string> numbered(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("line " + std::to_string(i));
    return out;
}

}  // namespace

TEST(LogForwarding, ALoopHandsOnItsRecordsOncePerTurnInOrder) {
    struct Case {
        int handlers;
        int recordsEach;
        std::uint64_t handOvers;  // the bound is 128 records
    };
    // Three handlers of 12 make 36 records, below the bound, so the turn's end hands them on once.
    // One handler of 300 reaches the bound twice, at 128 and 256, and the turn's end hands on the
    // last 44, which makes 3. The capacity of 1000 exceeds both totals, so nothing is dropped.
    for (const Case c : {Case{3, 12, 1}, Case{1, 300, 3}}) {
        SCOPED_TRACE(::testing::Message() << c.handlers << " x " << c.recordsEach);
        auto sink = std::make_shared<Sink>();
        auto destination = destinationInto(sink, 1000);
        kv::log::Logger logger("extension", kv::log::Level::debug);
        logger.addDestination(destination);
        asio::io_context loop;
        // Shared by the handlers, so the numbering runs on from one to the next and the final
        // comparison covers order across handlers.
        int next = 0;
        // Queued before the loop runs: they all make one turn.
        for (int h = 0; h < c.handlers; ++h)
            asio::post(loop, [&] {
                for (int i = 0; i < c.recordsEach; ++i) KV_INFO(logger, "line " + std::to_string(next++));
            });
        {
            auto turns = turnsOf(loop);
            // The count is checked while turns still exists, because leaving the scope would also
            // hand on kept records and hide a turn end that never came.
            loop.run();
            // The turn has ended, and handed everything on without being asked.
            EXPECT_EQ(destination->handOvers(), c.handOvers);
        }
        ASSERT_TRUE(destination->waitUntilDrained(std::chrono::seconds(5)));
        EXPECT_EQ(messages(*sink), numbered(c.handlers * c.recordsEach));
    }

    // Outside a loop's turns every record is handed on by itself.
    auto sink = std::make_shared<Sink>();
    auto destination = destinationInto(sink, 1000);
    kv::log::Logger logger("extension", kv::log::Level::debug);
    logger.addDestination(destination);
    for (int i = 0; i < 3; ++i) KV_INFO(logger, "line " + std::to_string(i));
    ASSERT_TRUE(destination->waitUntilDrained(std::chrono::seconds(5)));
    EXPECT_EQ(destination->handOvers(), 3u);
    EXPECT_EQ(messages(*sink), numbered(3));
}

TEST(LogForwarding, KeptRecordsOutliveTheLoopAndReachAClosingDestination) {
    kv::log::Logger logger("extension", kv::log::Level::debug);
    {
        // The loop stops before its turn ends: the records go when its thread leaves the turns.
        auto sink = std::make_shared<Sink>();
        auto destination = destinationInto(sink, 100);
        logger.addDestination(destination);
        auto loop = std::make_unique<asio::io_context>();
        asio::post(*loop, [&] {
            KV_INFO(logger, "line 0");
            KV_INFO(logger, "line 1");
            // run() returns after this handler, so the turn end that was posted behind it stays in
            // the queue and nothing has been handed on yet.
            loop->stop();
        });
        {
            auto turns = turnsOf(*loop);
            loop->run();
            EXPECT_EQ(destination->handOvers(), 0u);
        }
        // Destroying an io_context destroys its queued handlers without running them. The two
        // records must already have left with turns.
        loop.reset();  // with the turn's end still queued
        ASSERT_TRUE(destination->waitUntilDrained(std::chrono::seconds(5)));
        EXPECT_EQ(messages(*sink), numbered(2));
        logger.removeAllDestinations();
    }
    {
        // The destination goes while this thread keeps its records; the loop's queued turn end
        // then finds nothing of it.
        auto sink = std::make_shared<Sink>();
        auto destination = destinationInto(sink, 100);
        logger.addDestination(destination);
        asio::io_context loop;
        auto turns = turnsOf(loop);
        KV_INFO(logger, "line 0");
        logger.removeAllDestinations();
        destination.reset();
        // Read straight after the reset with no drain wait, so the record has to be handed on and
        // delivered before the destination is gone.
        EXPECT_EQ(messages(*sink), numbered(1));
        loop.run();
    }
    {
        // Another loop keeps records in the middle of a turn: draining waits for them, and so
        // does a shutdown.
        auto sink = std::make_shared<Sink>();
        auto destination = destinationInto(sink, 100);
        logger.addDestination(destination);
        asio::io_context loop;
        std::promise<void> logged;
        std::promise<void> release;
        asio::post(loop, [&] {
            for (int i = 0; i < 5; ++i) KV_INFO(logger, "line " + std::to_string(i));
            logged.set_value();
            release.get_future().wait();
        });
        // Until the join the checks are EXPECT, not ASSERT: an early return would destroy a
        // joinable thread and end the process.
        std::thread runner([&] {
            auto turns = turnsOf(loop);
            loop.run();
        });
        logged.get_future().wait();
        // A zero timeout only asks for the present state. The five records are still kept by the
        // runner's thread, as its handler is blocked on release.
        EXPECT_FALSE(destination->waitUntilDrained(std::chrono::milliseconds(0)));
        auto closed = std::async(std::launch::async, [&] { destination->shutdown(); });
        release.set_value();
        EXPECT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        runner.join();
        EXPECT_EQ(messages(*sink), numbered(5));
        logger.removeAllDestinations();
    }
}

TEST(LogForwarding, ALoopsTurnThatOverfillsTheQueueIsCountedAndReported) {
    auto sink = std::make_shared<Sink>();
    sink->open = false;
    std::promise<std::uint64_t> reported;
    auto destination = destinationInto(sink, 100, [&](std::uint64_t n) { reported.set_value(n); });
    kv::log::Logger logger("extension", kv::log::Level::debug);
    logger.addDestination(destination);
    KV_INFO(logger, "first");
    {
        // The forwarding thread is now stuck in the sink with the first record.
        std::unique_lock lock(sink->mutex);
        sink->cv.wait(lock, [&] { return sink->entered; });
    }
    asio::io_context loop;
    asio::post(loop, [&] {
        for (int i = 0; i < 150; ++i) KV_INFO(logger, "line " + std::to_string(i));
    });
    {
        auto turns = turnsOf(loop);
        loop.run();
    }
    EXPECT_EQ(destination->droppedTotal(), 50u);
    {
        std::lock_guard lock(sink->mutex);
        sink->open = true;
    }
    sink->cv.notify_all();
    auto future = reported.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // One report carries all 50, although 150 records are more than the 128 that are handed on at
    // a time.
    EXPECT_EQ(future.get(), 50u);
    ASSERT_TRUE(destination->waitUntilDrained(std::chrono::seconds(5)));
    auto all = messages(*sink);
    ASSERT_EQ(all.size(), 101u);
    EXPECT_EQ(all.front(), "first");
    EXPECT_EQ(std::vector(all.begin() + 1, all.end()), numbered(100));
}

TEST(LogForwarding, RecordsWithoutAnApplicationAreDroppedNotReplayed) {
    ServiceFixture f;
    // No application is connected yet. If this record were held back for later, it would show up
    // in app->logs after connect.
    f.service->forwardLog(kv::json::encode(kv::LogRecord{}));
    auto app = std::make_shared<FakeApp>();
    f.connect(app);
    EXPECT_TRUE(app->logs.empty());
    auto record = kv::json::encode(kv::LogRecord{kv::LogRecordLevel::info, {}, "after", "f()", "F", 1});
    f.service->forwardLog(record);
    ASSERT_EQ(app->logs.size(), 1u);
    // The bytes must pass through unchanged; the service does not encode the record again.
    EXPECT_EQ(app->logs[0], record);
}
