// One relay between a captured flow and a proxy connection over loopback sockets, and the
// fixture that runs it through each relay: splice, the kernel relay joining at once, and the
// kernel relay joining once the splice relay has begun.

#pragma once

#include "tests/extension/ExtensionLogCapture.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/RelayTestSupport.hpp"
#include "extension/relay/FlowRelay.hpp"
#include "extension/relay/KernelRelays.hpp"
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

namespace kv::testing::flowrelay {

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
inline std::shared_ptr<kv::bpf::SocketJoin> loadedSocketJoin(std::string& reason) {
    static std::string why;
    static auto join = kv::bpf::SocketJoin::load(why);
    reason = why;
    return join;
}

/// Why the kernel relay does not run here, and whose fault that is: the machine's (no BPF, no
/// socket maps, no rights: the test skips) or the program's (the kernel could run a join and
/// refused ours: the test fails).
struct KernelRelayMissing {
    std::string reason;
    bool programsFault = false;
};

/// Nothing when the kernel relay runs here.
inline std::optional<KernelRelayMissing> kernelRelayMissing() {
    std::string reason;
    if (loadedSocketJoin(reason)) return std::nullopt;
    std::string lack;
    if (!kv::bpf::SocketJoin::kernelCanJoin(lack))
        return KernelRelayMissing{"the kernel relay cannot run here: " + lack};
    return KernelRelayMissing{"this kernel joins sockets, but the relay program does not load: " + reason, true};
}

/// Skips the test where the machine cannot run the kernel relay; fails it where it could and the
/// relay program does not load.
#define KV_NEED_KERNEL_RELAY()                                           \
    if (auto missing = ::kv::testing::flowrelay::kernelRelayMissing()) { \
        if (missing->programsFault) GTEST_FAIL() << missing->reason;     \
        GTEST_SKIP() << missing->reason;                                 \
    }

/// The kernel relay for a test (where it is available), joining pairs as `after` says; its waits
/// on `clock`.
inline std::shared_ptr<KernelRelays> kernelRelays(KernelRelays::JoinAfter after,
                                                  const kv::Clock& clock = kv::testing::systemClock()) {
    std::string reason;
    auto relays = std::make_shared<KernelRelays>(loadedSocketJoin(reason), clock);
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
        KV_NEED_KERNEL_RELAY();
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

}  // namespace kv::testing::flowrelay
