// A picture of pushed connection rows with their applications' icons, drawn on the
// screenshot tests' Xvfb and written to the build folder.

#include "app/Ext/ExtensionPushDelegate.hpp"
#include "app/Models/ApplicationIcons.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Models/DNSRuntimeEventManager.hpp"
#include "app/Views/DesktopApplicationFixture.hpp"
#include "app/Views/MainWindow/ConnectionPanel.hpp"
#include "app/Views/ViewsTestSupport.hpp"
#include "support/AppEventLoop.hpp"
#include "tests/support/MainScheduler.hpp"
#include "tests/support/Clocks.hpp"

#include <QDir>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

namespace kv::testing {
// Holds a text when no picture can be taken in this run; the test below then skips and prints it.
extern std::optional<std::string> screenshotSkipReason;
}

using namespace kv::app;
using namespace kv::app::views;

namespace {

// Both overrides drop their completion, so a diagnostic started through this link would stay
// pending. That suits the test, which needs a link only to build the event manager.
class NoDiagnostics final : public DNSDiagnosticsClient {
public:
    void runDNSForwarderSelfCheck(SelfCheckCompletion) override {}
    void runRemoteDNSRouteDiagnostic(const kv::RemoteDNSRouteDiagnosticRequest&, RouteDiagnosticCompletion) override {}
};

}  // namespace

TEST(ConnectionIconScreenshot, PushedRowsShowTheirApplicationsIcons) {
    if (kv::testing::screenshotSkipReason) GTEST_SKIP() << *kv::testing::screenshotSkipReason;
    ASSERT_TRUE(QDir().mkpath(QStringLiteral(KV_SCREENSHOT_DIR)));
    kv::testing::DesktopApplicationFixture app("firefox-esr");
    ConnectionManager connections(kv::testing::mainScheduler());
    NoDiagnostics link;
    DNSRuntimeEventManager dnsEvents(link);
    // Shared ownership, because the delegate's callback captures a copy of the pointer and so
    // keeps the icons alive for as long as the callback exists.
    auto icons = std::make_shared<ApplicationIcons>(app.places());
    auto delegate = ExtensionPushDelegate::create(
        connections, dnsEvents, nullptr, kv::testing::systemClock(),
        [icons](const std::string& source) -> std::optional<std::string> { return icons->iconFor(source); });

    std::vector<kv::ProxyConnection> push;
    const char* sources[] = {"curl", "firefox-esr", "firefox-esr", "curl", "firefox-esr"};
    for (int i = 0; i < 5; ++i) {
        auto row = kv::testing::makeConnection(
                       sources[i], "93.184.216." + std::to_string(10 + i) + ":443", "127.0.0.1:1080",
                       i % 2 ? "Browsers" : "Tools",
                       i == 3 ? kv::ProxyConnectionStatus::disconnected : kv::ProxyConnectionStatus::connected)
                       .proxyConnection;
        row.bytesOut = 1200 * (i + 1);
        row.bytesIn = 48000 * (i + 1);
        push.push_back(std::move(row));
    }
    // The push is made from a second thread. The join ends that thread's use of the captured
    // references, and the wait after it runs the main loop until the five rows have arrived.
    std::thread ipc([&] { delegate->didReceiveConnectionStats(push); });
    ipc.join();
    ASSERT_TRUE(kv::testing::runUntil([&] { return connections.connections().size() == push.size(); }));

    ConnectionPanel panel(connections, true);
    panel.resize(860, 300);
    panel.move(0, 0);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel, 5000));
    QImage image, previous;
    int same = 0;
    // The picture counts as settled once three grabs in a row equal the one before, so four equal
    // pictures. The first is compared with a null image. Fifty rounds of 100 ms bound the wait at
    // about five seconds.
    for (int i = 0; i < 50 && same < 3; ++i) {
        QTest::qWait(100);
        image = panel.screen()->grabWindow(panel.winId()).toImage();
        same = image == previous ? same + 1 : 0;
        previous = image;
    }
    const QString path = QStringLiteral(KV_SCREENSHOT_DIR "/connection-icons.png");
    // Saved before the check for a settled picture, so a failing run still leaves a file to look
    // at.
    ASSERT_TRUE(image.save(path)) << path.toStdString();
    EXPECT_EQ(same, 3) << "the picture did not settle";

    // The browser's orange ring is on screen: its icon was drawn, not only the generic one.
    int orange = 0;
    // Counts the leftmost 160 columns alone, which keeps orange further right out of the result;
    // the second bound guards a narrower image.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < 160 && x < image.width(); ++x) {
            const QColor c(image.pixel(x, y));
            if (c.red() > 220 && c.green() > 80 && c.green() < 160 && c.blue() < 60) ++orange;
        }
    EXPECT_GT(orange, 10);
}
