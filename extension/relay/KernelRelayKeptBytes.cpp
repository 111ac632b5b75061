/*
 * Carries the bytes a joined socket still holds in its own queue over to the other socket, in user
 * space, without breaking the order of the stream. A notice is posted to the flow's executor and
 * starts at most one mover coroutine per side; it peeks, waits for redirected bytes to go ahead,
 * sends, then consumes. The kept and redirected totals come from the relays, and the side's
 * running moved count shows how much is left. After every suspension the mover checks again that
 * the pair is still joined and has not failed.
 */
#include "extension/relay/KernelRelayKeptBytes.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "extension/relay/KernelRelayPair.hpp"
#include "extension/relay/KernelRelays.hpp"
#include "platform/async/Spawn.hpp"

#include <asio/post.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include <sys/socket.h>
#include <unistd.h>

namespace kv::ext::kernelrelay {

namespace {

using relaylog::useTuple;

/// What user space moves of the bytes a socket keeps, at a time.
constexpr std::size_t kMoveChunk = 256 * 1024;
/// Looks for kept bytes still to come after the end was read (about 5 s in all).
constexpr int kEndLooks = 110;

}  // namespace

// The posted handler holds a shared pointer, so the relay outlives the hop between threads.
// Repeated notices are harmless, as startMoving ignores a side that is already moving.
void KernelRelay::keeping(int index) {
    asio::post(flow_->executor(),
               [self = shared_from_this(), index] { self->startMoving(index == 0 ? self->app_ : self->proxy_); });
}

asio::awaitable<bool> KernelRelay::ready(Side& side, bool write) {
    auto& waiter = write ? side.writeWaiter : side.readWaiter;
    if (!waiter) {
        std::error_code ec;
        waiter = std::make_unique<asio::posix::stream_descriptor>(flow_->executor());
        waiter->assign(::dup(write ? peer(side).fd : side.fd), ec);
        // A failed copy leaves an unopened waiter behind; the caller stops the move, which drops
        // it.
        if (ec) co_return false;
    }
    auto [waited] = co_await waiter->async_wait(
        write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read, useTuple);
    // The state is read again because the relay may have failed or ended during the wait.
    co_return !waited && !failed_ && !over_ && isJoined_;
}

asio::awaitable<bool> KernelRelay::peerDrained(Side& side, std::uint64_t redirected) {
    auto self = shared_from_this();
    std::error_code ec;
    DrainLooks looks(flow_->executor(), clock_);
    for (;;) {
        if (failed_ || over_ || !isJoined_) co_return false;
        // The count is taken relative to the join: with 500 bytes taken before it, 3000 redirected
        // and 1000 moved, the wait ends once the peer's total reaches 4500.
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

asio::awaitable<void> KernelRelay::moveKept(Side& side) {
    auto self = shared_from_this();
    Side& to = peer(side);
    const int index = outbound(side) ? 0 : 1;
    std::optional<std::uint64_t> drainedAt;  // redirected bytes the peer was seen to have written
    DrainLooks endLooks(flow_->executor(), clock_);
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
        // Released before any suspension, so a waiting mover doesn't keep the relays alive.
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
            // The pauses double from 0.2 ms to 25.6 ms (eight, 51 ms together), then stay at 50 ms
            // for the other 102, about 5.15 s. The count isn't reset within one move.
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
        // An empty drainedAt differs from every count, so the first chunk always waits; later
        // chunks wait only if more was redirected since.
        if (drainedAt != received.redirected) {
            if (!co_await peerDrained(side, received.redirected)) co_return stopMoving(side);
            drainedAt = received.redirected;
        }
        // If 600 of 1000 peeked bytes are sent, those 600 are read back over the buffer's start,
        // and the next send begins at offset 600 with the remaining 400 intact.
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
                // Sent bytes left in the queue would be peeked and sent again, so a short read
                // fails the side.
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

// Two movers on one side would peek and send the same bytes; the flag, set before the spawn,
// prevents that.
void KernelRelay::startMoving(Side& side) {
    if (over_ || failed_ || !isJoined_ || side.moving) return;
    side.moving = true;
    kv::async::spawn(flow_->executor(), moveKept(side), "kernel relay kept bytes", extensionLog());
}

// The moved count stays, since it is compared with a running total when a later notice starts a
// new move. Dropping the waiters closes the descriptor copies, which would otherwise hold the
// sockets open.
void KernelRelay::stopMoving(Side& side) {
    side.moving = false;
    side.readWaiter.reset();
    side.writeWaiter.reset();
}

}  // namespace kv::ext::kernelrelay
