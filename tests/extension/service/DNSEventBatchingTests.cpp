/*
 * Drives the service's queue of DNS runtime events on a hand-moved clock and checks when a batch
 * reaches the application, in what order, and when events are dropped instead. Events enter
 * through recordDNSRuntimeEvent, or through enqueueDNSRuntimeEvent where only the queue matters,
 * and leave as one encoded buffer in FakeApp's batches, which decodeBatch turns back into events.
 * Time passes only through scheduler.advance, so the 250 ms delay can be checked to the
 * millisecond.
 */
#include "extension/ExtensionTestSupport.hpp"

#include <gtest/gtest.h>

using namespace kv::testing;
using kv::DNSRuntimeEvent;
using kv::DNSRuntimeEventKind;
using kv::DNSRuntimeTransport;

namespace {

DNSRuntimeEvent event(DNSRuntimeEventKind kind, std::string host = "a.test") {
    return DNSRuntimeEvent(std::chrono::system_clock::now(), kind, DNSRuntimeTransport::udp, "curl", std::move(host),
                           "127.0.0.1:53", std::nullopt, 1, 1, "test");
}

std::vector<DNSRuntimeEvent> decodeBatch(const kv::ByteBuffer& data) {
    return kv::json::decode<std::vector<DNSRuntimeEvent>>(data);
}

struct BatchFixture : ServiceFixture {
    // Linking comes first, and the pending work is run, so that a test's events find a live
    // application.
    BatchFixture() {
        connection = connect(app);
        scheduler.runPending();
    }
    // Names count up from h0 again in each call, so the front of a batch shows whether the order
    // was kept.
    void record(int n, DNSRuntimeEventKind kind = DNSRuntimeEventKind::fakeIPAssigned) {
        for (int i = 0; i < n; ++i) service->recordDNSRuntimeEvent(event(kind, "h" + std::to_string(i) + ".test"));
    }
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<FakeConnection> connection;
};

}  // namespace

TEST(DNSEventBatching, EventsGoOutTogether250msAfterTheFirst) {
    BatchFixture f;
    f.record(1);
    f.scheduler.advance(0.2);
    f.record(30);  // no further delay is added by later events
    // This is 0.249 s after the first event; had the 30 later ones restarted the delay, it would
    // end only at 0.45 s.
    f.scheduler.advance(0.049);
    EXPECT_TRUE(f.app->batches.empty());
    f.scheduler.advance(0.001);
    ASSERT_EQ(f.app->batches.size(), 1u);
    auto batch = decodeBatch(f.app->batches[0]);
    ASSERT_EQ(batch.size(), 31u);
    EXPECT_EQ(batch.front().hostname, "h0.test");  // oldest first
    // The next event arms a new delay.
    f.record(1);
    f.scheduler.advance(0.249);
    EXPECT_EQ(f.app->batches.size(), 1u);
    f.scheduler.advance(0.001);
    EXPECT_EQ(f.app->batches.size(), 2u);
}

TEST(DNSEventBatching, The32ndPendingEventSendsAllAtOnce) {
    BatchFixture f;
    ExtensionLogCapture log;
    // The scheduler is not run after this, so the batch has to leave within the 32nd call itself.
    f.record(32);
    ASSERT_EQ(f.app->batches.size(), 1u);
    EXPECT_EQ(decodeBatch(f.app->batches[0]).size(), 32u);
    EXPECT_TRUE(f.service->pendingDNSRuntimeEvents().empty());
    // The armed delay was cancelled and finds nothing more to send.
    f.scheduler.advance(1.0);
    EXPECT_EQ(f.app->batches.size(), 1u);
    EXPECT_EQ(log.count("DNS runtime"), 0);
}

TEST(DNSEventBatching, OverflowDropsForwardedAndSkippedFirstThenTheOldest) {
    using K = DNSRuntimeEventKind;
    struct Case {
        std::vector<K> kinds;  // 129 events, oldest first
        std::size_t removed;   // position of the event that goes
    };
    std::vector<K> mixed(129, K::fakeIPAssigned);
    // The forwarded event at 9 goes although nine older ones stand before it; the skipped one at
    // 40 stays, since a single removal brings 129 down to 128.
    mixed[9] = K::forwarded;
    mixed[40] = K::skipped;
    std::vector<K> severe(129, K::servFail);
    // Even positions hold fakeIPAssigned and odd ones servFail, so neither kind that goes first is
    // present and age alone picks h0.
    for (std::size_t i = 0; i < severe.size(); i += 2) severe[i] = K::fakeIPAssigned;
    for (const auto& c : {Case{mixed, 9}, Case{severe, 0}}) {
        ServiceFixture f;  // no application: nothing is flushed while the queue fills
        for (std::size_t i = 0; i < c.kinds.size(); ++i)
            f.service->enqueueDNSRuntimeEvent(event(c.kinds[i], "h" + std::to_string(i)));
        auto pending = f.service->pendingDNSRuntimeEvents();
        ASSERT_EQ(pending.size(), 128u);
        for (const auto& e : pending) EXPECT_NE(e.hostname, "h" + std::to_string(c.removed));
        // Removing h9 leaves h0 in front; removing h0 moves h1 there.
        EXPECT_EQ(pending.front().hostname, c.removed == 0 ? "h1" : "h0");
    }
}

TEST(DNSEventBatching, WithoutAnApplicationEventsAreDroppedNotKept) {
    ServiceFixture f;
    ExtensionLogCapture log;
    for (int i = 0; i < 3; ++i) f.service->recordDNSRuntimeEvent(event(DNSRuntimeEventKind::forwarded));
    // The delay runs without a link too; at its end the three events are logged and discarded, so
    // an application linked later gets none of them.
    f.scheduler.advance(0.25);
    EXPECT_TRUE(log.contains("XPC连接不可用，丢弃 DNS runtime 事件批次: 3 条"));
    auto app = std::make_shared<FakeApp>();
    f.connect(app);
    f.scheduler.advance(1.0);
    EXPECT_TRUE(app->batches.empty());
}

TEST(DNSEventBatching, AnEndedConnectionDiscardsPendingEvents) {
    BatchFixture f;
    f.record(5);
    // Ending the current connection empties the queue, so nothing is left for the end of the
    // delay.
    f.service->connectionDidEnd(f.connection);
    f.scheduler.advance(1.0);
    EXPECT_TRUE(f.app->batches.empty());
    EXPECT_TRUE(f.service->pendingDNSRuntimeEvents().empty());
}

TEST(DNSEventBatching, TheLateEndOfAReplacedConnectionKeepsPendingEvents) {
    BatchFixture f;
    auto next = std::make_shared<FakeApp>();
    f.connect(next);
    f.record(2);
    // Only the end of the current connection may clear the queue; this one was replaced before the
    // two events were recorded.
    f.service->connectionDidEnd(f.connection);
    f.scheduler.advance(0.25);
    ASSERT_EQ(next->batches.size(), 1u);
    EXPECT_EQ(decodeBatch(next->batches[0]).size(), 2u);
}

TEST(DNSEventBatching, StopSendsPendingEventsBeforeEndingTheConnection) {
    BatchFixture f;
    f.record(3);
    // Three events are below the 32 that send at once and the clock stands still, so stop itself
    // has to push them out while the link exists.
    f.service->stop();
    ASSERT_EQ(f.app->batches.size(), 1u);
    EXPECT_EQ(decodeBatch(f.app->batches[0]).size(), 3u);
    EXPECT_EQ(f.connection->invalidated, 1);
}

TEST(DNSEventBatching, ARefusedBatchIsLoggedAndNotResent) {
    BatchFixture f;
    ExtensionLogCapture log;
    // The fake still stores a batch it refuses, so a size that stays at 1 means one attempt and no
    // retry.
    f.app->batchAnswer = false;
    f.record(2);
    f.scheduler.advance(0.25);
    EXPECT_TRUE(log.contains("App 未能接收 DNS runtime 事件批次: 2 条"));
    f.scheduler.advance(1.0);
    EXPECT_EQ(f.app->batches.size(), 1u);
}
