#pragma once
// Log destination of the extension's logger: every record goes to the application as one
// JSON LogRecord (receiveLog:). The caller never waits for the IPC send: it encodes the record,
// straight into a link frame, onto a bounded queue that one forwarding thread hands to the
// link; when the queue is full a record is dropped and counted, and the count is reported once
// the queue has drained. A burst is gathered for at most 10 ms and handed over in one piece.
// Records come from every thread, the IPC thread included, so the forwarding thread is one of
// the few that block (kv::async::waitUntil), as does waitUntilDrained's synchronous caller.

#include "platform/log/Log.hpp"
#include "public/LogRecord.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kv::ext {

class SystemLog;

class XPCLogDestination final : public kv::log::Destination {
public:
    /// Hands `count` records on as receiveLog: frames one after another
    /// (AppCommunication::receiveLogFrames); runs on the forwarding thread.
    using Sink = std::function<void(ByteBuffer frames, std::size_t count)>;
    /// Told how many records were dropped, once the queue has drained after drops.
    using DropReport = std::function<void(std::uint64_t dropped)>;

    /// `capacity`: records that may wait. `systemLog`, when given, traces every record and every drop.
    XPCLogDestination(Sink sink, std::size_t capacity, DropReport reportDropped = {},
                      std::shared_ptr<SystemLog> systemLog = {});
    ~XPCLogDestination() override;
    XPCLogDestination(const XPCLogDestination&) = delete;
    XPCLogDestination& operator=(const XPCLogDestination&) = delete;

    void receive(const kv::log::Record& record) override;
    bool readsViews() const override { return true; }
    void receiveView(const kv::log::RecordView& record) override;

    /// Waits until every queued record has been handed to the sink; false on time-out.
    bool waitUntilDrained(std::chrono::milliseconds timeout);
    /// Hands on what is queued, then stops the forwarding thread; later records are dropped.
    void shutdown();

    std::uint64_t droppedTotal() const;

private:
    void run();

    Sink sink_;
    DropReport reportDropped_;
    std::shared_ptr<SystemLog> systemLog_;
    std::size_t capacity_;
    std::size_t batchSize_;  // records that end the gathering of a burst
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    ByteBuffer queue_;             // encoded frames
    std::size_t queuedCount_ = 0;  // records in them
    bool busy_ = false;            // the thread is handing a batch to the sink
    bool stopping_ = false;
    bool finished_ = false;
    std::uint64_t droppedSinceReport_ = 0;
    std::uint64_t droppedTotal_ = 0;
    std::thread thread_;
};

}  // namespace kv::ext
