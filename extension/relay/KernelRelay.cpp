#include "extension/relay/KernelRelay.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "extension/relay/FlowRelay.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Spawn.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>

#include <sys/epoll.h>
#include <sys/socket.h>

namespace kv::ext {

namespace {

constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr auto fnInbound = "inboundCopier(_:_:_:_:)";
constexpr auto fnOutbound = "outboundCopier(_:_:_:_:)";
constexpr auto fnClose = "closeFlowAndNotify(_:_:_:_:_:)";
constexpr auto fnChoose = "relayPath";

/// Waits between looks at whether the bytes before an end of stream have left: the kernel
/// gives no notice when it has passed them on.
constexpr auto kFirstDrainLook = std::chrono::microseconds(200);
constexpr auto kLastDrainLook = std::chrono::milliseconds(50);

std::error_code socketError(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    return error ? std::error_code(error, std::generic_category()) : std::error_code{};
}

/// One joined flow. User space sees no relayed byte: it waits only for each side's end of
/// stream or error (a private epoll set that asks for nothing else), then passes the end on.
/// Everything runs on the flow's strand.
class KernelRelay : public std::enable_shared_from_this<KernelRelay> {
public:
    KernelRelay(std::shared_ptr<KernelRelays> relays, std::shared_ptr<netext::NEAppProxyTCPFlow> flow,
                SOCKS5Connection connection, ProxyRequestDescription info, ProxyCallbacks callbacks,
                std::function<void()> finished)
        : relays_(std::move(relays)),
          flow_(std::move(flow)),
          socket_(std::move(connection.socket)),
          pending_(std::move(connection.pending)),
          info_(std::move(info)),
          callbacks_(std::move(callbacks)),
          finished_(std::move(finished)),
          watch_(flow_->executor()) {
        callbacks_.onConnected = nullptr;
    }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        if (!pending_.empty()) {
            // Bytes that came with the SOCKS5 reply go to the application first.
            auto [ec] = co_await flow_->writeData(asio::buffer(pending_), useTuple);
            if (ec) {
                KV_EXT_LOG(error, fnInbound,
                           "从 " + info_.dst + " 返回到 " + info_.srcApp + " 的流量转发错误: " + ec.message());
                fail(transportError(ec));
                finish();
                co_return;
            }
            if (callbacks_.onDataReceived) callbacks_.onDataReceived(static_cast<std::int64_t>(pending_.size()));
            pending_ = ByteBuffer();
        }
        const bool join = joined();
        relays_->joinTried(join);
        if (!join) {
            // A side that has already ended or failed cannot be joined: splice serves the flow.
            startRelay(std::move(flow_), SOCKS5Connection{std::move(socket_), {}}, std::move(info_),
                       std::move(callbacks_), std::move(finished_));
            co_return;
        }
        for (;;) {
            takeEvents();
            if (failed_ || (app_.done && proxy_.done)) break;
            // An end that came before the wait was queued is seen by this look, any later one by
            // the wait.
            asio::post(flow_->executor(), [self] {
                epoll_event event;
                if (self->watch_.is_open() && ::epoll_wait(self->watch_.native_handle(), &event, 1, 0) > 0)
                    self->watch_.cancel();
            });
            auto [ec] = co_await watch_.async_wait(asio::posix::descriptor_base::wait_read, useTuple);
            if (ec && ec != asio::error::operation_aborted && !failed_) {
                fail(transportError(ec));
                break;
            }
        }
        finish();
    }

private:
    struct Side {
        bool outbound = false;  // the application's side: its bytes go to the proxy
        int fd = -1;
        int index = 0;
        bool ending = false;  // its end is being passed on
        bool done = false;
        std::uint64_t peerTakenAtJoin = 0;  // bytes the other socket had taken before the join
    };

    /// Starts passing on each end of stream the watch reports; fails the relay on an error.
    void takeEvents() {
        if (!watch_.is_open()) return;
        epoll_event events[2];
        int n = ::epoll_wait(watch_.native_handle(), events, 2, 0);
        for (int i = 0; i < n && !failed_; ++i) {
            auto& side = events[i].data.u32 == 0 ? app_ : proxy_;
            if (side.done || side.ending) continue;
            auto error = socketError(side.fd);
            if (error || (events[i].events & EPOLLERR)) {
                readFailed(side, error ? error : std::make_error_code(std::errc::connection_reset));
                return;
            }
            side.ending = true;
            unwatch(side);
            kv::async::spawn(flow_->executor(), passOnEnd(side), "kernel relay end of stream", extensionLog());
        }
    }

    bool joined() {
        app_.fd = flow_->nativeHandle();
        proxy_.fd = socket_.native_handle();
        std::error_code ec;
        app_.peerTakenAtJoin = bpf::bytesTaken(proxy_.fd, ec);
        if (!ec) proxy_.peerTakenAtJoin = bpf::bytesTaken(app_.fd, ec);
        if (ec) return false;
        auto pair = relays_->join().join(app_.fd, proxy_.fd, ec);
        if (ec) {
            KV_EXT_LOG(verbose, fnClose, "内核转发不可用，改用 splice: " + ec.message());
            return false;
        }
        counted_ = std::make_shared<KernelRelays::Counted>();
        counted_->pair = pair;
        counted_->onSent = callbacks_.onDataSent;
        counted_->onReceived = callbacks_.onDataReceived;
        relays_->add(counted_);
        asio::posix::stream_descriptor watch(flow_->executor(), ::epoll_create1(EPOLL_CLOEXEC));
        if (watch.native_handle() < 0) {
            // Out of descriptors: the kernel keeps relaying, but nothing could see the ends.
            fail(transportError(std::error_code(errno, std::generic_category())));
            return true;
        }
        watch_ = std::move(watch);
        for (auto* side : {&app_, &proxy_}) {
            epoll_event event{};
            event.events = EPOLLRDHUP;  // errors and hang-ups are always reported
            event.data.u32 = static_cast<std::uint32_t>(side->index);
            ::epoll_ctl(watch_.native_handle(), EPOLL_CTL_ADD, side->fd, &event);
        }
        return true;
    }

    void unwatch(Side& side) {
        if (watch_.is_open()) ::epoll_ctl(watch_.native_handle(), EPOLL_CTL_DEL, side.fd, nullptr);
    }

    Side& peer(Side& side) { return side.outbound ? proxy_ : app_; }

    /// Waits until the bytes the side passed on before its end have all gone into the other
    /// socket, then half-closes that socket's sending side.
    asio::awaitable<void> passOnEnd(Side& side) {
        auto self = shared_from_this();
        std::error_code ec;
        // Takes the socket's lock: the kernel has handled every byte that came before the end.
        if (bpf::bytesWaiting(side.fd, ec) > 0) {
            int one = 1;
            ::setsockopt(side.fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        }
        auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstDrainLook);
        asio::steady_timer timer(flow_->executor());
        for (;;) {
            if (failed_) co_return;
            auto counts = relays_->join().bytes(counted_->pair);
            const std::uint64_t passed = side.outbound ? counts.fromFirst : counts.fromSecond;
            const std::uint64_t taken = bpf::bytesTaken(peer(side).fd, ec) - side.peerTakenAtJoin;
            if (ec) {
                writeFailed(side, ec);
                co_return;
            }
            if (taken >= passed && bpf::bytesWaiting(side.fd, ec) == 0) break;
            timer.expires_after(wait);
            co_await timer.async_wait(useTuple);
            wait = std::min<std::chrono::steady_clock::duration>(wait * 2, kLastDrainLook);
        }
        if (failed_) co_return;
        ended(side);
    }

    void ended(Side& side) {
        if (side.outbound) {
            KV_EXT_LOG(info, fnOutbound, "从 " + info_.srcApp + " 读取流量完成，可能是客户端已完成发送");
            KV_EXT_LOG(debug, fnOutbound, "客户端停止发送数据，通知远程连接");
        } else {
            KV_EXT_LOG(info, fnInbound,
                       "从 " + info_.dst + " 到 " + info_.srcApp + " 的数据接收完成，服务端已关闭连接");
        }
        side.done = true;
        if (app_.done && proxy_.done) {
            // Out of the kernel relay before either socket closes.
            release();
        }
        if (side.outbound) {
            std::error_code shutdownError;
            socket_.shutdown(asio::socket_base::shutdown_send, shutdownError);
            if (shutdownError) KV_EXT_LOG(error, fnOutbound, "发送结束标记失败: " + shutdownError.message());
            flow_->closeReadWithError();
            KV_EXT_LOG(info, fnClose, "出站数据流已关闭");
        } else {
            flow_->closeWriteWithError();
            KV_EXT_LOG(info, fnClose, "入站数据流已关闭");
        }
        // Wakes the watch loop so that it sees both sides done.
        if (app_.done && proxy_.done && watch_.is_open()) watch_.cancel();
    }

    void readFailed(Side& side, const std::error_code& ec) {
        if (side.outbound)
            KV_EXT_LOG(error, fnOutbound, "从 " + info_.srcApp + " 读取流量错误: " + ec.message());
        else
            KV_EXT_LOG(error, fnInbound, "从 " + info_.dst + " 到 " + info_.srcApp + " 的连接断开: " + ec.message());
        fail(transportError(ec));
    }

    void writeFailed(Side& side, const std::error_code& ec) {
        if (side.outbound)
            KV_EXT_LOG(error, fnOutbound,
                       "从 " + info_.srcApp + " 到 " + info_.dst + " 的流量转发错误: " + ec.message());
        else
            KV_EXT_LOG(error, fnInbound,
                       "从 " + info_.dst + " 返回到 " + info_.srcApp + " 的流量转发错误: " + ec.message());
        fail(transportError(ec));
        if (watch_.is_open()) watch_.cancel();
    }

    /// The first error ends both sides.
    void fail(kv::Error e) {
        if (failed_) return;
        failed_ = true;
        error_ = std::move(e);
        release();
        auto code = flowCloseError(*error_);
        flow_->closeReadWithError(code);
        flow_->closeWriteWithError(code);
        std::error_code ignored;
        socket_.close(ignored);
    }

    /// Takes the pair out of the kernel relay, with its last counts.
    void release() {
        if (!counted_) return;
        relays_->remove(counted_);
        counted_.reset();
    }

    /// Both sides are over: close what is left and report, once.
    void finish() {
        release();
        std::error_code ignored;
        watch_.close(ignored);
        std::error_code code = error_ ? flowCloseError(*error_) : std::error_code{};
        flow_->closeWriteWithError(code);
        flow_->closeReadWithError(code);
        socket_.close(ignored);
        KV_EXT_LOG(debug, fnClose, "双向数据流均已关闭，触发断开通知");
        if (callbacks_.onDisconnected) callbacks_.onDisconnected(error_);
        if (finished_) finished_();
    }

    std::shared_ptr<KernelRelays> relays_;
    std::shared_ptr<netext::NEAppProxyTCPFlow> flow_;
    asio::ip::tcp::socket socket_;
    ByteBuffer pending_;
    ProxyRequestDescription info_;
    ProxyCallbacks callbacks_;
    std::function<void()> finished_;
    asio::posix::stream_descriptor watch_;
    std::shared_ptr<KernelRelays::Counted> counted_;
    std::optional<kv::Error> error_;
    bool failed_ = false;
    Side app_{true, -1, 0};
    Side proxy_{false, -1, 1};
};

}  // namespace

std::shared_ptr<KernelRelays> KernelRelays::choose(RelayPath path) {
    if (path == RelayPath::splice) {
        KV_EXT_LOG(info, fnChoose, "转发方式: splice");
        return nullptr;
    }
    std::string reason;
    auto join = bpf::SocketJoin::load(reason);
    if (!join) {
        KV_EXT_LOG(warning, fnChoose, "内核转发不可用 (" + reason + ")，转发方式: splice");
        return nullptr;
    }
    KV_EXT_LOG(info, fnChoose, "转发方式: kernel (BPF sockmap)");
    return std::make_shared<KernelRelays>(std::move(join));
}

void KernelRelays::add(const std::shared_ptr<Counted>& counted) {
    std::lock_guard lock(mutex_);
    counted_.push_back(counted);
}

void KernelRelays::remove(const std::shared_ptr<Counted>& counted) {
    std::lock_guard lock(mutex_);
    refresh(*counted, join_->unjoin(counted->pair));
    std::erase(counted_, counted);
}

void KernelRelays::refreshCounts() {
    std::lock_guard lock(mutex_);
    for (auto& counted : counted_) refresh(*counted, join_->bytes(counted->pair));
}

void KernelRelays::refresh(Counted& counted, const bpf::JoinedBytes& bytes) {
    if (bytes.fromFirst > counted.sent) {
        if (counted.onSent) counted.onSent(static_cast<std::int64_t>(bytes.fromFirst - counted.sent));
        counted.sent = bytes.fromFirst;
    }
    if (bytes.fromSecond > counted.received) {
        if (counted.onReceived) counted.onReceived(static_cast<std::int64_t>(bytes.fromSecond - counted.received));
        counted.received = bytes.fromSecond;
    }
}

void startKernelRelay(std::shared_ptr<KernelRelays> relays, std::shared_ptr<netext::NEAppProxyTCPFlow> flow,
                      SOCKS5Connection connection, ProxyRequestDescription info, ProxyCallbacks callbacks,
                      std::function<void()> finished) {
    auto executor = flow->executor();
    auto relay = std::make_shared<KernelRelay>(std::move(relays), std::move(flow), std::move(connection),
                                               std::move(info), std::move(callbacks), std::move(finished));
    kv::async::spawn(
        executor, [relay]() { return relay->run(); }, "kernel relay", extensionLog());
}

}  // namespace kv::ext
