#include "extension/service/XPCLogDestination.hpp"

#include "extension/service/SystemLog.hpp"
#include "platform/xpc/SendBatch.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kv::ext {

namespace {
constexpr std::size_t kBatchSize = 64;
constexpr auto kGatherTime = std::chrono::milliseconds(2);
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

void XPCLogDestination::receive(const kv::log::Record& record) { enqueue(LogRecord::from(record)); }

void XPCLogDestination::take(kv::log::Record&& record) { enqueue(LogRecord::from(std::move(record))); }

void XPCLogDestination::enqueue(LogRecord wire) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (queue_.size() >= capacity_) {
            ++droppedSinceReport_;
            ++droppedTotal_;
            return;
        }
        queue_.push_back(std::move(wire));
        // The thread sleeps on an empty queue, or gathers a burst until it has enough: only
        // those two moments need a wake-up.
        if (queue_.size() != 1 && queue_.size() != batchSize_) return;
    }
    wake_.notify_one();
}

void XPCLogDestination::forward(const LogRecord& wire) {
    ByteBuffer bytes;
    try {
        bytes = encodeLogRecord(wire);
    } catch (const std::exception& e) {
        if (systemLog_) systemLog_->error(fmt::format("日志序列化错误: {}", e.what()));
        return;
    }
    // The message text stays out of the system log.
    if (systemLog_ && systemLog_->enabled()) systemLog_->info(fmt::format("转发日志: {}", displayName(wire.level)));
    sink_(std::move(bytes));
}

void XPCLogDestination::run() {
    kv::log::setCurrentThreadName("log-forward");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping with nothing left
        // A burst gathers for a moment, so that the link is woken once for many records.
        if (!stopping_ && queue_.size() < batchSize_)
            wake_.wait_for(lock, kGatherTime, [&] { return stopping_ || queue_.size() >= batchSize_; });
        // Everything queued so far in one go: callers take the lock once per record, this
        // thread once per batch.
        std::deque<LogRecord> batch;
        batch.swap(queue_);
        busy_ = true;
        lock.unlock();
        {
            // The link's thread is woken once for the whole batch.
            xpc::SendBatch sends;
            for (const auto& record : batch) forward(record);
        }
        batch.clear();
        lock.lock();
        busy_ = false;
        if (queue_.empty()) {
            std::uint64_t dropped = std::exchange(droppedSinceReport_, 0);
            if (dropped > 0) {
                lock.unlock();
                if (systemLog_) systemLog_->error(fmt::format("日志转发队列已满，丢弃 {} 条日志", dropped));
                if (reportDropped_) reportDropped_(dropped);
                lock.lock();
            }
            if (queue_.empty()) drained_.notify_all();
        }
    }
    busy_ = false;
    finished_ = true;
    drained_.notify_all();
}

bool XPCLogDestination::waitUntilDrained(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return drained_.wait_for(lock, timeout, [&] { return (queue_.empty() && !busy_) || finished_; });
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
