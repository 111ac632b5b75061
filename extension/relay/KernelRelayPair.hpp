#pragma once
// One pair the kernel relay joined: the flow's socket and its proxy socket, from the setup to
// the last end. Its parts are in the files named by their job: KernelRelay.cpp (setting up,
// joining, the ends and errors), KernelRelayKeptBytes.cpp (moving the bytes a socket kept),
// KernelRelayEndWatch.cpp (the ends and errors of a loop's joined sockets).

#include "extension/relay/KernelRelays.hpp"
#include "extension/relay/RelayLog.hpp"
#include "extension/relay/SOCKS5Client.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/netext/Flow.hpp"

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace kv::ext::kernelrelay {

class EndWatch;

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
          clock_(relays->clock()),
          flow_(std::move(flow)),
          setup_(std::make_unique<Setup>(Setup{std::move(connection.socket), std::move(connection.pending),
                                               std::move(info), std::move(finished)})),
          onDataSent_(std::move(callbacks.onDataSent)),
          onDataReceived_(std::move(callbacks.onDataReceived)),
          onDisconnected_(std::move(callbacks.onDisconnected)) {}
    ~KernelRelay() override { unwatch(); }

    void start();

    /// From the watch, after its lock: the report goes to the strand.
    static void seen(std::shared_ptr<KernelRelay> self, int index, std::uint32_t events);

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

    // Setting up and joining, the ends and errors (KernelRelay.cpp).

    void pendingWritten(std::error_code ec);

    void joinOrHandOver();

    bool joined(KernelRelays& relays);

    /// The names the end's log lines need, in one string, and the caller's end notice in the
    /// disconnect report, so that the setup part can go.
    void keepWhatEndingNeeds();

    relaylog::Names names() const;

    /// Starts passing on the end of stream the watch reported; fails the relay on an error.
    void watched(int index, std::uint32_t events);

    /// Closes the proxy socket; with `reset`, as a reset (after an error).
    void closeProxy(bool reset = false);

    void unwatch(Side& side);

    /// Both entries out of the watch: before either socket closes (its number could be reused)
    /// and before the relay is gone.
    void unwatch();

    void passed(std::uint64_t fromFirst, std::uint64_t fromSecond) override;

    /// Waits until the bytes the side passed on before its end have all gone into the other
    /// socket, then half-closes that socket's sending side.
    asio::awaitable<void> passOnEnd(Side& side);

    void ended(Side& side);

    void readFailed(Side& side, const std::error_code& ec);

    void writeFailed(Side& side, const std::error_code& ec);

    /// The first error ends both sides.
    void fail(kv::Error e);

    /// Out of the kernel relay and its watch, with the last counts.
    void release();

    /// Finishes once an error came or both sides ended.
    void settle();

    /// Both sides are over: close what is left and report, once.
    void finish();

    // Moving the bytes a socket kept (KernelRelayKeptBytes.cpp).

    /// From the notices' thread: the side keeps bytes; they are moved on its strand.
    void keeping(int index) override;

    /// Waits on the strand until the side's socket is readable or its peer writable (through a
    /// copy of the descriptor, made once per move); false when the relay stopped meanwhile.
    asio::awaitable<bool> ready(Side& side, bool write);

    /// Waits until the kernel's worker has written into the other socket every byte the side
    /// redirected (`redirected` of them) and every byte moved so far; false when the relay
    /// stopped or failed meanwhile.
    asio::awaitable<bool> peerDrained(Side& side, std::uint64_t redirected);

    /// Moves the bytes the side keeps in its own queue to the other socket. Each chunk is
    /// peeked first: while a kept byte is unread the program redirects nothing, so the bytes
    /// redirected before the chunk are known then, and the chunk waits until the kernel's worker
    /// has written them. What is written is then counted (the program's `moved`) and taken out
    /// of the socket at once, so that a move cut short never writes a byte twice. Ends when the
    /// side keeps nothing more or its stream ended.
    asio::awaitable<void> moveKept(Side& side);

    void startMoving(Side& side);

    void stopMoving(Side& side);

    /// The application's side: its bytes go to the proxy.
    bool outbound(const Side& side) const { return &side == &app_; }
    Side& peer(Side& side) { return outbound(side) ? proxy_ : app_; }

    std::weak_ptr<KernelRelays> relays_;
    const kv::Clock& clock_;  // the relays', for the look-again waits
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

}  // namespace kv::ext::kernelrelay
