#pragma once
// Log destination of the extension's logger: every record goes to the application as one
// JSON LogRecord (receiveLog:). The caller never waits for the IPC send: it encodes the record,
// straight into a link frame, onto a bounded queue that one forwarding thread hands to the
// link; when the queue is full a record is dropped and counted, and the count is reported once
// the queue has drained. A burst is gathered for at most 10 ms and handed over in one piece.
// A thread that runs an event loop inside a kv::log::LoopTurns keeps its records until the
// loop's turn ends and moves them onto the queue in one piece (or sooner, past a bound): one
// lock and at most one wake-up per turn, not per record.
// Records come from every thread, the IPC thread included, so the forwarding thread is one of
// the few that block (kv::async::waitUntil), as do waitUntilDrained's and shutdown's callers.

#include "platform/log/Log.hpp"
#include "public/LogRecord.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

    /// Waits until every record logged so far has been handed to the sink (the calling
    /// thread's kept ones first, other loops' at the end of their turn); false on time-out.
    bool waitUntilDrained(std::chrono::milliseconds timeout);
    /// Hands on what is logged (loops' kept records at the end of their turn, for a moment),
    /// then stops the forwarding thread; later records are dropped.
    void shutdown();

    std::uint64_t droppedTotal() const;
    /// Times records were moved onto the queue: once per record from a thread outside a
    /// LoopTurns, once per turn (or bound) from one inside.
    std::uint64_t handOvers() const;

    /// Shared with the records that loops keep, which may outlive this.
    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace kv::ext
