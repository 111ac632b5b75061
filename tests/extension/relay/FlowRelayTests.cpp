// The two-way relay between a captured flow and a proxy connection, over loopback sockets:
// half-closes, simultaneous ends, errors on either side, and one report per relay.

#include "extension/RelayTestSupport.hpp"
#include "extension/relay/FlowRelay.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kv::ext::ProxyCallbacks;
using kv::ext::SOCKS5Connection;
using kv::testing::readText;
using kv::testing::readToEnd;
using kv::testing::writeText;

/// One relay: the application's end (`app`) and the proxy's end (`remote`) are blocking
/// sockets of the test; the flow and the proxy socket between them belong to the relay.
class Relay {
public:
    /// `beforeStart` runs on the test's ends before the relay starts.
    explicit Relay(kv::ByteBuffer pending = {},
                   const std::function<void(asio::ip::tcp::socket& app, asio::ip::tcp::socket& remote)>& beforeStart = {}) {
        auto [app, flowSocket] = kv::testing::loopbackPair(testIo_, asio::make_strand(runner_.io()));
        app_.emplace(std::move(app));
        flow_ = std::make_shared<kv::netext::NEAppProxyTCPFlow>(
            std::move(flowSocket), asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.1"), 80),
            kv::netext::NEFlowMetaData{});
        auto [remote, proxySocket] = kv::testing::loopbackPair(testIo_, flow_->executor());
        remote_.emplace(std::move(remote));
        if (beforeStart) beforeStart(*app_, *remote_);

        ProxyCallbacks callbacks;
        callbacks.onDataSent = [this](std::int64_t n) { sent_ += n; };
        callbacks.onDataReceived = [this](std::int64_t n) { received_ += n; };
        callbacks.onDisconnected = [this](const std::optional<kv::Error>& error) {
            std::lock_guard lock(mutex_);
            reports_.push_back(error);
            changed_.notify_all();
        };
        auto flow = flow_;
        auto connection = std::make_shared<SOCKS5Connection>(SOCKS5Connection{std::move(proxySocket), std::move(pending)});
        asio::co_spawn(
            flow_->executor(),
            [this, flow, connection, callbacks]() -> asio::awaitable<void> {
                co_await flow->open(asio::use_awaitable);
                auto relay = kv::ext::relayFlow(flow, std::move(*connection),
                                                kv::ext::ProxyRequestDescription{"127.0.0.1:1080", "test", " [x]"}, callbacks);
                co_await std::move(relay);
                std::lock_guard lock(mutex_);
                returned_ = true;
                changed_.notify_all();
            },
            asio::detached);
    }

    asio::ip::tcp::socket& app() { return *app_; }
    asio::ip::tcp::socket& remote() { return *remote_; }
    std::int64_t sent() const { return sent_.load(); }
    std::int64_t received() const { return received_.load(); }

    /// Waits for the first report; then lets the relay's strand drain and returns them all.
    std::vector<std::optional<kv::Error>> reports() {
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 10s, [&] { return !reports_.empty(); });
        }
        kv::testing::runOn(flow_->executor(), [] {});
        std::lock_guard lock(mutex_);
        return reports_;
    }
    /// Whether the relay's awaitable completed (waits for it a while).
    bool returned() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return returned_; });
    }
    std::size_t reportCount() {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }

private:
    kv::testing::IoThread runner_;
    asio::io_context testIo_;
    std::optional<asio::ip::tcp::socket> app_;
    std::optional<asio::ip::tcp::socket> remote_;
    std::shared_ptr<kv::netext::NEAppProxyTCPFlow> flow_;
    std::atomic<std::int64_t> sent_{0};
    std::atomic<std::int64_t> received_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<kv::Error>> reports_;
    bool returned_ = false;
};

TEST(FlowRelay, ApplicationHalfCloseKeepsTheWayBackOpen) {
    Relay relay(kv::ByteBuffer{'e', 'a', 'r', 'l', 'y'});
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

TEST(FlowRelay, EarlyBytesTheApplicationCannotTakeAtOnceStillComeFirst) {
    const std::string early(4'000'000, 'e');
    Relay relay(kv::ByteBuffer(early.begin(), early.end()));
    writeText(relay.remote(), "after");  // waits in the proxy socket meanwhile
    EXPECT_TRUE(readText(relay.app(), early.size() + 5) == early + "after");
    relay.remote().shutdown(asio::socket_base::shutdown_send);
    relay.app().shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(readToEnd(relay.app()).end, asio::error::eof);
    ASSERT_EQ(relay.reports().size(), 1u);
    EXPECT_EQ(relay.received(), static_cast<std::int64_t>(early.size() + 5));
}

TEST(FlowRelay, ProxyHalfCloseKeepsTheWayOutOpen) {
    Relay relay;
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

TEST(FlowRelay, BothSidesEndingTogetherAfterABulkExchangeGiveOneReport) {
    Relay relay;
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

TEST(FlowRelay, AResetOnEitherSideEndsBothDirectionsWithOneReport) {
    for (bool applicationResets : {true, false}) {
        SCOPED_TRACE(applicationResets ? "the application resets" : "the proxy resets");
        Relay relay;
        writeText(relay.app(), "ping");
        EXPECT_EQ(readText(relay.remote(), 4), "ping");
        auto& failing = applicationResets ? relay.app() : relay.remote();
        auto& survivor = applicationResets ? relay.remote() : relay.app();
        // The survivor is idle and half-closed nothing: only the failure can end its wait.
        kv::testing::reset(failing);
        auto end = readToEnd(survivor);
        EXPECT_TRUE(end.end == asio::error::eof || end.end == asio::error::connection_reset) << end.end.message();

        auto reports = relay.reports();
        ASSERT_EQ(reports.size(), 1u);
        ASSERT_TRUE(reports[0].has_value());
        EXPECT_EQ(reports[0]->domain, "POSIX");
        EXPECT_EQ(reports[0]->code, ECONNRESET);
    }
}

TEST(FlowRelay, AnErrorAfterOneDirectionEndedStillEndsTheOther) {
    Relay relay;
    relay.app().shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(readToEnd(relay.remote()).end, asio::error::eof);
    kv::testing::reset(relay.remote());
    auto end = readToEnd(relay.app());
    EXPECT_NE(end.end, asio::error::would_block) << "the application was left waiting";
    auto reports = relay.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].has_value());
}

TEST(FlowRelay, ARelayWhoseSidesEndedBeforeItStartedStillCompletes) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "the proxy had reset" : "both sides had half-closed");
        // Both ends are known at the first look, so the relay ends before anything waits.
        Relay relay({}, [&](asio::ip::tcp::socket& app, asio::ip::tcp::socket& remote) {
            app.shutdown(asio::socket_base::shutdown_send);
            if (reset)
                kv::testing::reset(remote);
            else
                remote.shutdown(asio::socket_base::shutdown_send);
        });
        auto reports = relay.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].has_value(), reset);
        EXPECT_TRUE(relay.returned()) << "the relay's awaitable never completed";
    }
}

}  // namespace
