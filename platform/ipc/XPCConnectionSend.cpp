// The connection's sending half: checks against the remote interface, the outgoing queue and
// its writes.
#include "platform/ipc/ConnectionSupport.hpp"
#include "platform/ipc/SendBatch.hpp"
#include "platform/ipc/XPCConnection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kv::ipc {

using detail::ipcLog;
using detail::kKeptBufferCapacity;
using detail::kKeptIdleCapacity;
using detail::logFromSendPath;

// ---- sending

Connection::RemoteCheck Connection::checkRemote(std::string_view selector, const Values& arguments, bool isCall) const {
    // The interface pointer is copied under the lock and searched after it is released. The copy
    // inside the result keeps the interface, and so the signature pointing into it, alive for as
    // long as the caller holds the result.
    RemoteCheck check;
    {
        std::lock_guard lock(mutex_);
        check.remote = remoteInterface_;
    }
    // With no interface set, everything passes and the signature stays null, so code that later
    // uses a pending call's signature must allow for null.
    if (!check.remote) return check;
    check.signature = check.remote->find(selector);
    // An unknown selector is told apart from a known one used wrongly. Sending a one-way message
    // to a selector declared with a reply gives badArguments, even when its arguments fit.
    if (!check.signature)
        check.error = makeError(ErrorCode::unknownSelector, fmt::format("{} is not in the remote interface", selector));
    else if (check.signature->hasReply != isCall || !check.signature->accepts(arguments))
        check.error = makeError(ErrorCode::badArguments, fmt::format("arguments do not fit {}", selector));
    return check;
}

template <class Encode>
void Connection::sendCallEncoded(std::string_view selector, const Values& arguments, Encode&& encode,
                                 ReplyHandler onReply, std::shared_ptr<const ErrorHandler> onError) {
    // The check must come before `encode` runs: sendCall passes a reference to arguments that its
    // encoder moves from.
    RemoteCheck check = checkRemote(selector, arguments, true);
    if (check.error) return failLater(onError, std::move(*check.error));
    // Ids start at 1, and frames without a pending entry pass 0 to enqueue(). A call that fails
    // after this point leaves a gap in the numbering.
    std::uint64_t id = nextRequestId_.fetch_add(1);
    ByteBuffer frame;
    try {
        frame = encode(id);
    } catch (const std::length_error& e) {
        return failLater(onError, makeError(ErrorCode::messageTooLarge, fmt::format("{}: {}", selector, e.what())));
    }
    // `onError` is copied into the pending entry rather than moved, because a refusal still needs
    // it below. On refusal the entry is destroyed unstored, so the reply handler cannot run as
    // well as the error handler.
    if (auto err = enqueue(std::move(frame), false, id,
                           Pending{std::move(onReply), onError, std::move(check.remote), check.signature})) {
        failLater(onError, std::move(*err));
    }
}

void Connection::sendCall(std::string_view selector, Values arguments, ReplyHandler onReply,
                          std::shared_ptr<const ErrorHandler> onError) {
    // Capturing by reference is enough here: sendCallEncoded runs the encoder, at most once,
    // before it returns.
    auto encode = [&](std::uint64_t id) {
        return encodeFrame(Frame{.type = FrameType::call,
                                 .requestId = id,
                                 .selector = std::string(selector),
                                 .values = std::move(arguments)});
    };
    sendCallEncoded(selector, arguments, encode, std::move(onReply), std::move(onError));
}

void Connection::sendCallWritingData(std::string_view selector, const std::function<void(ByteBuffer&)>& writeData,
                                     ReplyHandler onReply, std::shared_ptr<const ErrorHandler> onError) {
    // The signature is checked against the one data value the writer fills in.
    static const Values oneData{Value(ByteBuffer{})};
    // `writeData` runs on the caller's thread, and not at all when the interface check fails.
    auto encode = [&](std::uint64_t id) {
        ByteBuffer frame;
        appendDataFrame(frame, FrameType::call, id, selector, writeData);
        return frame;
    };
    sendCallEncoded(selector, oneData, encode, std::move(onReply), std::move(onError));
}

void Connection::sendMessage(std::string_view selector, Values arguments,
                             const std::shared_ptr<const ErrorHandler>& onError) {
    // One error variable collects a failed check, an oversized encoding and a refused queue, so
    // all three end in the single messageFailed call below.
    std::optional<kv::Error> err = checkRemote(selector, arguments, false).error;
    if (!err) {
        try {
            ByteBuffer frame = encodeFrame(
                Frame{.type = FrameType::message, .selector = std::string(selector), .values = std::move(arguments)});
            err = enqueue(std::move(frame), false, 0, std::nullopt);
        } catch (const std::length_error& e) {
            err = makeError(ErrorCode::messageTooLarge, fmt::format("{}: {}", selector, e.what()));
        }
    }
    if (!err) {
        // A message that got through ends the run of drops, so the next drop is logged again.
        dropReported_.store(false, std::memory_order_relaxed);
        return;
    }
    messageFailed(selector, std::move(*err), 1, onError);
}

void Connection::sendEncoded(std::string_view selector, ByteBuffer frames, std::size_t count,
                             const std::shared_ptr<const ErrorHandler>& onError) {
    if (count == 0) return;
    static const Values oneData{Value(ByteBuffer{})};
    if (auto err = checkRemote(selector, oneData, false).error)
        return messageFailed(selector, std::move(*err), count, onError);
    // Each frame must fit the peer's limit; one that does not is left out.
    std::size_t at = 0, kept = 0, tooLarge = 0;
    // Compacts the kept frames towards the front in one pass. With frames of 100, 900 and 50 bytes
    // and the middle one over the limit, the first stays, the second is skipped, the third moves
    // from offset 1000 to 100, and `kept` ends at 150.
    while (at + kFrameHeaderSize <= frames.size()) {
        const std::size_t size = kFrameHeaderSize + decodeHeader(frames.data() + at);
        if (size - kFrameHeaderSize > options_.maxFrameSize) {
            ++tooLarge;
        } else {
            // Source and target can overlap, as when 300 bytes move down by 100, so this has to be
            // memmove and not memcpy.
            if (kept != at) std::memmove(frames.data() + kept, frames.data() + at, size);
            kept += size;
        }
        at += size;
    }
    frames.resize(kept);
    if (tooLarge > 0)
        messageFailed(selector,
                      makeError(ErrorCode::messageTooLarge,
                                fmt::format("{}: a frame exceeds the limit of {}", selector, options_.maxFrameSize)),
                      tooLarge, onError);
    // Nothing is left to queue. Going on would hand enqueue() an empty buffer, whose size is
    // smaller than the header it subtracts.
    if (count == tooLarge) return;
    if (auto err = enqueue(std::move(frames), false, 0, std::nullopt, count - tooLarge))
        return messageFailed(selector, std::move(*err), count - tooLarge, onError);
    dropReported_.store(false, std::memory_order_relaxed);
}

void Connection::messageFailed(std::string_view selector, kv::Error error, std::uint64_t count,
                               const std::shared_ptr<const ErrorHandler>& onError) {
    // fetch_add returns the old total, so `count` is added again for the log: 7 earlier drops and
    // 3 now give 10.
    auto dropped = messagesDropped_.fetch_add(count) + count;
    // One line per run of drops: a stalled peer must not flood the log.
    bool ended = isError(error, ErrorCode::interrupted) || isError(error, ErrorCode::invalid);
    // Drops caused by an ended connection are not logged and leave the flag alone. Otherwise
    // exchange() lets just one of several racing threads write the line.
    if (!ended && !dropReported_.exchange(true))
        logFromSendPath([&] {
            KV_WARNING(ipcLog(),
                       fmt::format("dropped message {}: {} ({} dropped so far)", selector, error.description, dropped));
        });
    failLater(onError, std::move(error));
}

void Connection::sendReply(std::uint64_t requestId, Values values) {
    ByteBuffer frame;
    try {
        frame = encodeFrame(Frame{.type = FrameType::reply, .requestId = requestId, .values = std::move(values)});
    } catch (const std::length_error&) {
        // An empty frame marks the failed encoding, and is tested first below so that the size
        // subtraction cannot wrap around.
        frame.clear();
    }
    if (frame.empty() || frame.size() - kFrameHeaderSize > options_.maxFrameSize) {
        logFromSendPath([&] { KV_WARNING(ipcLog(), fmt::format("reply to request {} is too large", requestId)); });
        // The error reply takes the place of the oversized one under the same request id, so the
        // peer's call still gets an answer.
        return sendErrorReply(requestId, static_cast<int>(ErrorCode::messageTooLarge), "the reply is too large");
    }
    // The result can be ignored: a reply has no local handler to tell, and enqueue() itself ends
    // the connection when the queue is full.
    enqueue(std::move(frame), true, 0, std::nullopt);
}

void Connection::sendErrorReply(std::uint64_t requestId, int code, std::string description) {
    enqueue(encodeFrame(Frame{.type = FrameType::errorReply,
                              .requestId = requestId,
                              .errorCode = static_cast<std::uint16_t>(code),
                              .errorDescription = std::move(description)}),
            true, 0, std::nullopt);
}

std::optional<kv::Error> Connection::enqueue(ByteBuffer frame, bool isReply, std::uint64_t requestId,
                                             std::optional<Pending> pending, std::size_t frames) {
    std::size_t body = frame.size() - kFrameHeaderSize;
    // The limit applies to a single frame. A batch may be larger in total, since sendEncoded has
    // already measured each of its frames.
    if (frames == 1 && body > options_.maxFrameSize)
        return makeError(ErrorCode::messageTooLarge,
                         fmt::format("frame of {} bytes exceeds the limit of {}", body, options_.maxFrameSize));
    bool kick = false;
    {
        std::unique_lock lock(mutex_);
        State s = state_;
        if (s == State::interrupted) return makeError(ErrorCode::interrupted, "connection interrupted");
        if (s == State::invalidated) return makeError(ErrorCode::invalid, "connection invalid");
        // Bytes already swapped into `writing_` are not counted. An empty queue takes a frame of
        // any permitted size, even one above maxQueuedBytes, so such a frame is not refused
        // forever.
        if (!outgoing_.empty() && outgoing_.size() + frame.size() > options_.maxQueuedBytes) {
            auto full = makeError(ErrorCode::sendQueueFull,
                                  fmt::format("more than {} bytes wait to be written", options_.maxQueuedBytes));
            if (!isReply) return full;
            // A peer that asks and never reads its answers: dropping an answer would leave a
            // call unanswered, so the connection ends.
            lock.unlock();
            logFromSendPath([&] {
                KV_WARNING(ipcLog(),
                           fmt::format("closing the connection: its peer does not read ({})", full.description));
            });
            finish(End::invalidated, full);
            return full;
        }
        // Registered under the same lock as the state check and before any write can start, so a
        // reply cannot arrive ahead of its entry.
        if (pending) pending_.emplace(requestId, std::move(*pending));
        // Taking over the frame's buffer saves a copy when the empty queue would have to grow
        // anyway. Otherwise the bytes are copied into room already there.
        if (outgoing_.empty() && outgoing_.capacity() < frame.size())
            outgoing_ = std::move(frame);
        else
            outgoing_.insert(outgoing_.end(), frame.begin(), frame.end());
        outgoingFrames_ += frames;
        // Whoever sets `writeInFlight_` owns starting the writer; other senders just append.
        // Before the connection is open, frames stay queued until startWriting().
        if (s == State::open && !writeInFlight_) kick = writeInFlight_ = true;
    }
    if (kick) {
        // Senders may be on any thread while the socket belongs to the strand, hence the post. If
        // the batch does not take the wake-up, it is run here at once.
        auto wake = [self = shared_from_this()] { asio::post(self->strand_, [self] { self->writeQueued(); }); };
        if (!SendBatch::defer(wake)) wake();
    }
    return std::nullopt;
}

void Connection::failLater(const std::shared_ptr<const ErrorHandler>& onError, kv::Error error) {
    if (!onError) return;
    // Posting means the handler never runs inside the failing send call, so a caller may hold its
    // own locks while sending.
    asio::post(strand_, [onError, error = std::move(error)] {
        // An exception leaving the handler would otherwise come out of the executor's run loop.
        try {
            (*onError)(error);
        } catch (const std::exception& e) {
            KV_ERROR(ipcLog(), fmt::format("error handler threw: {}", e.what()));
        }
    });
}

void Connection::startWriting() {
    bool kick = false;
    {
        std::lock_guard lock(mutex_);
        // Picks up frames queued before the connection opened. The flag is tested and set under
        // the lock, so this and a concurrent enqueue() cannot both start a writer.
        if (state_ == State::open && !writeInFlight_ && !outgoing_.empty()) kick = writeInFlight_ = true;
    }
    if (kick) asio::post(strand_, [self = shared_from_this()] { self->writeQueued(); });
}

void Connection::writeQueued() {
    std::uint64_t frames = 0;
    bool closeNow = false;
    {
        std::lock_guard lock(mutex_);
        if (outgoing_.empty()) {
            // Cleared under the same lock that found the queue empty. Between separate locks, a
            // sender could append, see the flag still set and start no writer, leaving its frame
            // stuck.
            writeInFlight_ = false;
            closeNow = state_ == State::invalidated;  // a drain after invalidate() has finished
            // Everything is written: the room a burst needed goes back to the allocator.
            if (outgoing_.capacity() > kKeptIdleCapacity) ByteBuffer().swap(outgoing_);
            if (writing_.capacity() > kKeptIdleCapacity) ByteBuffer().swap(writing_);
        } else {
            // `writing_` was cleared after the last write, so the swap leaves the queue empty but
            // with reusable room. Senders can then append to `outgoing_` without moving the bytes
            // being written.
            writing_.swap(outgoing_);
            frames = outgoingFrames_;
            outgoingFrames_ = 0;
        }
    }
    writingCapacity_.store(writing_.capacity(), std::memory_order_relaxed);
    if (frames == 0) {
        if (closeNow) closeSocket();
        return;
    }
    // Both counters rise when a write starts, so they include one that later fails.
    socketWrites_.fetch_add(1);
    framesSent_.fetch_add(frames);
    // async_write needs the buffer to stay unchanged until it completes. The captured pointer
    // keeps the connection, and with it `writing_`, alive until then.
    asio::async_write(socket_, asio::buffer(writing_),
                      asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, std::size_t) {
                          self->writing_.clear();
                          if (self->writing_.capacity() > kKeptBufferCapacity) ByteBuffer().swap(self->writing_);
                          self->writingCapacity_.store(self->writing_.capacity(), std::memory_order_relaxed);
                          // Goes round again for whatever was queued meanwhile, with
                          // `writeInFlight_` still set, so no second writer can start.
                          if (!ec) return self->writeQueued();
                          {
                              std::lock_guard lock(self->mutex_);
                              self->writeInFlight_ = false;
                          }
                          // A write failing while open means the peer is gone. In another state
                          // the end is already under way, and just the socket remains to be
                          // closed.
                          if (self->state_ == State::open)
                              self->finish(End::peerGone, std::nullopt);
                          else
                              self->closeSocket();
                      }));
}

}  // namespace kv::ipc
