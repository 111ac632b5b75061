#include "extension/service/XPCLogDestination.hpp"

#include "extension/service/SystemLog.hpp"
#include "platform/async/BlockingWait.hpp"
#include "platform/ipc/Frame.hpp"
#include "platform/ipc/SendBatch.hpp"
#include "public/IpcBinding/ProtocolInterfaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kv::ext {

namespace {
// A busy relay logs tens of thousands of records a second (about 30 per connection): gathered
// for up to 10 ms, they wake this thread and the link's about a hundred times a second, not
// once per record or two. A batch ends early only past this many records.
constexpr std::size_t kBatchSize = 1024;
constexpr auto kGatherTime = std::chrono::milliseconds(10);
// A thread's encoding buffer keeps at most this much between records.
constexpr std::size_t kKeptScratch = 16384;
// A loop's turn that logs more than this moves what it has kept at once.
constexpr std::size_t kTurnRecords = 128;
constexpr std::size_t kTurnBytes = 65536;
// How long shutdown waits for the loops' turns that keep records.
constexpr auto kTurnWait = std::chrono::seconds(1);
}  // namespace

struct XPCLogDestination::Core {
    Core(Sink s, std::size_t cap, DropReport report, std::shared_ptr<SystemLog> log)
        : sink(std::move(s)),
          reportDropped(std::move(report)),
          systemLog(std::move(log)),
          capacity(cap == 0 ? 1 : cap),
          batchSize(std::clamp<std::size_t>(capacity / 4, 1, kBatchSize)),
          turnRecords(std::min(capacity, kTurnRecords)) {}

    /// Appends the record's frame to `out`; false (and `out` as it was) when it does not encode.
    bool encode(ByteBuffer& out, const kv::log::RecordView& r, LogRecordLevel level);
    /// The message text stays out of the system log.
    void trace(LogRecordLevel level) { systemLog->info(fmt::format("转发日志: {}", displayName(level))); }
    /// A record from a thread outside a LoopTurns.
    void receiveNow(const kv::log::RecordView& r);
    /// A loop thread keeps records for this destination from now on; false when it closes.
    bool openTurn();
    /// The `count` records a loop thread kept, in `frames` (left empty); ends its turn.
    void accept(ByteBuffer& frames, std::size_t count);
    void run();

    Sink sink;
    DropReport reportDropped;
    const std::shared_ptr<SystemLog> systemLog;
    const std::size_t capacity;
    const std::size_t batchSize;    // records that end the gathering of a burst
    const std::size_t turnRecords;  // records a loop's turn keeps at most
    std::atomic<bool> accepting{true};
    std::atomic<std::size_t> openTurns{0};  // loop threads that keep records for this
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    ByteBuffer queue;             // encoded frames
    std::size_t queuedCount = 0;  // records in them
    bool busy = false;            // the thread is handing a batch to the sink
    bool closing = false;         // no new records
    bool stopping = false;        // the thread ends once the queue is empty
    bool finished = false;
    std::uint64_t droppedSinceReport = 0;
    std::uint64_t droppedTotal = 0;
    std::uint64_t handOvers = 0;
};

namespace {

/// What a loop thread keeps until its turn ends: one destination's records at a time.
struct KeptTurn {
    std::shared_ptr<XPCLogDestination::Core> core;  // none: nothing kept
    ByteBuffer frames;
    std::size_t count = 0;
    bool traced = false;   // the system log traces records; looked at once per turn
    bool waiting = false;  // the turn's end is registered
    ~KeptTurn();
};

thread_local KeptTurn tlsKept;

void handOver(KeptTurn& kept) {
    auto core = std::move(kept.core);
    core->accept(kept.frames, std::exchange(kept.count, 0));
    if (kept.frames.capacity() > 2 * kTurnBytes) kept.frames = ByteBuffer();
}

KeptTurn::~KeptTurn() {
    if (core) handOver(*this);
}

void endKeptTurn() {
    auto& kept = tlsKept;
    kept.waiting = false;
    if (kept.core) handOver(kept);
}

}  // namespace

bool XPCLogDestination::Core::encode(ByteBuffer& out, const kv::log::RecordView& r, LogRecordLevel level) {
    const std::size_t start = out.size();
    const LogRecordView view{level, r.date, r.message, r.functionName, r.fileName, r.line};
    try {
        ipc::appendDataMessage(out, AppCommunicationSelectors::receiveLog, [&](ByteBuffer& data) {
            if (appendLogRecord(data, view)) return;
            // Not UTF-8: the document form, which replaces what does not read.
            auto document = json::encode(LogRecord{level, r.date, std::string(r.message), std::string(r.functionName),
                                                   std::string(r.fileName), r.line});
            data.insert(data.end(), document.begin(), document.end());
        });
    } catch (const std::exception& e) {
        out.resize(start);
        if (systemLog) systemLog->error(fmt::format("日志序列化错误: {}", e.what()));
        return false;
    }
    return true;
}

void XPCLogDestination::Core::receiveNow(const kv::log::RecordView& r) {
    // Encoded outside the lock, into a buffer the thread keeps: callers on other threads wait
    // only for one copy.
    thread_local ByteBuffer scratch;
    scratch.clear();
    const auto level = logRecordLevel(r.level);
    if (!encode(scratch, r, level)) return;
    if (systemLog && systemLog->enabled()) trace(level);
    bool wakeUp = false;
    {
        std::lock_guard lock(mutex);
        if (closing) return;
        if (queuedCount >= capacity) {
            ++droppedSinceReport;
            ++droppedTotal;
            return;
        }
        queue.insert(queue.end(), scratch.begin(), scratch.end());
        ++queuedCount;
        ++handOvers;
        // The thread sleeps on an empty queue, or gathers a burst until it has enough: only
        // those two moments need a wake-up.
        wakeUp = queuedCount == 1 || queuedCount == batchSize;
    }
    if (scratch.capacity() > kKeptScratch) scratch = ByteBuffer();
    if (wakeUp) wake.notify_one();
}

bool XPCLogDestination::Core::openTurn() {
    // Counted before the look at `accepting`, which shutdown clears before it counts: either
    // shutdown waits for this turn, or the turn sees that it closes.
    openTurns.fetch_add(1);
    if (accepting.load()) return true;
    std::lock_guard lock(mutex);
    if (openTurns.fetch_sub(1) == 1) drained.notify_all();
    return false;
}

void XPCLogDestination::Core::accept(ByteBuffer& frames, std::size_t count) {
    bool wakeUp = false;
    {
        std::lock_guard lock(mutex);
        if (!stopping && count > 0) {
            ++handOvers;
            const std::size_t fit = std::min(count, capacity - queuedCount);
            if (fit < count) {
                // The first that fit go, as they would have one by one; the rest are counted.
                droppedSinceReport += count - fit;
                droppedTotal += count - fit;
                std::size_t end = 0;
                for (std::size_t i = 0; i < fit; ++i) end += ipc::kFrameHeaderSize + ipc::decodeHeader(&frames[end]);
                frames.resize(end);
            }
            if (fit > 0) {
                const std::size_t before = queuedCount;
                // Into an empty queue the buffer moves whole; the thread gets the queue's room.
                if (queue.empty())
                    queue.swap(frames);
                else
                    queue.insert(queue.end(), frames.begin(), frames.end());
                queuedCount += fit;
                wakeUp = before == 0 || (before < batchSize && queuedCount >= batchSize);
            }
        }
        frames.clear();
        if (openTurns.fetch_sub(1) == 1 && (closing || (queuedCount == 0 && !busy))) drained.notify_all();
    }
    if (wakeUp) wake.notify_one();
}

void XPCLogDestination::Core::run() {
    kv::log::setCurrentThreadName("log-forward");
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return stopping || queuedCount > 0; });
        if (queuedCount == 0) break;  // stopping with nothing left
        // A burst gathers for a moment, so that the link is woken once for many records.
        if (!stopping && queuedCount < batchSize)
            kv::async::waitUntil(wake, lock, kGatherTime, [&] { return stopping || queuedCount >= batchSize; });
        // Everything queued so far in one piece: callers take the lock once per record or
        // loop turn, this thread once per batch.
        ByteBuffer frames = std::exchange(queue, ByteBuffer());
        const std::size_t count = std::exchange(queuedCount, 0);
        std::size_t lost = 0;
        // The next burst starts with room for one like this.
        queue.reserve(std::min<std::size_t>(frames.size(), 1 << 16));
        busy = true;
        lock.unlock();
        {
            // The link's thread is woken once for the whole batch.
            ipc::SendBatch sends;
            try {
                sink(std::move(frames), count);
            } catch (const std::exception&) {
                lost = count;  // no memory to send them: counted as dropped, and the thread goes on
            }
        }
        lock.lock();
        droppedSinceReport += std::exchange(lost, 0);
        busy = false;
        if (queuedCount == 0) {
            std::uint64_t dropped = std::exchange(droppedSinceReport, 0);
            if (dropped > 0) {
                lock.unlock();
                if (systemLog) systemLog->error(fmt::format("日志转发队列已满，丢弃 {} 条日志", dropped));
                if (reportDropped) reportDropped(dropped);
                lock.lock();
            }
            if (queuedCount == 0) drained.notify_all();
        }
    }
    busy = false;
    finished = true;
    drained.notify_all();
}

XPCLogDestination::XPCLogDestination(Sink sink, std::size_t capacity, DropReport reportDropped,
                                     std::shared_ptr<SystemLog> systemLog)
    : core_(std::make_shared<Core>(std::move(sink), capacity, std::move(reportDropped), std::move(systemLog))) {
    setLevel(kv::log::Level::debug);
    thread_ = std::thread([core = core_.get()] { core->run(); });
}

XPCLogDestination::~XPCLogDestination() { shutdown(); }

void XPCLogDestination::receive(const kv::log::Record& r) {
    receiveView(
        kv::log::RecordView{r.level, r.date, r.loggerId, r.threadName, r.fileName, r.line, r.functionName, r.message});
}

void XPCLogDestination::receiveView(const kv::log::RecordView& r) {
    auto& kept = tlsKept;
    Core& core = *core_;
    if (kept.core.get() != &core) {
        if (!kv::log::LoopTurns::active()) {
            core.receiveNow(r);
            return;
        }
        // Another destination's records go first.
        if (kept.core) handOver(kept);
        if (!core.openTurn()) return;
        kept.core = core_;
        kept.traced = core.systemLog && core.systemLog->enabled();
        if (!kept.waiting) kept.waiting = kv::log::LoopTurns::atTurnEnd(&endKeptTurn);
    }
    const auto level = logRecordLevel(r.level);
    if (!core.encode(kept.frames, r, level)) return;
    ++kept.count;
    if (kept.traced) core.trace(level);
    // A turn that logs very many records, or one whose end could not be registered, does not wait.
    if (kept.count >= core.turnRecords || kept.frames.size() >= kTurnBytes || !kept.waiting) handOver(kept);
}

bool XPCLogDestination::waitUntilDrained(std::chrono::milliseconds timeout) {
    if (tlsKept.core == core_) handOver(tlsKept);
    Core& c = *core_;
    std::unique_lock lock(c.mutex);
    return kv::async::waitUntil(c.drained, lock, timeout, [&] {
        return (c.queuedCount == 0 && !c.busy && c.openTurns.load() == 0) || c.finished;
    });
}

void XPCLogDestination::shutdown() {
    Core& c = *core_;
    {
        std::lock_guard lock(c.mutex);
        if (c.closing) return;
        c.closing = true;
        c.accepting.store(false);
    }
    if (tlsKept.core == core_) handOver(tlsKept);
    {
        // The loops hand on what they keep when their turn ends: a moment.
        std::unique_lock lock(c.mutex);
        kv::async::waitUntil(c.drained, lock, kTurnWait, [&] { return c.openTurns.load() == 0; });
        c.stopping = true;
    }
    c.wake.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
        // A loop's late records may hold the core a while longer; what the sink holds goes now.
        std::lock_guard lock(c.mutex);
        c.sink = {};
        c.reportDropped = {};
    }
}

std::uint64_t XPCLogDestination::droppedTotal() const {
    std::lock_guard lock(core_->mutex);
    return core_->droppedTotal;
}

std::uint64_t XPCLogDestination::handOvers() const {
    std::lock_guard lock(core_->mutex);
    return core_->handOvers;
}

}  // namespace kv::ext
