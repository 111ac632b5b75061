// The two-way relay between a captured flow and a proxy connection, over loopback sockets:
// half-closes, simultaneous ends, errors on either side, and one report per relay; each through
// the splice relay, the kernel relay joining at once, and the kernel relay joining a moment
// later (after the splice relay has begun); then when the kernel relay joins.

#include "tests/extension/relay/FlowRelayFixture.hpp"

namespace {

using namespace kv::testing::flowrelay;

INSTANTIATE_TEST_SUITE_P(Paths, FlowRelay, ::testing::Values(Mode::splice, Mode::kernel, Mode::joinedLater),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Mode::splice: return "splice";
                                 case Mode::kernel: return "kernel";
                                 case Mode::joinedLater: return "joinedLater";
                             }
                             return "";
                         });

TEST_P(FlowRelay, ApplicationHalfCloseKeepsTheWayBackOpen) {
    auto started = start(kv::ByteBuffer{'e', 'a', 'r', 'l', 'y'});
    Relay& relay = *started;
    EXPECT_EQ(readText(relay.app(), 5), "early");  // bytes read past the CONNECT reply come first
    writeText(relay.app(), "request");
    relay.app().shutdown(asio::socket_base::shutdown_send);

    auto upstream = readToEnd(relay.remote());
    EXPECT_EQ(upstream.data, "request");
    EXPECT_EQ(upstream.end, asio::error::eof);  // the end reached the proxy as a half-close
    EXPECT_EQ(relay.reportCount(), 0u);

    writeText(relay.remote(), "late answer");
    EXPECT_EQ(readText(relay.app(), 11), "late answer");
    relay.remote().shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(readToEnd(relay.app()).end, asio::error::eof);

    auto reports = relay.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::nullopt);
    EXPECT_EQ(relay.sent(), 7);
    EXPECT_EQ(relay.received(), 5 + 11);
}

// The lines of ends and errors name the application ("test") and the destination (" [x]") as
// the request described them, also once the kernel relay has let go of what set it up.
TEST_P(FlowRelay, EndsAndErrorsAreLoggedWithTheRequestsNames) {
    {
        kv::testing::ExtensionLogCapture log;
        auto started = start();
        Relay& relay = *started;
        relay.app().shutdown(asio::socket_base::shutdown_send);
        EXPECT_EQ(readToEnd(relay.remote()).end, asio::error::eof);
        relay.remote().shutdown(asio::socket_base::shutdown_send);
        EXPECT_EQ(readToEnd(relay.app()).end, asio::error::eof);
        ASSERT_EQ(relay.reports().size(), 1u);
        EXPECT_EQ(log.count("从 test 读取流量完成，可能是客户端已完成发送"), 1);
        EXPECT_EQ(log.count("从  [x] 到 test 的数据接收完成，服务端已关闭连接"), 1);
    }
    kv::testing::ExtensionLogCapture log;
    auto started = start();
    Relay& relay = *started;
    kv::testing::reset(relay.app());
    ASSERT_EQ(relay.reports().size(), 1u);
    // Which side notices first differs between the paths; each line names both exactly.
    const std::string_view named[] = {"从 test 读取流量错误: ", "从  [x] 到 test 的连接断开: ",
                                      "从 test 到  [x] 的流量转发错误: ", "从  [x] 返回到 test 的流量转发错误: "};
    bool found = false;
    for (const auto& message : log.messages())
        for (auto prefix : named) found = found || message.starts_with(prefix);
    EXPECT_TRUE(found) << ::testing::PrintToString(log.messages());
}

TEST_P(FlowRelay, CountsReachTheTableWhileTheRelayRuns) {
    auto started = start();
    Relay& relay = *started;
    const std::string up(300'000, 'u');
    writeText(relay.app(), up);
    EXPECT_TRUE(readText(relay.remote(), up.size()) == up);
    writeText(relay.remote(), "answer");
    EXPECT_EQ(readText(relay.app(), 6), "answer");
    relay.settle();
    if (kernel()) kernel()->refreshCounts();  // what the statistics tick does
    EXPECT_EQ(relay.sent(), static_cast<std::int64_t>(up.size()));
    EXPECT_EQ(relay.received(), 6);
    EXPECT_EQ(relay.reportCount(), 0u);
    if (kernel()) kernel()->refreshCounts();  // nothing counted twice
    EXPECT_EQ(relay.sent(), static_cast<std::int64_t>(up.size()));
    relay.app().shutdown(asio::socket_base::shutdown_send);
    relay.remote().shutdown(asio::socket_base::shutdown_send);
    ASSERT_EQ(relay.reports().size(), 1u);
    EXPECT_EQ(relay.sent(), static_cast<std::int64_t>(up.size()));
    EXPECT_EQ(relay.received(), 6);
}

TEST_P(FlowRelay, EarlyBytesTheApplicationCannotTakeAtOnceStillComeFirst) {
    const std::string early(4'000'000, 'e');
    // The sockets are joined once the early bytes are out: the application reads first.
    auto started = start(kv::ByteBuffer(early.begin(), early.end()), false);
    Relay& relay = *started;
    writeText(relay.remote(), "after");  // waits in the proxy socket meanwhile
    EXPECT_TRUE(readText(relay.app(), early.size() + 5) == early + "after");
    if (kernel()) {
        EXPECT_TRUE(relay.joined());
    }
    relay.remote().shutdown(asio::socket_base::shutdown_send);
    relay.app().shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(readToEnd(relay.app()).end, asio::error::eof);
    ASSERT_EQ(relay.reports().size(), 1u);
    EXPECT_EQ(relay.received(), static_cast<std::int64_t>(early.size() + 5));
}

TEST_P(FlowRelay, ProxyHalfCloseKeepsTheWayOutOpen) {
    auto started = start();
    Relay& relay = *started;
    writeText(relay.remote(), "banner");
    relay.remote().shutdown(asio::socket_base::shutdown_send);
    auto down = readToEnd(relay.app());
    EXPECT_EQ(down.data, "banner");
    EXPECT_EQ(down.end, asio::error::eof);
    EXPECT_EQ(relay.reportCount(), 0u);

    writeText(relay.app(), "still sending");
    EXPECT_EQ(readText(relay.remote(), 13), "still sending");
    relay.app().shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(readToEnd(relay.remote()).end, asio::error::eof);

    auto reports = relay.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::nullopt);
    EXPECT_EQ(relay.sent(), 13);
    EXPECT_EQ(relay.received(), 6);
}

/// Exchanges of sizes around the relay's own read (64 bytes) and its turn from copying to splice
/// (64 KiB): every byte arrives, in order, both ways, with the ends and exact counts.
TEST_P(FlowRelay, ExchangesAroundTheCopyAndSpliceSizesArriveWhole) {
    for (std::size_t size : {1u, 63u, 64u, 65u, 65'535u, 65'536u, 65'537u, 200'000u}) {
        SCOPED_TRACE(size);
        auto started = start({}, true, nullptr, true);
        Relay& relay = *started;
        std::string up(size, 'u'), down(size, 'd');
        for (std::size_t i = 0; i < size; ++i) up[i] = static_cast<char>('a' + i % 26);
        std::thread appWriter([&] { writeText(relay.app(), up); });
        EXPECT_TRUE(readText(relay.remote(), size) == up);
        appWriter.join();
        // Alone, or joined at the start, the splice relay keeps the proxy socket alive from the start.
        EXPECT_TRUE(relay.proxyKeptAlive());
        std::thread remoteWriter([&] {
            writeText(relay.remote(), down);
            relay.remote().shutdown(asio::socket_base::shutdown_send);
        });
        auto atApp = readToEnd(relay.app());
        remoteWriter.join();
        EXPECT_TRUE(atApp.data == down);
        EXPECT_EQ(atApp.end, asio::error::eof);
        relay.app().shutdown(asio::socket_base::shutdown_send);
        EXPECT_EQ(readToEnd(relay.remote()).end, asio::error::eof);
        auto reports = relay.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], std::nullopt);
        EXPECT_EQ(relay.sent(), static_cast<std::int64_t>(size));
        EXPECT_EQ(relay.received(), static_cast<std::int64_t>(size));
    }
}

TEST_P(FlowRelay, BothSidesEndingTogetherAfterABulkExchangeGiveOneReport) {
    auto started = start();
    Relay& relay = *started;
    std::string up(3'000'000, 'u'), down(2'000'000, 'd');
    // Both sides write everything before reading: the relay must not stall on full buffers.
    std::thread appWriter([&] {
        writeText(relay.app(), up);
        relay.app().shutdown(asio::socket_base::shutdown_send);
    });
    std::thread remoteWriter([&] {
        writeText(relay.remote(), down);
        relay.remote().shutdown(asio::socket_base::shutdown_send);
    });
    auto atRemote = readToEnd(relay.remote());
    auto atApp = readToEnd(relay.app());
    appWriter.join();
    remoteWriter.join();
    EXPECT_TRUE(atRemote.data == up);
    EXPECT_TRUE(atApp.data == down);
    EXPECT_EQ(atRemote.end, asio::error::eof);
    EXPECT_EQ(atApp.end, asio::error::eof);

    auto reports = relay.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::nullopt);
    EXPECT_EQ(relay.sent(), static_cast<std::int64_t>(up.size()));
    EXPECT_EQ(relay.received(), static_cast<std::int64_t>(down.size()));
}

TEST_P(FlowRelay, AnErrorAfterOneDirectionEndedStillEndsTheOther) {
    auto started = start();
    Relay& relay = *started;
    relay.app().shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(readToEnd(relay.remote()).end, asio::error::eof);
    kv::testing::reset(relay.remote());
    auto end = readToEnd(relay.app());
    EXPECT_NE(end.end, asio::error::would_block) << "the application was left waiting";
    auto reports = relay.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].has_value());
}

/// The relays of one loop share what watches their ends: each end reaches its own relay only.
TEST_P(FlowRelay, RelaysOnOneLoopEachSeeOnlyTheirOwnEnds) {
    kv::async::EventLoopThread loop;
    std::vector<std::unique_ptr<Relay>> relays;
    for (int i = 0; i < 3; ++i) relays.push_back(start({}, true, &loop));
    kv::testing::reset(relays[1]->app());
    readToEnd(relays[1]->remote());
    ASSERT_EQ(relays[1]->reports().size(), 1u);
    relays[0]->remote().shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(readToEnd(relays[0]->app()).end, asio::error::eof);
    for (int i : {0, 2}) {
        SCOPED_TRACE(i);
        writeText(relays[i]->app(), "still");
        EXPECT_EQ(readText(relays[i]->remote(), 5), "still");
        EXPECT_EQ(relays[i]->reportCount(), 0u);
        relays[i]->app().shutdown(asio::socket_base::shutdown_send);
        if (i == 2) relays[i]->remote().shutdown(asio::socket_base::shutdown_send);
        EXPECT_EQ(readToEnd(relays[i]->remote()).end, asio::error::eof);
        auto reports = relays[i]->reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], std::nullopt);
    }
}

TEST_P(FlowRelay, ARelayWhoseSidesEndedBeforeItStartedStillCompletes) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "the proxy had reset" : "both sides had half-closed");
        // Both ends are known at the first look, so the relay ends before anything waits.
        Relay relay(kernel(), {}, [&](asio::ip::tcp::socket& app, asio::ip::tcp::socket& remote) {
            app.shutdown(asio::socket_base::shutdown_send);
            if (reset)
                kv::testing::reset(remote);
            else
                remote.shutdown(asio::socket_base::shutdown_send);
        });
        if (GetParam() == Mode::kernel) {
            EXPECT_FALSE(relay.joined()) << "the kernel joined a socket whose peer had ended";
        }
        auto reports = relay.reports();
        if (GetParam() == Mode::joinedLater) {
            EXPECT_EQ(relay.joinsTried(), 0u) << "ended on the splice relay, before any join";
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].has_value(), reset);
        EXPECT_TRUE(relay.returned()) << "the relay's awaitable never completed";
    }
}

/// Short exchanges, many at once, with the relays' strands on several threads: every one ends
/// with the answer, the end of both streams and one report.
TEST_P(FlowRelay, ManyShortExchangesAcrossThreadsAllFinish) {
    constexpr int kRounds = 4, kAtOnce = 50;
    std::mutex mutex;
    std::condition_variable changed;
    int reports = 0, failedReports = 0, peersDone = 0, peerFailures = 0;
    asio::io_context relayIo, peerIo;
    auto relayGuard = asio::make_work_guard(relayIo);
    auto peerGuard = asio::make_work_guard(peerIo);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { relayIo.run(); });
    threads.emplace_back([&] { peerIo.run(); });
    // Stops both loops before anything they use goes, also when an assertion returns early.
    auto stop = [&](void*) {
        relayIo.stop();
        peerIo.stop();
        for (auto& thread : threads) thread.join();
    };
    std::unique_ptr<void, decltype(stop)> stopper(&stop, stop);
    auto peerEnded = [&](bool ok) {
        std::lock_guard lock(mutex);
        ++peersDone;
        if (!ok) ++peerFailures;
        changed.notify_all();
    };
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kAtOnce; ++i) {
            auto [app, flowSocket] = kv::testing::loopbackPair(peerIo, asio::make_strand(relayIo));
            auto flow = std::make_shared<kv::netext::NEAppProxyTCPFlow>(
                std::move(flowSocket), asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.1"), 80),
                kv::netext::NEFlowMetaData{});
            auto [remote, proxySocket] = kv::testing::loopbackPair(peerIo, flow->executor());
            // The application: a request, its answer, then its end and the server's.
            asio::co_spawn(
                peerIo,
                [&, app = std::move(app)]() mutable -> asio::awaitable<void> {
                    char answer[4];
                    auto [we, wn] = co_await asio::async_write(app, asio::buffer("Eping", 5), tuple);
                    auto [re, rn] = co_await asio::async_read(app, asio::buffer(answer), tuple);
                    app.shutdown(asio::socket_base::shutdown_send);
                    char end;
                    auto [ee, en] = co_await app.async_read_some(asio::buffer(&end, 1), tuple);
                    peerEnded(!we && !re && std::string_view(answer, 4) == "ping" && ee == asio::error::eof);
                },
                asio::detached);
            // The server: answers, then ends when the application has.
            asio::co_spawn(
                peerIo,
                [&, remote = std::move(remote)]() mutable -> asio::awaitable<void> {
                    char request[5];
                    auto [re, rn] = co_await asio::async_read(remote, asio::buffer(request), tuple);
                    auto [we, wn] = co_await asio::async_write(remote, asio::buffer(request + 1, 4), tuple);
                    char end;
                    auto [ee, en] = co_await remote.async_read_some(asio::buffer(&end, 1), tuple);
                    remote.shutdown(asio::socket_base::shutdown_send);
                    peerEnded(!re && !we && ee == asio::error::eof);
                },
                asio::detached);
            ProxyCallbacks callbacks;
            callbacks.onDisconnected = [&](const std::optional<kv::Error>& error) {
                std::lock_guard lock(mutex);
                ++reports;
                if (error) ++failedReports;
                changed.notify_all();
            };
            auto connection = std::make_shared<SOCKS5Connection>(SOCKS5Connection{std::move(proxySocket), {}});
            asio::co_spawn(
                flow->executor(),
                [flow, connection, callbacks, kernel = kernel()]() -> asio::awaitable<void> {
                    co_await flow->open(asio::use_awaitable);
                    kv::ext::startRelay(flow, std::move(*connection), {"127.0.0.1:1080", "test", " [x]"}, callbacks, {},
                                        kernel);
                },
                asio::detached);
        }
        std::unique_lock lock(mutex);
        const int expected = (round + 1) * kAtOnce;
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return reports == expected && peersDone == 2 * expected; }))
            << "round " << round << ": " << reports << " reports and " << peersDone << " of " << 2 * expected
            << " peers done";
    }
    EXPECT_EQ(failedReports, 0);
    EXPECT_EQ(peerFailures, 0);
}

/// A short answer a little longer than the relay's own first read (64 bytes) goes on in one write
/// each way, not as that read and the rest: the other end is woken once. With the source's end
/// already behind the answer, the end still follows it.
TEST(FlowRelayCopy, ShortAnswersGoOnInOneWrite) {
    for (std::size_t size : {64u, 65u, 100u, 4096u}) {
        for (bool endBehind : {false, true}) {
            SCOPED_TRACE(::testing::Message() << size << (endBehind ? " bytes, then the end" : " bytes"));
            const std::string up(size, 'u'), down(size, 'd');
            // Both already wait in the sockets when the relay starts: its first reads find them whole.
            Relay relay(nullptr, {}, [&](asio::ip::tcp::socket& app, asio::ip::tcp::socket& remote) {
                writeText(app, up);
                writeText(remote, down);
                if (endBehind) remote.shutdown(asio::socket_base::shutdown_send);
            });
            EXPECT_TRUE(readText(relay.remote(), size) == up);
            if (endBehind) {
                auto atApp = readToEnd(relay.app());
                EXPECT_TRUE(atApp.data == down);
                EXPECT_EQ(atApp.end, asio::error::eof);
            } else {
                EXPECT_TRUE(readText(relay.app(), size) == down);
                relay.remote().shutdown(asio::socket_base::shutdown_send);
                EXPECT_EQ(readToEnd(relay.app()).end, asio::error::eof);
            }
            relay.app().shutdown(asio::socket_base::shutdown_send);
            EXPECT_EQ(readToEnd(relay.remote()).end, asio::error::eof);
            auto reports = relay.reports();
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0], std::nullopt);
            EXPECT_EQ(relay.sentWrites(), 1);
            EXPECT_EQ(relay.receivedWrites(), 1);
            EXPECT_EQ(relay.sent(), static_cast<std::int64_t>(size));
            EXPECT_EQ(relay.received(), static_cast<std::int64_t>(size));
        }
    }
}

/// What the application sent while the proxy connection opened goes on to the proxy in the turn
/// that starts the relay, not after a turn of its loop; with nothing sent yet, the relay waits for it.
TEST(FlowRelayCopy, WhatTheApplicationSentFirstGoesOnAsTheRelayStarts) {
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    for (bool sentFirst : {true, false}) {
        SCOPED_TRACE(sentFirst ? "sent before the start" : "sent after the start");
        kv::async::EventLoopThread runner;
        asio::io_context testIo;
        auto [app, flowSocket] = kv::testing::loopbackPair(testIo, asio::make_strand(runner.context()));
        if (sentFirst) {
            writeText(app, request);
            pollfd arrived{flowSocket.native_handle(), POLLIN, 0};
            ASSERT_EQ(::poll(&arrived, 1, 10000), 1);
        }
        auto flow = std::make_shared<kv::netext::NEAppProxyTCPFlow>(
            std::move(flowSocket), asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.1"), 80),
            kv::netext::NEFlowMetaData{});
        auto proxyEnds = kv::testing::loopbackPair(testIo, flow->executor());
        auto& remote = proxyEnds.first;
        auto sent = std::make_shared<std::atomic<std::int64_t>>(0);
        auto report = std::make_shared<std::promise<std::optional<kv::Error>>>();
        ProxyCallbacks callbacks;
        callbacks.onDataSent = [sent](std::int64_t n) { *sent += n; };
        callbacks.onDisconnected = [report](const std::optional<kv::Error>& error) { report->set_value(error); };
        std::int64_t sentAtStart = -1;
        kv::testing::runOn(flow->executor(), [&] {
            ASSERT_FALSE(flow->openNow());
            kv::ext::startRelay(flow, SOCKS5Connection{std::move(proxyEnds.second), {}},
                                kv::ext::ProxyRequestDescription{"127.0.0.1:1080", "test", " [x]"},
                                std::move(callbacks), {});
            sentAtStart = sent->load();
        });
        EXPECT_EQ(sentAtStart, sentFirst ? static_cast<std::int64_t>(request.size()) : 0);
        if (!sentFirst) writeText(app, request);
        EXPECT_EQ(readText(remote, request.size()), request);
        app.shutdown(asio::socket_base::shutdown_send);
        EXPECT_EQ(readToEnd(remote).end, asio::error::eof);
        remote.shutdown(asio::socket_base::shutdown_send);
        EXPECT_EQ(readToEnd(app).end, asio::error::eof);
        auto ended = report->get_future();
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(ended.get(), std::nullopt);
    }
}

/// When a pair is joined: a short exchange that ends before the join is relayed whole by the
/// splice relay and never joined; a connection that lives on, or moves enough, is joined after
/// its first bytes went through splice, and its counts add up across both.
TEST(FlowRelayJoin, APairIsJoinedOnlyOnceItLivedOrMovedEnough) {
    KV_NEED_KERNEL_RELAY();
    struct Case {
        const char* name;
        KernelRelays::JoinAfter after;
        std::size_t before;  // bytes up before the join is looked for
        bool joined;
    };
    const Case cases[] = {
        {"short: ends before the join", {10min, 1 << 30}, 5, false},
        {"lives on: joined after a moment", {20ms, 1 << 30}, 5, true},
        {"bulk: joined once it moved enough", {10min, 64 * 1024}, 300'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kernel = kernelRelays(c.after);
        Relay relay(kernel, kv::ByteBuffer{'h', 'i'}, {}, nullptr, true);
        EXPECT_EQ(readText(relay.app(), 2), "hi");
        const std::string up(c.before, 'u');
        writeText(relay.app(), up);
        EXPECT_TRUE(readText(relay.remote(), up.size()) == up);
        writeText(relay.remote(), "answer");
        EXPECT_EQ(readText(relay.app(), 6), "answer");
        if (c.joined) {
            EXPECT_TRUE(relay.joined()) << "the pair stayed on the splice relay";
            writeText(relay.app(), "after the join");
            EXPECT_EQ(readText(relay.remote(), 14), "after the join");
        }
        // Keep-alive is for pairs that live on: a short exchange ends without it.
        EXPECT_EQ(relay.proxyKeptAlive(), c.joined);
        relay.app().shutdown(asio::socket_base::shutdown_send);
        EXPECT_EQ(readToEnd(relay.remote()).end, asio::error::eof);
        relay.remote().shutdown(asio::socket_base::shutdown_send);
        EXPECT_EQ(readToEnd(relay.app()).end, asio::error::eof);
        auto reports = relay.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], std::nullopt);
        if (!c.joined) {
            EXPECT_EQ(relay.joinsTried(), 0u);
        }
        EXPECT_EQ(relay.sent(), static_cast<std::int64_t>(up.size() + (c.joined ? 14 : 0)));
        EXPECT_EQ(relay.received(), 2 + 6);
    }
}

/// The join timer runs on the program's clock: a pair that lives on is joined when that clock
/// reaches its time, not before, however long the exchange took in real time.
TEST(FlowRelayJoin, TheJoinTimerRunsOnTheProgramsClock) {
    KV_NEED_KERNEL_RELAY();
    kv::testing::ManualClock clock;
    auto kernel = kernelRelays({250ms, 1 << 30}, clock);
    Relay relay(kernel);
    // The relay has started (its first bytes went on) and set its timer.
    writeText(relay.app(), "hello");
    EXPECT_EQ(readText(relay.remote(), 5), "hello");
    ASSERT_TRUE(clock.waitForAlarms(1)) << "the join timer is not on the program's clock";

    clock.advance(249ms);
    writeText(relay.remote(), "answer");
    EXPECT_EQ(readText(relay.app(), 6), "answer");
    relay.settle();
    EXPECT_EQ(relay.joinsTried(), 0u) << "joined before its time on the program's clock";

    clock.advance(1ms);
    EXPECT_TRUE(relay.joined()) << "the pair stayed on the splice relay";
    writeText(relay.app(), "after the join");
    EXPECT_EQ(readText(relay.remote(), 14), "after the join");

    // The ends go on; the look-again waits of the end run on the same clock, moved whenever the
    // relay waits on it.
    std::jthread time([&clock](std::stop_token stop) {
        while (!stop.stop_requested())
            if (clock.waitForAlarms(1, 20ms)) clock.advance(50ms);
    });
    relay.app().shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(readToEnd(relay.remote()).end, asio::error::eof);
    relay.remote().shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(readToEnd(relay.app()).end, asio::error::eof);
    auto reports = relay.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::nullopt);
}

}  // namespace
