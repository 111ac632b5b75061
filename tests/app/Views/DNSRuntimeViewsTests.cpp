// The remote DNS diagnostics panel: its texts and chips as tables, and the panel
// offscreen over a real event store with a recording diagnostics link.
#include "app/Views/MainWindow/DNSRuntimeTexts.hpp"
#include "app/Views/MainWindow/DNSRuntimeViews.hpp"
#include "app/Views/MainWindow/Symbols.hpp"

#include "support/AppEventLoop.hpp"

#include <gtest/gtest.h>

using namespace kv::app::views;
using Kind = kv::DNSRuntimeEventKind;
using Transport = kv::DNSRuntimeTransport;

namespace {

// Keeps each completion instead of answering, so a test decides when a reply comes and can look at
// the panel while a run is under way. The sizes of the two lists count the requests made.
class RecordingDiagnostics final : public kv::app::DNSDiagnosticsClient {
public:
    std::vector<SelfCheckCompletion> selfChecks;
    std::vector<std::pair<kv::RemoteDNSRouteDiagnosticRequest, RouteDiagnosticCompletion>> routes;
    void runDNSForwarderSelfCheck(SelfCheckCompletion completion) override {
        selfChecks.push_back(std::move(completion));
    }
    void runRemoteDNSRouteDiagnostic(const kv::RemoteDNSRouteDiagnosticRequest& request,
                                     RouteDiagnosticCompletion completion) override {
        routes.emplace_back(request, std::move(completion));
    }
};

// The fixed arguments give the metadata "UDP • curl • qtype 1" unless a test changes a field
// afterwards. Host and endpoint are optional, and leaving one out is not the same as passing an
// empty string.
kv::DNSRuntimeEvent event(Kind kind, std::optional<std::string> host, std::string detail = "detail",
                          std::optional<std::string> endpoint = "10.0.0.53:53") {
    return kv::DNSRuntimeEvent(std::chrono::system_clock::now(), kind, Transport::udp, "curl", std::move(host),
                               std::move(endpoint), std::nullopt, 1, 1, std::move(detail));
}

// A matched route without an application name or a probe result, so its chips read "App=none - app
// rules skipped" and "Probe=not run" and number eight.
kv::RemoteDNSRouteDiagnosticResult proxyResult() {
    kv::RemoteDNSRouteDiagnosticResult r;
    r.timestamp = std::chrono::system_clock::now();
    r.hostname = "example.test";
    r.port = 443;
    r.action = kv::RemoteDNSRouteDiagnosticAction::proxy;
    r.ruleName = "Work";
    r.proxyEndpoint = "127.0.0.1:1080";
    r.proxyType = "SOCKS5";
    r.targetHost = "example.test";
    r.usesRemoteDNS = true;
    r.socks5AddressType = "domain";
    r.summary = "Proxy via Work";
    r.detail = "matched Work";
    return r;
}

QStringList labels(const std::vector<std::pair<QString, QString>>& chips) {
    QStringList out;
    for (const auto& [label, value] : chips) out << label + "=" + value;
    return out;
}

}  // namespace

TEST(DNSRuntimeTexts, EventRowTitleMetadataAndBadge) {
    struct Case {
        kv::DNSRuntimeEvent event;
        QString title;
        QString metadata;
    };
    auto withEndpointOnly = event(Kind::forwarded, std::nullopt);
    auto bare = event(Kind::servFail, std::nullopt, "upstream timed out", std::nullopt);
    // An empty host still counts as present, so the title stays empty and does not fall back to
    // the endpoint.
    auto emptyHost = event(Kind::forwarded, "");
    auto fake = event(Kind::fakeIPAssigned, "a.test");
    fake.fakeIP = "198.18.0.7";
    fake.qtype = 28;
    fake.transport = Transport::tcpConnect;
    // An empty application name keeps its place and separator, giving "UDP • ", whereas a missing
    // qtype is left out together with its separator.
    auto noApp = event(Kind::skipped, "b.test");
    noApp.appName = "";
    noApp.qtype = std::nullopt;
    auto plain = event(Kind::noData, "c.test");
    plain.qtype = std::nullopt;
    const Case cases[] = {
        {event(Kind::forwarded, "h.test"), "h.test", "UDP • curl • qtype 1"},
        {withEndpointOnly, "10.0.0.53:53", "UDP • curl • qtype 1"},
        {bare, "upstream timed out", "UDP • curl • qtype 1"},
        {emptyHost, "", "UDP • curl • qtype 1"},
        {fake, "a.test", "TCP Connect • curl • 198.18.0.7 • qtype 28"},
        {noApp, "b.test", "UDP • "},
        {plain, "c.test", "UDP • curl"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eventRowTitle(c.event), c.title);
        EXPECT_EQ(eventRowMetadata(c.event), c.metadata);
    }
    // The badge marks repeats, so a count of 1, and 0 as well, leaves it blank.
    EXPECT_EQ(eventRowBadge(1), "");
    EXPECT_EQ(eventRowBadge(0), "");
    EXPECT_EQ(eventRowBadge(6), "x6");
}

TEST(DNSRuntimeTexts, EachKindHasItsLabelAndColour) {
    const struct {
        Kind kind;
        const char* label;
        const char* colour;
    } cases[] = {
        {Kind::fakeIPAssigned, "Fake IP", "green"}, {Kind::forwarded, "Forwarded", "blue"},
        {Kind::noData, "NODATA", "orange"},         {Kind::servFail, "SERVFAIL", "red"},
        {Kind::failClosed, "Fail Closed", "red"},   {Kind::skipped, "Skipped", "secondary"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::displayName(c.kind), c.label);
        EXPECT_EQ(kindColourName(c.kind), c.colour) << c.label;
    }
}

TEST(DNSRuntimeTexts, HealthAndDiagnosticColours) {
    using S = kv::DNSRuntimeHealthSnapshot::Status;
    EXPECT_EQ(healthColourName(S::idle), "secondary");
    EXPECT_EQ(healthColourName(S::healthy), "green");
    EXPECT_EQ(healthColourName(S::warning), "orange");
    EXPECT_EQ(healthColourName(S::failing), "red");
    using R = kv::DNSForwarderSelfCheckStatus;
    // The second argument says that an error is there, and it wins over the status: a passed check
    // with an error is red. With neither status nor error the colour is secondary.
    EXPECT_EQ(diagnosticColourName(R::passed, true), "red");
    EXPECT_EQ(diagnosticColourName(std::nullopt, false), "secondary");
    EXPECT_EQ(diagnosticColourName(R::passed, false), "green");
    EXPECT_EQ(diagnosticColourName(R::warning, false), "orange");
    EXPECT_EQ(diagnosticColourName(R::failed, false), "red");
}

TEST(DNSRuntimeTexts, SelfCheckTitleDetailAndTooltip) {
    kv::DNSForwarderSelfCheckResult r;
    r.status = kv::DNSForwarderSelfCheckStatus::warning;
    r.summary = "2 of 3 probes passed";
    r.detail = "forwarder 127.0.0.1:53";
    using T = kv::DNSForwarderSelfCheckProbe::Transport;
    // Two probes pass and one fails. The tooltip starts with the detail and adds a line per probe
    // in this order, made of its transport and message; the values a, b and c do not appear in it.
    r.probes = {{T::udp, "a", true, "udp ok"}, {T::tcp, "b", true, "tcp ok"}, {T::socks5, "c", false, "refused"}};
    auto texts = selfCheckTexts(r, std::nullopt);
    EXPECT_EQ(texts.title, "Self-check Partial");
    EXPECT_EQ(texts.colour, "orange");
    EXPECT_EQ(texts.detail, "2 of 3 probes passed");
    EXPECT_EQ(texts.tooltip, "forwarder 127.0.0.1:53\nUDP: udp ok\nTCP: tcp ok\nSOCKS5: refused");
    EXPECT_TRUE(texts.time.has_value());

    // An error outweighs the result: title, colour and tooltip come from it, although r itself
    // still holds a warning.
    auto failed = selfCheckTexts(r, "Remote DNS self-check could not reach the extension.");
    EXPECT_EQ(failed.title, "Self-check failed");
    EXPECT_EQ(failed.colour, "red");
    EXPECT_EQ(failed.tooltip, "Remote DNS self-check could not reach the extension.");
    EXPECT_TRUE(failed.time.has_value()) << "the result's time stays with an error";

    // A result left at its defaults counts as passed and, having neither detail nor probes, gives
    // an empty tooltip. No result at all gives the bare title.
    kv::DNSForwarderSelfCheckResult empty;
    EXPECT_EQ(selfCheckTexts(empty, std::nullopt).tooltip, "");
    EXPECT_EQ(selfCheckTexts(empty, std::nullopt).title, "Self-check Passed");
    EXPECT_EQ(selfCheckTexts(std::nullopt, std::nullopt).title, "Self-check");
}

TEST(DNSRuntimeTexts, RouteChipsAndTooltip) {
    auto r = proxyResult();
    EXPECT_EQ(routeDiagnosticTexts(r, std::nullopt).title, "Route Proxy");
    // The proxy chip joins proxyType and proxyEndpoint, and the target chip joins targetHost with
    // the port, 443.
    EXPECT_EQ(labels(routeDiagnosticChips(r)),
              (QStringList{"Rule=Work", "Action=Proxy", "App=none - app rules skipped", "Proxy=SOCKS5 127.0.0.1:1080",
                           "Target=example.test:443", "Remote DNS=Domain", "SOCKS5=domain", "Probe=not run"}));
    EXPECT_EQ(routeDiagnosticTexts(r, std::nullopt).tooltip,
              "example.test:443\nRule: Work\nProxy: 127.0.0.1:1080\nTarget: example.test\nRemote DNS: yes\n"
              "Address type: domain\nApp: none\nmatched Work");

    kv::DNSForwarderSelfCheckProbe probe{kv::DNSForwarderSelfCheckProbe::Transport::socks5, "127.0.0.1:1080", true,
                                         "connect ok"};
    probe.targetHost = "example.test";
    probe.targetPort = 443;
    probe.socks5AddressType = "domain";
    // Copied into the result, so later changes go through r.proxyProbe and leave probe as it is.
    // The eighth chip turns from not run to passed and two are added behind it, which makes ten.
    r.proxyProbe = probe;
    auto chips = labels(routeDiagnosticChips(r));
    ASSERT_EQ(chips.size(), 10);
    EXPECT_EQ(chips[7], "Probe=passed");
    EXPECT_EQ(chips[8], "Probe target=example.test:443");
    EXPECT_EQ(chips[9], "Probe ATYP=domain");
    // The probe's target and address type come before the App line and its message after it; the
    // route's own detail stays last.
    EXPECT_EQ(routeDiagnosticTexts(r, std::nullopt).tooltip,
              "example.test:443\nRule: Work\nProxy: 127.0.0.1:1080\nTarget: example.test\nRemote DNS: yes\n"
              "Address type: domain\nProbe target: example.test:443\nProbe address type: domain\nApp: none\n"
              "Probe: connect ok\nmatched Work");
    // Without a port the probe target shows the host alone. Without an address type its chip is
    // left out, which makes the probe target the last one.
    r.proxyProbe->targetPort = std::nullopt;
    r.proxyProbe->socks5AddressType = std::nullopt;
    EXPECT_EQ(labels(routeDiagnosticChips(r)).last(), "Probe target=example.test");

    // A proxy type is set here but no endpoint, and the proxy chip still reads none: the type by
    // itself is not enough to show a proxy.
    kv::RemoteDNSRouteDiagnosticResult none;
    none.hostname = "x.test";
    none.port = 80;
    none.proxyType = "SOCKS5";
    auto noneChips = labels(routeDiagnosticChips(none));
    EXPECT_EQ(noneChips[3], "Proxy=none");
    EXPECT_EQ(noneChips[4], "Target=none");
    EXPECT_EQ(noneChips[6], "SOCKS5=none");
    EXPECT_EQ(routeDiagnosticTexts(none, std::nullopt).title, "Route No Match");
    auto error = routeDiagnosticTexts(none, "Enter a hostname.");
    EXPECT_EQ(error.title, "Route failed");
    EXPECT_EQ(error.colour, "red");
    EXPECT_EQ(error.detail, "Enter a hostname.");
}

class DNSPanelTest : public ::testing::Test {
protected:
    // Declared in the order of use: the store is built on the link and the panel on the store, so
    // each is destroyed before what it was built on.
    RecordingDiagnostics link;
    kv::app::DNSRuntimeEventManager store{link};
    DNSRuntimeEventPanel panel{store};
};

TEST_F(DNSPanelTest, EmptyStoreShowsIdleWithoutClearOrTimeline) {
    panel.show();
    EXPECT_FALSE(panel.clearButton()->isVisible());
    EXPECT_TRUE(panel.rows().isEmpty());
    EXPECT_EQ(panel.healthView()->statusName(), "Idle");
    EXPECT_EQ(panel.healthView()->summaryText(), "Waiting for DNS runtime traffic");
    EXPECT_FALSE(panel.selfCheckView()->isVisible());
    EXPECT_FALSE(panel.routeView()->isVisible());
}

TEST_F(DNSPanelTest, TimelineCapsRowsPinsThreeErrorsAndMergesRepeats) {
    panel.show();
    std::vector<kv::DNSRuntimeEvent> events;
    // Distinct names keep the twelve events from being merged, so the eight rows come from the cap
    // alone, which keeps the front of the list.
    for (int i = 0; i < 12; ++i) events.push_back(event(Kind::fakeIPAssigned, "n" + std::to_string(i) + ".test"));
    store.setEvents(events);
    ASSERT_EQ(panel.rows().size(), 8);
    EXPECT_EQ(panel.rows()[0]->titleText(), "n0.test");
    EXPECT_TRUE(panel.clearButton()->isVisible());

    events.clear();
    // Seven events, five of them errors. Three errors are pinned on top in their order, err3 and
    // err4 are not shown, and the other events follow, so five rows come out although eight would
    // fit.
    events.push_back(event(Kind::fakeIPAssigned, "first.test"));
    for (int i = 0; i < 5; ++i) events.push_back(event(Kind::servFail, "err" + std::to_string(i) + ".test"));
    events.push_back(event(Kind::noData, "last.test"));
    store.setEvents(events);
    QStringList titles;
    for (auto* row : panel.rows()) titles << row->titleText();
    EXPECT_EQ(titles, (QStringList{"err0.test", "err1.test", "err2.test", "first.test", "last.test"}));
    EXPECT_EQ(panel.healthView()->colourName(), "red");

    events.clear();
    // Six like events become one row with the count in its badge. Each call of event() reads the
    // clock again, so the merge has to cope with differing times.
    for (int i = 0; i < 6; ++i) events.push_back(event(Kind::forwarded, "same.test"));
    store.setEvents(events);
    ASSERT_EQ(panel.rows().size(), 1);
    EXPECT_EQ(panel.rows()[0]->marker()->badge(), "x6");
    EXPECT_EQ(panel.rows()[0]->kindText(), "Forwarded");
}

TEST_F(DNSPanelTest, SelfCheckRunsOnceAndClearKeepsItsResult) {
    panel.show();
    store.setEvents({event(Kind::forwarded, "a.test")});
    // The link records the request without answering, so the button stays in its running state for
    // the checks that follow.
    panel.selfCheckButton()->click();
    ASSERT_EQ(link.selfChecks.size(), 1u);
    EXPECT_FALSE(panel.selfCheckButton()->isEnabled());
    EXPECT_EQ(symbolOf(panel.selfCheckButton()), "progress");
    EXPECT_EQ(panel.selfCheckButton()->toolTip(), "Running Remote DNS self-check");
    EXPECT_FALSE(panel.selfCheckView()->isVisible());
    // click() does nothing on a disabled button, so no second request goes out while the first is
    // pending.
    panel.selfCheckButton()->click();
    EXPECT_EQ(link.selfChecks.size(), 1u);

    kv::DNSForwarderSelfCheckResult result;
    result.status = kv::DNSForwarderSelfCheckStatus::passed;
    result.summary = "all probes passed";
    // Answers the recorded request. The panel may take the result up only in a later turn of the
    // event loop, hence the wait.
    link.selfChecks[0](result);
    kv::testing::runUntil([&] { return panel.selfCheckView()->isVisible(); });
    EXPECT_EQ(panel.selfCheckView()->header()->title(), "Self-check Passed");
    EXPECT_EQ(symbolOf(panel.selfCheckButton()), "stethoscope");

    // Clearing empties the event rows, and the button hides with them; the self-check result is
    // kept apart from the events.
    panel.clearButton()->click();
    EXPECT_TRUE(panel.rows().isEmpty());
    EXPECT_FALSE(panel.clearButton()->isVisible());
    EXPECT_TRUE(panel.selfCheckView()->isVisible());
}

TEST_F(DNSPanelTest, RouteDiagnosticDisablesInputAndKeepsChipsUnderAnError) {
    panel.show();
    auto* input = panel.routeInput();
    // The blanks around the name are there to be trimmed: the request carries "example.test".
    input->hostname()->setText(" example.test ");
    input->port()->setText("443");
    input->probe()->setChecked(true);
    input->runButton()->click();
    ASSERT_EQ(link.routes.size(), 1u);
    EXPECT_EQ(link.routes[0].first.hostname, "example.test");
    EXPECT_TRUE(link.routes[0].first.runProxyProbe);
    for (QWidget* w : std::initializer_list<QWidget*>{input->hostname(), input->port(), input->appName(),
                                                      input->probe(), input->runButton()})
        EXPECT_FALSE(w->isEnabled());
    EXPECT_EQ(input->runButton()->toolTip(), "Running route diagnostic");
    input->advancedToggle()->click();
    EXPECT_TRUE(input->showsAdvanced()) << "the advanced part still opens while running";

    link.routes[0].second(proxyResult());
    kv::testing::runUntil([&] { return panel.routeView()->isVisible(); });
    EXPECT_EQ(panel.routeView()->header()->title(), "Route Proxy");
    EXPECT_EQ(panel.routeView()->chips().size(), 8);
    EXPECT_TRUE(input->hostname()->isEnabled());

    // An empty host name is refused within the click, so no completion and no wait are needed. The
    // header then shows the error, while the chips and the time still come from the earlier
    // result.
    input->hostname()->clear();
    input->runButton()->click();
    EXPECT_EQ(panel.routeView()->header()->title(), "Route failed");
    EXPECT_EQ(panel.routeView()->header()->detail(), "Enter a hostname.");
    EXPECT_EQ(panel.routeView()->chips().size(), 8) << "the earlier result's chips stay";
    EXPECT_FALSE(panel.routeView()->header()->timeText().isEmpty());
}
