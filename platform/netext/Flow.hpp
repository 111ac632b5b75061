#pragma once
// Captured flows as the transparent proxy provider receives them: TCP flows (a byte stream
// with two halves) and UDP flows (datagrams with their endpoints), each with the audit token
// of the process that opened it.
//
// Threading: every flow lives on its own strand (`executor()`); completions of its
// asynchronous operations run on the handler's associated executor (for a coroutine, its
// own). Start the flow's operations from `executor()` (co_spawn(flow->executor(), ...)) for
// the cheapest path; calls from elsewhere are moved onto the strand. The close operations
// may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "platform/async/Bytes.hpp"
#include "platform/async/Event.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/base/ClockTime.hpp"
#include "platform/netext/NetworkSettings.hpp"
#include "platform/proc/AuditToken.hpp"
#include "platform/netext/TCPFlowSocket.hpp"

namespace kv::async {
class ClockTimer;
}  // namespace kv::async

namespace kv::netext {

using proc::AuditToken;

/// The provider's answer for a flow, carried with it from the moment it declines or takes it:
/// the hand-back reads it instead of asking the rules again.
struct FlowDecision {
    enum class Action : std::uint8_t { direct, block, proxy };
    Action action = Action::direct;
    /// The rule that decided; empty: no rule matched (direct).
    std::string rule;
    /// The application as the rules named it.
    std::string application;
    /// Whether the decision also holds at another address of the flow's host name (the rule
    /// matched the name, not the address; a rule that targets that address may take it). Asks
    /// the rules the decision came from, not the current ones; any thread. None: at every one.
    std::function<bool(const asio::ip::address& address)> holdsAt;
};

/// What the capture settled about a connection when it accepted it, carried with its flow to
/// the provider, DNS and the statistics.
struct NEFlowMetaData {
    /// Process that opened the flow; absent when it could not be found.
    std::optional<AuditToken> sourceAppAuditToken;
    /// Its executable: the full path where the process still ran at accept, else the file name
    /// the kernel noted when it connected; absent: unknown.
    std::optional<std::string> sourceAppPath;
    /// TCP: the host name the rules match the flow by (see `NEAppProxyTCPFlow::remoteHostname`),
    /// and whether it is a guess.
    std::optional<std::string> remoteHostname;
    bool remoteHostnameGuessed = false;
    /// TCP: the host its first bytes named (a TLS server name, an HTTP Host), whether or not the
    /// rules were given it; none where they were not read or named none.
    std::optional<std::string> firstBytesHostname;
    /// DNS the kernel sent to one of the extension's loopback listeners: the link-local resolver
    /// the application asked (with its interface as scope), looked up once, when the flow's first
    /// datagram or its connection came; a UDP flow's later datagrams go to it.
    std::optional<asio::ip::address> redirectedResolver;
    /// The provider's answer, once it has given one (`NEAppProxyFlow::decide`).
    std::optional<FlowDecision> decision;
    /// The group of the process's socket (its file's file-system group) the kernel noted where it
    /// connected; with the /proc identification, the process's file-system group read where it
    /// still ran at accept. With the token's user (the socket's owner), the owner of the sockets
    /// the extension makes for the flow.
    std::optional<gid_t> sourceAppGroup;
};

/// One UDP datagram and the endpoint it was sent to (read) or is sent by (write).
struct NEDatagram {
    ByteBuffer data;
    NWHostEndpoint endpoint;
    bool operator==(const NEDatagram&) const = default;
};

/// "10.0.0.1" / "2001:db8::1" and the port in decimal.
NWHostEndpoint makeHostEndpoint(const asio::ip::address& address, std::uint16_t port);
/// The address and port of a host endpoint whose host is an IP literal.
std::optional<asio::ip::udp::endpoint> parseHostEndpoint(const NWHostEndpoint& endpoint);

/// The executor an any_io_executor holds, when it is a `T` (asio's target<T>() alone does not
/// look at the type).
template <class T>
const T* targetOf(const asio::any_io_executor& executor) {
    return executor && executor.target_type() == typeid(T) ? executor.target<T>() : nullptr;
}

namespace detail {
class FlowAccess;

}  // namespace detail

class NEAppProxyFlow : public std::enable_shared_from_this<NEAppProxyFlow> {
public:
    using executor_type = asio::strand<asio::io_context::executor_type>;
    enum class Kind { tcp, udp };

    virtual ~NEAppProxyFlow() = default;
    NEAppProxyFlow(const NEAppProxyFlow&) = delete;
    NEAppProxyFlow& operator=(const NEAppProxyFlow&) = delete;

    Kind kind() const { return kind_; }
    bool isTCP() const { return kind_ == Kind::tcp; }
    bool isUDP() const { return kind_ == Kind::udp; }
    const NEFlowMetaData& metaData() const { return metaData_; }
    executor_type executor() const { return strand_; }
    /// Records the provider's answer with the flow: call before handleNewFlow returns, on the
    /// thread that offered it.
    void decide(FlowDecision decision) { metaData_.decision = std::move(decision); }
    /// Small number for log lines, unique in the process.
    std::uint64_t identifier() const { return identifier_; }

protected:
    NEAppProxyFlow(Kind kind, executor_type strand, NEFlowMetaData metaData);

    template <class Flow>
    std::shared_ptr<Flow> selfAs() {
        return std::static_pointer_cast<Flow>(shared_from_this());
    }

    template <class Fn>
    void runOnStrand(Fn&& fn) {
        if (strand_.running_in_this_thread())
            fn();
        else
            asio::post(strand_, std::forward<Fn>(fn));
    }

    /// Completes from outside any socket operation: always posted.
    template <class Handler, class... Args>
    void postCompletion(Handler handler, Args... args) {
        auto executor = asio::get_associated_executor(handler, strand_);
        asio::post(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
            std::move(handler)(std::move(args)...);
        });
    }

    /// Completes from the strand: inline when the handler runs on the strand too, else posted.
    template <class Handler, class... Args>
    void complete(Handler handler, Args... args) {
        auto executor = asio::get_associated_executor(handler, strand_);
        bool onStrand = false;
        if constexpr (std::is_same_v<decltype(executor), executor_type>) {
            onStrand = executor == strand_;
        } else if constexpr (std::is_same_v<decltype(executor), asio::any_io_executor>) {
            auto* target = targetOf<executor_type>(executor);
            onStrand = target && *target == strand_;
        }
        if (onStrand)
            std::move(handler)(std::move(args)...);
        else
            asio::post(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
            std::move(handler)(std::move(args)...);
        });
    }

    /// A completion handler for a socket operation: `fn(handler, results...)` runs on the strand
    /// and keeps `handler`'s cancellation slot, so cancellation (e.g. `||` with a timer) still works.
    template <class Handler, class Fn>
    auto onStrand(Handler handler, Fn fn) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        return asio::bind_cancellation_slot(
            slot, asio::bind_executor(strand_, [handler = std::move(handler), fn = std::move(fn)](auto&&... args) mutable {
                fn(std::move(handler), std::forward<decltype(args)>(args)...);
            }));
    }

    Kind kind_;
    executor_type strand_;
    NEFlowMetaData metaData_;
    std::uint64_t identifier_;

    friend class detail::FlowAccess;
};

/// A captured TCP connection. The application's connection is already established when the
/// flow is offered; bytes it sends wait in the kernel until the flow is opened and read.
class NEAppProxyTCPFlow final : public NEAppProxyFlow {
public:
    static constexpr std::size_t kReadChunk = 65536;

    /// `socket` is the application's connection (its executor must be a strand);
    /// `destination` is where the application wanted to connect.
    NEAppProxyTCPFlow(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint destination, NEFlowMetaData metaData);
    ~NEAppProxyTCPFlow() override;

    /// The original destination: address as text and port in decimal.
    const NWHostEndpoint& remoteEndpoint() const { return remoteEndpoint_; }
    /// The same, as an address.
    const asio::ip::tcp::endpoint& remoteAddress() const { return destination_; }
    /// The host name the application connected to, when known: the name a fake address stands
    /// for, or, for addresses captured because a rule names the host, the name its process looked
    /// up or its first bytes sent (docs/capture.md, "Host names").
    const std::optional<std::string>& remoteHostname() const { return metaData().remoteHostname; }
    /// `remoteHostname` is a guess: the connecting process looked up none of the address's names
    /// and its first bytes named no host, so it is the name learned last for the address.
    bool remoteHostnameGuessed() const { return metaData().remoteHostnameGuessed; }

    /// Opens the flow for reading and writing. Signature: void(std::error_code).
    template <class Token>
    auto open(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [self = selfAs<NEAppProxyTCPFlow>()](auto handler) mutable {
                auto* flow = self.get();
                flow->runOnStrand([self = std::move(self), handler = std::move(handler)]() mutable {
                    const auto ec = self->socket_.open();
                    self->postCompletion(std::move(handler), ec);
                });
            },
            token);
    }

    /// `open` at once, on the flow's strand only: its error, without waiting for a turn of the loop.
    std::error_code openNow();

    /// Reads what has arrived, up to `buffer`'s size. Signature: void(std::error_code, std::size_t);
    /// 0 bytes without error is the end of the application's stream.
    template <class Token>
    auto readSome(asio::mutable_buffer buffer, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [self = selfAs<NEAppProxyTCPFlow>(), buffer](auto handler) mutable {
                auto* flow = self.get();
                flow->runOnStrand([self = std::move(self), buffer, handler = std::move(handler)]() mutable {
                    if (auto ec = self->socket_.readError())
                        return self->postCompletion(std::move(handler), ec, std::size_t{0});
                    auto* flow = self.get();
                    flow->socket_.socket().async_read_some(
                        buffer,
                        flow->onStrand(std::move(handler),
                                       [self = std::move(self)](auto handler, std::error_code ec, std::size_t n) {
                                           if (ec == asio::error::eof) ec = {};
                                           self->complete(std::move(handler), ec, n);
                                       }));
                });
            },
            token);
    }

    /// Reads what has arrived (at most kReadChunk bytes). Signature: void(std::error_code, ByteBuffer);
    /// empty bytes without error are the end of the application's stream.
    template <class Token>
    auto readData(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, ByteBuffer)>(
            [self = selfAs<NEAppProxyTCPFlow>()](auto handler) mutable {
                auto* flow = self.get();
                flow->runOnStrand([self = std::move(self), handler = std::move(handler)]() mutable {
                    if (auto ec = self->socket_.readError())
                        return self->postCompletion(std::move(handler), ec, ByteBuffer{});
                    self->waitAndRead(std::move(handler));
                });
            },
            token);
    }

    /// Writes all of `data` (kept alive by the caller until completion). Signature: void(std::error_code).
    template <class Token>
    auto writeData(asio::const_buffer data, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [self = selfAs<NEAppProxyTCPFlow>(), data](auto handler) mutable {
                auto* flow = self.get();
                flow->runOnStrand([self = std::move(self), data, handler = std::move(handler)]() mutable {
                    if (auto ec = self->socket_.writeError()) return self->postCompletion(std::move(handler), ec);
                    auto* flow = self.get();
                    asio::async_write(
                        flow->socket_.socket(), data,
                        flow->onStrand(std::move(handler),
                                       [self = std::move(self)](auto handler, std::error_code ec, std::size_t) {
                                           self->complete(std::move(handler), ec);
                                       }));
                });
            },
            token);
    }

    /// Writes all of `data`, which the flow keeps until completion. Signature: void(std::error_code).
    template <class Token>
    auto writeData(ByteBuffer data, Token&& token) {
        auto owned = std::make_shared<ByteBuffer>(std::move(data));
        return asio::async_initiate<Token, void(std::error_code)>(
            [self = selfAs<NEAppProxyTCPFlow>(), owned](auto handler) mutable {
                auto* flow = self.get();
                flow->runOnStrand([self = std::move(self), owned, handler = std::move(handler)]() mutable {
                    if (auto ec = self->socket_.writeError()) return self->postCompletion(std::move(handler), ec);
                    auto* flow = self.get();
                    asio::async_write(
                        flow->socket_.socket(), asio::buffer(*owned),
                        flow->onStrand(std::move(handler),
                                       [self = std::move(self), owned](auto handler, std::error_code ec, std::size_t) {
                                           self->complete(std::move(handler), ec);
                                       }));
                });
            },
            token);
    }

    /// Zero-copy relaying, on the strand only, once opened: splice(2) of up to `max` bytes from
    /// the application's socket into a pipe, or from a pipe into it. Returns the bytes moved
    /// (0 from spliceToPipe without error: the end of the application's stream); `ec` is
    /// would_block when nothing is ready, shut_down once the half is closed, or the system's error.
    std::size_t spliceToPipe(int pipeWrite, std::size_t max, std::error_code& ec);
    std::size_t spliceFromPipe(int pipeRead, std::size_t max, std::error_code& ec);
    /// The same through user space, where splice(2) cannot serve: reads what has arrived
    /// (0 without error: the end of the application's stream) or writes what the socket takes.
    std::size_t receiveSome(asio::mutable_buffer buffer, std::error_code& ec);
    std::size_t sendSome(asio::const_buffer buffer, std::error_code& ec);

    /// The application's socket, for joining it in the kernel (on the strand only, once opened;
    /// -1 once closed). The flow keeps owning it.
    int nativeHandle() { return socket_.nativeHandle(); }

    /// Takes the application's socket out of the event loop, for a relay that no longer waits
    /// on it through the flow (the kernel relay, once joined): an idle connection then holds no
    /// registration in the loop. The flow keeps owning the descriptor; reads, writes and waits
    /// fail with shut_down from then on, the close operations still work. On the strand only.
    void leaveLoop() { socket_.leaveLoop(); }

    /// Waits until the application's socket can be read (`wait_read`) or written (`wait_write`).
    /// Signature: void(std::error_code).
    template <class Token>
    auto waitReady(asio::socket_base::wait_type what, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [self = selfAs<NEAppProxyTCPFlow>(), what](auto handler) mutable {
                auto* flow = self.get();
                flow->runOnStrand([self = std::move(self), what, handler = std::move(handler)]() mutable {
                    auto ec =
                        what == asio::socket_base::wait_write ? self->socket_.writeError() : self->socket_.readError();
                    if (ec) return self->postCompletion(std::move(handler), ec);
                    auto* flow = self.get();
                    flow->socket_.socket().async_wait(
                        what,
                        flow->onStrand(std::move(handler), [self = std::move(self)](auto handler, std::error_code ec) {
                            self->complete(std::move(handler), ec);
                        }));
                });
            },
            token);
    }

    /// No more reading. Without an error the application may still receive; with an error the
    /// connection is reset.
    void closeReadWithError(std::error_code error = {});
    /// No more writing. Without an error the application sees the end of the stream (FIN);
    /// with an error the connection is reset.
    void closeWriteWithError(std::error_code error = {});

private:
    template <class Handler>
    void waitAndRead(Handler handler) {
        socket_.socket().async_wait(
            asio::socket_base::wait_read,
            onStrand(std::move(handler), [self = selfAs<NEAppProxyTCPFlow>()](auto handler, std::error_code ec) {
                ByteBuffer data;
                if (!ec && !self->socket_.readAvailable(data, ec, kReadChunk))
                    return self->waitAndRead(std::move(handler));
                self->complete(std::move(handler), ec, std::move(data));
            }));
    }

    TCPFlowSocket socket_;
    asio::ip::tcp::endpoint destination_;
    NWHostEndpoint remoteEndpoint_;

    friend class detail::FlowAccess;
};

/// How a UDP flow's writes reach the application (the real capture or a test double).
class DatagramReplyPath {
public:
    virtual ~DatagramReplyPath() = default;
    /// Sends one datagram to the application as if from `from`. Runs on the flow's strand.
    virtual std::error_code send(asio::const_buffer data, const asio::ip::udp::endpoint& from) = 0;
    struct Outgoing {
        asio::const_buffer data;
        asio::ip::udp::endpoint from;
    };
    /// Sends several in order, each tried; returns the first failure. Runs on the flow's strand.
    virtual std::error_code send(std::span<const Outgoing> datagrams) {
        std::error_code first;
        for (const auto& datagram : datagrams) {
            auto ec = send(datagram.data, datagram.from);
            if (ec && !first) first = ec;
        }
        return first;
    }
    /// The flow ended: release sockets. Runs on the flow's strand.
    virtual void close() {}
};

/// Datagrams from one application socket. UDP has no end: the flow ends when it has been idle
/// (no datagram either way) for the idle time on `clock`, when it is closed, or when the layer
/// must make room for newer flows; reads then complete with no datagrams.
class NEAppProxyUDPFlow final : public NEAppProxyFlow {
public:
    static constexpr std::size_t kMaxQueuedDatagrams = 512;

    NEAppProxyUDPFlow(executor_type strand, asio::ip::udp::endpoint source, std::optional<NWHostEndpoint> initialRemote,
                      NEFlowMetaData metaData, std::unique_ptr<DatagramReplyPath> replyPath,
                      kv::ClockDuration idleTimeout, const kv::Clock& clock);
    ~NEAppProxyUDPFlow() override;

    /// Where the first datagram went.
    const std::optional<NWHostEndpoint>& initialRemoteEndpoint() const { return initialRemoteEndpoint_; }

    /// Signature: void(std::error_code).
    template <class Token>
    auto open(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [self = selfAs<NEAppProxyUDPFlow>()](auto handler) mutable {
                auto* flow = self.get();
                flow->runOnStrand([self = std::move(self), handler = std::move(handler)]() mutable {
                    std::error_code ec;
                    if (self->ended_)
                        ec = asio::error::not_connected;
                    else
                        self->opened_ = true;
                    self->postCompletion(std::move(handler), ec);
                });
            },
            token);
    }

    /// Every datagram that has arrived, waiting for at least one. Signature:
    /// void(std::error_code, std::vector<NEDatagram>); no datagrams without error: the flow ended.
    template <class Token>
    auto readDatagrams(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::vector<NEDatagram>)>(
            [self = selfAs<NEAppProxyUDPFlow>()](auto handler) mutable {
                auto* flow = self.get();
                flow->runOnStrand([self = std::move(self), handler = std::move(handler)]() mutable {
                    self->startRead(std::move(handler));
                });
            },
            token);
    }

    /// Sends each datagram to the application as if from its endpoint, in order.
    /// Signature: void(std::error_code); the first failure is reported. A small vector is kept
    /// for the next read (a reader that answers in the vector it read allocates none).
    template <class Token>
    auto writeDatagrams(std::vector<NEDatagram> datagrams, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [self = selfAs<NEAppProxyUDPFlow>()](auto handler, std::vector<NEDatagram> datagrams) mutable {
                auto* flow = self.get();
                flow->runOnStrand(
                    [self = std::move(self), datagrams = std::move(datagrams), handler = std::move(handler)]() mutable {
                        auto ec = self->sendAll(datagrams);
                        self->recycle(std::move(datagrams));
                        self->postCompletion(std::move(handler), ec);
                    });
            },
            token, std::move(datagrams));
    }

    void closeReadWithError(std::error_code error = {});
    void closeWriteWithError(std::error_code error = {});

    /// Ended (idle, closed or evicted).
    bool hasEnded() const { return endedFlag_.load(std::memory_order_acquire); }

private:
    template <class Handler>
    void startRead(Handler handler) {
        if (readClosed_ && !ended_) return postCompletion(std::move(handler), std::error_code(asio::error::shut_down),
                                                           std::vector<NEDatagram>{});
        if (!opened_ && !ended_)
            return postCompletion(std::move(handler), std::error_code(asio::error::not_connected),
                                  std::vector<NEDatagram>{});
        if (!queue_.empty() || ended_) return postCompletion(std::move(handler), std::error_code{}, takeQueue());
        // Park on the wake-up timer; a datagram or the end cancels it.
        ++waiters_;
        waiter_.asyncWait(
            onStrand(std::move(handler), [self = selfAs<NEAppProxyUDPFlow>()](auto handler, std::error_code ec) {
                --self->waiters_;
                if (!self->queue_.empty() || self->ended_)
                    return self->complete(std::move(handler), std::error_code{}, self->takeQueue());
                if (ec == asio::error::operation_aborted)  // the caller's cancellation
                    return self->complete(std::move(handler), ec, std::vector<NEDatagram>{});
                self->startRead(std::move(handler));
            }));
    }

    std::vector<NEDatagram> takeQueue();
    std::error_code sendAll(const std::vector<NEDatagram>& datagrams);
    void recycle(std::vector<NEDatagram> datagrams);
    void touch();
    void armIdleTimer();
    // For the layer, on the strand:
    void deliver(ByteBuffer data, const asio::ip::udp::endpoint& destination);
    void end();

    asio::ip::udp::endpoint source_;
    std::optional<NWHostEndpoint> initialRemoteEndpoint_;
    // The last destination delivered and the last endpoint parsed: a flow mostly talks to one.
    std::optional<std::pair<asio::ip::udp::endpoint, NWHostEndpoint>> lastDestination_;
    std::optional<std::pair<NWHostEndpoint, asio::ip::udp::endpoint>> lastReplyEndpoint_;
    std::unique_ptr<DatagramReplyPath> replyPath_;
    kv::ClockDuration idleTimeout_;
    kv::MonotonicTime lastActivity_;
    kv::async::Event waiter_;  // wakes parked reads
    std::unique_ptr<kv::async::ClockTimer> idleTimer_;
    std::vector<NEDatagram> queue_;
    std::vector<NEDatagram> spare_;                      // the next queue, from the last write
    std::vector<DatagramReplyPath::Outgoing> outgoing_;  // sendAll's, kept between writes
    std::size_t waiters_ = 0;
    bool opened_ = false;
    bool readClosed_ = false;
    bool writeClosed_ = false;
    bool ended_ = false;
    std::atomic<bool> endedFlag_{false};
    std::function<void()> onEnded_;  // set by the layer

    friend class detail::FlowAccess;
};

}  // namespace kv::netext
