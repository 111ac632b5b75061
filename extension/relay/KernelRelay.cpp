#include "extension/relay/KernelRelay.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "extension/relay/FlowRelay.hpp"
#include "extension/relay/KernelRelayEndWatch.hpp"
#include "extension/relay/KernelRelayKeptBytes.hpp"
#include "extension/relay/KernelRelayPair.hpp"
#include "extension/relay/RelayLog.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Spawn.hpp"

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cstdint>
#include <optional>

#include <sys/epoll.h>
#include <sys/socket.h>

namespace kv::ext {

namespace kernelrelay {

namespace {

using relaylog::fnClose;

std::error_code socketError(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    return error ? std::error_code(error, std::generic_category()) : std::error_code{};
}

}  // namespace

void KernelRelay::start() {
    if (setup_->pending.empty()) return joinOrHandOver();
    // Bytes that came with the SOCKS5 reply go to the application first.
    flow_->writeData(asio::buffer(setup_->pending),
                     asio::bind_executor(flow_->executor(), [self = shared_from_this()](std::error_code ec) {
                         self->pendingWritten(ec);
                     }));
}

void KernelRelay::pendingWritten(std::error_code ec) {
    if (ec) {
        relaylog::writeFailed(false, setup_->info, ec);
        fail(transportError(ec));
        return finish();
    }
    if (onDataReceived_) onDataReceived_(static_cast<std::int64_t>(setup_->pending.size()));
    setup_->pending = ByteBuffer();
    joinOrHandOver();
}

void KernelRelay::joinOrHandOver() {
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

bool KernelRelay::joined(KernelRelays& relays) {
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

void KernelRelay::keepWhatEndingNeeds() {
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

relaylog::Names KernelRelay::names() const {
    const std::string_view all = names_;
    return {all.substr(0, srcAppSize_), all.substr(srcAppSize_)};
}

void KernelRelay::seen(std::shared_ptr<KernelRelay> self, int index, std::uint32_t events) {
    auto executor = self->flow_->executor();
    asio::post(executor, [self = std::move(self), index, events] { self->watched(index, events); });
}

void KernelRelay::watched(int index, std::uint32_t events) {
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

void KernelRelay::closeProxy(bool reset) {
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

void KernelRelay::unwatch(Side& side) {
    if (std::exchange(side.watched, false)) watch_->remove(side.fd);
}

void KernelRelay::unwatch() {
    unwatch(app_);
    unwatch(proxy_);
}

void KernelRelay::passed(std::uint64_t fromFirst, std::uint64_t fromSecond) {
    if (fromFirst && onDataSent_) onDataSent_(static_cast<std::int64_t>(fromFirst));
    if (fromSecond && onDataReceived_) onDataReceived_(static_cast<std::int64_t>(fromSecond));
}

asio::awaitable<void> KernelRelay::passOnEnd(Side& side) {
    auto self = shared_from_this();
    std::error_code ec;
    // Takes the socket's lock: the kernel has handled every byte that came before the end.
    if (bpf::bytesWaiting(side.fd, ec) > 0) {
        int one = 1;
        ::setsockopt(side.fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    }
    DrainLooks looks(flow_->executor(), clock_);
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

void KernelRelay::ended(Side& side) {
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

void KernelRelay::readFailed(Side& side, const std::error_code& ec) {
    relaylog::readFailed(outbound(side), names(), ec);
    fail(transportError(ec));
}

void KernelRelay::writeFailed(Side& side, const std::error_code& ec) {
    relaylog::writeFailed(outbound(side), names(), ec);
    fail(transportError(ec));
}

void KernelRelay::fail(kv::Error e) {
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

void KernelRelay::release() {
    if (!std::exchange(isJoined_, false)) return;
    if (auto relays = relays_.lock()) relays->remove(*this);
}

void KernelRelay::settle() {
    if (!over_ && (failed_ || (app_.done && proxy_.done))) finish();
}

void KernelRelay::finish() {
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

}  // namespace kernelrelay

void startKernelRelay(std::shared_ptr<KernelRelays> relays, std::shared_ptr<netext::NEAppProxyTCPFlow> flow,
                      SOCKS5Connection connection, ProxyRequestDescription info, ProxyCallbacks callbacks,
                      std::function<void()> finished) {
    std::make_shared<kernelrelay::KernelRelay>(relays, std::move(flow), std::move(connection), std::move(info),
                                               std::move(callbacks), std::move(finished))
        ->start();
}

}  // namespace kv::ext
