// What a person sees: the root view with live rows, rendered offscreen and kept as
// build/screenshots/main-window-rows.png. Fails when the picture is blank.
#include "app/Views/MainWindow/ContentView.hpp"
#include "app/Views/ViewsTestSupport.hpp"

#include <QFontDatabase>
#include <QImage>
#include <QSet>

#include <gtest/gtest.h>

#ifndef KV_SCREENSHOT_DIR
// Fills the models behind the main window with sample state, draws the content view over them and
// saves the picture. Profiles are loaded, the lifecycle is set to connected and 24 rows are added
// before the view is built; the error text is reported once it is shown. The colour check does not
// stop the test, so a picture that fails it is still saved.
#define KV_SCREENSHOT_DIR "."
#endif

TEST(ViewsScreenshot, MainWindowWithLiveRows) {
    if (!QFontDatabase::families().join(' ').contains("CJK"))
        GTEST_SKIP() << "fonts-noto-cjk is not installed: Chinese labels would not render";
    kv::test::ViewsFixture f;
    f.profiles.loadAllProfileFiles();
    f.model.loadAvailableConfigs();
    f.lifecycle.setExtensionState(kv::app::ExtensionState::connected);
    f.lifecycle.setConnectionInfo(std::chrono::system_clock::now(), 0);
    const char* apps[] = {"curl", "firefox", "git", "ssh"};
    for (int i = 0; i < 24; ++i) {
        // The remainders mix the rows: row 4 is "curl" with "Work", disconnected. Rows 0, 3, 6 and
        // so on get an empty string for "Work"; rows 4, 9, 14 and 19 are disconnected.
        auto row = kv::test::makeConnection(
            apps[i % 4], "10.0.0." + std::to_string(i) + ":443", "127.0.0.1:1080", i % 3 ? "Work" : "",
            i % 5 == 4 ? kv::ProxyConnectionStatus::disconnected : kv::ProxyConnectionStatus::connected);
        row.proxyConnection.bytesOut = 1000 * i;
        row.proxyConnection.bytesIn = 5000 * i;
        f.connections.addConnection(row);
    }
    kv::app::views::ContentView view(f.model, f.connections, f.lifecycle, f.journal);
    view.resize(900, 1100);
    view.show();
    view.reportError("导出失败: example");
    QImage image = view.grab().toImage();
    ASSERT_FALSE(image.isNull());
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 20) << "the picture is blank";
    const QString path = QStringLiteral(KV_SCREENSHOT_DIR "/main-window-rows.png");
    EXPECT_TRUE(image.save(path)) << path.toStdString();
}
