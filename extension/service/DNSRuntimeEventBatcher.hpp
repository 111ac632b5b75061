#pragma once
// The queue of DNS runtime events ("com.kestrelvane.ext.dns-runtime-events"): events wait
// until 250 ms after the first one, or until 32 are pending, and then go to the application
// as one batch. At most 128 wait; beyond that forwarded and skipped events go first, then the
// oldest. Any thread; the queue has its own lock, never held while sending.

#include "extension/core/ExtensionSettings.hpp"
#include "extension/core/TimerScheduler.hpp"
#include "public/AppExtensionProtocols.hpp"
#include "public/DNSRuntimeEvent.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kv::ext {

class DNSRuntimeEventBatcher final : public std::enable_shared_from_this<DNSRuntimeEventBatcher> {
public:
    using AppProxySource = std::function<std::shared_ptr<AppCommunication>()>;

    static constexpr std::size_t maxDNSRuntimeEventBatchSize = 32;
    static constexpr std::size_t maxPendingDNSRuntimeEvents = 128;

    /// Batches go through the application proxy that `appProxy` gives at the time of sending.
    static std::shared_ptr<DNSRuntimeEventBatcher> create(TimerScheduler& scheduler, const ExtensionSettings& settings,
                                                          AppProxySource appProxy);
    ~DNSRuntimeEventBatcher();
    DNSRuntimeEventBatcher(const DNSRuntimeEventBatcher&) = delete;
    DNSRuntimeEventBatcher& operator=(const DNSRuntimeEventBatcher&) = delete;

    /// Queues one event; true when a batch is due at once (the caller then flushes).
    bool enqueueDNSRuntimeEvent(DNSRuntimeEvent event);
    /// Sends every pending event as one batch.
    void flushDNSRuntimeEvents();
    /// The producer's path: enqueue, and flush at once when a batch is due.
    void recordDNSRuntimeEvent(DNSRuntimeEvent event);
    /// Drops what waits (the application is gone).
    void clearPendingDNSRuntimeEvents();
    std::vector<DNSRuntimeEvent> pendingDNSRuntimeEvents() const;

private:
    DNSRuntimeEventBatcher(TimerScheduler& scheduler, const ExtensionSettings& settings, AppProxySource appProxy);
    void trimPendingDNSRuntimeEventsLocked();

    TimerScheduler& scheduler_;
    const kv::ClockDuration flushDelay_;
    AppProxySource appProxy_;

    mutable std::mutex mutex_;
    std::vector<DNSRuntimeEvent> pendingDNSRuntimeEvents_;
    std::shared_ptr<TimerScheduler::Timer> dnsRuntimeEventFlushTask_;
};

}  // namespace kv::ext
