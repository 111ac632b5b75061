/*
 * Binds a Unix socket, accepts connections in one coroutine on a strand, and passes each peer
 * through a row of checks before the delegate gets it. resume() clears a stale socket file, binds,
 * fixes mode and owner, records the file's identity and starts the loop. Each accepted socket is
 * then checked for user and program, given a place in the per-user ledger, and offered to the
 * delegate. The mutex guards the handlers and the resumed and invalidated flags, while the ledger
 * has its own lock because connections share it. invalidate() ends the loop by closing the
 * acceptor on the strand.
 */
#include "platform/ipc/Listener.hpp"

#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/log/Log.hpp"
#include "platform/log/Throttle.hpp"
#include "platform/ipc/ConnectionSupport.hpp"
#include "platform/ipc/Errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kv::ipc {

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr auto kCeilingRetryDelay = std::chrono::milliseconds(10);

using detail::ipcLog;

kv::Error listenError(const std::filesystem::path& path, const std::string& why) {
    return makeError(ErrorCode::invalid, fmt::format("cannot listen on {}: {}", path.string(), why));
}

/// Whether a listener answers on the socket at `path`.
bool somebodyListens(const std::filesystem::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    // EAGAIN on a non-blocking Unix connect means that the listener's backlog is full, so somebody
    // is there, only busy. A refused connect marks the file as stale.
    return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

}  // namespace

std::shared_ptr<Listener> Listener::create(asio::any_io_executor executor, ListenerOptions options,
                                           const kv::Clock& clock) {
    // Goes through make_shared because resume() and invalidate() call shared_from_this().
    return std::make_shared<Listener>(Private{}, std::move(executor), std::move(options), clock);
}

// Connections get the plain ioExecutor_, so their work is not serialized with the accept loop,
// which runs on strand_.
Listener::Listener(Private, asio::any_io_executor executor, ListenerOptions options, const kv::Clock& clock)
    : ioExecutor_(executor),
      strand_(asio::make_strand(executor)),
      options_(std::move(options)),
      clock_(clock),
      acceptor_(strand_) {}

Listener::~Listener() { closeAndUnlink(); }

Listener::Statistics Listener::statistics() const {
    // The counters are loaded one after another, so the figures need not belong to the same
    // instant.
    return Statistics{ledger_->live.load(),     ledger_->bufferedBytes.load(), refusedPeers_.load(),
                      refusedOverLimit_.load(), refusedAtCeiling_.load(),      ledger_->timedOut.load()};
}

void Listener::setDelegate(Delegate delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void Listener::setRejectionHandler(RejectionHandler handler) {
    std::lock_guard lock(mutex_);
    rejectionHandler_ = std::move(handler);
}

std::optional<kv::Error> Listener::resume() {
    const auto& path = options_.socketPath;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) return listenError(path, "the listener was invalidated");
        // A second resume() succeeds without doing anything. resumed_ is set only after every step
        // has worked, so a failed attempt can be repeated.
        if (resumed_) return std::nullopt;
    }
    // The terminating NUL needs a byte too: with Linux's 108-byte sun_path, a path of 107 bytes
    // fits and one of 108 is refused.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) return listenError(path, "path too long");
    if (auto err = prepareSocketFolder(path.parent_path())) return err;

    struct stat st {};
    // lstat judges a symbolic link itself, not its target, so a link in the way is reported and
    // not removed.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return listenError(path, "a file that is not a socket is in the way");
        if (somebodyListens(path)) return listenError(path, "another listener is running");
        if (::unlink(path.c_str()) != 0) return listenError(path, std::strerror(errno));
    } else if (errno != ENOENT) {
        return listenError(path, std::strerror(errno));
    }

    std::error_code ec;
    asio::local::stream_protocol::endpoint endpoint(path.string());
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::error_code ignored;
        // Leaves the acceptor closed, so that a later resume() can open it again.
        acceptor_.close(ignored);
        return listenError(path, ec.message());
    }
    // Only the allowed user and root may connect; nobody else may write to it.
    uid_t owner = ::geteuid();
    // With allowed users {0, 1000}, root gives the file to 1000; with {0} alone it stays root's.
    if (owner == 0) {
        auto it = std::find_if(options_.allowedUids.begin(), options_.allowedUids.end(), [](uid_t u) { return u != 0; });
        if (it != options_.allowedUids.end()) owner = *it;
    }
    // The owner differs from the effective user only when running as root, so lchown is skipped
    // otherwise. The last lstat refills st with the bound file's device and inode, which
    // closeAndUnlink() compares later.
    if (::chmod(path.c_str(), 0600) != 0 || (owner != ::geteuid() && ::lchown(path.c_str(), owner, gid_t(-1)) != 0) ||
        ::lstat(path.c_str(), &st) != 0) {
        // Taken before the clean-up calls, which may change errno.
        auto why = std::string(std::strerror(errno));
        std::error_code ignored;
        acceptor_.close(ignored);
        ::unlink(path.c_str());
        return listenError(path, why);
    }
    {
        std::lock_guard lock(mutex_);
        bound_ = true;
        boundDev_ = st.st_dev;
        boundIno_ = st.st_ino;
        resumed_ = true;
    }
    KV_DEBUG(ipcLog(), fmt::format("listening on {}", path.string()));
    // The loop holds a strong reference: dropping the outside pointers does not stop a running
    // listener, but invalidate() does.
    kv::async::spawn(strand_, acceptLoop(shared_from_this()), "ipc: accept loop", ipcLog());
    return std::nullopt;
}

void Listener::invalidate() {
    Delegate delegate;
    RejectionHandler onRejected;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) return;
        invalidated_ = true;
        // Swapped into locals that are destroyed after the lock is released, so a destructor of
        // something they captured may call back into the listener without deadlock.
        delegate.swap(delegate_);
        onRejected.swap(rejectionHandler_);
    }
    // The acceptor belongs to the loop's strand, so it is closed there; that aborts a pending
    // accept.
    asio::post(strand_, [self = shared_from_this()] { self->closeAndUnlink(); });
}

void Listener::closeAndUnlink() {
    std::error_code ignored;
    acceptor_.close(ignored);
    // Runs from invalidate() and again from the destructor; the second run stops here.
    if (!bound_) return;
    bound_ = false;
    struct stat st {};
    if (::lstat(options_.socketPath.c_str(), &st) == 0 && st.st_dev == boundDev_ && st.st_ino == boundIno_)
        ::unlink(options_.socketPath.c_str());
}

std::optional<std::string> Listener::refusalOf(int fd, const std::optional<PeerCredentials>& peer) const {
    if (!peer) return "no credentials";
    const auto& allowed = options_.allowedUids;
    if (std::find(allowed.begin(), allowed.end(), peer->uid) == allowed.end()) return "not an allowed user";
    // Comes last because it inspects processes, so a peer of the wrong user never costs that work.
    if (options_.allowedPrograms) return checkConnectedPeer(fd, peer->pid, *options_.allowedPrograms);
    return std::nullopt;
}

asio::awaitable<void> Listener::acceptLoop([[maybe_unused]] std::shared_ptr<Listener> keepAlive) {
    kv::async::AcceptCeiling ceiling("IPC listener " + options_.socketPath.string(), ipcLog());
    kv::log::Throttle overLimitLines, refusedLines;
    for (;;) {
        // Made before the accept, which fills the connection's own socket.
        auto connection = std::make_shared<Connection>(Connection::Private{}, ioExecutor_, options_.connection);
        std::error_code ec;
        co_await acceptor_.async_accept(connection->socket_, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // An acceptor closed during the pause below has no pending accept to abort; the
            // is_open() test ends the loop then.
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
            auto delay = kAcceptRetryDelay;
            auto after = kv::async::AfterCeiling::paused;
            if (kv::async::AcceptCeiling::isCeiling(ec)) {
                // There are three outcomes: refused goes straight to the next accept, paused waits
                // 10 ms, and anything else falls through and treats connection->socket_ as
                // accepted.
                after = ceiling.afterFailure(acceptor_.native_handle(), connection->socket_);
                if (after == kv::async::AfterCeiling::refused) {
                    refusedAtCeiling_.fetch_add(1);
                    continue;
                }
                delay = kCeilingRetryDelay;
            } else {
                KV_WARNING(ipcLog(),
                           fmt::format("accept on {} failed: {}", options_.socketPath.string(), ec.message()));
            }
            if (after == kv::async::AfterCeiling::paused) {
                // Without a wait, an error that persists would make the loop spin.
                asio::steady_timer pause(strand_, delay);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
        }
        ceiling.accepted();
        auto peer = peerCredentialsOf(connection->socket_.native_handle());
        if (auto refusal = refusalOf(connection->socket_.native_handle(), peer)) {
            std::error_code ignored;
            connection->socket_.close(ignored);
            refusedPeers_.fetch_add(1);
            // A peer that connects again and again must not flood the log.
            auto earlier = refusedLines.pass();
            // A held-back refusal is still counted in refusedPeers_, but is neither logged nor
            // passed to the handler.
            if (!earlier) continue;
            const std::string who =
                peer ? fmt::format("pid {} uid {}", peer->pid, peer->uid) : "a peer without credentials";
            KV_WARNING(ipcLog(), fmt::format("refused {}: {}{}", who, *refusal,
                                             *earlier ? fmt::format(" ({} more refused since the last line)", *earlier)
                                                      : std::string()));
            RejectionHandler onRejected;
            {
                std::lock_guard lock(mutex_);
                // Copied under the lock and called outside it, so the handler may itself call
                // setRejectionHandler() or invalidate().
                onRejected = rejectionHandler_;
            }
            try {
                if (peer && onRejected) onRejected(Rejection{*peer, *refusal, *earlier});
            } catch (const std::exception& e) {
                KV_ERROR(ipcLog(), fmt::format("listener rejection handler threw: {}", e.what()));
            }
            continue;
        }
        std::size_t held = 0;
        {
            std::lock_guard lock(ledger_->mutex);
            // peer is set here, since refusalOf() turns away a missing one. With a limit of 32, a
            // user holding 31 gets the last place; at 32 the count stays unchanged and held keeps
            // it for the log line.
            auto& count = ledger_->perUser[peer->uid];
            held = count;
            if (options_.maxConnectionsPerUser == 0 || count < options_.maxConnectionsPerUser) {
                ++count;
                ledger_->live.fetch_add(1);
                connection->holdsLedgerPlace_ = true;
                connection->ledgerUid_ = peer->uid;
            }
        }
        {
            std::lock_guard lock(connection->mutex_);
            connection->peer_ = peer;
        }
        connection->ledger_ = ledger_;
        if (!connection->holdsLedgerPlace_) {
            refusedOverLimit_.fetch_add(1);
            if (auto earlier = overLimitLines.pass())
                KV_WARNING(ipcLog(),
                           fmt::format("refused connection from pid {} uid {}: the user already holds {} "
                                       "connections, the most allowed{}",
                                       peer->pid, peer->uid, held,
                                       *earlier ? fmt::format(" ({} more refused since the last line)", *earlier)
                                                : std::string()));
            std::error_code ignored;
            connection->socket_.close(ignored);
            continue;
        }
        // Set before the delegate runs, because the delegate may resume the connection at once.
        connection->frameDeadline_ = options_.frameDeadline;
        connection->clock_ = &clock_;
        Delegate delegate;
        {
            std::lock_guard lock(mutex_);
            // Empty once invalidate() has run, so a connection accepted just before the close is
            // refused.
            delegate = delegate_;
        }
        bool accepted = false;
        try {
            accepted = delegate && delegate(connection);
        } catch (const std::exception& e) {
            KV_ERROR(ipcLog(), fmt::format("listener delegate threw: {}", e.what()));
        }
        // Also reached when the delegate is unset or threw a std::exception.
        if (!accepted) connection->invalidate();
    }
}

}  // namespace kv::ipc
