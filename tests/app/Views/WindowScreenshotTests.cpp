// PNG pictures of the main window's views as a person sees them: drawn on an Xvfb of the
// test's own and read back from the X server, written to the build folder. A window that
// shows no more than a handful of colours fails the test.

#include "app/Shell/MainWindow.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Views/MainWindow/ContentView.hpp"
#include "app/Views/MainWindow/DNSRuntimeViews.hpp"
#include "app/Views/MainWindow/DetailedStatusView.hpp"
#include "app/Views/MainWindow/LogViewerPanel.hpp"
#include "app/Views/ViewsTestSupport.hpp"
#include "support/AppEventLoop.hpp"
#include "tests/support/MainScheduler.hpp"
#include "tests/support/Clocks.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kv::testing {
// Holds a value when pictures cannot be taken, and its text becomes the skip message; empty lets
// the tests run.
extern std::optional<std::string> screenshotSkipReason;
}

using namespace kv::app;
using namespace kv::app::views;
using kv::app::MainWindow;
using namespace std::chrono_literals;

namespace {

// Keeps each route completion so that the test can answer the request itself, when it chooses and
// with its own result. Self-check completions are dropped and never called.
class RecordingDiagnostics final : public DNSDiagnosticsClient {
public:
    std::vector<RouteDiagnosticCompletion> routes;
    void runDNSForwarderSelfCheck(SelfCheckCompletion) override {}
    void runRemoteDNSRouteDiagnostic(const kv::RemoteDNSRouteDiagnosticRequest&,
                                     RouteDiagnosticCompletion completion) override {
        routes.push_back(std::move(completion));
    }
};

// Samples every third pixel both ways, so a 900 by 1000 image costs 300 * 334 = 100,200 lookups.
// Colours that fall between the samples are missed, which makes the count a lower bound.
int colourCount(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    return static_cast<int>(colours.size());
}

class WindowScreenshots : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp keeps the test body from running.
        if (kv::testing::screenshotSkipReason) GTEST_SKIP() << *kv::testing::screenshotSkipReason;
        ASSERT_TRUE(QDir().mkpath(QStringLiteral(KV_SCREENSHOT_DIR)));
    }

    // Reads the window's pixels back from the X server once it is exposed and its picture
    // has stayed the same for a moment (a window just mapped may not have painted yet),
    // saves them and checks that the picture is not blank.
    static void save(QWidget* window, const QString& name) {
        // A failed ASSERT returns from this function but not from the test that called it, which
        // carries on with its next line.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 5000)) << name.toStdString();
        QImage image, previous;
        int same = 0;
        // The first grab is compared with a null image and never matches, so settling takes at
        // least four grabs. Any change sets the count back to 0, and after 50 grabs, about five
        // seconds of waiting, the loop gives up.
        for (int i = 0; i < 50 && same < 3; ++i) {
            QTest::qWait(100);
            image = window->screen()->grabWindow(window->winId()).toImage();
            same = image == previous ? same + 1 : 0;
            previous = image;
        }
        const QString path = QStringLiteral(KV_SCREENSHOT_DIR "/") + name;
        // Written before the checks below, so a picture that did not settle or looks blank is
        // still there to look at.
        ASSERT_TRUE(image.save(path)) << path.toStdString();
        EXPECT_EQ(same, 3) << name.toStdString() << " did not settle";
        // The image is measured in device pixels and the widget in logical ones, so a scaled
        // screen gives a wider image; a narrower one would be cut off.
        EXPECT_GE(image.width(), window->width()) << name.toStdString();
        EXPECT_GT(colourCount(image), 20) << name.toStdString() << " is blank";
    }
};

}  // namespace

TEST_F(WindowScreenshots, MainWindowWithLiveRowsAndTheStatusPopover) {
    kv::testing::ViewsFixture f;
    f.profiles.loadAllProfileFiles();
    f.model.loadAvailableConfigs();
    f.lifecycle.setExtensionState(ExtensionState::connected);
    f.lifecycle.setConnectionInfo(std::chrono::system_clock::now(), 1);
    // The optional needs a value before the lines below can write through it.
    f.lifecycle.health = ConnectionHealth{};
    f.lifecycle.health->isConnected = true;
    f.lifecycle.health->latency = std::chrono::microseconds(4210);
    // An outside error wraps within the popover's width.
    f.lifecycle.health->errorMessage = "link check failed: " + std::string(120, 'e') + " (peer went away)";
    ExtensionInfo info;
    info.bundleIdentifier = "org.kestrelvane.ext";
    info.version = "1.0";
    info.processId = 4242;
    f.lifecycle.info = info;
    f.lifecycle.restart.autoRestartEnabled = true;
    f.lifecycle.restart.crashDetectionEnabled = true;
    f.lifecycle.restart.maxConsecutiveFailures = 3;
    f.lifecycle.publish();
    const char* apps[] = {"curl", "firefox", "git", "ssh"};
    // The remainders mix the rows: every third one has no rule and every fifth, from row 4, is
    // disconnected. Row 9 is both, under firefox. Traffic grows with the index, from nothing in
    // row 0 to 23,000 bytes out and 115,000 in for row 23.
    for (int i = 0; i < 24; ++i) {
        auto row = kv::testing::makeConnection(
            apps[i % 4], "10.0.0." + std::to_string(i) + ":443", "127.0.0.1:1080", i % 3 ? "Work" : "",
            i % 5 == 4 ? kv::ProxyConnectionStatus::disconnected : kv::ProxyConnectionStatus::connected);
        row.proxyConnection.bytesOut = 1000 * i;
        row.proxyConnection.bytesIn = 5000 * i;
        f.connections.addConnection(row);
    }
    ContentView view(f.model, f.connections, f.lifecycle, f.journal);
    view.resize(900, 1000);
    view.move(0, 0);
    view.show();
    view.reportError("导出失败: example");
    // Taken before the click, so this picture has no popover in it.
    save(&view, QStringLiteral("main-window-rows.png"));

    // The card opens its popover over the window.
    auto* card = view.statusView();
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(100, 5));
    ASSERT_TRUE(card->detailedStatus());
    save(card->detailedStatus(), QStringLiteral("status-popover.png"));
}

TEST_F(WindowScreenshots, LogViewer) {
    MemoryLifecycleJournal journal{1000};
    auto event = [](std::string message, EventSeverity severity, EventSource source,
                    std::optional<EventDetails> details = std::nullopt) {
        return LifecycleEvent(std::chrono::system_clock::now(), EventType::configurationChanged, source,
                              std::move(message), std::move(details), severity);
    };
    journal.logEvent(event("tunnel up", EventSeverity::info, EventSource::app));
    journal.logEvent(event("Route TUNNEL changed", EventSeverity::warning, EventSource::app));
    journal.logEvent(event("link lost", EventSeverity::error, EventSource::xpcClient, EventDetails{{"peer", "ext"}}));
    journal.logEvent(event("crash", EventSeverity::critical, EventSource::app));
    auto timed = event("扩展启动完成", EventSeverity::notice, EventSource::networkExtensionSource,
                       EventDetails{{"pid", "4242"}, {"version", "1.0"}});
    // The helper has no parameter for a duration, so it is set on the finished event before that
    // is logged.
    timed.duration = 0.5;
    journal.logEvent(timed);
    LogViewerPanel panel(journal);
    panel.resize(860, 300);
    panel.show();
    // last() needs a list that is not empty, so the events are logged before the panel is built.
    panel.rows().last()->toggle();
    save(&panel, QStringLiteral("log-viewer.png"));
}

TEST_F(WindowScreenshots, DNSPanel) {
    using Kind = kv::DNSRuntimeEventKind;
    RecordingDiagnostics link;
    // The store is built on the link and the panel on the store, so they are declared in that
    // order and destroyed in reverse.
    DNSRuntimeEventManager store(link);
    auto event = [](Kind kind, std::string host, std::string detail) {
        return kv::DNSRuntimeEvent(std::chrono::system_clock::now(), kind, kv::DNSRuntimeTransport::udp, "curl",
                                   std::move(host), "10.0.0.53:53", std::nullopt, 1, 1, std::move(detail));
    };
    std::vector<kv::DNSRuntimeEvent> events;
    auto assigned = event(Kind::fakeIPAssigned, "managed.example.test", "Assigned fake IP 198.18.0.7");
    assigned.fakeIP = "198.18.0.7";
    events.push_back(event(Kind::servFail, "broken.test", "Upstream DNS forwarding failed; returned SERVFAIL"));
    events.push_back(assigned);
    // Three events alike in all but their time stamps give the panel a repeated lookup to show.
    for (int i = 0; i < 3; ++i) events.push_back(event(Kind::forwarded, "repeat.test", "forwarded to 10.0.0.53:53"));
    events.push_back(event(Kind::skipped, "local.test", "No proxy/block rule requires fake-IP"));
    store.setEvents(events);

    DNSRuntimeEventPanel panel(store);
    panel.routeInput()->hostname()->setText("example.test");
    panel.routeInput()->port()->setText("443");
    panel.routeInput()->runButton()->click();
    // The click must have reached the link by now; the assertion also guards the routes[0] access
    // below.
    ASSERT_EQ(link.routes.size(), 1u);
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
    link.routes[0](r);
    // The panel is not shown yet, so isVisible() would be false whatever the answer did.
    // isVisibleTo() tells whether the view would show once the panel does.
    kv::testing::runUntil([&] { return panel.routeView()->isVisibleTo(&panel); });
    // The size hint is read after the result has arrived, so the height takes in the route view as
    // well.
    panel.resize(560, panel.sizeHint().height());
    panel.show();
    save(&panel, QStringLiteral("dns-panel.png"));
}

// The first window on a 1000-high screen: as tall as its content, every card in sight,
// with outside texts (a 500-character error, a 200-character profile name, 255-character
// hosts behind a long rule name) cut inside their cards.
TEST_F(WindowScreenshots, FirstWindowFitsTheScreenWithLongOutsideTexts) {
    kv::testing::ViewsFixture f;
    // 8 + 188 + 4 makes 200 characters. The two accented letters take two bytes each in UTF-8, so
    // the file name is 202 bytes, within the usual limit of 255.
    const std::string longName = "Ünïcode-" + std::string(188, 'n') + ".ppx";
    kv::testing::writeText(f.home / "profiles" / longName, "<ProxyProfile><ProxyList/><RuleList/></ProxyProfile>");
    kv::testing::writeText(f.home / "profiles" / "alpha.ppx", "<ProxyProfile><ProxyList/><RuleList/></ProxyProfile>");
    f.defaults.set("activeProfileName", longName);
    // The fixture's own manager and model were built before the files and the active name were
    // written. This pair is built afterwards, over the same folder and settings.
    kv::app::ProfileManager profiles{
        {f.home / "profiles", f.home / "old"}, f.defaults, f.sender, kv::testing::mainScheduler()};
    kv::app::ViewModel model{
        profiles,
        f.defaults,
        {kv::testing::mainScheduler(), f.panels, f.archive, f.network, kv::testing::systemClock()}};
    profiles.loadAllProfileFiles();
    model.loadAvailableConfigs();
    f.lifecycle.setExtensionState(ExtensionState::connected);
    f.lifecycle.setConnectionInfo(std::chrono::system_clock::now(), 1);
    f.lifecycle.publish();
    // 251 letters and ".com" make 255 characters.
    const std::string host = std::string(251, 'h') + ".com";
    for (int i = 0; i < 40; ++i) {
        auto row = kv::testing::makeConnection("curl", host + ":443", "10.77.0.2:1080",
                                               i % 2 ? "remote rule current with a long name" : "");
        row.proxyConnection.bytesOut = 48'830'000;
        row.proxyConnection.bytesIn = 48'830'000;
        f.connections.addConnection(row);
    }
    // The fixed text is 45 characters long, so with 455 more the message has 500. It must be set
    // before the update starts, because the download double throws it.
    f.network.why = "not a well-formed XML document: syntax error " + std::string(455, 'x');
    model.setProfileRemoteURL("https://example.test/" + std::string(200, 'u') + "/default.ppx");
    bool updated = false;
    // The model and the flag come in as parameters, not captures: a coroutine's frame keeps its
    // parameters, while captures would stay in the lambda object. The references stay good because
    // the test waits for the flag.
    auto update = [](ViewModel& m, bool& done) -> kv::task::Async<void> {
        try {
            auto run = m.updateProfileFromRemote();
            co_await run;
        } catch (const std::exception&) {
        }
        // Set after the catch, so the wait below ends whether the update succeeds or throws.
        done = true;
    };
    kv::task::detach(update(model, updated));
    ASSERT_TRUE(kv::testing::runUntil([&] { return updated; }));

    // Built after the failed update, so the long error is already in the model when the window
    // first measures its content.
    kv::app::MainWindow window(model, f.connections, f.lifecycle, f.journal, {});
    window.move(0, 0);
    window.fitToScreen();
    window.show();
    save(&window, QStringLiteral("main-window-first-size.png"));
    const int available = window.screen()->availableGeometry().height();
    // The size checks below count on this much height; on a lower screen the content might not
    // fit.
    EXPECT_GE(available, 1000);
    EXPECT_EQ(window.height(), window.sizeHint().height()) << "as tall as the content";
    // Two thirds of a 1000-high screen is 666.
    EXPECT_GT(window.height(), 666) << "not held to two thirds of the screen";
    auto* scroll = window.contentView()->findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible()) << "every card is in sight";
    auto* debug = window.contentView()->debugCard();
    // Maps the card's bottom edge into window coordinates; a value beyond the window's height
    // would mean the card is cut off.
    EXPECT_LE(debug->mapTo(&window, QPoint(0, debug->height())).y(), window.height());
    EXPECT_TRUE(window.contentView()->subscriptionCard()->warningLabel()->isElided());

    // The same window shorter than its content: the scroll bar shows and the totals stay whole.
    window.resize(MainWindow::kWidth, 700);
    // Saving also waits until the picture is steady, so the checks below read the layout after the
    // resize.
    save(&window, QStringLiteral("main-window-scrolled.png"));
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    auto* total = window.findChild<QLabel*>(QStringLiteral("traffic:arrow.up.arrow.down"));
    ASSERT_TRUE(total);
    // A label narrower than its size hint would have its text cut.
    EXPECT_GE(total->width(), total->sizeHint().width());
    // The right edge is measured in the viewport, which the scroll bar has made narrower, so the
    // total must not run under the bar.
    EXPECT_LE(total->mapTo(scroll->viewport(), QPoint(total->width(), 0)).x(), scroll->viewport()->width());
}
