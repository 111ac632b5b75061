/*
 * Collects DNS events under a mutex and sends them to the application as one encoded batch. The
 * first event after a flush arms a timer, and the batch leaves when the timer fires or the batch
 * size is reached. Both paths end in flushDNSRuntimeEvents(), which takes the queue and the timer
 * out in one locked step, then cancels, encodes and sends without the lock. A batch is not queued
 * again when the proxy is absent, the encoding throws or the application reports failure.
 */
#include "extension/service/DNSRuntimeEventBatcher.hpp"

#include "extension/core/ExtensionLog.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kv::ext {

DNSRuntimeEventBatcher::DNSRuntimeEventBatcher(TimerScheduler& scheduler, const ExtensionSettings& settings,
                                               AppProxySource appProxy)
    : scheduler_(scheduler),
      flushDelay_(std::chrono::duration_cast<kv::ClockDuration>(settings.dnsRuntimeEventFlushDelay)),
      appProxy_(std::move(appProxy)) {}

std::shared_ptr<DNSRuntimeEventBatcher> DNSRuntimeEventBatcher::create(TimerScheduler& scheduler,
                                                                       const ExtensionSettings& settings,
                                                                       AppProxySource appProxy) {
    // The private constructor rules out make_shared. Shared ownership is needed because the
    // timer's callback reaches the batcher through weak_from_this().
    return std::shared_ptr<DNSRuntimeEventBatcher>(new DNSRuntimeEventBatcher(scheduler, settings, std::move(appProxy)));
}

DNSRuntimeEventBatcher::~DNSRuntimeEventBatcher() {
    std::shared_ptr<TimerScheduler::Timer> armed;
    {
        std::lock_guard lock(mutex_);
        // The callback holds only a weak reference, so an armed timer does not keep the batcher
        // from being destroyed.
        armed = std::move(dnsRuntimeEventFlushTask_);
    }
    if (armed) armed->cancel();
}

bool DNSRuntimeEventBatcher::enqueueDNSRuntimeEvent(DNSRuntimeEvent event) {
    std::lock_guard lock(mutex_);
    // A batch's room at once, not grown event by event after each flush took the last.
    if (pendingDNSRuntimeEvents_.capacity() == 0) pendingDNSRuntimeEvents_.reserve(maxDNSRuntimeEventBatchSize);
    pendingDNSRuntimeEvents_.push_back(std::move(event));
    // recordDNSRuntimeEvent() flushes at 32, so the cap of 128 matters only while callers leave a
    // due batch unflushed.
    if (pendingDNSRuntimeEvents_.size() > maxPendingDNSRuntimeEvents) trimPendingDNSRuntimeEventsLocked();
    // The 31st pending event gives false and relies on the timer; the 32nd gives true, and the
    // caller must flush.
    const bool due = pendingDNSRuntimeEvents_.size() >= maxDNSRuntimeEventBatchSize;
    if (!due && !dnsRuntimeEventFlushTask_) {
        // The delay counts from the first event after the last flush.
        dnsRuntimeEventFlushTask_ = scheduler_.after(flushDelay_, [weak = weak_from_this()](bool) {
            if (auto self = weak.lock()) self->flushDNSRuntimeEvents();
        });
    }
    return due;
}

void DNSRuntimeEventBatcher::trimPendingDNSRuntimeEventsLocked() {
    auto& events = pendingDNSRuntimeEvents_;
    while (events.size() > maxPendingDNSRuntimeEvents) {
        // The search starts at the oldest event. With 129 pending and the first forwarded or
        // skipped one at index 5, that one goes and the five older events stay.
        auto it = std::find_if(events.begin(), events.end(), [](const DNSRuntimeEvent& e) {
            return e.kind == DNSRuntimeEventKind::forwarded || e.kind == DNSRuntimeEventKind::skipped;
        });
        events.erase(it != events.end() ? it : events.begin());
    }
}

void DNSRuntimeEventBatcher::flushDNSRuntimeEvents() {
    std::vector<DNSRuntimeEvent> batch;
    std::shared_ptr<TimerScheduler::Timer> armed;
    {
        std::lock_guard lock(mutex_);
        // The move leaves the member null, which lets the next event arm a new timer.
        armed = std::move(dnsRuntimeEventFlushTask_);
        batch.swap(pendingDNSRuntimeEvents_);
    }
    if (armed) armed->cancel();
    // A timer can still fire after a size-triggered flush has emptied the queue.
    if (batch.empty()) return;
    constexpr auto fn = "flushDNSRuntimeEvents()";
    auto proxy = appProxy_();
    if (!proxy) {
        KV_EXT_LOG(debug, fn, fmt::format("XPC连接不可用，丢弃 DNS runtime 事件批次: {} 条", batch.size()));
        return;
    }
    ByteBuffer payload;
    try {
        payload = json::encode(batch);
    } catch (const std::exception& e) {
        KV_EXT_LOG(error, fn, std::string("编码 DNS runtime 事件批次失败: ") + e.what());
        return;
    }
    proxy->receiveDNSRuntimeEvents(std::move(payload), [count = batch.size()](bool ok) {
        if (!ok) KV_EXT_LOG(warning, fn, fmt::format("App 未能接收 DNS runtime 事件批次: {} 条", count));
    });
}

void DNSRuntimeEventBatcher::recordDNSRuntimeEvent(DNSRuntimeEvent event) {
    if (enqueueDNSRuntimeEvent(std::move(event))) flushDNSRuntimeEvents();
}

void DNSRuntimeEventBatcher::clearPendingDNSRuntimeEvents() {
    std::shared_ptr<TimerScheduler::Timer> armed;
    // Swapped out so that the events are destroyed after the lock is released.
    std::vector<DNSRuntimeEvent> dropped;
    {
        std::lock_guard lock(mutex_);
        armed = std::move(dnsRuntimeEventFlushTask_);
        dropped.swap(pendingDNSRuntimeEvents_);
    }
    if (armed) armed->cancel();
}

std::vector<DNSRuntimeEvent> DNSRuntimeEventBatcher::pendingDNSRuntimeEvents() const {
    std::lock_guard lock(mutex_);
    return pendingDNSRuntimeEvents_;
}

}  // namespace kv::ext
