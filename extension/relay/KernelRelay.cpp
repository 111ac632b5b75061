#include "extension/relay/KernelRelay.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "extension/relay/FlowRelay.hpp"
#include "extension/relay/RelayLog.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Spawn.hpp"

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>

#include <sys/epoll.h>
#include <sys/socket.h>

namespace kv::ext {

namespace {

using relaylog::fnClose;
using relaylog::useTuple;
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
/// The pending wait keeps the relay; it holds no coroutine while it idles. Everything runs on
/// the flow's strand.
class KernelRelay final : public KernelRelays::Joined, public std::enable_shared_from_this<KernelRelay> {
public:
    KernelRelay(const std::shared_ptr<KernelRelays>& relays, std::shared_ptr<netext::NEAppProxyTCPFlow> flow,
                SOCKS5Connection connection, ProxyRequestDescription info, ProxyCallbacks callbacks,
                std::function<void()> finished)
        : relays_(relays),
          flow_(std::move(flow)),
          socket_(std::move(connection.socket)),
          pending_(std::move(connection.pending)),
          info_(std::move(info)),
          callbacks_(std::move(callbacks)),
          finished_(std::move(finished)),
          watch_(flow_->executor()) {
        callbacks_.onConnected = nullptr;
    }

    void start() {
        if (pending_.empty()) return joinOrHandOver();
        // Bytes that came with the SOCKS5 reply go to the application first.
        flow_->writeData(asio::buffer(pending_),
                         asio::bind_executor(flow_->executor(), [self = shared_from_this()](std::error_code ec) {
                             self->pendingWritten(ec);
                         }));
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

    void pendingWritten(std::error_code ec) {
        if (ec) {
            relaylog::writeFailed(false, info_, ec);
            fail(transportError(ec));
            return finish();
        }
        if (callbacks_.onDataReceived) callbacks_.onDataReceived(static_cast<std::int64_t>(pending_.size()));
        pending_ = ByteBuffer();
        joinOrHandOver();
    }

    void joinOrHandOver() {
        auto relays = relays_.lock();
        const bool join = relays && joined(*relays);
        if (relays) relays->joinTried(join);
        if (!join) {
            // A side that has already ended or failed cannot be joined: splice serves the flow.
            return startRelay(std::move(flow_), SOCKS5Connection{std::move(socket_), {}}, std::move(info_),
                              std::move(callbacks_), std::move(finished_));
        }
        settle();
        arm();
    }

    bool joined(KernelRelays& relays) {
        app_.fd = flow_->nativeHandle();
        proxy_.fd = socket_.native_handle();
        std::error_code ec;
        app_.peerTakenAtJoin = bpf::bytesTaken(proxy_.fd, ec);
        if (!ec) proxy_.peerTakenAtJoin = bpf::bytesTaken(app_.fd, ec);
        if (ec) return false;
        ec = relays.add(shared_from_this(), app_.fd, proxy_.fd);
        if (ec) {
            KV_EXT_LOG(verbose, fnClose, "内核转发不可用，改用 splice: " + ec.message());
            return false;
        }
        isJoined_ = true;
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

    /// Waits for the next end or error while the relay goes on.
    void arm() {
        if (over_ || failed_ || !watch_.is_open()) return;
        auto self = shared_from_this();
        watch_.async_wait(asio::posix::descriptor_base::wait_read,
                          asio::bind_executor(flow_->executor(), [self](std::error_code ec) { self->watched(ec); }));
        // An end that came before the wait was queued is seen by this look, any later one by the
        // wait.
        asio::post(flow_->executor(), [self] {
            epoll_event event;
            if (self->watch_.is_open() && ::epoll_wait(self->watch_.native_handle(), &event, 1, 0) > 0)
                self->watch_.cancel();
        });
    }

    void watched(std::error_code ec) {
        if (ec && ec != asio::error::operation_aborted && !failed_ && !over_) fail(transportError(ec));
        takeEvents();
        settle();
        arm();
    }

    /// Starts passing on each end of stream the watch reports; fails the relay on an error.
    void takeEvents() {
        if (over_ || failed_ || !watch_.is_open()) return;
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
            ::epoll_ctl(watch_.native_handle(), EPOLL_CTL_DEL, side.fd, nullptr);
            kv::async::spawn(flow_->executor(), passOnEnd(side), "kernel relay end of stream", extensionLog());
        }
    }

    void passed(std::uint64_t fromFirst, std::uint64_t fromSecond) override {
        if (fromFirst && callbacks_.onDataSent) callbacks_.onDataSent(static_cast<std::int64_t>(fromFirst));
        if (fromSecond && callbacks_.onDataReceived) callbacks_.onDataReceived(static_cast<std::int64_t>(fromSecond));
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
            if (failed_ || !isJoined_) co_return;
            auto relays = relays_.lock();
            if (!relays) co_return;
            auto counts = relays->bytes(*this);
            relays.reset();
            const std::uint64_t passed = side.outbound ? counts.fromFirst : counts.fromSecond;
            const std::uint64_t taken = bpf::bytesTaken(peer(side).fd, ec) - side.peerTakenAtJoin;
            if (ec) {
                writeFailed(side, ec);
                settle();
                co_return;
            }
            if (taken >= passed && bpf::bytesWaiting(side.fd, ec) == 0) break;
            timer.expires_after(wait);
            co_await timer.async_wait(useTuple);
            wait = std::min<std::chrono::steady_clock::duration>(wait * 2, kLastDrainLook);
        }
        if (failed_) co_return;
        ended(side);
        settle();
    }

    void ended(Side& side) {
        relaylog::sourceEnded(side.outbound, info_);
        side.done = true;
        if (app_.done && proxy_.done) {
            // Out of the kernel relay before either socket closes.
            release();
        }
        if (side.outbound) {
            std::error_code shutdownError;
            socket_.shutdown(asio::socket_base::shutdown_send, shutdownError);
            if (shutdownError) relaylog::shutdownFailed(shutdownError);
            flow_->closeReadWithError();
        } else {
            flow_->closeWriteWithError();
        }
        relaylog::halfClosed(side.outbound);
    }

    void readFailed(Side& side, const std::error_code& ec) {
        relaylog::readFailed(side.outbound, info_, ec);
        fail(transportError(ec));
    }

    void writeFailed(Side& side, const std::error_code& ec) {
        relaylog::writeFailed(side.outbound, info_, ec);
        fail(transportError(ec));
    }

    /// The first error ends both sides.
    void fail(kv::Error e) {
        if (failed_) return;
        failed_ = true;
        error_ = std::make_unique<kv::Error>(std::move(e));
        release();
        auto code = flowCloseError(*error_);
        flow_->closeReadWithError(code);
        flow_->closeWriteWithError(code);
        std::error_code ignored;
        socket_.close(ignored);
    }

    /// Out of the kernel relay and its watch, with the last counts.
    void release() {
        if (!std::exchange(isJoined_, false)) return;
        if (auto relays = relays_.lock()) relays->remove(*this);
    }

    /// Finishes once an error came or both sides ended.
    void settle() {
        if (!over_ && (failed_ || (app_.done && proxy_.done))) finish();
    }

    /// Both sides are over: close what is left and report, once.
    void finish() {
        over_ = true;
        release();
        std::error_code ignored;
        watch_.close(ignored);
        std::error_code code = error_ ? flowCloseError(*error_) : std::error_code{};
        flow_->closeWriteWithError(code);
        flow_->closeReadWithError(code);
        socket_.close(ignored);
        relaylog::bothClosed();
        if (callbacks_.onDisconnected)
            callbacks_.onDisconnected(error_ ? std::optional<kv::Error>(*error_) : std::nullopt);
        if (finished_) finished_();
    }

    std::weak_ptr<KernelRelays> relays_;
    std::shared_ptr<netext::NEAppProxyTCPFlow> flow_;
    asio::ip::tcp::socket socket_;
    ByteBuffer pending_;
    ProxyRequestDescription info_;
    ProxyCallbacks callbacks_;
    std::function<void()> finished_;
    asio::posix::stream_descriptor watch_;
    std::unique_ptr<kv::Error> error_;  // the first; rare, so not held inline
    bool isJoined_ = false;
    bool failed_ = false;
    bool over_ = false;
    Side app_{true, -1, 0};
    Side proxy_{false, -1, 1};
};

}  // namespace

std::error_code KernelRelays::add(const std::shared_ptr<Joined>& joined, int first, int second) {
    std::error_code ec;
    auto pair = join_->join(first, second, ec);
    if (ec) return ec;
    std::lock_guard lock(mutex_);
    joined->pair_ = pair;
    joined->sent_ = joined->received_ = 0;
    joined_.push_back(joined);
    return {};
}

bpf::JoinedBytes KernelRelays::bytes(const Joined& joined) const { return join_->bytes(joined.pair_); }

void KernelRelays::remove(const Joined& joined) {
    std::shared_ptr<Joined> last;  // released after the lock
    std::lock_guard lock(mutex_);
    auto found = std::find_if(joined_.begin(), joined_.end(), [&](const auto& j) { return j.get() == &joined; });
    if (found == joined_.end()) return;
    last = std::move(*found);
    *found = std::move(joined_.back());
    joined_.pop_back();
    refresh(*last, join_->unjoin(last->pair_));
}

void KernelRelays::refreshCounts() {
    std::lock_guard lock(mutex_);
    for (auto& joined : joined_) refresh(*joined, join_->bytes(joined->pair_));
}

void KernelRelays::refresh(Joined& joined, const bpf::JoinedBytes& bytes) {
    const std::uint64_t sent = bytes.fromFirst > joined.sent_ ? bytes.fromFirst - joined.sent_ : 0;
    const std::uint64_t received = bytes.fromSecond > joined.received_ ? bytes.fromSecond - joined.received_ : 0;
    joined.sent_ = std::max(joined.sent_, bytes.fromFirst);
    joined.received_ = std::max(joined.received_, bytes.fromSecond);
    if (sent || received) joined.passed(sent, received);
}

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

void startKernelRelay(std::shared_ptr<KernelRelays> relays, std::shared_ptr<netext::NEAppProxyTCPFlow> flow,
                      SOCKS5Connection connection, ProxyRequestDescription info, ProxyCallbacks callbacks,
                      std::function<void()> finished) {
    std::make_shared<KernelRelay>(relays, std::move(flow), std::move(connection), std::move(info), std::move(callbacks),
                                  std::move(finished))
        ->start();
}

}  // namespace kv::ext
