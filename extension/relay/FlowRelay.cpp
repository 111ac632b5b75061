#include "extension/relay/FlowRelay.hpp"

#include "extension/relay/KernelRelay.hpp"
#include "extension/relay/RelayLog.hpp"
#include "platform/async/ClockTimer.hpp"
#include "platform/async/Event.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Splice.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include <algorithm>
#include <array>
#include <span>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kv::ext {

namespace {

using relaylog::fnInbound;
using relaylog::fnOutbound;
using relaylog::useTuple;
constexpr auto fnProxy = "proxy(config:callbacks:)";

/// Chunks a direction moves in one turn before it lets other connections run.
constexpr int kChunksPerTurn = 16;

/// A direction copies its first bytes through user space and turns to splice(2) once it has
/// moved this much: for the few bytes of a short exchange, a copy costs less than two splices
/// through a pipe.
constexpr std::size_t kCopiedBeforeSplice = 64 * 1024;

/// splice(2) cannot serve these descriptors: the direction copies through user space instead.
bool spliceUnsupported(const std::error_code& ec) {
    return ec == std::errc::invalid_argument || ec == std::errc::function_not_supported ||
           ec == std::errc::operation_not_supported;
}

/// From splice (generic codes) and from the sockets' own calls (asio's codes).
bool wouldBlock(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again || ec == std::errc::operation_would_block ||
           ec == std::errc::resource_unavailable_try_again;
}

/// A proxy host that vanishes without a reset is noticed (healthy idle peers answer probes).
void keepProxyAlive(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    int idle = 60;  // then the system's probe interval and count
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

/// The buffer a copying direction reads into; bytes the other end did not take at once move
/// to the direction's own carry buffer.
std::span<std::uint8_t> copyBuffer() {
    thread_local auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayChunk);
    return {buffer.get(), kRelayChunk};
}

/// One relayed flow: each direction moves bytes as its source becomes readable, its first
/// kCopiedBeforeSplice through user space, then through a pipe with splice(2) (or still through
/// user space where splice cannot serve). An idle direction holds no buffer and no pipe, only
/// its pending wait (while it copies, a read into a few bytes of its own), which also keeps the
/// relay alive.
/// Everything runs on the flow's strand.
/// With `kernel`, the pair goes to the kernel relay once it has lived or moved enough
/// (KernelRelays::JoinAfter): both directions stop at their next wait for bytes and the sockets
/// are handed over; a direction that ends first keeps the pair here.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(std::shared_ptr<netext::NEAppProxyTCPFlow> flow, SOCKS5Connection connection, ProxyRequestDescription info,
          ProxyCallbacks callbacks, std::function<void()> finished, std::shared_ptr<KernelRelays> kernel = {})
        : flow_(std::move(flow)),
          socket_(std::move(connection.socket)),
          info_(std::move(info)),
          callbacks_(std::move(callbacks)),
          finished_(std::move(finished)),
          kernel_(std::move(kernel)) {
        // Bytes that came with the SOCKS5 reply go to the application first.
        inbound_.carry = std::move(connection.pending);
        inbound_.held = inbound_.carry.size();
        callbacks_.onConnected = nullptr;  // reported before the relay: not kept while it idles
    }

    void start() {
        std::error_code ignored;
        if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
        // The kernel relay's wait, taken now: a direction that ends in the first turns lets it go.
        const auto joinWait = kernel_ ? std::optional(kernel_->joinAfter().lived) : std::nullopt;
        const kv::Clock* clock = kernel_ ? &kernel_->clock() : nullptr;
        if (!joinWait) keepAlive();
        // The application has usually spoken while the proxy connection opened: its first bytes
        // are read and passed on in this turn, not after a turn of the loop.
        outbound_.more = true;
        turn(inbound_);
        turn(outbound_);
        // Only once the first bytes went on: a short exchange does not wait for the timer's call.
        if (!joinWait || over_ || !flow_) return;  // no kernel relay; ended, or joined, in the first turns
        // A pair that lives on is kept alive from the moment it could be joined: a short one
        // never needs it.
        joinTimer_.emplace(flow_->executor(), *clock);
        joinTimer_->expires_after(*joinWait);
        joinTimer_->async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec || self->over_) return;
            self->keepAlive();
            self->joinSoon();
        });
    }

private:
    struct Direction {
        bool outbound = false;
        bool done = false;       // ended, failed or stopped by the other's failure
        bool copying = false;    // through user space, for good (splice cannot serve)
        bool spliced = false;    // bytes went through a pipe once: a later splice error is a real one
        std::size_t copied = 0;  // through user space before splice takes over
        bool more = false;       // copying: the last read filled its buffer, more may be waiting
        std::array<std::uint8_t, 64> first{};  // copying: what a read that waited brings first
        async::SplicePipe pipe;  // while bytes stream
        ByteBuffer carry;        // copying: bytes the destination did not take yet
        std::size_t offset = 0;  // into carry
        std::size_t held = 0;    // bytes in the pipe or in carry still to write
        bool parked = false;     // waits for the join instead of for bytes
        bool cancelled = false;  // its wait was cancelled for the join
        asio::cancellation_signal cancelWait;  // with a kernel relay to join
    };

    /// A readiness wait's completion, on the strand, keeping the relay alive; cancelled by the
    /// join only where there is one to make.
    auto resume(Direction& d) {
        return asio::bind_cancellation_slot(
            kernel_ ? d.cancelWait.slot() : asio::cancellation_slot(),
            asio::bind_executor(flow_->executor(),
                                [self = shared_from_this(), &d](std::error_code ec) { self->resumed(d, ec); }));
    }

    /// A read that waited, as `resume` for readiness.
    auto resumeRead(Direction& d) {
        return asio::bind_cancellation_slot(
            kernel_ ? d.cancelWait.slot() : asio::cancellation_slot(),
            asio::bind_executor(flow_->executor(), [self = shared_from_this(), &d](std::error_code ec, std::size_t n) {
                self->read(d, ec, n);
            }));
    }

    /// What a read that waited brought: passed on like a copied chunk. A short read was all there
    /// was, so the next read goes straight to the loop, whose first try looks for more. A read
    /// that filled `first` is passed on together with what waits behind it, in one write: an
    /// answer a little longer than `first` does not reach the other end in two pieces.
    void read(Direction& d, std::error_code ec, std::size_t n) {
        if (failed_) return stopped(d);
        if (std::exchange(d.cancelled, false) && ec == asio::error::operation_aborted) return turn(d);
        if (ec == asio::error::eof) ec = {};
        if (ec) return readFailed(d, ec);
        if (n == 0) return ended(d);
        try {
            d.copied += n;
            d.more = false;
            if (n < d.first.size()) {
                if (!passOn(d, d.first.data(), n)) return;
            } else if (!passOnWithRest(d, n)) {
                return;
            }
        } catch (...) {
            fail(errorFromException(std::current_exception()));
            return stopped(d);
        }
        turn(d);
    }

    void resumed(Direction& d, std::error_code ec) {
        if (failed_) return stopped(d);
        // Stopped for the join: the direction goes on to its next wait for bytes and parks there
        // (or, when the join was given up meanwhile, waits there as before).
        if (std::exchange(d.cancelled, false) && ec == asio::error::operation_aborted) return turn(d);
        if (ec) {
            // A wait for readability fails like a read, one for writability like a write.
            if (d.held > 0)
                writeFailed(d, ec);
            else
                readFailed(d, ec);
            return;
        }
        turn(d);
    }

    /// Moves bytes until the source has none or the destination takes none; then waits.
    void turn(Direction& d) {
        try {
            for (int chunk = 0;; ++chunk) {
                if (failed_) return stopped(d);
                if (d.held > 0 && !drain(d)) return;
                if (chunk == kChunksPerTurn) {
                    asio::post(flow_->executor(), [self = shared_from_this(), &d] { self->turn(d); });
                    return;
                }
                if (!fill(d)) return;
            }
        } catch (...) {
            fail(errorFromException(std::current_exception()));
            stopped(d);
        }
    }

    /// Writes what the direction holds; false when the direction waits or stopped.
    bool drain(Direction& d) {
        while (d.held > 0) {
            std::error_code ec;
            std::size_t written = 0;
            if (!d.carry.empty()) {
                written = writeBytes(d, asio::const_buffer(d.carry.data() + d.offset, d.held), ec);
            } else if (d.outbound) {
                written = async::spliceSome(d.pipe.read.get(), socket_.native_handle(), d.held, ec);
            } else {
                written = flow_->spliceFromPipe(d.pipe.read.get(), d.held, ec);
            }
            if (wouldBlock(ec)) {
                waitWritable(d);
                return false;
            }
            if (ec) {
                writeFailed(d, ec);
                return false;
            }
            d.held -= written;
            d.offset += written;
            counted(d, written);
        }
        if (!d.carry.empty()) {
            d.carry = ByteBuffer();  // back to holding nothing
            d.offset = 0;
        }
        return true;
    }

    /// Takes what the source has into the pipe (or copies it on); false when the direction
    /// waits or stopped.
    bool fill(Direction& d) {
        std::error_code ec;
        std::size_t n = 0;
        bool copy = d.copying || d.copied < kCopiedBeforeSplice;
        if (copy && !d.more) {
            // Nothing suggests more is waiting: the read that waits makes the first try itself.
            waitReadable(d);
            return false;
        }
        if (!copy && !d.pipe.read) {
            d.pipe = async::takePipe(ec);
            if (ec) copy = d.copying = true;  // out of descriptors: through user space
        }
        std::span<std::uint8_t> buffer;
        if (copy) {
            buffer = copyBuffer();
            n = readBytes(d, asio::mutable_buffer(buffer.data(), buffer.size()), ec);
            d.copied += n;
            d.more = n == buffer.size();
        } else {
            const std::size_t room = std::max(d.pipe.capacity, kRelayChunk);
            n = d.outbound ? flow_->spliceToPipe(d.pipe.write.get(), room, ec)
                           : async::spliceSome(socket_.native_handle(), d.pipe.write.get(), room, ec);
            if (ec && !wouldBlock(ec) && !d.spliced && spliceUnsupported(ec)) {
                release(d);
                d.copying = true;
                return true;
            }
            d.spliced = d.spliced || n > 0;
        }
        if (wouldBlock(ec)) {
            release(d);  // idle: no pipe while waiting
            waitReadable(d);
            return false;
        }
        if (ec) {
            readFailed(d, ec);
            return false;
        }
        if (n == 0) {
            ended(d);
            return false;
        }
        if (copy) return passOn(d, buffer.data(), n);
        logChunk(d, n);
        d.held = n;
        return true;
    }

    void logChunk(const Direction& d, std::size_t n) {
        if (d.outbound)
            KV_EXT_LOG(verbose, fnOutbound, info_.dst + " 收到数据长度: " + std::to_string(n));
        else
            KV_EXT_LOG(verbose, fnInbound,
                       "从 " + info_.dst + " 接收数据发给 " + info_.srcApp + "，长度: " + std::to_string(n));
    }

    /// The `n` bytes of a read that filled `first`, and what the source has behind them, passed
    /// on as one chunk. An end or an error behind them is left for the next read to find.
    bool passOnWithRest(Direction& d, std::size_t n) {
        const auto buffer = copyBuffer();
        std::copy_n(d.first.data(), n, buffer.data());
        std::error_code ec;
        const std::size_t rest = readBytes(d, asio::mutable_buffer(buffer.data() + n, buffer.size() - n), ec);
        d.copied += rest;
        // The source's end reads again as an end; an error that the read took is handled here.
        d.more = !wouldBlock(ec) && (rest == 0 || n + rest == buffer.size());
        if (!passOn(d, buffer.data(), n + rest)) return false;
        if (ec && !wouldBlock(ec)) {
            readFailed(d, ec);
            return false;
        }
        return true;
    }

    /// Writes `n` copied bytes on at once; what the destination does not take is kept. False
    /// when the direction failed.
    bool passOn(Direction& d, const std::uint8_t* data, std::size_t n) {
        logChunk(d, n);
        d.held = n;
        std::error_code ec;
        std::size_t written = writeBytes(d, asio::const_buffer(data, n), ec);
        if (ec && !wouldBlock(ec)) {
            writeFailed(d, ec);
            return false;
        }
        d.held -= written;
        counted(d, written);
        if (d.held > 0) d.carry.assign(data + written, data + n);
        return true;
    }

    std::size_t readBytes(Direction& d, asio::mutable_buffer buffer, std::error_code& ec) {
        if (d.outbound) return flow_->receiveSome(buffer, ec);
        std::size_t n = socket_.read_some(buffer, ec);
        if (ec == asio::error::eof) ec = {};
        return n;
    }

    std::size_t writeBytes(Direction& d, asio::const_buffer buffer, std::error_code& ec) {
        if (!d.outbound) return flow_->sendSome(buffer, ec);
        return socket_.write_some(buffer, ec);
    }

    void counted(Direction& d, std::size_t n) {
        if (n == 0) return;
        auto& count = d.outbound ? callbacks_.onDataSent : callbacks_.onDataReceived;
        if (count) count(static_cast<std::int64_t>(n));
        if (kernel_ && !joining_ && (moved_ += n) >= kernel_->joinAfter().bytes) joinSoon();
    }

    /// The pair has lived or moved enough: each direction stops at its next wait for bytes.
    void joinSoon() {
        if (!kernel_ || joining_ || failed_ || inbound_.done || outbound_.done) return;
        joining_ = true;
        for (auto* d : {&inbound_, &outbound_}) {
            d->cancelled = true;
            d->cancelWait.emit(asio::cancellation_type::total);
        }
    }

    /// Both directions wait for bytes and hold none: the kernel relay takes the pair over.
    void handOver() {
        joining_ = false;
        if (joinTimer_) joinTimer_->cancel();
        keepAlive();
        auto kernel = std::move(kernel_);
        startKernelRelay(std::move(kernel), std::move(flow_), SOCKS5Connection{std::move(socket_), {}},
                         std::move(info_), std::move(callbacks_), std::move(finished_));
    }

    void keepAlive() {
        if (!std::exchange(keptAlive_, true) && socket_.is_open()) keepProxyAlive(socket_);
    }

    void release(Direction& d) {
        if (d.pipe.read && d.held == 0) async::returnPipe(std::move(d.pipe));
        d.pipe = {};
    }

    void waitReadable(Direction& d) {
        if (joining_) {
            d.parked = true;
            if (inbound_.parked && outbound_.parked) handOver();
            return;
        }
        if (d.copying || d.copied < kCopiedBeforeSplice) {
            // A read rather than a wait for readiness: its first try comes at once, and it
            // waits without re-arming the loop's watch of the socket.
            if (d.outbound)
                flow_->readSome(asio::buffer(d.first), resumeRead(d));
            else
                socket_.async_read_some(asio::buffer(d.first), resumeRead(d));
            return;
        }
        if (d.outbound)
            flow_->waitReady(asio::socket_base::wait_read, resume(d));
        else
            socket_.async_wait(asio::socket_base::wait_read, resume(d));
    }

    void waitWritable(Direction& d) {
        if (d.outbound)
            socket_.async_wait(asio::socket_base::wait_write, resume(d));
        else
            flow_->waitReady(asio::socket_base::wait_write, resume(d));
    }

    void ended(Direction& d) {
        release(d);
        // The end goes on before its lines are written: the other side waits for it.
        std::error_code shutdownError;
        if (d.outbound) {
            socket_.shutdown(asio::socket_base::shutdown_send, shutdownError);
            flow_->closeReadWithError();
        } else {
            flow_->closeWriteWithError();
        }
        relaylog::sourceEnded(d.outbound, info_);
        if (shutdownError) relaylog::shutdownFailed(shutdownError);
        relaylog::halfClosed(d.outbound);
        stopped(d);
    }

    void readFailed(Direction& d, const std::error_code& ec) {
        relaylog::readFailed(d.outbound, info_, ec);
        fail(transportError(ec));
        stopped(d);
    }

    void writeFailed(Direction& d, const std::error_code& ec) {
        relaylog::writeFailed(d.outbound, info_, ec);
        fail(transportError(ec));
        stopped(d);
    }

    /// The first error ends both directions: the other's pending wait completes as aborted.
    void fail(kv::Error e) {
        if (failed_) return;
        failed_ = true;
        error_ = std::move(e);
        auto code = flowCloseError(*error_);
        flow_->closeReadWithError(code);
        flow_->closeWriteWithError(code);
        // The proxy's side ends with a reset too, as the application's does.
        std::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
    }

    /// A direction is over; once both are, close what is left and report, once.
    void stopped(Direction& d) {
        if (d.done) return;
        d.done = true;
        d.pipe = {};  // closed, with whatever it held
        d.carry = ByteBuffer();
        // An end before the join keeps the pair here: the other direction waits for bytes again.
        // The join timer stays, to keep the pair alive once it has lived that long.
        const bool wasJoining = std::exchange(joining_, false);
        kernel_.reset();
        if (Direction& other = &d == &inbound_ ? outbound_ : inbound_; wasJoining && std::exchange(other.parked, false))
            turn(other);  // may end it too, and finish the relay
        if (!inbound_.done || !outbound_.done || std::exchange(over_, true)) return;
        if (joinTimer_) joinTimer_->cancel();
        std::error_code code = error_ ? flowCloseError(*error_) : std::error_code{};
        flow_->closeWriteWithError(code);
        flow_->closeReadWithError(code);
        std::error_code ignored;
        socket_.close(ignored);
        relaylog::bothClosed();
        if (callbacks_.onDisconnected) callbacks_.onDisconnected(error_);
        if (finished_) finished_();
    }

    std::shared_ptr<netext::NEAppProxyTCPFlow> flow_;
    asio::ip::tcp::socket socket_;
    ProxyRequestDescription info_;
    ProxyCallbacks callbacks_;
    std::function<void()> finished_;
    std::optional<kv::Error> error_;
    bool failed_ = false;
    std::shared_ptr<KernelRelays> kernel_;  // until the pair is joined or a direction ends
    std::optional<kv::async::ClockTimer> joinTimer_;  // on the kernel relay's clock
    std::uint64_t moved_ = 0;  // both ways, while the join waits
    bool joining_ = false;
    bool keptAlive_ = false;
    bool over_ = false;  // both directions stopped and reported
    Direction inbound_{false};
    Direction outbound_{true};
};

void tuneProxySocket(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    // Relayed bytes go out as they come; the application chose its own batching.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace

std::error_code flowCloseError(const kv::Error& error) {
    if (error.domain == "POSIX" && error.code > 0) return std::error_code(error.code, std::generic_category());
    return std::make_error_code(std::errc::connection_aborted);
}

void startRelay(std::shared_ptr<netext::NEAppProxyTCPFlow> flow, SOCKS5Connection connection,
                ProxyRequestDescription info, ProxyCallbacks callbacks, std::function<void()> finished,
                std::shared_ptr<KernelRelays> kernel) {
    if (kernel && kernel->joinAfter().lived.count() == 0) {
        keepProxyAlive(connection.socket);
        return startKernelRelay(std::move(kernel), std::move(flow), std::move(connection), std::move(info),
                                std::move(callbacks), std::move(finished));
    }
    auto relay = std::make_shared<Relay>(std::move(flow), std::move(connection), std::move(info), std::move(callbacks),
                                         std::move(finished), std::move(kernel));
    relay->start();
}

asio::awaitable<void> relayFlow(std::shared_ptr<netext::NEAppProxyTCPFlow> flow, SOCKS5Connection connection,
                                ProxyRequestDescription info, ProxyCallbacks callbacks,
                                std::shared_ptr<KernelRelays> kernel) {
    auto done = std::make_shared<kv::async::Event>(flow->executor());
    startRelay(
        std::move(flow), std::move(connection), std::move(info), std::move(callbacks), [done] { done->set(); },
        std::move(kernel));
    // A relay whose both sides had already ended finishes inside startRelay, before any wait.
    if (done->isSet()) co_return;
    auto waiting = done->wait();
    co_await std::move(waiting);
}

asio::awaitable<void> proxyFlow(std::shared_ptr<netext::NEAppProxyTCPFlow> flow, ProxyConfiguration config,
                                ProxyCallbacks callbacks, SOCKS5Timeouts timeouts, OutboundSocketPreparer prepareSocket,
                                std::shared_ptr<KernelRelays> kernel, kv::async::NameLookup names) {
    std::string srcApp = config.srcAppName.value_or("Unknown");
    KV_EXT_LOG(verbose, fnProxy, "proxy 使用提供的应用名称: " + srcApp);
    std::string remoteHostname = flow->remoteHostname().value_or("");
    KV_EXT_LOG(verbose, fnProxy, "proxy remoteHostname: " + remoteHostname);
    ProxyRequestDescription info = ProxyRequestDescription::make(config, srcApp, remoteHostname);
    KV_EXT_LOG(verbose, fnProxy, "proxy pi: proxy=" + info.proxy + ", srcApp=" + info.srcApp + ", dst=" + info.dst);

    auto open = openSOCKS5Connection(config, info, callbacks, timeouts, std::move(prepareSocket), std::move(names));
    SOCKS5Connection connection = co_await std::move(open);
    tuneProxySocket(connection.socket);

    // On the flow's strand, where this runs: opened in this turn, and the relay starts in it.
    if (auto openError = flow->openNow()) {
        kv::Error error = transportError(openError);
        KV_EXT_LOG(error, fnProxy, "打开代理流失败: " + error.description);
        std::error_code ignored;
        connection.socket.close(ignored);
        if (callbacks.onDisconnected) callbacks.onDisconnected(error);
        throw ErrorException(std::move(error));
    }
    startRelay(std::move(flow), std::move(connection), std::move(info), std::move(callbacks), {}, std::move(kernel));
    KV_EXT_LOG(verbose, fnProxy, "proxy方法执行完毕，流量拷贝任务已启动但可能仍在进行");
}

}  // namespace kv::ext
