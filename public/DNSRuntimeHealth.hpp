#pragma once
// What the diagnostics views make of DNS runtime events: a health snapshot, the
// timeline rows, and the event kind under which a diagnostic result is recorded.
// Every event list here is newest first.

#include "public/DNSDiagnosticsMessages.hpp"
#include "public/DNSRuntimeEvent.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct DNSRuntimeHealthSnapshot {
    enum class Status { idle, healthy, warning, failing };

    Status status = Status::idle;
    std::int64_t retainedCount = 0;
    std::int64_t errorCount = 0;
    std::int64_t skippedCount = 0;
    std::int64_t forwardedCount = 0;
    std::int64_t fakeIPCount = 0;
    std::optional<DNSRuntimeEvent> latestEvent;
    std::optional<DNSRuntimeEvent> latestError;

    explicit DNSRuntimeHealthSnapshot(std::span<const DNSRuntimeEvent> events);

    std::string summaryText() const;
    std::string detailText() const;
    std::string_view nextStepText() const;
};

/// "Idle", "Healthy", "Needs Attention", "Failing".
std::string_view displayName(DNSRuntimeHealthSnapshot::Status status);

struct DNSRuntimeTimelineItem {
    DNSRuntimeEvent event;  // the newest event of the row
    std::int64_t count = 1;

    DNSRuntimeTimelineItem(DNSRuntimeEvent event, std::int64_t count) : event(std::move(event)), count(count) {}

    const UUID& id() const { return event.id; }
    bool isAggregated() const { return count > 1; }

    /// A low-noise row takes an event equal to its own in kind, transport, application,
    /// host name, endpoint and detail.
    bool canAggregate(const DNSRuntimeEvent& other) const;

    /// Display rows: up to `pinnedErrorLimit` newest errors first, then the other
    /// non-error events with runs of repeats merged, at most `limit` rows.
    static std::vector<DNSRuntimeTimelineItem> makeItems(std::span<const DNSRuntimeEvent> events, std::int64_t limit,
                                                         std::int64_t pinnedErrorLimit);
};

struct DNSRuntimeDiagnosticEventMapper {
    DNSRuntimeDiagnosticEventMapper() = delete;

    static DNSRuntimeEventKind eventKind(const DNSForwarderSelfCheckResult& result);
    static DNSRuntimeEventKind eventKind(const RemoteDNSRouteDiagnosticResult& result);
};

}  // namespace kv
