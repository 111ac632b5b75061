/*
 * Runs one end of a framed message connection over a Unix socket, as the connecting client or on
 * an accepted socket. resume() starts a coroutine on the strand that reads frames, hands calls and
 * messages to the exported object, and matches replies to pending calls by request id. The
 * exported object and handlers should be in place before resume(), since frames can arrive from
 * then on. finish() ends a connection: it changes the state under mutex_, then posts the closing
 * of the socket and the callbacks to the strand, so no callback runs with the lock held.
 */
#include "platform/ipc/XPCConnection.hpp"

#include "platform/base/Clock.hpp"

#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/async/UseTuple.hpp"
#include "platform/log/Log.hpp"
#include "platform/ipc/ConnectionSupport.hpp"
#include "platform/ipc/SendBatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>

namespace kv::ipc {

namespace {

using detail::ipcLog;
using detail::kKeptBufferCapacity;
using detail::logFromSendPath;

// Longest time an invalidated connection keeps its socket open to finish writes that were already
// under way.
constexpr auto kDrainTimeout = std::chrono::seconds(2);
// The receive buffer starts small and grows with what arrives: doubling while reads fill it,
// up to kStreamChunk for a steady stream, and up to a frame's size only as that frame's bytes
// come in. Once a large frame has been read, its room is given back.
constexpr std::size_t kInitialReadBuffer = 2 * 1024;
// Five doublings lead here from the initial 2 KiB. A buffer above this size shrinks again once at
// most half this amount, 32 KiB, is left unread.
constexpr std::size_t kStreamChunk = 64 * 1024;

std::string describe(const std::optional<PeerCredentials>& peer) {
    return peer ? fmt::format("pid {} uid {}", peer->pid, peer->uid) : std::string("unknown peer");
}

}  // namespace

// ---- Reply

struct Reply::State {
    State(std::weak_ptr<Connection> c, std::uint64_t id, std::shared_ptr<const ExportedObject> o, std::string s)
        : connection(std::move(c)), requestId(id), object(std::move(o)), selector(std::move(s)) {}
    // A copy would have its own done flag, and its destructor would send a second answer for the
    // same request.
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // When the last holder lets go without having answered, the caller gets a noReply error
    // instead of waiting on. Exceptions are swallowed because one that left a destructor would end
    // the process.
    ~State() {
        if (done.load()) return;
        try {
            if (auto c = connection.lock())
                c->sendErrorReply(requestId, static_cast<int>(ErrorCode::noReply), "the call was dropped without a reply");
        } catch (...) {
        }
    }

    // Weak, so a reply that a handler keeps for later does not keep the connection alive; once the
    // connection is gone, the answer is dropped.
    std::weak_ptr<Connection> connection;
    std::uint64_t requestId;
    // Keeps the interface available for checking the reply even after finish() has dropped the
    // connection's own reference.
    std::shared_ptr<const ExportedObject> object;
    std::string selector;
    std::atomic<bool> done{false};
};

void Reply::operator()(Values values) const {
    // The exchange lets just the first answer through, even when two threads answer at once. A
    // Reply without state, as dispatch() passes for plain messages, does nothing.
    if (!state_ || state_->done.exchange(true)) return;
    auto c = state_->connection.lock();
    if (!c) return;
    const MethodSignature* sig = state_->object->interface().find(state_->selector);
    // A reply that breaks the signature is turned into an error reply, so the caller still hears
    // back. With no signature found, the values go out unchecked.
    if (sig && !sig->acceptsReply(values)) {
        logFromSendPath(
            [&] { KV_ERROR(ipcLog(), fmt::format("reply to {} does not fit its signature", state_->selector)); });
        return c->sendErrorReply(state_->requestId, static_cast<int>(ErrorCode::badArguments),
                                 "the reply does not fit " + state_->selector);
    }
    c->sendReply(state_->requestId, std::move(values));
}

// ---- RemoteProxy

void RemoteProxy::call(std::string_view selector, Values arguments, ReplyHandler onReply) const {
    // A proxy without a connection drops the call, and neither handler runs.
    if (connection_) connection_->sendCall(selector, std::move(arguments), std::move(onReply), errorHandler_);
}

void RemoteProxy::callWritingData(std::string_view selector, const std::function<void(ByteBuffer&)>& writeData,
                                  ReplyHandler onReply) const {
    if (connection_) connection_->sendCallWritingData(selector, writeData, std::move(onReply), errorHandler_);
}

void RemoteProxy::send(std::string_view selector, Values arguments) const {
    if (connection_) connection_->sendMessage(selector, std::move(arguments), errorHandler_);
}

void RemoteProxy::sendEncoded(std::string_view selector, ByteBuffer frames, std::size_t count) const {
    if (connection_) connection_->sendEncoded(selector, std::move(frames), count, errorHandler_);
}

// ---- Connection

std::shared_ptr<Connection> Connection::connectTo(asio::any_io_executor executor, ClientOptions options) {
    // This must come before the next line, which moves options away. Nothing connects yet: setting
    // client_ only makes resume() take the client path.
    auto c = std::make_shared<Connection>(Private{}, std::move(executor), options.connection);
    c->client_ = std::move(options);
    return c;
}

Connection::Connection(Private, asio::any_io_executor executor, ConnectionOptions options)
    : strand_(asio::make_strand(std::move(executor))), options_(options), socket_(strand_) {}

Connection::~Connection() { releaseLedgerPlace(); }

// Called from both closeSocket() and the destructor; the flag makes sure the place is given back
// once. A user's entry goes with the last connection: with two open, the count falls from 2 to 1
// and the entry stays, then from 1 to 0 and it is erased.
void Connection::releaseLedgerPlace() {
    if (!holdsLedgerPlace_) return;
    holdsLedgerPlace_ = false;
    std::lock_guard lock(ledger_->mutex);
    if (auto it = ledger_->perUser.find(ledgerUid_); it != ledger_->perUser.end() && --it->second == 0)
        ledger_->perUser.erase(it);
    ledger_->live.fetch_sub(1);
}

void Connection::setExportedObject(ExportedObject object) {
    // Built before the lock is taken, then swapped in. A call already being dispatched holds its
    // own reference and finishes on the old object.
    auto p = std::make_shared<const ExportedObject>(std::move(object));
    std::lock_guard lock(mutex_);
    exported_ = std::move(p);
}

void Connection::setRemoteObjectInterface(Interface interface) {
    auto p = std::make_shared<const Interface>(std::move(interface));
    std::lock_guard lock(mutex_);
    remoteInterface_ = std::move(p);
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    // After invalidation no end is left to report, so a late handler is dropped. An interrupted
    // connection still takes one, because invalidate() can follow an interruption.
    if (state_ != State::invalidated) invalidationHandler_ = std::move(handler);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (state_ != State::invalidated && state_ != State::interrupted) interruptionHandler_ = std::move(handler);
}

void Connection::resume() {
    {
        std::lock_guard lock(mutex_);
        // Starts the connection once: a second call, or one after the connection has ended, does
        // nothing.
        if (resumed_ || state_ != State::suspended) return;
        resumed_ = true;
        // An accepted socket is already connected and is open at once; a client becomes open only
        // after runClient() has checked the listener.
        state_ = client_ ? State::connecting : State::open;
    }
    auto self = shared_from_this();
    if (client_) {
        kv::async::spawn(strand_, runClient(self), "ipc: client connection", ipcLog());
    } else {
        kv::async::spawn(strand_, readLoop(self), "ipc: read loop", ipcLog());
        startWriting();
    }
}

// Passing no reason is what allows finish() to drain a write in flight; an end with a reason
// closes at once.
void Connection::invalidate() { finish(End::invalidated, std::nullopt); }

RemoteProxy Connection::remoteObjectProxy() { return RemoteProxy(shared_from_this(), nullptr); }

RemoteProxy Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    return RemoteProxy(shared_from_this(), std::make_shared<const ErrorHandler>(std::move(handler)));
}

std::optional<PeerCredentials> Connection::peerCredentials() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

std::optional<kv::Error> Connection::endError() const {
    std::lock_guard lock(mutex_);
    return endError_;
}

Connection::Statistics Connection::statistics() const {
    // The counters are read one after another without the lock, so they need not belong to the
    // same instant.
    Statistics s{framesSent_.load(), socketWrites_.load(), framesReceived_.load(), messagesDropped_.load()};
    std::lock_guard lock(mutex_);
    s.sendBufferBytes = outgoing_.capacity() + writingCapacity_.load();
    return s;
}

// Closing makes a read still waiting in readLoop() complete with an error, which ends that
// coroutine. Calling this twice is harmless, as each step checks whether it still has something to
// do.
void Connection::closeSocket() {
    std::error_code ignored;
    if (socket_.is_open()) {
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
    }
    releaseLedgerPlace();
    if (drainTimer_) drainTimer_->cancel();
}

void Connection::closeWhenDrained() {
    // The last queued write closes the socket (writeQueued), as does a failed one. The timer holds
    // no reference: a connection waiting for nothing but its deadline may go, closing its socket.
    if (!socket_.is_open()) return;
    drainTimer_ = std::make_unique<asio::steady_timer>(strand_, kDrainTimeout);
    drainTimer_->async_wait([weak = weak_from_this()](std::error_code ec) {
        // closeSocket() cancels this timer, which shows up here as an error code; just a real
        // expiry cuts the drain short.
        if (auto self = weak.lock(); self && !ec) self->closeSocket();
    });
}

// ---- the end

void Connection::finish(End end, std::optional<kv::Error> reason) {
    // Filled under the lock and used after it is released, so callbacks can call back into the
    // connection without a deadlock.
    std::map<std::uint64_t, Pending> pending;
    std::function<void()> handler;
    std::shared_ptr<const ExportedObject> exported;
    bool drain = false;
    kv::Error callError;
    {
        std::lock_guard lock(mutex_);
        State s = state_;
        // Invalidation is final. An interruption can still be followed by an invalidation, but not
        // by a second interruption.
        if (s == State::invalidated || (s == State::interrupted && end == End::peerGone)) return;
        if (end == End::peerGone) {
            state_ = State::interrupted;
            handler = std::move(interruptionHandler_);
            callError = makeError(ErrorCode::interrupted, "connection interrupted: the peer went away");
        } else {
            state_ = State::invalidated;
            handler = std::move(invalidationHandler_);
            // Moving from a std::function leaves its content unspecified, so it is cleared
            // explicitly; the same goes for the interruption handler below.
            invalidationHandler_ = nullptr;
            callError = makeError(ErrorCode::invalid,
                                  reason ? "connection invalid: " + reason->description : "connection invalidated");
            // Only a plain invalidate() on an open connection waits for a write in flight. An end
            // with a reason, such as a refused frame, discards the queued output below.
            drain = s == State::open && !reason && writeInFlight_;
        }
        interruptionHandler_ = nullptr;
        // The first end is the one recorded: invalidating after an interruption leaves the
        // interruption in endError().
        if (!endError_) endError_ = reason ? *reason : callError;
        // Emptying the map under the lock means a call ends either through its reply in dispatch()
        // or through the error here, not both.
        pending.swap(pending_);
        exported = std::move(exported_);
        exported_.reset();
        if (!drain) {
            outgoing_.clear();
            outgoingFrames_ = 0;
        }
    }
    // Posted rather than run in place, so finish() can be called from inside a handler or off the
    // strand. The captured self keeps the connection alive until the callbacks have run.
    asio::post(strand_, [self = shared_from_this(), pending = std::move(pending), handler = std::move(handler),
                         exported = std::move(exported), callError = std::move(callError), drain]() mutable {
        if (drain)
            self->closeWhenDrained();
        else
            self->closeSocket();
        for (auto& [id, p] : pending) {
            if (!p.onError) continue;
            // Each handler is guarded separately, so one that throws does not keep the remaining
            // calls from learning of the end.
            try {
                (*p.onError)(callError);
            } catch (const std::exception& e) {
                KV_ERROR(ipcLog(), fmt::format("error handler threw: {}", e.what()));
            }
        }
        // Let go of the finished calls and of this reference to the exported object before the end
        // handler runs.
        pending.clear();
        exported.reset();
        if (handler) {
            try {
                handler();
            } catch (const std::exception& e) {
                KV_ERROR(ipcLog(), fmt::format("connection end handler threw: {}", e.what()));
            }
        }
    });
}

// ---- client connect and the read loop

asio::awaitable<void> Connection::runClient(std::shared_ptr<Connection> self) {
    const ClientOptions& o = *client_;
    // Ends the connection with a reason, so calls already pending receive the error text too.
    auto fail = [&](kv::Error error) {
        KV_WARNING(ipcLog(), fmt::format("cannot connect to {}: {}", o.socketPath.string(), error.description));
        finish(End::invalidated, std::move(error));
    };
    if (auto err = checkServerSocketFile(o.socketPath, o.allowedServerUids)) co_return fail(std::move(*err));
    asio::local::stream_protocol::endpoint endpoint;
    // The endpoint constructor throws when the path does not fit a Unix socket address; that
    // becomes an ordinary connect failure.
    try {
        endpoint = asio::local::stream_protocol::endpoint(o.socketPath.string());
    } catch (const std::exception& e) {
        co_return fail(makeError(ErrorCode::connectFailed, fmt::format("{}: {}", o.socketPath.string(), e.what())));
    }
    auto connecting = socket_.async_connect(endpoint, kv::async::useTuple);
    auto connected = co_await kv::async::withTimeout(std::move(connecting), o.connectTimeout);
    // finish() may have run during the wait. The connection has then ended already, and there is
    // no failure left to report.
    if (state_ != State::connecting) co_return;  // invalidated meanwhile
    // No result means the time ran out; a result with an error code means the connect itself
    // failed.
    if (!connected)
        co_return fail(
            makeError(ErrorCode::connectFailed, fmt::format("{}: connect timed out", o.socketPath.string())));
    if (auto [ec] = *connected; ec)
        co_return fail(makeError(ErrorCode::connectFailed, fmt::format("{}: {}", o.socketPath.string(), ec.message())));
    // The earlier check covered the socket file; this one covers the process that is listening.
    // Credentials that cannot be read count as a refusal.
    auto peer = peerCredentialsOf(socket_.native_handle());
    if (!peer || std::find(o.allowedServerUids.begin(), o.allowedServerUids.end(), peer->uid) == o.allowedServerUids.end())
        co_return fail(makeError(ErrorCode::peerRefused, fmt::format("listener {} is not an allowed user", describe(peer))));
    {
        std::lock_guard lock(mutex_);
        // Checked again under the lock, since an invalidate() arriving after the first check would
        // otherwise be overwritten by the open state.
        if (state_ != State::connecting) co_return;
        peer_ = peer;
        state_ = State::open;
    }
    startWriting();
    co_await readLoop(std::move(self));
}

namespace {

/// Keeps a ledger's count of receive-buffer bytes in step with one buffer.
class CountedBytes {
public:
    explicit CountedBytes(std::atomic<std::size_t>* total) : total_(total) {}
    ~CountedBytes() { set(0); }
    CountedBytes(const CountedBytes&) = delete;
    CountedBytes& operator=(const CountedBytes&) = delete;
    // Applies only the difference to the shared total: going from 2048 to 4096 adds 2048, and a
    // later 0 subtracts 4096. The two branches keep the unsigned subtraction from wrapping.
    // Without a ledger, nothing is counted.
    void set(std::size_t bytes) {
        if (!total_ || bytes == counted_) return;
        if (bytes > counted_)
            total_->fetch_add(bytes - counted_);
        else
            total_->fetch_sub(counted_ - bytes);
        counted_ = bytes;
    }

private:
    std::atomic<std::size_t>* total_;
    std::size_t counted_ = 0;
};

}  // namespace

void Connection::frameTimedOut() {
    // If the connection has ended in the meantime, the timeout is neither logged nor counted.
    if (state_ != State::open) return;
    auto why = fmt::format("closed the connection from {}: no complete frame within {} ms", describe(peerCredentials()),
                           frameDeadline_.count());
    KV_WARNING(ipcLog(), why);
    if (ledger_) ledger_->timedOut.fetch_add(1);
    finish(End::invalidated, makeError(ErrorCode::timedOut, why));
}

// The unread bytes are those from begin up to end. Each round handles every complete frame among
// them, moves the rest to the front, adjusts the buffer and the deadline, and waits for one read.
// keepAlive is not used by name; as a parameter of the coroutine it keeps the connection alive
// while the loop runs.
asio::awaitable<void> Connection::readLoop([[maybe_unused]] std::shared_ptr<Connection> keepAlive) {
    ByteBuffer buf(kInitialReadBuffer);
    CountedBytes counted(ledger_ ? &ledger_->bufferedBytes : nullptr);
    counted.set(buf.capacity());
    std::size_t begin = 0, end = 0;
    bool filled = false;  // the last read took all the room there was
    // An accepted connection must complete its first frame, and each frame it begins, in time:
    // the reads of a frame share its deadline.
    const bool timed = clock_ && frameDeadline_.count() > 0;
    std::optional<kv::Clock::Monotonic> frameDue;
    if (timed) frameDue = clock_->now() + frameDeadline_;
    for (;;) {
        // Bytes the frame at begin needs before it can be handled: the header at first, header and
        // body once the length is known.
        std::size_t need = kFrameHeaderSize;
        bool completed = false;
        // Log lines the frames of one read write reach their files together (the scope ends
        // before the next wait: it belongs to this thread).
        std::optional<kv::log::FlushBatch> flushes(std::in_place);
        while (end - begin >= kFrameHeaderSize) {
            std::uint32_t len = decodeHeader(&buf[begin]);
            // Checked before the body is waited for, so an announced length beyond the limit never
            // makes the buffer grow.
            if (len == 0 || len > options_.maxFrameSize) {
                auto why = fmt::format("frame of {} bytes from {} refused (limit {})", len, describe(peerCredentials()),
                                       options_.maxFrameSize);
                KV_WARNING(ipcLog(), why);
                finish(End::invalidated, makeError(len ? ErrorCode::messageTooLarge : ErrorCode::protocolError, why));
                co_return;
            }
            if (end - begin < kFrameHeaderSize + len) {
                need = kFrameHeaderSize + len;
                break;
            }
            DecodeResult res = decodeBody(std::span<const std::uint8_t>(&buf[begin + kFrameHeaderSize], len));
            begin += kFrameHeaderSize + len;
            if (!res.ok) {
                auto why = fmt::format("unreadable frame from {}: {}", describe(peerCredentials()), res.error);
                KV_WARNING(ipcLog(), why);
                finish(End::invalidated, makeError(ErrorCode::protocolError, why));
                co_return;
            }
            completed = true;
            framesReceived_.fetch_add(1);
            // A handler may have ended the connection; frames left in the buffer are then still
            // decoded and counted, but not acted on.
            if (state_ == State::open) dispatch(res.frame);
        }
        flushes.reset();
        // Keep the unread tail at the front.
        if (begin > 0) {
            // memmove, because the old and new places of the tail can overlap.
            std::memmove(buf.data(), buf.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        // The deadline restarts when a frame was completed and part of another follows, or when
        // bytes arrive after an idle spell. A partial frame that only gains bytes keeps its
        // deadline, so a slow trickle cannot extend it. With nothing left after a complete frame,
        // the deadline is lifted.
        if (timed) {
            if (end > 0 && (completed || !frameDue))
                frameDue = clock_->now() + frameDeadline_;  // a new frame has begun
            else if (end == 0 && frameDue && completed)
                frameDue.reset();
        }
        // Stops the read that filled the large buffer from doubling the new small one straight
        // away.
        bool shrunk = false;
        // With a tail of 10 KiB the new buffer is exactly 10 KiB, and the growth step below then
        // makes room for the next read.
        if (buf.size() > kStreamChunk && end <= kStreamChunk / 2) {
            // A large frame has been read: give its room back, keeping the tail.
            ByteBuffer smaller(std::max(kInitialReadBuffer, end));
            std::copy_n(buf.begin(), end, smaller.begin());
            buf.swap(smaller);
            shrunk = true;
        }
        if (end == buf.size() || (!shrunk && filled && buf.size() < kStreamChunk)) {
            // Full with a frame larger than the buffer, or a stream that fills every read:
            // double, but never past the frame being read.
            std::size_t grown = std::max(buf.size() * 2, kInitialReadBuffer);
            // For a single frame of 100,000 bytes in all, the size doubles from 2048 to 65,536 and
            // then stops at 100,000. need is always larger than end here, so a full buffer does
            // grow; a read with no room would return at once with nothing.
            if (end == buf.size()) grown = std::min(grown, need);
            if (grown > buf.size()) buf.resize(grown);
        }
        // Counts capacity, the memory really held, rather than the size in use.
        counted.set(buf.capacity());
        std::error_code ec;
        std::size_t n = 0;
        std::size_t room = buf.size() - end;
        if (frameDue) {
            auto reading = socket_.async_read_some(asio::buffer(buf.data() + end, room), kv::async::useTuple);
            auto read = co_await kv::async::withDeadline(std::move(reading), *clock_, *frameDue);
            if (!read) {
                frameTimedOut();
                co_return;
            }
            std::tie(ec, n) = *read;
        } else {
            n = co_await socket_.async_read_some(asio::buffer(buf.data() + end, room),
                                                 asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
            // While the connection is open, a read error or end of stream means the peer has gone.
            // In any other state the end is already recorded.
            if (state_ == State::open) finish(End::peerGone, std::nullopt);
            co_return;
        }
        filled = n == room;
        end += n;
    }
}

void Connection::rejectIncoming(const Frame& frame, ErrorCode code, std::string why) {
    KV_WARNING(ipcLog(), fmt::format("refused {} from {}: {}", frame.selector, describe(peerCredentials()), why));
    // Only a call has someone waiting for an answer; a refused message is just logged. The
    // connection stays open either way.
    if (frame.type == FrameType::call) sendErrorReply(frame.requestId, static_cast<int>(code), std::move(why));
}

// Runs on the strand between two reads, so a handler that blocks here delays all later frames of
// this connection.
void Connection::dispatch(Frame& frame) {
    switch (frame.type) {
        case FrameType::call:
        case FrameType::message: {
            std::shared_ptr<const ExportedObject> object;
            {
                std::lock_guard lock(mutex_);
                // This copy keeps the object alive through the call, even if it is replaced or
                // finish() drops it meanwhile.
                object = exported_;
            }
            bool isCall = frame.type == FrameType::call;
            const MethodSignature* sig = object ? object->interface().find(frame.selector) : nullptr;
            const Method* method = object ? object->method(frame.selector) : nullptr;
            if (!sig || !method) return rejectIncoming(frame, ErrorCode::unknownSelector, "no such method");
            // The frame type must match too: a method that replies cannot be sent as a message,
            // nor one without a reply as a call.
            if (sig->hasReply != isCall || !sig->accepts(frame.values))
                return rejectIncoming(frame, ErrorCode::badArguments, "arguments do not fit the signature");
            Reply reply;
            if (isCall)
                reply = Reply(std::make_shared<Reply::State>(weak_from_this(), frame.requestId, object, frame.selector));
            try {
                (*method)(std::move(frame.values), std::move(reply));
            } catch (const std::exception& e) {
                // The caller still gets an answer: unless the handler had already replied, the
                // reply's state sends noReply when its last holder goes.
                KV_ERROR(ipcLog(), fmt::format("handler of {} threw: {}", frame.selector, e.what()));
            }
            return;
        }
        case FrameType::reply:
        case FrameType::errorReply: {
            std::optional<Pending> p;
            {
                std::lock_guard lock(mutex_);
                // Taking the entry out under the lock means a second reply with the same id finds
                // nothing. The handlers run after the lock is released, so they can make further
                // calls.
                if (auto it = pending_.find(frame.requestId); it != pending_.end()) {
                    p = std::move(it->second);
                    pending_.erase(it);
                }
            }
            if (!p) {
                KV_WARNING(ipcLog(), fmt::format("reply to unknown request {} ignored", frame.requestId));
                return;
            }
            try {
                // A reply that does not fit goes to the error handler instead of the reply
                // handler. A call stored without a signature has its reply passed on unchecked.
                if (frame.type == FrameType::reply && p->signature && !p->signature->acceptsReply(frame.values)) {
                    KV_WARNING(ipcLog(),
                               fmt::format("reply to request {} does not fit its signature", frame.requestId));
                    if (p->onError)
                        (*p->onError)(makeError(ErrorCode::badArguments, "the reply does not fit the method's signature"));
                } else if (frame.type == FrameType::reply) {
                    if (p->onReply) p->onReply(std::move(frame.values));
                } else if (p->onError) {
                    (*p->onError)(kv::Error{std::string(kErrorDomain), frame.errorCode, frame.errorDescription});
                }
            } catch (const std::exception& e) {
                KV_ERROR(ipcLog(), fmt::format("reply handler threw: {}", e.what()));
            }
            return;
        }
    }
}

}  // namespace kv::ipc
