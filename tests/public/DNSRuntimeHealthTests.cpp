/*
 * Checks how a list of DNS runtime events, newest first, is reduced to a health snapshot and to
 * timeline rows, and how diagnostic results are mapped to event kinds. Small builders make events
 * that differ only where a test wants them to. The snapshot tests cover status, counters and the
 * exact user-facing texts; the timeline tests first fix which two events may merge, then how
 * selection, pinned errors and merging combine. The mapper tests are plain tables from result to
 * kind.
 */
#include "MessageTestSupport.hpp"
#include "public/DNSRuntimeHealth.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace kv;
using Kind = DNSRuntimeEventKind;
using HealthStatus = DNSRuntimeHealthSnapshot::Status;

namespace {

// Two calls with the same arguments differ only in id and possibly in time, and neither prevents
// merging. The defaults therefore give events that fold together when their kind allows it.
DNSRuntimeEvent event(Kind kind, std::string detail = "d", std::optional<std::string> hostname = "a.test") {
    return DNSRuntimeEvent(std::chrono::system_clock::now(), kind, DNSRuntimeTransport::udp, "curl",
                           std::move(hostname), "127.0.0.53:53", std::nullopt, 1, 1, std::move(detail));
}

std::vector<DNSRuntimeEvent> repeat(Kind kind, int n) {
    std::vector<DNSRuntimeEvent> out;
    // Builds each event anew instead of copying one: makeItems selects an id only once, so copies
    // would collapse into a single event.
    for (int i = 0; i < n; ++i) out.push_back(event(kind));
    return out;
}

// Row shape: (kind, count) in display order.
std::vector<std::pair<Kind, std::int64_t>> shape(const std::vector<DNSRuntimeTimelineItem>& rows) {
    std::vector<std::pair<Kind, std::int64_t>> out;
    // Keeps just enough to compare order and merging; tests that care about detail look at the
    // rows themselves.
    for (const auto& r : rows) out.emplace_back(r.event.kind, r.count);
    return out;
}

}  // namespace

TEST(DNSRuntimeHealthSnapshot, EmptyList) {
    DNSRuntimeHealthSnapshot s({});
    EXPECT_EQ(s.status, HealthStatus::idle);
    // One comparison covers five counters, which works because a count cannot be negative.
    EXPECT_EQ(s.retainedCount + s.errorCount + s.skippedCount + s.forwardedCount + s.fakeIPCount, 0);
    EXPECT_FALSE(s.latestEvent);
    EXPECT_FALSE(s.latestError);
    EXPECT_EQ(s.summaryText(), "Waiting for DNS runtime traffic");
    EXPECT_EQ(s.detailText(),
              "Remote DNS events will appear after DNS queries, fake-IP assignments, or fail-closed decisions.");
    EXPECT_EQ(s.nextStepText(), "Run self-check, then open a test domain.");
    EXPECT_EQ(displayName(s.status), "Idle");
    // The limits must not create rows where there are no events.
    EXPECT_TRUE(DNSRuntimeTimelineItem::makeItems({}, 8, 3).empty());
}

// Any error makes the status failing. Without errors, a list of nothing but skipped events is a
// warning, and the other lists here are healthy.
TEST(DNSRuntimeHealthSnapshot, StatusAndTexts) {
    struct Case {
        const char* what;
        std::vector<DNSRuntimeEvent> events;
        HealthStatus status;
        const char* summary;
        const char* detail;
    };
    std::vector<Case> cases;
    // The detail combines the display name of the newest event's kind with its text, here "Last
    // Skipped: d".
    cases.push_back(
        {"skipped only", repeat(Kind::skipped, 2), HealthStatus::warning, "2 retained • 2 skipped", "Last Skipped: d"});
    // NODATA has no counter of its own, so the summary shows the retained total and nothing else.
    cases.push_back({"noData only", repeat(Kind::noData, 3), HealthStatus::healthy, "3 retained", "Last NODATA: d"});
    // For an error the detail is the bare text, without the "Last ..." prefix used for other
    // kinds.
    cases.push_back(
        {"one error", {event(Kind::failClosed, "closed")}, HealthStatus::failing, "1 retained • 1 errors", "closed"});
    {
        // The error's detail wins over newer events.
        std::vector<DNSRuntimeEvent> events{event(Kind::forwarded, "newest"), event(Kind::skipped),
                                            event(Kind::servFail, "upstream timed out"), event(Kind::failClosed, "old")};
        // The summary's order is fixed and not taken from the list: errors come first although the
        // newest event is a forwarded one. Counters that are zero, here fake IP, are left out.
        cases.push_back({"error behind others", events, HealthStatus::failing,
                         "4 retained • 2 errors • 1 skipped • 1 forwarded", "upstream timed out"});
    }
    {
        // One fake IP assignment is enough to lift the status from warning to healthy, even with a
        // skipped event beside it.
        std::vector<DNSRuntimeEvent> events{event(Kind::fakeIPAssigned, "assigned"), event(Kind::skipped)};
        cases.push_back({"fake IP with skipped", events, HealthStatus::healthy, "2 retained • 1 skipped • 1 fake IP",
                         "Last Fake IP: assigned"});
    }
    {
        std::vector<DNSRuntimeEvent> events;
        // Only the first element names std::pair; the loop's element type is deduced from it and
        // the bare braces convert to that type.
        for (auto [kind, n] : {std::pair{Kind::servFail, 2}, {Kind::skipped, 3}, {Kind::fakeIPAssigned, 1},
                               {Kind::forwarded, 6}})
            for (auto& e : repeat(kind, n)) events.push_back(e);
        // The total is 2 + 3 + 1 + 6 = 12, and "d" is the first error's detail.
        cases.push_back({"all counters", events, HealthStatus::failing,
                         "12 retained • 2 errors • 3 skipped • 1 fake IP • 6 forwarded", "d"});
    }
    // Name and next step depend on the status alone. Idle has no entry because every case holds
    // events; at() would throw for a status that is missing here.
    const std::map<HealthStatus, std::pair<const char*, const char*>> texts{
        {HealthStatus::healthy, {"Healthy", "Use route diagnostic to verify a specific hostname."}},
        {HealthStatus::warning,
         {"Needs Attention",
          "Only skipped DNS activity seen. Check Remote DNS mode, then run route diagnostic with app context."}},
        {HealthStatus::failing, {"Failing", "Run self-check, then inspect the latest failed event."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DNSRuntimeHealthSnapshot s(c.events);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.summaryText(), c.summary);
        EXPECT_EQ(s.detailText(), c.detail);
        EXPECT_EQ(displayName(s.status), texts.at(c.status).first);
        EXPECT_EQ(s.nextStepText(), texts.at(c.status).second);
        // ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(s.latestEvent);
        // Compared by id, since events from the same builder can be alike in everything else.
        EXPECT_EQ(s.latestEvent->id, c.events.front().id);
    }
}

// Each case changes one aspect of an otherwise equal event and asks whether it may join the row.
TEST(DNSRuntimeTimeline, Aggregation) {
    auto base = event(Kind::forwarded);
    struct Case {
        const char* what;
        std::function<void(DNSRuntimeEvent&)> change;
        bool merges;
    };
    // Time, fake IP, qtype and qclass are ignored, so a merged row may stand for events that
    // differ in them. Kind, transport, app, host name, endpoint and detail must all match.
    const Case cases[] = {
        {"identical but id", [](DNSRuntimeEvent&) {}, true},
        {"timestamp", [](DNSRuntimeEvent& e) { e.timestamp -= std::chrono::seconds(5); }, true},
        {"fake IP", [](DNSRuntimeEvent& e) { e.fakeIP = "198.18.0.9"; }, true},
        {"qtype and qclass", [](DNSRuntimeEvent& e) { e.qtype = 28; e.qclass = std::nullopt; }, true},
        {"host name", [](DNSRuntimeEvent& e) { e.hostname = "b.test"; }, false},
        {"host name absent", [](DNSRuntimeEvent& e) { e.hostname.reset(); }, false},
        {"endpoint", [](DNSRuntimeEvent& e) { e.endpoint = "127.0.0.1:53"; }, false},
        {"detail", [](DNSRuntimeEvent& e) { e.detail = "other"; }, false},
        {"transport", [](DNSRuntimeEvent& e) { e.transport = DNSRuntimeTransport::tcp; }, false},
        {"app", [](DNSRuntimeEvent& e) { e.appName = "wget"; }, false},
        {"kind", [](DNSRuntimeEvent& e) { e.kind = Kind::skipped; }, false},
    };
    for (const auto& c : cases) {
        // Starts from a new event each time, so changes do not pile up and the id always differs
        // from that of base.
        auto other = event(Kind::forwarded);
        c.change(other);
        EXPECT_EQ(DNSRuntimeTimelineItem(base, 1).canAggregate(other), c.merges) << c.what;
    }
    // Both without a host name count as equal.
    auto a = event(Kind::skipped, "d", std::nullopt), b = event(Kind::skipped, "d", std::nullopt);
    EXPECT_TRUE(DNSRuntimeTimelineItem(a, 1).canAggregate(b));
    // Only low-noise rows merge.
    for (Kind kind : {Kind::fakeIPAssigned, Kind::noData, Kind::servFail, Kind::failClosed}) {
        // The event is tested against a row made from itself, so only its kind can be the reason
        // for refusal.
        auto e = event(kind);
        EXPECT_FALSE(DNSRuntimeTimelineItem(e, 1).canAggregate(e)) << rawValue(kind);
    }
}

// The second argument limits the selected events and the third the errors pinned to the top.
// Errors are picked first, the remaining places are filled in list order, and only then are
// neighbouring rows merged.
TEST(DNSRuntimeTimeline, MakeItems) {
    using Rows = std::vector<std::pair<Kind, std::int64_t>>;
    {
        SCOPED_TRACE("twenty repeats fold into one row of the limit");
        auto rows = DNSRuntimeTimelineItem::makeItems(repeat(Kind::forwarded, 20), 8, 3);
        // The count is 8 and not 20: selection stops at eight events before they are merged.
        EXPECT_EQ(shape(rows), (Rows{{Kind::forwarded, 8}}));
        EXPECT_TRUE(rows[0].isAggregated());
    }
    {
        SCOPED_TRACE("alternating host names");
        std::vector<DNSRuntimeEvent> events;
        for (int i = 0; i < 4; ++i) events.push_back(event(Kind::forwarded, "d", i % 2 ? "b.test" : "a.test"));
        // Merging looks at neighbours only. Matching across the whole list would give two rows,
        // one for each host.
        EXPECT_EQ(shape(DNSRuntimeTimelineItem::makeItems(events, 8, 3)).size(), 4u);
    }
    {
        SCOPED_TRACE("identical fake IP and NODATA events stay apart");
        std::vector<DNSRuntimeEvent> events{event(Kind::fakeIPAssigned), event(Kind::fakeIPAssigned),
                                            event(Kind::noData), event(Kind::noData)};
        EXPECT_EQ(shape(DNSRuntimeTimelineItem::makeItems(events, 8, 3)),
                  (Rows{{Kind::fakeIPAssigned, 1}, {Kind::fakeIPAssigned, 1}, {Kind::noData, 1}, {Kind::noData, 1}}));
    }
    {
        SCOPED_TRACE("three newest of five errors pinned first, the rest dropped");
        std::vector<DNSRuntimeEvent> events{event(Kind::forwarded),         event(Kind::servFail, "e1"),
                                            event(Kind::skipped),           event(Kind::failClosed, "e2"),
                                            event(Kind::servFail, "e3"),    event(Kind::servFail, "e4"),
                                            event(Kind::fakeIPAssigned),    event(Kind::failClosed, "e5")};
        auto rows = DNSRuntimeTimelineItem::makeItems(events, 8, 3);
        // Three pinned errors and three other events make six rows. The errors e4 and e5 do not
        // fill the two free places.
        EXPECT_EQ(shape(rows), (Rows{{Kind::servFail, 1},
                                     {Kind::failClosed, 1},
                                     {Kind::servFail, 1},
                                     {Kind::forwarded, 1},
                                     {Kind::skipped, 1},
                                     {Kind::fakeIPAssigned, 1}}));
        // Pinned errors keep their list order, so the newest one, e1, comes first.
        EXPECT_EQ(rows[0].event.detail, "e1");
        EXPECT_EQ(rows[2].event.detail, "e3");
    }
    {
        SCOPED_TRACE("no pinned errors when the limit is 0");
        std::vector<DNSRuntimeEvent> events{event(Kind::servFail), event(Kind::forwarded)};
        // With no pinned errors allowed, the error is left out altogether and does not return at
        // its place in the list.
        EXPECT_EQ(shape(DNSRuntimeTimelineItem::makeItems(events, 8, 0)), (Rows{{Kind::forwarded, 1}}));
    }
    {
        SCOPED_TRACE("a repeated id is selected once; selection stops at the limit before merging");
        auto e = event(Kind::skipped);
        // The second e is passed over without using up a place, so the limit of 3 is reached at
        // the first of the two later skipped events. The last event is never selected, which is
        // why that row's count is 1.
        std::vector<DNSRuntimeEvent> events{e, e, event(Kind::fakeIPAssigned), event(Kind::skipped),
                                            event(Kind::skipped)};
        EXPECT_EQ(shape(DNSRuntimeTimelineItem::makeItems(events, 3, 3)),
                  (Rows{{Kind::skipped, 1}, {Kind::fakeIPAssigned, 1}, {Kind::skipped, 1}}));
        // Limit 2: the two selected events merge, so one row results although more events exist.
        std::vector<DNSRuntimeEvent> run{event(Kind::skipped), event(Kind::skipped), event(Kind::noData)};
        EXPECT_EQ(shape(DNSRuntimeTimelineItem::makeItems(run, 2, 3)), (Rows{{Kind::skipped, 2}}));
    }
    {
        SCOPED_TRACE("pinned errors beyond the row limit are cut");
        // Three errors would be pinned, but the limit of 2 wins. They stay separate rows, since
        // errors do not merge.
        auto rows = DNSRuntimeTimelineItem::makeItems(repeat(Kind::servFail, 4), 2, 3);
        EXPECT_EQ(shape(rows), (Rows{{Kind::servFail, 1}, {Kind::servFail, 1}}));
    }
}

TEST(DNSRuntimeDiagnosticEventMapper, SelfCheck) {
    using S = DNSForwarderSelfCheckStatus;
    // A failed probe, used even with the passed status, to show that the overall status decides
    // there and not the probe.
    DNSForwarderSelfCheckProbe probe{DNSForwarderSelfCheckProbe::Transport::udp, "127.0.0.1:53", false, "none"};
    struct Case {
        S status;
        bool withProbe;
        Kind kind;
    };
    // Only for a warning does the presence of probes matter: with none it counts as skipped, with
    // at least one as servFail. A failed check is servFail either way.
    const Case cases[] = {
        {S::passed, true, Kind::forwarded}, {S::warning, false, Kind::skipped}, {S::warning, true, Kind::servFail},
        {S::failed, false, Kind::servFail}, {S::failed, true, Kind::servFail},
    };
    for (const auto& c : cases) {
        DNSForwarderSelfCheckResult result{kv::testing::fixedDate(), c.status, "s", "d", {}};
        if (c.withProbe) result.probes.push_back(probe);
        EXPECT_EQ(DNSRuntimeDiagnosticEventMapper::eventKind(result), c.kind)
            << rawValue(c.status) << " probes " << c.withProbe;
    }
}

TEST(DNSRuntimeDiagnosticEventMapper, Route) {
    using S = DNSForwarderSelfCheckStatus;
    using A = RemoteDNSRouteDiagnosticAction;
    struct Case {
        A action;
        S status;
        Kind kind;
    };
    // The action is weighed before the status. For proxy only passed counts as forwarded, and a
    // warning is already servFail. Block gives failClosed although its status is passed, and
    // invalidInput gives skipped although its status is failed.
    const Case cases[] = {
        {A::proxy, S::passed, Kind::forwarded},     {A::proxy, S::warning, Kind::servFail},
        {A::proxy, S::failed, Kind::servFail},      {A::block, S::passed, Kind::failClosed},
        {A::unavailable, S::failed, Kind::servFail}, {A::direct, S::passed, Kind::skipped},
        {A::noMatch, S::warning, Kind::skipped},    {A::invalidInput, S::failed, Kind::skipped},
    };
    for (const auto& c : cases) {
        // Only the action and the status vary; the members not named keep their defaults.
        RemoteDNSRouteDiagnosticResult result{.status = c.status, .hostname = "h", .action = c.action};
        EXPECT_EQ(DNSRuntimeDiagnosticEventMapper::eventKind(result), c.kind)
            << rawValue(c.action) << "/" << rawValue(c.status);
    }
}
