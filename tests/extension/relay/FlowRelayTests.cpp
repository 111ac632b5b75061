// The two-way relay between a captured flow and a proxy connection, over loopback sockets:
// half-closes, simultaneous ends, errors on either side, and one report per relay; each through
// the splice relay, the kernel relay joining at once, and the kernel relay joining a moment
// later (after the splice relay has begun); then when the kernel relay joins.

#include "tests/extension/ExtensionLogCapture.hpp"
#include "tests/support/RelayTestSupport.hpp"
#include "extension/relay/FlowRelay.hpp"
#include "extension/relay/KernelRelay.hpp"
#include "platform/async/FileDescriptor.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using kv::ext::KernelRelays;
using kv::ext::ProxyCallbacks;
using kv::ext::SOCKS5Connection;
using kv::testing::readText;
using kv::testing::readToEnd;
using kv::testing::writeText;

/// One relay: the application's end (`app`) and the proxy's end (`remote`) are blocking
/// sockets of the test; the flow and the proxy socket between them belong to the relay.
class Relay {
public:
    /// `beforeStart` runs on the test's ends before the relay starts; `loop` (else a loop of its
    /// own) runs the relay; with `viewProxy`, proxyKeptAlive can look at the relay's proxy socket.
    explicit Relay(
        std::shared_ptr<KernelRelays> kernel, kv::ByteBuffer pending = {},
        const std::function<void(asio::ip::tcp::socket& app, asio::ip::tcp::socket& remote)>& beforeStart = {},
        kv::async::EventLoopThread* loop = nullptr, bool viewProxy = false)
        : runner_(loop ? *loop : ownRunner_.emplace()) {
        auto [app, flowSocket] = kv::testing::loopbackPair(testIo_, asio::make_strand(runner_.context()));
        app_.emplace(std::move(app));
        flow_ = std::make_shared<kv::netext::NEAppProxyTCPFlow>(
            std::move(flowSocket), asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.1"), 80),
            kv::netext::NEFlowMetaData{});
        auto [remote, proxySocket] = kv::testing::loopbackPair(testIo_, flow_->executor());
        remote_.emplace(std::move(remote));
        if (viewProxy) proxyView_ = kv::UniqueFd(::dup(proxySocket.native_handle()));
        if (beforeStart) beforeStart(*app_, *remote_);

        ProxyCallbacks callbacks;
        callbacks.onDataSent = [this](std::int64_t n) {
            sent_ += n;
            ++sentWrites_;
        };
        callbacks.onDataReceived = [this](std::int64_t n) {
            received_ += n;
            ++receivedWrites_;
        };
        callbacks.onDisconnected = [this](const std::optional<kv::Error>& error) {
            std::lock_guard lock(mutex_);
            reports_.push_back(error);
            changed_.notify_all();
        };
        if (kernel) kernel->setJoinObserver([joins = joins_](bool joined) { joins->push(joined); });
        auto flow = flow_;
        auto connection =
            std::make_shared<SOCKS5Connection>(SOCKS5Connection{std::move(proxySocket), std::move(pending)});
        asio::co_spawn(
            flow_->executor(),
            [returned = returned_, flow, connection, callbacks, kernel]() -> asio::awaitable<void> {
                co_await flow->open(asio::use_awaitable);
                auto relay = kv::ext::relayFlow(flow, std::move(*connection),
                                                kv::ext::ProxyRequestDescription{"127.0.0.1:1080", "test", " [x]"},
                                                callbacks, kernel);
                co_await std::move(relay);
                std::lock_guard lock(returned->mutex);
                returned->done = true;
                returned->changed.notify_all();
            },
            asio::detached);
    }

    asio::ip::tcp::socket& app() { return *app_; }
    /// Whether the kernel relay joined the sockets (waits for its try).
    bool joined() {
        if (!joined_) joined_ = joins_->pop();
        return *joined_;
    }
    /// How often the kernel relay tried to join the sockets so far (without waiting).
    std::size_t joinsTried() const { return joined_ ? 1 + joins_->size() : joins_->size(); }
    /// Lets the relay's strand finish what it is doing (the splice relay counts after it writes).
    void settle() {
        kv::testing::runOn(flow_->executor(), [] {});
    }
    asio::ip::tcp::socket& remote() { return *remote_; }
    /// Whether the relay's proxy socket has keep-alive on now, read once through a descriptor of
    /// the test's (closed then: while it is open, the relay's close does not end the socket).
    bool proxyKeptAlive() {
        int on = 0;
        socklen_t size = sizeof on;
        EXPECT_EQ(::getsockopt(proxyView_.get(), SOL_SOCKET, SO_KEEPALIVE, &on, &size), 0);
        proxyView_.reset();
        return on != 0;
    }
    std::int64_t sent() const { return sent_.load(); }
    std::int64_t received() const { return received_.load(); }
    /// Writes that moved bytes towards the proxy (sent) and towards the application (received),
    /// as the splice relay counts them: one count per write.
    int sentWrites() const { return sentWrites_.load(); }
    int receivedWrites() const { return receivedWrites_.load(); }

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
        std::unique_lock lock(returned_->mutex);
        return returned_->changed.wait_for(lock, 10s, [&] { return returned_->done; });
    }
    std::size_t reportCount() {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }

private:
    std::optional<kv::async::EventLoopThread> ownRunner_;
    kv::async::EventLoopThread& runner_;
    asio::io_context testIo_;
    std::optional<asio::ip::tcp::socket> app_;
    std::optional<asio::ip::tcp::socket> remote_;
    std::shared_ptr<kv::netext::NEAppProxyTCPFlow> flow_;
    kv::UniqueFd proxyView_;  // the same socket as the relay's proxy socket
    std::shared_ptr<kv::testing::Inbox<bool>> joins_ = std::make_shared<kv::testing::Inbox<bool>>();
    std::optional<bool> joined_;
    std::atomic<std::int64_t> sent_{0};
    std::atomic<std::int64_t> received_{0};
    std::atomic<int> sentWrites_{0};
    std::atomic<int> receivedWrites_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<kv::Error>> reports_;
    struct Returned {  // shared with the relay's task, which may end after the test
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    std::shared_ptr<Returned> returned_ = std::make_shared<Returned>();
};

/// The kernel's socket join for the test process: loaded once; null where the kernel refuses it.
std::shared_ptr<kv::bpf::SocketJoin> loadedSocketJoin(std::string& reason) {
    static std::string why;
    static auto join = kv::bpf::SocketJoin::load(why);
    reason = why;
    return join;
}

/// Why the kernel relay is not available here; nothing when it is.
std::optional<std::string> kernelRelayMissing() {
    std::string reason;
    if (loadedSocketJoin(reason)) return std::nullopt;
    return reason;
}

/// The kernel relay for a test (where it is available), joining pairs as `after` says.
std::shared_ptr<KernelRelays> kernelRelays(KernelRelays::JoinAfter after) {
    std::string reason;
    auto relays = std::make_shared<KernelRelays>(loadedSocketJoin(reason));
    relays->setJoinAfter(after);
    return relays;
}

/// How a test's relay runs: splice, the kernel relay joining at once, or joining once the splice
/// relay has run a millisecond (or moved 64 KiB).
enum class Mode { splice, kernel, joinedLater };

class FlowRelay : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        if (GetParam() == Mode::splice) return;
        if (auto missing = kernelRelayMissing()) GTEST_SKIP() << "the kernel relay is not available here: " << *missing;
        kernel_ = kernelRelays(GetParam() == Mode::kernel ? KernelRelays::JoinAfter{0ms, 0}
                                                          : KernelRelays::JoinAfter{1ms, 64 * 1024});
    }
    /// A relay on the path under test; the kernel relay must have joined its sockets.
    std::unique_ptr<Relay> start(kv::ByteBuffer pending = {}, bool waitForJoin = true,
                                 kv::async::EventLoopThread* loop = nullptr, bool viewProxy = false) {
        auto relay = std::make_unique<Relay>(kernel(), std::move(pending), nullptr, loop, viewProxy);
        if (kernel_ && waitForJoin) {
            EXPECT_TRUE(relay->joined()) << "the kernel relay left the sockets to splice";
        }
        return relay;
    }
    /// Null for the splice relay.
    std::shared_ptr<KernelRelays> kernel() const { return kernel_; }

private:
    std::shared_ptr<KernelRelays> kernel_;
};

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

TEST_P(FlowRelay, AResetOnEitherSideEndsBothDirectionsWithOneReport) {
    for (bool applicationResets : {true, false}) {
        SCOPED_TRACE(applicationResets ? "the application resets" : "the proxy resets");
        auto started = start();
        Relay& relay = *started;
        writeText(relay.app(), "ping");
        EXPECT_EQ(readText(relay.remote(), 4), "ping");
        auto& failing = applicationResets ? relay.app() : relay.remote();
        auto& survivor = applicationResets ? relay.remote() : relay.app();
        // The survivor is idle and half-closed nothing: only the failure can end its wait.
        kv::testing::reset(failing);
        // A reset is passed on as a reset, not as an orderly end.
        auto end = readToEnd(survivor);
        EXPECT_EQ(end.end, asio::error::connection_reset) << end.end.message();

        auto reports = relay.reports();
        ASSERT_EQ(reports.size(), 1u);
        ASSERT_TRUE(reports[0].has_value());
        EXPECT_EQ(reports[0]->domain, "POSIX");
        EXPECT_EQ(reports[0]->code, ECONNRESET);
    }
}

/// A server that resets while the application waits, or while bytes are still on their way to
/// it: the application's read ends with the reset (after the bytes that had reached it).
TEST_P(FlowRelay, AServerResetReachesTheApplicationAsAReset) {
    for (bool bytesOnTheWay : {false, true}) {
        SCOPED_TRACE(bytesOnTheWay ? "bytes on the way" : "idle");
        auto started = start();
        Relay& relay = *started;
        writeText(relay.remote(), "hello");
        EXPECT_EQ(readText(relay.app(), 5), "hello");
        if (bytesOnTheWay) writeText(relay.remote(), std::string(100'000, 'b'));
        kv::testing::reset(relay.remote());
        auto end = readToEnd(relay.app());
        EXPECT_EQ(end.end, asio::error::connection_reset) << end.end.message();
        auto reports = relay.reports();
        ASSERT_EQ(reports.size(), 1u);
        ASSERT_TRUE(reports[0].has_value());
        EXPECT_EQ(reports[0]->code, ECONNRESET);
    }
}

/// The most a relay may hold between a sender and a reader that stopped: the socket buffers as
/// this system lets them grow (a receive and a send buffer on each side of the relay), and a
/// few MiB besides.
std::size_t heldAtMost() {
    auto largest = [](const char* path) {
        std::ifstream file(path);
        std::size_t least = 0, initial = 0, most = 0;
        file >> least >> initial >> most;
        return most;
    };
    return 2 * largest("/proc/sys/net/ipv4/tcp_rmem") + 2 * largest("/proc/sys/net/ipv4/tcp_wmem") + (4u << 20);
}

/// Byte `i` of the test streams: a pattern in which a lost, doubled or reordered chunk shows.
std::uint8_t patternAt(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7 + i / 65'521) & 0xff); }

/// A fast server and an application that first stops reading, then reads slowly: the server's
/// sends stall once the relay holds its buffers' worth (the window closes as without the relay),
/// what is on its way never exceeds that while the reader is slow, and every byte arrives in
/// order, then the end.
TEST_P(FlowRelay, AStoppedOrSlowReaderHoldsTheSenderBackAndGetsEveryByteInOrder) {
    auto started = start();
    Relay& relay = *started;
    const std::size_t limit = heldAtMost();
    const std::uint64_t total = limit + (64u << 20);
    std::atomic<std::uint64_t> written{0}, read{0}, mostOnTheWay{0};
    bool stalled = false;
    std::promise<void> stalledOrDone;
    const int server = relay.remote().native_handle();
    std::thread sender([&] {
        auto tell = [&, told = false]() mutable {
            if (!std::exchange(told, true)) stalledOrDone.set_value();
        };
        std::vector<std::uint8_t> chunk(256 * 1024);
        std::uint64_t at = 0;
        while (at < total) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - at));
            for (std::size_t i = 0; i < size; ++i) chunk[i] = patternAt(at + i);
            for (std::size_t sent = 0; sent < size;) {
                const ssize_t n = ::send(server, chunk.data() + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                    written = at + sent;
                    const std::uint64_t onTheWay = written - read;
                    if (onTheWay > mostOnTheWay) mostOnTheWay = onTheWay;
                    continue;
                }
                if (n < 0 && errno != EAGAIN) return tell();
                // Nothing taken for a second while nothing is read: the window is closed.
                pollfd out{server, POLLOUT, 0};
                if (::poll(&out, 1, 1000) == 0 && read == 0 && !stalled) {
                    stalled = true;
                    tell();
                }
            }
            at += size;
        }
        ::shutdown(server, SHUT_WR);
        tell();
    });
    // The application reads nothing until the server stalls, or has sent everything.
    stalledOrDone.get_future().wait();
    const std::uint64_t beforeStall = written;
    EXPECT_TRUE(stalled) << "the server sent everything to a reader that read nothing";
    EXPECT_LE(beforeStall, limit) << "the relay took " << (beforeStall >> 20) << " MiB while nobody read";

    // Then a slow reader: 64 KiB at a time, with a pause after each read.
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::uint64_t firstWrong = total;
    const int app = relay.app().native_handle();
    for (;;) {
        const ssize_t n = ::recv(app, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            EXPECT_EQ(n, 0) << std::strerror(errno);
            break;
        }
        for (ssize_t i = 0; i < n && firstWrong == total; ++i)
            if (buffer[static_cast<std::size_t>(i)] != patternAt(read + static_cast<std::uint64_t>(i)))
                firstWrong = read + static_cast<std::uint64_t>(i);
        read += static_cast<std::uint64_t>(n);
        if (read < (48u << 20)) std::this_thread::sleep_for(200us);
    }
    sender.join();
    EXPECT_EQ(read.load(), total);
    EXPECT_EQ(firstWrong, total) << "byte " << firstWrong << " is not the one sent there";
    EXPECT_LE(mostOnTheWay.load(), limit) << "the relay held " << (mostOnTheWay >> 20) << " MiB for a slow reader";
    relay.app().shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(readToEnd(relay.remote()).end, asio::error::eof);
    auto reports = relay.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::nullopt);
    EXPECT_EQ(relay.received(), static_cast<std::int64_t>(total));
}

/// Fast servers and fast readers, several relays at once: no byte is lost, doubled or moved,
/// whatever the kernel relay redirects and what it keeps for user space.
TEST_P(FlowRelay, FastStreamsSideBySideArriveWholeAndInOrder) {
    constexpr int kStreams = 4;
    constexpr std::uint64_t kEach = 256u << 20;
    std::vector<std::unique_ptr<Relay>> relays;
    for (int i = 0; i < kStreams; ++i) relays.push_back(start());
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> got(kStreams, 0), firstWrong(kStreams, kEach);
    for (int s = 0; s < kStreams; ++s) {
        threads.emplace_back([&, s] {
            const int server = relays[static_cast<std::size_t>(s)]->remote().native_handle();
            std::vector<std::uint8_t> chunk(256 * 1024);
            for (std::uint64_t at = 0; at < kEach; at += chunk.size()) {
                for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternAt(at + i);
                for (std::size_t sent = 0; sent < chunk.size();) {
                    const ssize_t n = ::send(server, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    sent += static_cast<std::size_t>(n);
                }
            }
            ::shutdown(server, SHUT_WR);
        });
        threads.emplace_back([&, s] {
            const int app = relays[static_cast<std::size_t>(s)]->app().native_handle();
            std::vector<std::uint8_t> buffer(256 * 1024);
            auto& read = got[static_cast<std::size_t>(s)];
            auto& wrong = firstWrong[static_cast<std::size_t>(s)];
            for (;;) {
                const ssize_t n = ::recv(app, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n && wrong == kEach; ++i)
                    if (read + static_cast<std::uint64_t>(i) >= kEach ||
                        buffer[static_cast<std::size_t>(i)] != patternAt(read + static_cast<std::uint64_t>(i)))
                        wrong = read + static_cast<std::uint64_t>(i);
                read += static_cast<std::uint64_t>(n);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (auto& relay : relays) {  // each relay ends before the test does
        std::error_code ignored;
        relay->app().shutdown(asio::socket_base::shutdown_send, ignored);
        EXPECT_EQ(readToEnd(relay->remote()).end, asio::error::eof);
        auto reports = relay->reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], std::nullopt) << (reports[0] ? reports[0]->text() : "");
    }
    for (int s = 0; s < kStreams; ++s) {
        EXPECT_EQ(got[static_cast<std::size_t>(s)], kEach) << "stream " << s;
        EXPECT_EQ(firstWrong[static_cast<std::size_t>(s)], kEach)
            << "stream " << s << ": byte " << firstWrong[static_cast<std::size_t>(s)] << " is not the one sent there";
    }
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
    if (auto missing = kernelRelayMissing()) GTEST_SKIP() << "the kernel relay is not available here: " << *missing;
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

}  // namespace
