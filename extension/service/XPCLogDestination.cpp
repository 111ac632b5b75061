#include "extension/service/XPCLogDestination.hpp"

#include "extension/service/SystemLog.hpp"
#include "platform/async/BlockingWait.hpp"
#include "platform/ipc/Frame.hpp"
#include "platform/ipc/SendBatch.hpp"
#include "public/IpcBinding/ProtocolInterfaces.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kv::ext {

namespace {
// A busy relay logs thousands of records a second: gathered for up to 10 ms, they wake this
// thread and the link's about a hundred times a second, not once per record or two.
constexpr std::size_t kBatchSize = 256;
constexpr auto kGatherTime = std::chrono::milliseconds(10);
// A thread's encoding buffer keeps at most this much between records.
constexpr std::size_t kKeptScratch = 16384;
}  // namespace

XPCLogDestination::XPCLogDestination(Sink sink, std::size_t capacity, DropReport reportDropped,
                                     std::shared_ptr<SystemLog> systemLog)
    : sink_(std::move(sink)),
      reportDropped_(std::move(reportDropped)),
      systemLog_(std::move(systemLog)),
      capacity_(capacity == 0 ? 1 : capacity),
      batchSize_(std::clamp<std::size_t>(capacity_ / 4, 1, kBatchSize)) {
    setLevel(kv::log::Level::debug);
    thread_ = std::thread([this] { run(); });
}

XPCLogDestination::~XPCLogDestination() {
    shutdown();
}

void XPCLogDestination::receive(const kv::log::Record& r) {
    receiveView(
        kv::log::RecordView{r.level, r.date, r.loggerId, r.threadName, r.fileName, r.line, r.functionName, r.message});
}

void XPCLogDestination::receiveView(const kv::log::RecordView& r) {
    // Encoded outside the lock, into a buffer the thread keeps: callers on other threads wait
    // only for one copy.
    thread_local ByteBuffer scratch;
    scratch.clear();
    const auto level = logRecordLevel(r.level);
    const LogRecordView view{level, r.date, r.message, r.functionName, r.fileName, r.line};
    try {
        ipc::appendDataMessage(scratch, AppCommunicationSelectors::receiveLog, [&](ByteBuffer& out) {
            if (appendLogRecord(out, view)) return;
            // Not UTF-8: the document form, which replaces what does not read.
            auto document = json::encode(LogRecord{level, r.date, std::string(r.message), std::string(r.functionName),
                                                   std::string(r.fileName), r.line});
            out.insert(out.end(), document.begin(), document.end());
        });
    } catch (const std::exception& e) {
        if (systemLog_) systemLog_->error(fmt::format("日志序列化错误: {}", e.what()));
        return;
    }
    // The message text stays out of the system log.
    if (systemLog_ && systemLog_->enabled()) systemLog_->info(fmt::format("转发日志: {}", displayName(level)));
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (queuedCount_ >= capacity_) {
            ++droppedSinceReport_;
            ++droppedTotal_;
            return;
        }
        queue_.insert(queue_.end(), scratch.begin(), scratch.end());
        ++queuedCount_;
        // The thread sleeps on an empty queue, or gathers a burst until it has enough: only
        // those two moments need a wake-up.
        wake = queuedCount_ == 1 || queuedCount_ == batchSize_;
    }
    if (scratch.capacity() > kKeptScratch) scratch = ByteBuffer();
    if (wake) wake_.notify_one();
}

void XPCLogDestination::run() {
    kv::log::setCurrentThreadName("log-forward");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || queuedCount_ > 0; });
        if (queuedCount_ == 0) break;  // stopping with nothing left
        // A burst gathers for a moment, so that the link is woken once for many records.
        if (!stopping_ && queuedCount_ < batchSize_)
            kv::async::waitUntil(wake_, lock, kGatherTime, [&] { return stopping_ || queuedCount_ >= batchSize_; });
        // Everything queued so far in one piece: callers take the lock once per record, this
        // thread once per batch.
        ByteBuffer frames = std::exchange(queue_, ByteBuffer());
        const std::size_t count = std::exchange(queuedCount_, 0);
        // The next burst starts with room for one like this.
        queue_.reserve(std::min<std::size_t>(frames.size(), 1 << 16));
        busy_ = true;
        lock.unlock();
        {
            // The link's thread is woken once for the whole batch.
            ipc::SendBatch sends;
            sink_(std::move(frames), count);
        }
        lock.lock();
        busy_ = false;
        if (queuedCount_ == 0) {
            std::uint64_t dropped = std::exchange(droppedSinceReport_, 0);
            if (dropped > 0) {
                lock.unlock();
                if (systemLog_) systemLog_->error(fmt::format("日志转发队列已满，丢弃 {} 条日志", dropped));
                if (reportDropped_) reportDropped_(dropped);
                lock.lock();
            }
            if (queuedCount_ == 0) drained_.notify_all();
        }
    }
    busy_ = false;
    finished_ = true;
    drained_.notify_all();
}

bool XPCLogDestination::waitUntilDrained(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return kv::async::waitUntil(drained_, lock, timeout, [&] { return (queuedCount_ == 0 && !busy_) || finished_; });
}

void XPCLogDestination::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::uint64_t XPCLogDestination::droppedTotal() const {
    std::lock_guard lock(mutex_);
    return droppedTotal_;
}

}  // namespace kv::ext
