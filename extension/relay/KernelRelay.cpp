#include "extension/relay/KernelRelay.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "extension/relay/FlowRelay.hpp"
#include "extension/relay/RelayLog.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Spawn.hpp"

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include <poll.h>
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

/// The pause before the next of those looks: the first after kFirstDrainLook, each twice the
/// one before, up to kLastDrainLook.
class DrainLooks {
public:
    template <class Executor>
    explicit DrainLooks(const Executor& executor) : timer_(executor) {}
    asio::awaitable<void> pause() {
        timer_.expires_after(next_);
        co_await timer_.async_wait(useTuple);
        next_ = std::min<std::chrono::steady_clock::duration>(next_ * 2, kLastDrainLook);
    }

private:
    asio::steady_timer timer_;
    std::chrono::steady_clock::duration next_ = kFirstDrainLook;
};

/// What user space moves of the bytes a socket keeps, at a time.
constexpr std::size_t kMoveChunk = 256 * 1024;
/// Looks for kept bytes still to come after the end was read (about 5 s in all).
constexpr int kEndLooks = 110;

std::error_code socketError(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    return error ? std::error_code(error, std::generic_category()) : std::error_code{};
}

class KernelRelay;

/// The ends and errors of the joined sockets of one event loop, in one epoll set that asks
/// for nothing else: an idle joined pair holds two entries in it and no descriptor, wait or
/// coroutine of its own. Each entry reports once (EPOLLONESHOT); the relay is told on its
/// strand. Entries are added and removed under the lock the reports are taken under, so a
/// report never reaches a relay that has removed its entries (a relay removes them before it
/// is destroyed).
class EndWatch {
public:
    /// The watch of `context`'s loop, made with its first use; null when no epoll set could
    /// be made (out of descriptors).
    static std::shared_ptr<EndWatch> of(asio::io_context& context) {
        return asio::use_service<Service>(context).watch();
    }

    /// Watches `fd` for the relay's side `side` (0 or 1).
    std::error_code add(int fd, KernelRelay* relay, int side) {
        epoll_event event{};
        event.events = EPOLLRDHUP | EPOLLONESHOT;  // errors and hang-ups are always reported
        event.data.u64 = reinterpret_cast<std::uintptr_t>(relay) | static_cast<std::uintptr_t>(side);
        std::lock_guard lock(mutex_);
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
            return std::error_code(errno, std::generic_category());
        return {};
    }

    void remove(int fd) {
        std::lock_guard lock(mutex_);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    }

private:
    /// One per loop; gone with the loop. Relays keep the watch itself, so removing entries
    /// after the loop is gone is still safe.
    class Service final : public asio::execution_context::service {
    public:
        static inline asio::execution_context::id id;

        // Nothing is registered with the loop here: two threads of one loop may both make the
        // service, and the registry destroys the second under its own lock, where releasing a
        // registered descriptor would take the loop's lock (the opposite order to the loop's).
        explicit Service(asio::io_context& io) : asio::execution_context::service(io), io_(io) {}
        ~Service() override { shutdown(); }

        /// The watch, its epoll set made at the first call (tried again after a failure).
        std::shared_ptr<EndWatch> watch() {
            std::lock_guard lock(mutex_);
            if (watch_ || shutDown_) return watch_;
            kv::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
            if (!epoll) return nullptr;
            auto watch = std::make_shared<EndWatch>();
            watch->epoll_ = std::move(epoll);
            ready_.emplace(io_, watch->epoll_.get());
            watch_ = std::move(watch);
            arm();
            return watch_;
        }

    private:
        void shutdown() override {
            // The epoll set stays open for the relays that still hold the watch.
            std::lock_guard lock(mutex_);
            shutDown_ = true;
            if (ready_) {
                (void)ready_->release();
                ready_.reset();
            }
        }

        void arm() {
            ready_->async_wait(asio::posix::descriptor_base::wait_read, [this](std::error_code ec) {
                if (ec == asio::error::operation_aborted || !ready_) return;
                watch_->report();
                arm();
            });
        }

        asio::io_context& io_;
        std::mutex mutex_;
        bool shutDown_ = false;
        std::shared_ptr<EndWatch> watch_;
        std::optional<asio::posix::stream_descriptor> ready_;
    };

    /// Takes what the set reports and tells each relay on its strand.
    void report();

    std::mutex mutex_;
    kv::UniqueFd epoll_;
};

/// One joined flow. User space sees no relayed byte: it waits only for each side's end of
/// stream or error (an entry in its loop's EndWatch), then passes the end on. While joined,
/// the relays' list keeps the relay; it holds no wait or coroutine while it idles, and only
/// what ending the pair needs: what setting it up took (the proxy socket's loop object, the
/// request's description, the bytes sent with the reply) is gone once the kernel has joined
/// it. Everything runs on the flow's strand.
class KernelRelay final : public KernelRelays::Joined, public std::enable_shared_from_this<KernelRelay> {
public:
    KernelRelay(const std::shared_ptr<KernelRelays>& relays, std::shared_ptr<netext::NEAppProxyTCPFlow> flow,
                SOCKS5Connection connection, ProxyRequestDescription info, ProxyCallbacks callbacks,
                std::function<void()> finished)
        : relays_(relays),
          flow_(std::move(flow)),
          setup_(std::make_unique<Setup>(Setup{std::move(connection.socket), std::move(connection.pending),
                                               std::move(info), std::move(finished)})),
          onDataSent_(std::move(callbacks.onDataSent)),
          onDataReceived_(std::move(callbacks.onDataReceived)),
          onDisconnected_(std::move(callbacks.onDisconnected)) {}
    ~KernelRelay() override { unwatch(); }

    void start() {
        if (setup_->pending.empty()) return joinOrHandOver();
        // Bytes that came with the SOCKS5 reply go to the application first.
        flow_->writeData(asio::buffer(setup_->pending),
                         asio::bind_executor(flow_->executor(), [self = shared_from_this()](std::error_code ec) {
                             self->pendingWritten(ec);
                         }));
    }

private:
    /// What only setting the pair up needs; released once it is joined.
    struct Setup {
        asio::ip::tcp::socket socket;
        ByteBuffer pending;
        ProxyRequestDescription info;
        std::function<void()> finished;
    };

    struct Side {
        std::uint64_t peerTakenAtJoin = 0;  // bytes the other socket had taken before the join
        std::uint64_t moved = 0;            // kept bytes user space wrote to the other socket
        int fd = -1;
        bool ending = false;  // its end is being passed on
        bool done = false;
        bool watched = false;  // has an entry in the watch
        bool moving = false;   // its kept bytes are being moved
        // While moving: waits on copies of the socket's descriptor and of its peer's.
        std::unique_ptr<asio::posix::stream_descriptor> readWaiter;
        std::unique_ptr<asio::posix::stream_descriptor> writeWaiter;
    };

    void pendingWritten(std::error_code ec) {
        if (ec) {
            relaylog::writeFailed(false, setup_->info, ec);
            fail(transportError(ec));
            return finish();
        }
        if (onDataReceived_) onDataReceived_(static_cast<std::int64_t>(setup_->pending.size()));
        setup_->pending = ByteBuffer();
        joinOrHandOver();
    }

    void joinOrHandOver() {
        auto relays = relays_.lock();
        const bool join = relays && joined(*relays);
        if (relays) relays->joinTried(join);
        if (!join) {
            // A side that has already ended or failed cannot be joined: splice serves the flow.
            auto setup = std::move(setup_);
            return startRelay(
                std::move(flow_), SOCKS5Connection{std::move(setup->socket), {}}, std::move(setup->info),
                ProxyCallbacks{std::move(onDataSent_), std::move(onDataReceived_), nullptr, std::move(onDisconnected_)},
                std::move(setup->finished));
        }
        // Joined: the proxy socket is out of the loop (or closed by a failure).
        if (proxyOutOfLoop_ || failed_) setup_.reset();
        settle();
    }

    bool joined(KernelRelays& relays) {
        app_.fd = flow_->nativeHandle();
        proxy_.fd = setup_->socket.native_handle();
        std::error_code ec;
        app_.peerTakenAtJoin = bpf::bytesTaken(proxy_.fd, ec);
        if (!ec) proxy_.peerTakenAtJoin = bpf::bytesTaken(app_.fd, ec);
        if (ec) return false;
        ec = relays.add(shared_from_this(), app_.fd, proxy_.fd, proxy_.peerTakenAtJoin, app_.peerTakenAtJoin);
        if (ec) {
            KV_EXT_LOG(verbose, fnClose, "内核转发不可用，改用 splice: " + ec.message());
            return false;
        }
        isJoined_ = true;
        keepWhatEndingNeeds();
        // An end that came before its entry was added is reported at once.
        watch_ = EndWatch::of(flow_->executor().get_inner_executor().context());
        std::error_code watchError = watch_ ? std::error_code{} : std::make_error_code(std::errc::too_many_files_open);
        for (auto* side : {&app_, &proxy_}) {
            if (watchError) break;
            watchError = watch_->add(side->fd, this, side == &app_ ? 0 : 1);
            side->watched = !watchError;
        }
        // The kernel keeps relaying, but nothing could see the ends.
        if (watchError) {
            fail(transportError(watchError));
            return true;
        }
        // Neither socket is waited on through the loop any more: out of it, an idle pair holds
        // no registration there (and the loop no wake-ups for the relayed bytes).
        flow_->leaveLoop();
        proxyOutOfLoop_ = kv::releaseFromLoop(setup_->socket);
        return true;
    }

    /// The names the end's log lines need, in one string, and the caller's end notice in the
    /// disconnect report, so that the setup part can go.
    void keepWhatEndingNeeds() {
        const auto& info = setup_->info;
        names_.reserve(info.srcApp.size() + info.dst.size());
        names_.append(info.srcApp).append(info.dst);
        srcAppSize_ = static_cast<std::uint32_t>(info.srcApp.size());
        if (auto finished = std::move(setup_->finished)) {
            onDisconnected_ = [report = std::move(onDisconnected_),
                               finished = std::move(finished)](const std::optional<kv::Error>& error) {
                if (report) report(error);
                finished();
            };
        }
    }

    relaylog::Names names() const {
        const std::string_view all = names_;
        return {all.substr(0, srcAppSize_), all.substr(srcAppSize_)};
    }

public:
    /// From the watch, after its lock: the report goes to the strand.
    static void seen(std::shared_ptr<KernelRelay> self, int index, std::uint32_t events) {
        auto executor = self->flow_->executor();
        asio::post(executor, [self = std::move(self), index, events] { self->watched(index, events); });
    }

private:
    /// Starts passing on the end of stream the watch reported; fails the relay on an error.
    void watched(int index, std::uint32_t events) {
        auto& side = index == 0 ? app_ : proxy_;
        if (over_ || failed_ || side.done || side.ending || !side.watched) return;
        unwatch(side);
        auto error = socketError(side.fd);
        if (error || (events & EPOLLERR)) {
            readFailed(side, error ? error : std::make_error_code(std::errc::connection_reset));
            return settle();
        }
        side.ending = true;
        kv::async::spawn(flow_->executor(), passOnEnd(side), "kernel relay end of stream", extensionLog());
    }

    /// Closes the proxy socket; with `reset`, as a reset (after an error).
    void closeProxy(bool reset = false) {
        if (reset) {
            const linger abort{1, 0};
            const int fd = proxyOutOfLoop_ ? proxyOutOfLoop_.get() : setup_ ? setup_->socket.native_handle() : -1;
            if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        proxyOutOfLoop_.reset();
        if (setup_) {
            std::error_code ignored;
            setup_->socket.close(ignored);
        }
    }

    void unwatch(Side& side) {
        if (std::exchange(side.watched, false)) watch_->remove(side.fd);
    }

    /// Both entries out of the watch: before either socket closes (its number could be reused)
    /// and before the relay is gone.
    void unwatch() {
        unwatch(app_);
        unwatch(proxy_);
    }

    /// From the notices' thread: the side keeps bytes; they are moved on its strand.
    void keeping(int index) override {
        asio::post(flow_->executor(),
                   [self = shared_from_this(), index] { self->startMoving(index == 0 ? self->app_ : self->proxy_); });
    }

    /// Waits on the strand until the side's socket is readable or its peer writable (through a
    /// copy of the descriptor, made once per move); false when the relay stopped meanwhile.
    asio::awaitable<bool> ready(Side& side, bool write) {
        auto& waiter = write ? side.writeWaiter : side.readWaiter;
        if (!waiter) {
            std::error_code ec;
            waiter = std::make_unique<asio::posix::stream_descriptor>(flow_->executor());
            waiter->assign(::dup(write ? peer(side).fd : side.fd), ec);
            if (ec) co_return false;
        }
        auto [waited] = co_await waiter->async_wait(
            write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read, useTuple);
        co_return !waited && !failed_ && !over_ && isJoined_;
    }

    /// Waits until the kernel's worker has written into the other socket every byte the side
    /// redirected (`redirected` of them) and every byte moved so far; false when the relay
    /// stopped or failed meanwhile.
    asio::awaitable<bool> peerDrained(Side& side, std::uint64_t redirected) {
        auto self = shared_from_this();
        std::error_code ec;
        DrainLooks looks(flow_->executor());
        for (;;) {
            if (failed_ || over_ || !isJoined_) co_return false;
            const std::uint64_t taken = bpf::bytesTaken(peer(side).fd, ec) - side.peerTakenAtJoin;
            if (ec) {
                writeFailed(side, ec);
                settle();
                co_return false;
            }
            if (taken >= redirected + side.moved) co_return true;
            co_await looks.pause();
        }
    }

    /// Moves the bytes the side keeps in its own queue to the other socket. Each chunk is
    /// peeked first: while a kept byte is unread the program redirects nothing, so the bytes
    /// redirected before the chunk are known then, and the chunk waits until the kernel's worker
    /// has written them. What is written is then counted (the program's `moved`) and taken out
    /// of the socket at once, so that a move cut short never writes a byte twice. Ends when the
    /// side keeps nothing more or its stream ended.
    asio::awaitable<void> moveKept(Side& side) {
        auto self = shared_from_this();
        Side& to = peer(side);
        const int index = outbound(side) ? 0 : 1;
        std::optional<std::uint64_t> drainedAt;  // redirected bytes the peer was seen to have written
        DrainLooks endLooks(flow_->executor());
        int endLooksTaken = 0;
        auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kMoveChunk);
        for (;;) {
            if (failed_ || over_ || !isJoined_) co_return stopMoving(side);
            const ssize_t peeked = ::recv(side.fd, buffer.get(), kMoveChunk, MSG_PEEK | MSG_DONTWAIT);
            if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                readFailed(side, std::error_code(errno, std::generic_category()));
                settle();
                co_return stopMoving(side);
            }
            auto relays = relays_.lock();
            if (!relays) co_return stopMoving(side);
            const auto received = relays->received(*this, index);
            relays.reset();
            if (received.broken) {
                readFailed(side, std::make_error_code(std::errc::bad_message));
                settle();
                co_return stopMoving(side);
            }
            if (peeked == 0) {
                // The end, read before kept bytes the kernel's worker still has to queue: they
                // come after it. Otherwise the watch passes the end on.
                if (received.kept <= side.moved) co_return stopMoving(side);
                if (++endLooksTaken > kEndLooks) {  // the kept bytes never came: the stream is not whole
                    readFailed(side, std::make_error_code(std::errc::timed_out));
                    settle();
                    co_return stopMoving(side);
                }
                co_await endLooks.pause();
                continue;
            }
            if (peeked < 0) {
                if (received.kept <= side.moved) co_return stopMoving(side);
                if (!co_await ready(side, false)) co_return stopMoving(side);
                continue;
            }
            if (drainedAt != received.redirected) {
                if (!co_await peerDrained(side, received.redirected)) co_return stopMoving(side);
                drainedAt = received.redirected;
            }
            for (std::size_t written = 0; written < static_cast<std::size_t>(peeked);) {
                const ssize_t n = ::send(to.fd, buffer.get() + written, static_cast<std::size_t>(peeked) - written,
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    side.moved += static_cast<std::uint64_t>(n);
                    if (auto relays = relays_.lock()) relays->setMoved(*this, index, side.moved);
                    // Taken out only now that they are in the other socket.
                    const ssize_t out = ::recv(side.fd, buffer.get() + written - static_cast<std::size_t>(n),
                                               static_cast<std::size_t>(n), MSG_DONTWAIT);
                    if (out != n) {
                        readFailed(side, std::error_code(out < 0 ? errno : EIO, std::generic_category()));
                        settle();
                        co_return stopMoving(side);
                    }
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    if (!co_await ready(side, true)) co_return stopMoving(side);
                } else if (n < 0 && errno != EINTR) {
                    writeFailed(side, std::error_code(errno, std::generic_category()));
                    settle();
                    co_return stopMoving(side);
                }
            }
        }
    }

    void startMoving(Side& side) {
        if (over_ || failed_ || !isJoined_ || side.moving) return;
        side.moving = true;
        kv::async::spawn(flow_->executor(), moveKept(side), "kernel relay kept bytes", extensionLog());
    }

    void stopMoving(Side& side) {
        side.moving = false;
        side.readWaiter.reset();
        side.writeWaiter.reset();
    }

    void passed(std::uint64_t fromFirst, std::uint64_t fromSecond) override {
        if (fromFirst && onDataSent_) onDataSent_(static_cast<std::int64_t>(fromFirst));
        if (fromSecond && onDataReceived_) onDataReceived_(static_cast<std::int64_t>(fromSecond));
    }

    /// The application's side: its bytes go to the proxy.
    bool outbound(const Side& side) const { return &side == &app_; }
    Side& peer(Side& side) { return outbound(side) ? proxy_ : app_; }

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
        DrainLooks looks(flow_->executor());
        for (;;) {
            if (failed_ || !isJoined_) co_return;
            auto relays = relays_.lock();
            if (!relays) co_return;
            const auto received = relays->received(*this, outbound(side) ? 0 : 1);
            relays.reset();
            if (received.broken) {
                readFailed(side, std::make_error_code(std::errc::bad_message));
                settle();
                co_return;
            }
            // Kept bytes that reached the socket's queue after a move had ended are moved now;
            // the end waits for every one of them.
            const bool unmoved = received.kept > side.moved;
            if (unmoved) startMoving(side);
            const std::uint64_t passed = received.redirected + side.moved;
            const std::uint64_t taken = bpf::bytesTaken(peer(side).fd, ec) - side.peerTakenAtJoin;
            if (ec) {
                writeFailed(side, ec);
                settle();
                co_return;
            }
            if (!side.moving && !unmoved && taken >= passed && bpf::bytesWaiting(side.fd, ec) == 0) break;
            co_await looks.pause();
        }
        if (failed_) co_return;
        ended(side);
        settle();
    }

    void ended(Side& side) {
        relaylog::sourceEnded(outbound(side), names());
        side.done = true;
        if (app_.done && proxy_.done) {
            // Out of the kernel relay before either socket closes.
            release();
        }
        if (outbound(side)) {
            std::error_code shutdownError;
            if (proxyOutOfLoop_) {
                if (::shutdown(proxyOutOfLoop_.get(), SHUT_WR) != 0)
                    shutdownError = std::error_code(errno, std::generic_category());
            } else if (setup_) {
                setup_->socket.shutdown(asio::socket_base::shutdown_send, shutdownError);
            }
            if (shutdownError) relaylog::shutdownFailed(shutdownError);
            flow_->closeReadWithError();
        } else {
            flow_->closeWriteWithError();
        }
        relaylog::halfClosed(outbound(side));
    }

    void readFailed(Side& side, const std::error_code& ec) {
        relaylog::readFailed(outbound(side), names(), ec);
        fail(transportError(ec));
    }

    void writeFailed(Side& side, const std::error_code& ec) {
        relaylog::writeFailed(outbound(side), names(), ec);
        fail(transportError(ec));
    }

    /// The first error ends both sides.
    void fail(kv::Error e) {
        if (failed_) return;
        failed_ = true;
        error_ = std::make_unique<kv::Error>(std::move(e));
        for (auto* side : {&app_, &proxy_}) {  // a moving side's wait ends
            side->readWaiter.reset();
            side->writeWaiter.reset();
        }
        release();
        unwatch();
        auto code = flowCloseError(*error_);
        flow_->closeReadWithError(code);
        flow_->closeWriteWithError(code);
        closeProxy(true);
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
        unwatch();
        std::error_code code = error_ ? flowCloseError(*error_) : std::error_code{};
        flow_->closeWriteWithError(code);
        flow_->closeReadWithError(code);
        closeProxy();
        relaylog::bothClosed();
        auto setup = std::move(setup_);  // still here when the pair was never joined
        if (onDisconnected_) onDisconnected_(error_ ? std::optional<kv::Error>(*error_) : std::nullopt);
        if (setup && setup->finished) setup->finished();
    }

    std::weak_ptr<KernelRelays> relays_;
    std::shared_ptr<netext::NEAppProxyTCPFlow> flow_;
    std::unique_ptr<Setup> setup_;     // until joined
    std::shared_ptr<EndWatch> watch_;  // set once joined
    kv::UniqueFd proxyOutOfLoop_;      // the proxy socket once joined
    std::uint32_t srcAppSize_ = 0;     // of names_
    std::string names_;                // the application's name, then the destination's
    std::function<void(std::int64_t)> onDataSent_;
    std::function<void(std::int64_t)> onDataReceived_;
    std::function<void(const std::optional<kv::Error>&)> onDisconnected_;
    std::unique_ptr<kv::Error> error_;  // the first; rare, so not held inline
    Side app_;
    Side proxy_;
    bool isJoined_ = false;
    bool failed_ = false;
    bool over_ = false;
};

void EndWatch::report() {
    struct Report {
        std::shared_ptr<KernelRelay> relay;
        int side = 0;
        std::uint32_t events = 0;
    };
    std::array<Report, 64> reports;
    int n = 0;
    {
        std::array<epoll_event, 64> events;
        std::lock_guard lock(mutex_);
        n = std::max(0, ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 0));
        for (int i = 0; i < n; ++i) {
            const auto data = static_cast<std::uintptr_t>(events[i].data.u64);
            auto* relay = reinterpret_cast<KernelRelay*>(data & ~std::uintptr_t{1});
            // Null when the relay is being destroyed: it is waiting for the lock to remove its entries.
            reports[i] = {relay->weak_from_this().lock(), static_cast<int>(data & 1), events[i].events};
        }
    }
    for (int i = 0; i < n; ++i)
        if (reports[i].relay) KernelRelay::seen(std::move(reports[i].relay), reports[i].side, reports[i].events);
}

}  // namespace

KernelRelays::~KernelRelays() {
    if (!notices_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stopNotices_.get(), &one, sizeof one);
    notices_.join();
}

std::error_code KernelRelays::add(const std::shared_ptr<Joined>& joined, int first, int second,
                                  std::uint64_t takenByFirst, std::uint64_t takenBySecond) {
    std::lock_guard lock(mutex_);
    // Registered before the join: a notice may come as soon as bytes flow.
    watchNotices();
    std::error_code ec;
    auto pair = join_->join(first, second, takenByFirst, takenBySecond, ec);
    if (ec) return ec;
    joined->pair_ = pair;
    joined->sent_ = joined->received_ = 0;
    joined_.push_back(joined);
    sockets_[pair.first] = {joined, 0};
    sockets_[pair.second] = {joined, 1};
    return {};
}

void KernelRelays::watchNotices() {
    if (notices_.joinable() || join_->keptNotices() < 0) return;
    stopNotices_ = kv::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!stopNotices_) return;  // out of descriptors: a pair that keeps bytes then waits for its end
    auto watch = [this] {
        std::array<pollfd, 2> ready{pollfd{join_->keptNotices(), POLLIN, 0}, pollfd{stopNotices_.get(), POLLIN, 0}};
        auto tell = [this](std::uint64_t cookie) {
            std::shared_ptr<Joined> joined;
            int side = 0;
            {
                std::lock_guard lock(mutex_);
                auto found = sockets_.find(cookie);
                if (found == sockets_.end()) return;
                joined = found->second.first.lock();
                side = found->second.second;
            }
            if (joined) joined->keeping(side);
        };
        for (;;) {
            if (::poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR) return;
            if (ready[1].revents) return;
            if (ready[0].revents) join_->takeKeptNotices(tell);
        }
    };
    try {
        notices_ = std::thread(std::move(watch));
    } catch (const std::system_error&) {
        stopNotices_.reset();  // no thread to be had: a pair that keeps bytes then waits for its end
    }
}

bpf::JoinedBytes KernelRelays::bytes(const Joined& joined) const { return join_->bytes(joined.pair_); }

bpf::ReceivedBytes KernelRelays::received(const Joined& joined, int side) const {
    return join_->received(side == 0 ? joined.pair_.first : joined.pair_.second);
}

void KernelRelays::setMoved(const Joined& joined, int side, std::uint64_t total) {
    join_->setMoved(side == 0 ? joined.pair_.first : joined.pair_.second, total);
}

void KernelRelays::remove(const Joined& joined) {
    std::shared_ptr<Joined> last;  // released after the lock
    std::lock_guard lock(mutex_);
    auto found = std::find_if(joined_.begin(), joined_.end(), [&](const auto& j) { return j.get() == &joined; });
    if (found == joined_.end()) return;
    last = std::move(*found);
    *found = std::move(joined_.back());
    joined_.pop_back();
    sockets_.erase(last->pair_.first);
    sockets_.erase(last->pair_.second);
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

KernelRelays::Choice KernelRelays::choose(RelayPath path) {
    if (path == RelayPath::splice) {
        Choice choice{nullptr, "转发方式: splice"};
        KV_EXT_LOG(info, fnChoose, choice.description);
        return choice;
    }
    std::string reason;
    auto join = bpf::SocketJoin::load(reason);
    if (!join) {
        Choice choice{nullptr, "转发方式: splice (内核转发不可用: " + reason + ")"};
        KV_EXT_LOG(warning, fnChoose, choice.description);
        return choice;
    }
    Choice choice{std::make_shared<KernelRelays>(std::move(join)), "转发方式: kernel (BPF sockmap)"};
    KV_EXT_LOG(info, fnChoose, choice.description);
    return choice;
}

void startKernelRelay(std::shared_ptr<KernelRelays> relays, std::shared_ptr<netext::NEAppProxyTCPFlow> flow,
                      SOCKS5Connection connection, ProxyRequestDescription info, ProxyCallbacks callbacks,
                      std::function<void()> finished) {
    std::make_shared<KernelRelay>(relays, std::move(flow), std::move(connection), std::move(info), std::move(callbacks),
                                  std::move(finished))
        ->start();
}

}  // namespace kv::ext
