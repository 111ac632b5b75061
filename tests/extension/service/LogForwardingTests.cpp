#include "extension/ExtensionTestSupport.hpp"

#include "extension/service/XPCLogDestination.hpp"
#include "platform/ipc/Frame.hpp"
#include "public/LogRecord.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

using namespace kv::testing;
using kv::ext::XPCLogDestination;

namespace {

// A sink that the test can hold shut, and that keeps what it is handed.
struct Sink {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<kv::ByteBuffer> records;
    bool open = true;
    bool entered = false;

    void operator()(kv::ByteBuffer frames, std::size_t count) {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        // receiveLog: frames, each with the record as its one data value.
        std::span<const std::uint8_t> rest(frames);
        for (std::size_t i = 0; i < count; ++i) {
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
    EXPECT_EQ(notice.size(), 6u);
    EXPECT_EQ(notice["date"].get<std::string>().size(), 20u);  // whole seconds, "Z"
    EXPECT_EQ(sink->json(1)["level"], 0);

    // Text that is not UTF-8 arrives with replacement characters; the records around it intact.
    KV_INFO(logger, "bad \xff\xe4\xb8 end");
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
        sink->cv.wait(lock, [&] { return sink->entered; });
    }
    for (int i = 0; i < 10; ++i) KV_INFO(logger, "line " + std::to_string(i));  // returns although nothing moves
    EXPECT_EQ(destination->droppedTotal(), 6u);
    {
        std::lock_guard lock(sink->mutex);
        sink->open = true;
    }
    sink->cv.notify_all();
    auto future = reported.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get(), 6u);
    ASSERT_TRUE(destination->waitUntilDrained(std::chrono::seconds(5)));
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->records.size(), 5u);
    EXPECT_EQ(nlohmann::json::parse(sink->records.back())["message"], "line 3");
}

TEST(LogForwarding, RecordsWithoutAnApplicationAreDroppedNotReplayed) {
    ServiceFixture f;
    f.service->forwardLog(kv::json::encode(kv::LogRecord{}));
    auto app = std::make_shared<FakeApp>();
    f.connect(app);
    EXPECT_TRUE(app->logs.empty());
    auto record = kv::json::encode(kv::LogRecord{kv::LogRecordLevel::info, {}, "after", "f()", "F", 1});
    f.service->forwardLog(record);
    ASSERT_EQ(app->logs.size(), 1u);
    EXPECT_EQ(app->logs[0], record);
}
