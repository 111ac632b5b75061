#include "extension/ExtensionTestSupport.hpp"

#include "extension/service/ProxyConnectionStats.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <thread>

using namespace kv::testing;
using kv::ProxyConnection;
using kv::ProxyConnectionStatus;
using kv::ext::ProxyConnectionStats;

namespace {

struct StatsFixture {
    explicit StatsFixture(kv::ext::ExtensionSettings settings = {}) {
        stats = ProxyConnectionStats::create(scheduler, settings, [this] { return proxy; });
    }
    ~StatsFixture() {
        stats.reset();
        scheduler.runPending();
    }
    std::vector<ProxyConnection> push(std::size_t i) {
        return kv::json::decode<std::vector<ProxyConnection>>(app->stats.at(i));
    }
    ProxyConnection connection(std::string source = "curl") {
        return ProxyConnection(std::move(source), "1.2.3.4:443", "127.0.0.1:1080", ProxyConnectionStatus::connecting,
                               std::chrono::system_clock::now(), "Web");
    }

    ManualScheduler scheduler;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<kv::AppCommunication> proxy = app;
    std::shared_ptr<ProxyConnectionStats> stats;
};

}  // namespace

TEST(ConnectionStats, IdleTableSendsTwoEmptyListsThenPausesUntilAConnectionArrives) {
    StatsFixture f;
    ExtensionLogCapture log;
    bool started = false;
    f.stats->startLogging([&] { started = true; });
    f.scheduler.runPending();
    EXPECT_TRUE(started);
    ASSERT_EQ(f.app->stats.size(), 1u);
    EXPECT_EQ(std::string(f.app->stats[0].begin(), f.app->stats[0].end()), "[]");
    f.scheduler.advance(0.5);
    EXPECT_EQ(f.app->stats.size(), 2u);
    EXPECT_TRUE(f.stats->isPausedSending());
    EXPECT_EQ(log.count("连续两次发送空列表，暂停后续发送直到有新连接"), 1);
    EXPECT_EQ(log.count("连接统计数据已成功发送到App"), 1);  // the second empty send is not logged as success
    f.scheduler.advance(5.0);
    EXPECT_EQ(f.app->stats.size(), 2u);
    // A new connection ends the pause; the next period sends the table.
    f.stats->addConnection(f.connection());
    f.scheduler.runPending();
    EXPECT_FALSE(f.stats->isPausedSending());
    f.scheduler.advance(0.5);
    ASSERT_EQ(f.app->stats.size(), 3u);
    EXPECT_EQ(f.push(2).size(), 1u);
    f.scheduler.advance(0.5);
    EXPECT_EQ(f.app->stats.size(), 4u);
}

TEST(ConnectionStats, TotalsAndStatesNeverGoBackwards) {
    StatsFixture f;
    f.stats->startLogging();
    auto c = f.connection();
    auto id = c.id;
    auto counters = std::make_shared<kv::ext::ConnectionCounters>();
    f.stats->addConnection(c, counters);
    f.stats->updateConnection(id, ProxyConnectionStatus::connected, std::nullopt, std::nullopt);
    f.stats->updateConnection(id, std::nullopt, 500, 40);
    f.stats->updateConnection(id, ProxyConnectionStatus::disconnected, 900, 70);
    // Updates that were overtaken on their way: older totals and earlier states.
    f.stats->updateConnection(id, ProxyConnectionStatus::connected, 600, std::nullopt);
    f.stats->updateConnection(id, ProxyConnectionStatus::failed, std::nullopt, 10);
    f.scheduler.advance(0.5);
    auto row = f.push(f.app->stats.size() - 1).at(0);
    EXPECT_EQ(row.status, ProxyConnectionStatus::disconnected);
    EXPECT_EQ(row.bytesIn, 900);
    EXPECT_EQ(row.bytesOut, 70);
    // Counters bumped by the relay are read by the next push, and only raise the totals.
    counters->addBytesIn(1500);
    counters->addBytesOut(20);
    f.scheduler.advance(0.5);
    row = f.push(f.app->stats.size() - 1).at(0);
    EXPECT_EQ(row.bytesIn, 1500);
    EXPECT_EQ(row.bytesOut, 70);
    // An update after the removal does not bring the record back.
    f.stats->removeConnection(id);
    f.stats->updateConnection(id, ProxyConnectionStatus::connected, 1, 1);
    f.scheduler.runPending();
    EXPECT_EQ(f.stats->connectionCount(), 0);
}

TEST(ConnectionStats, DeferredRowChangesWaitForThePushOrTheNextOperation) {
    StatsFixture f;
    f.stats->setDeferRowChanges(true);
    f.stats->startLogging();
    f.scheduler.runPending();
    const auto posts = f.scheduler.postCount();
    auto c = f.connection();
    f.stats->addConnection(c);
    f.stats->updateConnection(c.id, ProxyConnectionStatus::connected, std::nullopt, std::nullopt);
    f.stats->removeConnectionLater(kv::UUID::random());
    // Nothing woke the loop: the rows are not in the table yet.
    EXPECT_EQ(f.scheduler.postCount(), posts);
    f.scheduler.runPending();
    EXPECT_EQ(f.stats->connectionCount(), 0);
    // The next push takes them first.
    f.scheduler.advance(0.5);
    auto rows = f.push(f.app->stats.size() - 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, ProxyConnectionStatus::connected);

    // An operation somebody waits for carries the waiting changes, in their order.
    f.stats->updateConnection(c.id, ProxyConnectionStatus::disconnected, 7, 3);
    bool added = false;
    f.stats->addConnection(f.connection("wget"), {}, [&] { added = true; });
    f.scheduler.runPending();
    EXPECT_TRUE(added);
    EXPECT_EQ(f.stats->connectionCount(), 2);

    // However many wait, the queue stays bounded: enough of them wake the loop.
    for (int i = 0; i < 300; ++i) f.stats->addConnection(f.connection());
    f.scheduler.runPending();
    EXPECT_GE(f.stats->connectionCount(), 2 + 256);
}

TEST(ConnectionStats, UpdatesLogOnlyWhatTheyCarry) {
    StatsFixture f;
    f.stats->startLogging();
    auto c = f.connection();
    f.stats->addConnection(c);
    f.scheduler.runPending();
    ExtensionLogCapture log;
    f.stats->updateConnection(c.id, ProxyConnectionStatus::connected, std::nullopt, std::nullopt);
    f.stats->updateConnection(c.id, std::nullopt, std::nullopt, 25);
    f.stats->updateConnection(c.id, std::nullopt, std::nullopt, std::nullopt);
    f.stats->updateConnection(kv::UUID::random(), ProxyConnectionStatus::failed, 1, 1);
    f.scheduler.runPending();
    auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "连接状态变更: ID=" + c.id.uuidString() + ", 新状态=connected");
    EXPECT_EQ(records[1].message, "连接流量变更: ID=" + c.id.uuidString() + ", 接收=0, 发送=25");
    EXPECT_EQ(records[1].functionName, "updateConnection(id:status:bytesIn:bytesOut:)");
}

TEST(ConnectionStats, StopSendsOneEmptyListAndNothingAfter) {
    StatsFixture f;
    f.stats->startLogging();
    f.stats->addConnection(f.connection());
    f.scheduler.advance(0.5);
    auto sent = f.app->stats.size();
    bool stopped = false;
    f.stats->stopLogging([&] { stopped = true; });
    f.scheduler.runPending();
    EXPECT_TRUE(stopped);
    ASSERT_EQ(f.app->stats.size(), sent + 1);
    EXPECT_TRUE(f.push(sent).empty());
    // Off: nothing is kept, nothing is sent, also not after a later start.
    f.stats->addConnection(f.connection());
    f.scheduler.advance(3.0);
    EXPECT_EQ(f.app->stats.size(), sent + 1);
    f.stats->startLogging();
    f.scheduler.runPending();
    EXPECT_TRUE(f.push(f.app->stats.size() - 1).empty());
    // A second stop while off still sends one empty list.
    f.stats->stopLogging();
    f.stats->stopLogging();
    f.scheduler.runPending();
    EXPECT_EQ(f.app->stats.size(), sent + 4);
}

TEST(ConnectionStats, UnansweredSendsCompleteAsFailedAndKeepTheRhythm) {
    kv::ext::ExtensionSettings settings;
    settings.statsReplyTimeout = std::chrono::seconds(2);
    StatsFixture f(settings);
    ExtensionLogCapture log;
    f.app->statsAnswer.reset();
    bool started = false;
    f.stats->startLogging([&] { started = true; });
    f.stats->addConnection(f.connection());
    f.scheduler.runPending();
    EXPECT_FALSE(started);
    f.scheduler.advance(2.0);
    EXPECT_TRUE(started);  // the bound completes the first send
    EXPECT_EQ(log.count("发送连接统计数据失败"), 1);
    // The periodic send of 0.5 s fails at 2.5 s; the next one follows a period later.
    EXPECT_EQ(f.app->stats.size(), 2u);
    f.scheduler.advance(0.99);
    EXPECT_EQ(log.count("发送连接统计数据失败"), 2);
    EXPECT_EQ(f.app->stats.size(), 2u);
    f.scheduler.advance(0.01);
    EXPECT_EQ(f.app->stats.size(), 3u);
    // A late answer after the bound changes nothing.
    f.app->statsReplies.front()(true);
    f.scheduler.runPending();
    EXPECT_EQ(log.count("连接统计数据已成功发送到App"), 0);
}

TEST(ConnectionStats, WithoutAnApplicationTheTableIsKeptAndEachPeriodWarns) {
    StatsFixture f;
    ExtensionLogCapture log;
    f.proxy.reset();
    f.stats->startLogging();
    for (int i = 0; i < 3; ++i) f.stats->addConnection(f.connection());
    f.scheduler.advance(1.5);
    EXPECT_EQ(log.count("XPC连接不可用，无法发送统计数据"), 4);
    EXPECT_EQ(f.stats->connectionCount(), 3);
    f.proxy = f.app;
    f.scheduler.advance(0.5);
    ASSERT_EQ(f.app->stats.size(), 1u);
    EXPECT_EQ(f.push(0).size(), 3u);
}

// Operations made before the main loop runs go out in one post, and each thread's operations
// arrive in the order it made them, none lost.
TEST(ConnectionStats, BurstsTakeOnePostAndKeepEachThreadsOrder) {
    StatsFixture f;
    f.stats->startLogging();
    f.scheduler.runPending();
    const auto postsBefore = f.scheduler.postCount();
    constexpr int kThreads = 4, kPerThread = 50;
    std::vector<std::vector<kv::UUID>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto c = f.connection();
                auto id = c.id;
                ids[t].push_back(id);
                f.stats->addConnection(std::move(c));
                f.stats->updateConnection(id, ProxyConnectionStatus::connected, std::nullopt, std::nullopt);
                f.stats->updateConnection(id, ProxyConnectionStatus::disconnected, 100 + i, 7);
                if (i % 2 == 0) f.stats->removeConnection(id);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(f.scheduler.postCount() - postsBefore, 1u);
    f.scheduler.runPending();
    EXPECT_EQ(f.stats->connectionCount(), kThreads * kPerThread / 2);
    f.stats->sendStatsToApp(false);
    f.scheduler.runPending();
    auto rows = f.push(f.app->stats.size() - 1);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
    for (const auto& row : rows) {
        EXPECT_EQ(row.status, ProxyConnectionStatus::disconnected);
        EXPECT_EQ(row.bytesOut, 7);
        EXPECT_EQ(row.bytesIn % 2, 1) << "only the odd ones stay";
    }
    // Work queued while a batch runs goes out in a post of its own, after it.
    f.stats->addConnection(f.connection(), {}, [&] { f.stats->removeConnection(ids[0][1]); });
    f.scheduler.runPending();
    EXPECT_EQ(f.stats->connectionCount(), kThreads * kPerThread / 2);
}

// Finished rows leave the table once the removal delay has passed since each finished, all
// through one sweep timer; rows finished later stay until their own time.
TEST(ConnectionStats, FinishedRowsLeaveAfterTheRemovalDelay) {
    StatsFixture f;
    ExtensionLogCapture log;
    f.stats->startLogging();
    std::vector<kv::UUID> ids;
    for (int i = 0; i < 4; ++i) {
        auto c = f.connection();
        ids.push_back(c.id);
        f.stats->addConnection(c);
    }
    f.scheduler.runPending();
    const auto timersBefore = f.scheduler.pendingTimers();
    f.stats->removeConnectionLater(ids[0]);
    f.stats->removeConnectionLater(ids[1]);
    f.scheduler.runPending();
    EXPECT_EQ(f.scheduler.pendingTimers(), timersBefore + 1);  // one sweep for both
    f.scheduler.advance(2.0);
    f.stats->removeConnectionLater(ids[2]);
    f.scheduler.advance(2.9);
    EXPECT_EQ(f.stats->connectionCount(), 4);
    f.scheduler.advance(0.2);  // 5.1 s after the first two
    EXPECT_EQ(f.stats->connectionCount(), 2);
    EXPECT_EQ(log.count("连接已从统计中移除: ID=" + ids[0].uuidString()), 1);
    f.scheduler.advance(2.0);
    EXPECT_EQ(f.stats->connectionCount(), 1);  // the one still running stays
    f.scheduler.advance(30.0);
    EXPECT_EQ(f.stats->connectionCount(), 1);
    auto rows = f.push(f.app->stats.size() - 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, ids[3]);
    EXPECT_EQ(f.scheduler.pendingTimers(), timersBefore);  // no sweep waits with nothing to remove
}

TEST(ConnectionStats, RowsReachTheApplicationExactlyAsEntered) {
    StatsFixture f;
    f.stats->startLogging();
    const auto now = std::chrono::system_clock::now();
    using Text = std::optional<std::string>;
    struct Case {
        std::string source, rule;
        Text hostname, endpoint, target;
        bool remoteDNS;
    };
    // Addresses equal to the destination or not, absent or not; names shared by several rows,
    // and more distinct names than the table keeps at hand.
    std::vector<Case> cases = {
        {"curl", "Web", std::nullopt, "1.2.3.4:443", "1.2.3.4:443", false},
        {"curl", "Web", "example.test", "1.2.3.4:443", "example.test:443", true},
        {"curl", "Web", std::nullopt, std::nullopt, std::nullopt, false},
        {"wget", "Web", "a.test", "5.6.7.8:80", "1.2.3.4:443", true},
        {"curl", "Mail", std::nullopt, "1.2.3.4:443", std::nullopt, false},
    };
    for (int i = 0; i < 10; ++i)
        cases.push_back({"app" + std::to_string(i), "Rule", std::nullopt, std::nullopt, "x:1", false});
    cases.push_back(cases.front());
    std::map<std::string, nlohmann::json> expected;
    for (const auto& c : cases) {
        ProxyConnection row(c.source, "1.2.3.4:443", "127.0.0.1:1080", ProxyConnectionStatus::connected, now, c.rule,
                            c.hostname, c.endpoint, c.target, c.remoteDNS);
        row.bytesIn = 7;
        row.bytesOut = 9;
        auto encoded = kv::json::encode(row);
        expected[row.id.uuidString()] = nlohmann::json::parse(encoded.begin(), encoded.end());
        f.stats->addConnection(std::move(row));
    }
    f.scheduler.advance(0.5);
    const auto& payload = f.app->stats.back();
    auto pushed = nlohmann::json::parse(payload.begin(), payload.end());
    ASSERT_EQ(pushed.size(), expected.size());
    for (const auto& row : pushed) EXPECT_EQ(row, expected.at(row.at("id").get<std::string>())) << row.dump();
}

// A push is written row by row where the rows are kept; its bytes are the document encoder's for
// the same rows, also where a text is not valid UTF-8 (the document form replaces it).
TEST(ConnectionStats, PushesCarryTheDocumentEncodersBytes) {
    StatsFixture f;
    f.stats->startLogging();
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    using Text = std::optional<std::string>;
    struct Case {
        std::string source, destination, rule;
        Text hostname, endpoint, target;
        std::int64_t counted;
    };
    const std::vector<Case> valid = {
        {"curl", "1.2.3.4:443", "Web", std::nullopt, "1.2.3.4:443", "1.2.3.4:443", 0},
        {"微信 \"beta\"\n", "[::1]:8443", "规则\t1", "例子.test", "[::1]:8443", "例子.test:8443", 1'234'567'890'123},
        {"curl", "5.6.7.8:80", "Web", std::nullopt, std::nullopt, std::nullopt, 5},
        {"a\\b\x01", "9.9.9.9:53", "", "", "", "x:1", 17},
    };
    const std::vector<Case> invalid = [&] {
        auto table = valid;
        table.push_back({"bad \xc0\xaf", "1.1.1.1:1", "Web", "h\xff", std::nullopt, std::nullopt, 3});
        return table;
    }();
    for (const std::vector<Case>* table : {&valid, &invalid}) {
        SCOPED_TRACE(table == &valid ? "valid UTF-8" : "with invalid UTF-8");
        f.stats->startLogging();  // a fresh table
        std::map<std::string, ProxyConnection> entered;
        for (const auto& c : *table) {
            ProxyConnection row(c.source, c.destination, "127.0.0.1:1080", ProxyConnectionStatus::connected, start,
                                c.rule, c.hostname, c.endpoint, c.target, c.hostname.has_value());
            auto counters = std::make_shared<kv::ext::ConnectionCounters>();
            counters->addBytesIn(c.counted);
            counters->addBytesOut(c.counted / 3);
            row.bytesIn = c.counted;
            row.bytesOut = c.counted / 3;
            entered.emplace(row.id.uuidString(), row);
            f.stats->addConnection(row, counters);
        }
        f.scheduler.advance(0.5);
        const auto payload = f.app->stats.back();
        // The table's own order, then the rows as entered in that order.
        std::vector<ProxyConnection> expected;
        for (const auto& row : kv::json::decode<std::vector<ProxyConnection>>(payload))
            expected.push_back(entered.at(row.id.uuidString()));
        ASSERT_EQ(expected.size(), table->size());
        const auto document = kv::json::encode(expected);
        EXPECT_EQ(std::string(payload.begin(), payload.end()), std::string(document.begin(), document.end()));
    }
}
