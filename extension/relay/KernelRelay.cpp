#include "extension/relay/KernelRelay.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "extension/relay/FlowRelay.hpp"
#include "extension/relay/RelayLog.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Spawn.hpp"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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

/// One joined flow. User space sees no relayed byte: the relays' watch thread reports each
/// side's end of stream or error, and the relay passes the end on. While both sides are open
/// the relay holds no wait: the relays keep it. Everything else runs on the flow's strand.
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
          finished_(std::move(finished)) {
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
        return true;
    }

    void passed(std::uint64_t fromFirst, std::uint64_t fromSecond) override {
        if (fromFirst && callbacks_.onDataSent) callbacks_.onDataSent(static_cast<std::int64_t>(fromFirst));
        if (fromSecond && callbacks_.onDataReceived) callbacks_.onDataReceived(static_cast<std::int64_t>(fromSecond));
    }

    void seen(std::shared_ptr<KernelRelays::Joined> self, int socket, std::uint32_t events) override {
        asio::post(flow_->executor(), [self = std::static_pointer_cast<KernelRelay>(std::move(self)), socket, events] {
            self->take(socket == 0 ? self->app_ : self->proxy_, events);
        });
    }

    /// Starts passing on a side's end of stream; fails the relay on an error.
    void take(Side& side, std::uint32_t events) {
        if (over_ || failed_ || side.done || side.ending) return;
        auto error = socketError(side.fd);
        if (error || (events & EPOLLERR)) {
            readFailed(side, error ? error : std::make_error_code(std::errc::connection_reset));
            return settle();
        }
        side.ending = true;
        if (auto relays = relays_.lock()) relays->unwatch(*this, side.index);
        kv::async::spawn(flow_->executor(), passOnEnd(side), "kernel relay end of stream", extensionLog());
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
        std::error_code code = error_ ? flowCloseError(*error_) : std::error_code{};
        flow_->closeWriteWithError(code);
        flow_->closeReadWithError(code);
        std::error_code ignored;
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
    std::unique_ptr<kv::Error> error_;  // the first; rare, so not held inline
    bool isJoined_ = false;
    bool failed_ = false;
    bool over_ = false;
    Side app_{true, -1, 0};
    Side proxy_{false, -1, 1};
};

}  // namespace

// ---- the relays and their watch thread

/// Shared with the watch thread, which may outlive the relays by a moment.
struct KernelRelays::Watch {
    UniqueFd epoll;
    UniqueFd wake;  // an eventfd: its key (0) stops the thread
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<Joined>> joined;  // by key
    std::uint64_t nextKey = 1;
};

KernelRelays::KernelRelays(std::shared_ptr<bpf::SocketJoin> join)
    : join_(std::move(join)), watch_(std::make_shared<Watch>()) {
    watch_->epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    watch_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (watch_->epoll && watch_->wake) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = 0;
        if (::epoll_ctl(watch_->epoll.get(), EPOLL_CTL_ADD, watch_->wake.get(), &event) == 0)
            thread_ = std::thread(watchLoop, watch_);
    }
}

KernelRelays::~KernelRelays() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(watch_->wake.get(), &one, sizeof one);
        // The last relay may go on the watch thread itself; it stops on its own then.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    // Relays still joined close with their sockets (the kernel drops them from its maps).
    std::unordered_map<std::uint64_t, std::shared_ptr<Joined>> left;
    {
        std::lock_guard lock(watch_->mutex);
        left.swap(watch_->joined);
    }
}

void KernelRelays::watchLoop(std::shared_ptr<Watch> watch) {
    kv::log::setCurrentThreadName("kernel-relay");
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(watch->epoll.get(), events, 64, -1);
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == 0) return;
            std::shared_ptr<Joined> joined;
            {
                std::lock_guard lock(watch->mutex);
                auto found = watch->joined.find(key >> 1);
                if (found != watch->joined.end()) joined = found->second;
            }
            if (joined) {
                auto* target = joined.get();
                target->seen(std::move(joined), static_cast<int>(key & 1), events[i].events);
            }
        }
    }
}

std::error_code KernelRelays::add(const std::shared_ptr<Joined>& joined, int first, int second) {
    if (!thread_.joinable()) return std::make_error_code(std::errc::not_enough_memory);
    std::error_code ec;
    auto pair = join_->join(first, second, ec);
    if (ec) return ec;
    std::lock_guard lock(watch_->mutex);
    joined->pair_ = pair;
    joined->fds_[0] = first;
    joined->fds_[1] = second;
    joined->key_ = watch_->nextKey++;
    joined->sent_ = joined->received_ = 0;
    int added = 0;
    for (; added < 2; ++added) {
        epoll_event event{};
        // Errors and hang-ups are always reported; each socket reports once.
        event.events = EPOLLRDHUP | EPOLLONESHOT;
        event.data.u64 = (joined->key_ << 1) | static_cast<std::uint64_t>(added);
        if (::epoll_ctl(watch_->epoll.get(), EPOLL_CTL_ADD, joined->fds_[added], &event) != 0) break;
    }
    if (added < 2) {
        ec = std::error_code(errno, std::generic_category());
        if (added == 1) ::epoll_ctl(watch_->epoll.get(), EPOLL_CTL_DEL, first, nullptr);
        join_->unjoin(pair);
        return ec;
    }
    watch_->joined.emplace(joined->key_, joined);
    return {};
}

void KernelRelays::unwatch(Joined& joined, int socket) {
    std::lock_guard lock(watch_->mutex);
    if (joined.fds_[socket] >= 0) ::epoll_ctl(watch_->epoll.get(), EPOLL_CTL_DEL, joined.fds_[socket], nullptr);
    joined.fds_[socket] = -1;
}

void KernelRelays::remove(Joined& joined) {
    std::shared_ptr<Joined> last;  // released after the lock
    std::lock_guard lock(watch_->mutex);
    for (auto& fd : joined.fds_) {
        if (fd >= 0) ::epoll_ctl(watch_->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
        fd = -1;
    }
    refresh(joined, join_->unjoin(joined.pair_));
    auto found = watch_->joined.find(joined.key_);
    if (found != watch_->joined.end()) {
        last = std::move(found->second);
        watch_->joined.erase(found);
    }
}

bpf::JoinedBytes KernelRelays::bytes(const Joined& joined) const { return join_->bytes(joined.pair_); }

void KernelRelays::refreshCounts() {
    std::lock_guard lock(watch_->mutex);
    for (auto& [key, joined] : watch_->joined) refresh(*joined, join_->bytes(joined->pair_));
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
