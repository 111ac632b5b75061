#pragma once
// One IPC connection over a Unix stream socket. Both ends export an object and
// call the other's through a remote proxy. Incoming calls, replies, error
// handlers and the end handlers all run in order on the connection's strand.
// An open connection keeps itself alive until it ends: dropping the last
// reference does not close it, invalidate() does. Handlers should hold what
// they need weakly; the connection drops them when it ends.

#include "platform/base/ClockTime.hpp"
#include "platform/async/Error.hpp"
#include "platform/ipc/Errors.hpp"
#include "platform/ipc/Frame.hpp"
#include "platform/ipc/Interface.hpp"
#include "platform/ipc/SocketSecurity.hpp"
#include "platform/ipc/Value.hpp"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace kv::ipc {

namespace detail {
/// What a listener counts of the connections it accepted; shared with them, so that a
/// connection that outlives its listener still gives its place back.
struct ConnectionLedger {
    std::mutex mutex;
    std::map<uid_t, std::size_t> perUser;  // open connections by peer user
    std::atomic<std::size_t> live{0};
    std::atomic<std::size_t> bufferedBytes{0};  // receive buffers
    std::atomic<std::uint64_t> timedOut{0};
};
}  // namespace detail

struct ConnectionOptions {
    std::size_t maxFrameSize = 16 * 1024 * 1024;     // body bytes, both directions
    /// Encoded frames waiting to be written, replies included: a peer that makes the queue of
    /// its answers grow past this is closed.
    std::size_t maxQueuedBytes = 64 * 1024 * 1024;
};

struct ClientOptions {
    std::filesystem::path socketPath;
    std::vector<uid_t> allowedServerUids = defaultAllowedUids();  // socket owner and listener user
    std::chrono::milliseconds connectTimeout{3000};
    ConnectionOptions connection;
};

using ReplyHandler = std::function<void(Values reply)>;
using ErrorHandler = std::function<void(const kv::Error& error)>;

/// Sends calls and one-way messages to the peer's exported object. Any thread.
class RemoteProxy {
public:
    RemoteProxy() = default;
    explicit operator bool() const { return connection_ != nullptr; }

    /// A call with a reply. With an error handler, exactly one of `onReply` and
    /// the error handler runs; without one, a reply that can no longer come is
    /// dropped silently.
    void call(std::string_view selector, Values arguments, ReplyHandler onReply) const;
    /// A call whose one argument is data that `writeData` appends, before this returns,
    /// straight into the call's frame (no copy of it is made first). Replies as `call` does.
    void callWritingData(std::string_view selector, const std::function<void(ByteBuffer&)>& writeData,
                         ReplyHandler onReply) const;
    /// A one-way message. The error handler runs when it cannot be sent at all.
    void send(std::string_view selector, Values arguments) const;
    /// `count` one-way messages of `selector`, each with one data value, already encoded one
    /// after another (appendDataMessage); queued as one piece. A frame over the size limit is
    /// left out; the error handler runs when the messages cannot be sent at all.
    void sendEncoded(std::string_view selector, ByteBuffer frames, std::size_t count) const;

    const std::shared_ptr<Connection>& connection() const { return connection_; }

private:
    friend class Connection;
    RemoteProxy(std::shared_ptr<Connection> c, std::shared_ptr<const ErrorHandler> e)
        : connection_(std::move(c)), errorHandler_(std::move(e)) {}
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<const ErrorHandler> errorHandler_;
};

class Connection : public std::enable_shared_from_this<Connection> {
    struct Private {};

public:
    enum class State { suspended, connecting, open, interrupted, invalidated };

    struct Statistics {
        std::uint64_t framesSent = 0;
        std::uint64_t socketWrites = 0;  // each write carries every frame queued by then
        std::uint64_t framesReceived = 0;
        std::uint64_t messagesDropped = 0;
        std::size_t sendBufferBytes = 0;  // room the send buffers hold
    };

    /// A client connection to the listener at `options.socketPath`; it connects
    /// on resume(). Messages sent before then wait in the send queue.
    static std::shared_ptr<Connection> connectTo(asio::any_io_executor executor, ClientOptions options);

    Connection(Private, asio::any_io_executor executor, ConnectionOptions options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Set these before resume().
    void setExportedObject(ExportedObject object);
    /// Calls and messages through the proxies are checked against it when set.
    void setRemoteObjectInterface(Interface interface);
    /// The connection ended on our side, or could not be made: invalidate(), a
    /// failed connect or peer check, a frame that does not read. Runs once.
    void setInvalidationHandler(std::function<void()> handler);
    /// The peer went away (closed or died). invalidate() afterwards still runs
    /// the invalidation handler.
    void setInterruptionHandler(std::function<void()> handler);

    void resume();
    /// Ends the connection: outstanding calls get their error, frames already
    /// queued are still written (bounded by a short time-out), then the socket
    /// closes. Any thread; later calls do nothing.
    void invalidate();

    RemoteProxy remoteObjectProxy();
    RemoteProxy remoteObjectProxyWithErrorHandler(ErrorHandler handler);

    State state() const { return state_.load(); }
    /// Known once connected (at once for accepted connections).
    std::optional<PeerCredentials> peerCredentials() const;
    /// Why the connection ended, once it has.
    std::optional<kv::Error> endError() const;
    Statistics statistics() const;
    /// The connection's strand: everything the connection calls runs there.
    const asio::strand<asio::any_io_executor>& executor() const { return strand_; }

private:
    friend class Listener;
    friend class RemoteProxy;
    friend class Reply;
    friend struct Reply::State;

    struct Pending {
        ReplyHandler onReply;
        std::shared_ptr<const ErrorHandler> onError;
        std::shared_ptr<const Interface> remote;  // keeps `signature` alive
        const MethodSignature* signature = nullptr;
    };
    struct RemoteCheck {
        std::optional<kv::Error> error;
        std::shared_ptr<const Interface> remote;
        const MethodSignature* signature = nullptr;
    };
    enum class End { peerGone, invalidated };

    void sendCall(std::string_view selector, Values arguments, ReplyHandler onReply,
                  std::shared_ptr<const ErrorHandler> onError);
    void sendCallWritingData(std::string_view selector, const std::function<void(ByteBuffer&)>& writeData,
                             ReplyHandler onReply, std::shared_ptr<const ErrorHandler> onError);
    /// The calls' shared path: the remote check on `arguments`, a request id, the frame
    /// `encode(id)` makes, then the queue; each failure goes to `onError`.
    template <class Encode>
    void sendCallEncoded(std::string_view selector, const Values& arguments, Encode&& encode, ReplyHandler onReply,
                         std::shared_ptr<const ErrorHandler> onError);
    void sendMessage(std::string_view selector, Values arguments, const std::shared_ptr<const ErrorHandler>& onError);
    void sendEncoded(std::string_view selector, ByteBuffer frames, std::size_t count,
                     const std::shared_ptr<const ErrorHandler>& onError);
    void messageFailed(std::string_view selector, kv::Error error, std::uint64_t count,
                       const std::shared_ptr<const ErrorHandler>& onError);
    void sendReply(std::uint64_t requestId, Values values);
    void sendErrorReply(std::uint64_t requestId, int code, std::string description);
    RemoteCheck checkRemote(std::string_view selector, const Values& arguments, bool isCall) const;
    /// Queues one encoded frame. A call or message over the queue limit fails; a reply over it
    /// ends the connection (its peer does not read, and no call may lose its answer).
    std::optional<kv::Error> enqueue(ByteBuffer frame, bool isReply, std::uint64_t requestId,
                                     std::optional<Pending> pending, std::size_t frames = 1);
    void failLater(const std::shared_ptr<const ErrorHandler>& onError, kv::Error error);
    void rejectIncoming(const Frame& frame, ErrorCode code, std::string why);

    void finish(End end, std::optional<kv::Error> reason);
    void startWriting();
    void writeQueued();
    void closeSocket();
    /// After invalidate(): closes the socket once the queued frames are written, or after a
    /// short time-out.
    /// On the strand: the socket closes once the queued frames are written (writeQueued), or at
    /// the drain's deadline. Nothing here keeps the connection: a write in flight does.
    void closeWhenDrained();

    asio::awaitable<void> runClient(std::shared_ptr<Connection> self);
    asio::awaitable<void> readLoop(std::shared_ptr<Connection> self);
    void dispatch(Frame& frame);
    void frameTimedOut();
    void releaseLedgerPlace();

    asio::strand<asio::any_io_executor> strand_;
    ConnectionOptions options_;
    std::optional<ClientOptions> client_;

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::atomic<State> state_{State::suspended};
    bool resumed_ = false;
    bool writeInFlight_ = false;
    ByteBuffer outgoing_;
    std::uint64_t outgoingFrames_ = 0;
    std::map<std::uint64_t, Pending> pending_;
    std::shared_ptr<const ExportedObject> exported_;
    std::shared_ptr<const Interface> remoteInterface_;
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;
    std::optional<PeerCredentials> peer_;
    std::optional<kv::Error> endError_;

    std::atomic<std::uint64_t> nextRequestId_{1};
    std::atomic<std::uint64_t> framesSent_{0}, socketWrites_{0}, framesReceived_{0}, messagesDropped_{0};
    std::atomic<bool> dropReported_{false};

    // Only on the strand.
    asio::local::stream_protocol::socket socket_;
    ByteBuffer writing_;
    std::atomic<std::size_t> writingCapacity_{0};  // writing_'s, for statistics()
    std::unique_ptr<asio::steady_timer> drainTimer_;  // strand: the drain's deadline

    // Accepted connections only; set by the listener before resume().
    std::shared_ptr<detail::ConnectionLedger> ledger_;
    bool holdsLedgerPlace_ = false;
    uid_t ledgerUid_ = 0;
    std::chrono::milliseconds frameDeadline_{0};  // 0: none
    const kv::Clock* clock_ = nullptr;            // the frame deadline's, with one
};

}  // namespace kv::ipc
