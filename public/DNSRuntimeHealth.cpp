/*
 * Condenses a newest-first list of DNS runtime events into what a diagnostics view shows. The
 * snapshot constructor counts the events and settles a status, from which the text methods answer
 * later without the list. makeItems reads such a list on its own, picking events and folding
 * repeats into rows through canAggregate. The mapper works the other way round: it gives a
 * finished diagnostic the event kind under which it can join such a list.
 */
#include "public/DNSRuntimeHealth.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace kv {

DNSRuntimeHealthSnapshot::DNSRuntimeHealthSnapshot(std::span<const DNSRuntimeEvent> events) {
    for (const auto& event : events) {
        ++retainedCount;
        if (isDNSRuntimeError(event.kind)) {
            ++errorCount;
            // The list runs from newest to oldest, so the first error met is the latest one and
            // older ones must not overwrite it.
            if (!latestError) latestError = event;
        }
        switch (event.kind) {
            case DNSRuntimeEventKind::skipped: ++skippedCount; break;
            case DNSRuntimeEventKind::forwarded: ++forwardedCount; break;
            case DNSRuntimeEventKind::fakeIPAssigned: ++fakeIPCount; break;
            // Both error kinds were counted above; a noData event adds to retainedCount alone.
            default: break;
        }
    }
    if (!events.empty()) latestEvent = events.front();

    // The order of the tests decides: one error among 100 events already means failing. Three
    // skipped events and one noData give warning, as nothing was forwarded or assigned, while
    // noData alone ends up healthy because skippedCount is 0.
    if (retainedCount == 0)
        status = Status::idle;
    else if (errorCount > 0)
        status = Status::failing;
    else if (fakeIPCount == 0 && forwardedCount == 0 && skippedCount > 0)
        status = Status::warning;
    else
        status = Status::healthy;
}

std::string DNSRuntimeHealthSnapshot::summaryText() const {
    if (retainedCount < 1) return "Waiting for DNS runtime traffic";
    std::string text = fmt::format("{} retained", retainedCount);
    auto part = [&](std::int64_t count, std::string_view word) {
        // Zero counts are left out: one servFail, three forwarded and one noData event give "5
        // retained", "1 errors" and "3 forwarded", so the parts need not add up to the total.
        if (count >= 1) text += fmt::format(" \u2022 {} {}", count, word);
    };
    part(errorCount, "errors");
    part(skippedCount, "skipped");
    part(fakeIPCount, "fake IP");
    part(forwardedCount, "forwarded");
    return text;
}

std::string DNSRuntimeHealthSnapshot::detailText() const {
    // An error outranks newer events, so its detail stays on show even after later queries were
    // forwarded.
    if (latestError) return latestError->detail;
    if (latestEvent) return fmt::format("Last {}: {}", displayName(latestEvent->kind), latestEvent->detail);
    return "Remote DNS events will appear after DNS queries, fake-IP assignments, or fail-closed decisions.";
}

std::string_view DNSRuntimeHealthSnapshot::nextStepText() const {
    switch (status) {
        case Status::idle: return "Run self-check, then open a test domain.";
        case Status::healthy: return "Use route diagnostic to verify a specific hostname.";
        case Status::warning:
            return "Only skipped DNS activity seen. Check Remote DNS mode, then run route diagnostic with app context.";
        case Status::failing: return "Run self-check, then inspect the latest failed event.";
    }
    return {};
}

std::string_view displayName(DNSRuntimeHealthSnapshot::Status status) {
    using Status = DNSRuntimeHealthSnapshot::Status;
    switch (status) {
        case Status::idle: return "Idle";
        case Status::healthy: return "Healthy";
        case Status::warning: return "Needs Attention";
        case Status::failing: return "Failing";
    }
    return {};
}

bool DNSRuntimeTimelineItem::canAggregate(const DNSRuntimeEvent& other) const {
    // The kinds must be equal, so testing this row's kind covers both events. Query type, class
    // and fake IP are not compared; events that differ just there still fold together.
    return isDNSRuntimeLowNoiseAggregateCandidate(event.kind) && other.kind == event.kind &&
           other.transport == event.transport && other.appName == event.appName && other.hostname == event.hostname &&
           other.endpoint == event.endpoint && other.detail == event.detail;
}

std::vector<DNSRuntimeTimelineItem> DNSRuntimeTimelineItem::makeItems(std::span<const DNSRuntimeEvent> events,
                                                                      std::int64_t limit,
                                                                      std::int64_t pinnedErrorLimit) {
    // Clamped before the cast, because a negative number would become a huge size_t. A limit of 0
    // or less still allows one row; a pin limit of 0 or less pins nothing.
    const auto rowLimit = static_cast<std::size_t>(std::max<std::int64_t>(limit, 1));
    const auto pinLimit = static_cast<std::size_t>(std::max<std::int64_t>(pinnedErrorLimit, 0));

    // Points into the caller's events, which outlive this call; the rows returned hold copies.
    std::vector<const DNSRuntimeEvent*> selected;
    std::unordered_set<UUID> taken;
    for (const auto& event : events) {
        if (selected.size() >= pinLimit) break;
        if (isDNSRuntimeError(event.kind)) {
            selected.push_back(&event);
            taken.insert(event.id);
        }
    }
    for (const auto& event : events) {
        // The error test drops errors beyond the pin limit: with five errors and a limit of 2, the
        // three oldest get no row. The id test skips an event listed twice.
        if (taken.contains(event.id) || isDNSRuntimeError(event.kind)) continue;
        selected.push_back(&event);
        taken.insert(event.id);
        if (selected.size() >= rowLimit) break;
    }

    std::vector<DNSRuntimeTimelineItem> rows;
    for (const DNSRuntimeEvent* event : selected) {
        // Looks at the last row alone, so order is kept: A A B A becomes A twice, B, A. Error
        // kinds are refused by canAggregate, which leaves each pinned error its own row.
        if (!rows.empty() && rows.back().canAggregate(*event))
            ++rows.back().count;
        else
            rows.emplace_back(*event, 1);
        if (rows.size() >= rowLimit) break;
    }
    return rows;
}

DNSRuntimeEventKind DNSRuntimeDiagnosticEventMapper::eventKind(const DNSForwarderSelfCheckResult& result) {
    switch (result.status) {
        case DNSForwarderSelfCheckStatus::passed: return DNSRuntimeEventKind::forwarded;
        case DNSForwarderSelfCheckStatus::warning:
            // A warning without probes means nothing was tried, so it is recorded as skipped; with
            // probes it counts as an error.
            return result.probes.empty() ? DNSRuntimeEventKind::skipped : DNSRuntimeEventKind::servFail;
        case DNSForwarderSelfCheckStatus::failed: return DNSRuntimeEventKind::servFail;
    }
    return DNSRuntimeEventKind::servFail;
}

DNSRuntimeEventKind DNSRuntimeDiagnosticEventMapper::eventKind(const RemoteDNSRouteDiagnosticResult& result) {
    using Action = RemoteDNSRouteDiagnosticAction;
    switch (result.action) {
        case Action::proxy:
            // A warning is treated like a failure here: a proxy route has to have passed to be
            // recorded as forwarded.
            return result.status == DNSForwarderSelfCheckStatus::passed ? DNSRuntimeEventKind::forwarded
                                                                        : DNSRuntimeEventKind::servFail;
        case Action::block: return DNSRuntimeEventKind::failClosed;
        case Action::unavailable: return DNSRuntimeEventKind::servFail;
        case Action::direct:
        case Action::noMatch:
        case Action::invalidInput: return DNSRuntimeEventKind::skipped;
    }
    return DNSRuntimeEventKind::skipped;
}

}  // namespace kv
