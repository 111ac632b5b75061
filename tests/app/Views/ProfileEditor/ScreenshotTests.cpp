// PNG pictures of the profile editor as a person sees it, written to the build folder.

#include "app/Views/ModalWindowController.hpp"
#include "app/Views/ProfileEditor/DNSTabView.hpp"
#include "app/Views/ProfileEditor/ProfileSettingsView.hpp"
#include "app/Views/ProfileEditor/ProxyEditView.hpp"
#include "app/Views/ProfileEditor/ProxyTableView.hpp"
#include "app/Views/ProfileEditor/RuleEditorView.hpp"

#include "support/AppEventLoop.hpp"
#include "support/ProfileEditorFakes.hpp"
#include "tests/support/MainScheduler.hpp"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kv::testing {
// Opens the profile editor, its sheets and its DNS tab on fixed sample data, brings each into a
// chosen state and saves a PNG of it. The test program's main sets the optional below before any
// test runs, and a value there skips the tests of this fixture. Tests of the whole editor look up
// its view among the top-level windows, and finish by stopping the modal session and running the
// event loop until the end callback has fired. The sheets and the DNS tab are built on the test's
// stack and shown directly.
extern std::optional<std::string> screenshotSkipReason;
}

using namespace kv::app;
using namespace std::chrono_literals;
using kv::testing::makeProxy;
using kv::testing::makeRule;

namespace {

class Screenshots : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp and keeps the test body from running, so no folder or window
        // is made.
        if (kv::testing::screenshotSkipReason) GTEST_SKIP() << *kv::testing::screenshotSkipReason;
        // Succeeds when the folder already exists; QImage::save does not create missing folders.
        ASSERT_TRUE(QDir().mkpath(QStringLiteral(KV_SCREENSHOT_DIR)));
    }

    // Waits until the window is shown and laid out, then saves the widget's picture.
    static void save(QWidget* widget, const QString& name) {
        // A failed ASSERT returns from save() alone: the calling test goes on to its next step, so
        // it still closes its window.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget->window(), 5000)) << name.toStdString();
        kv::testing::drainPosted();
        // The widget draws itself into the picture, so the window's frame and other windows over
        // it are absent.
        const QImage image = widget->grab().toImage();
        const QString path = QStringLiteral(KV_SCREENSHOT_DIR "/") + name;
        ASSERT_TRUE(image.save(path)) << path.toStdString();
        EXPECT_GT(image.width(), 400);
        // Not a blank picture: more than a handful of colours.
        QSet<QRgb> colours;
        // Every seventh pixel both ways is enough: a 1000 by 600 picture gives 143 × 86 = 12298
        // samples instead of 600000.
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
        // At least nine different colours are needed; a plain fill gives one.
        EXPECT_GT(colours.size(), 8) << name.toStdString();
    }
};

// One rule for each of the actions Proxy, Direct and Block. R1's action carries "P1", the first
// proxy's id, so the two must change together. Each call returns a fresh profile, which a test may
// alter without touching the others.
kv::ProxyProfile profile() {
    kv::ProxyProfile p;
    p.proxyList.proxy = {makeProxy("P1", "127.0.0.1", 1080), makeProxy("P2", "proxy.lan", 1081),
                         makeProxy("P3", "10.0.0.2", 8080, "HTTPS")};
    // The ProxyEditor test opens this same proxy, so its sheet is given filled-in credentials.
    p.proxyList.proxy[0].authentication = {true, "alice", "secret"};
    auto browser = makeRule("R1", "浏览器走代理", "Proxy", "P1");
    browser.applications = "firefox-esr; chromium";
    browser.targets = "*.example.com; example.org";
    auto lan = makeRule("R2", "Local network", "Direct");
    lan.targets = "10.0.0.0/8; 192.168.*";
    auto block = makeRule("R3", "Block ads", "Block");
    block.targets = "ads.example.net";
    block.ports = "80; 443";
    p.ruleList.rule = {browser, lan, block};
    return p;
}

}  // namespace

TEST_F(Screenshots, ProxyTabAndRuleTab) {
    kv::testing::FakeProfileStore store;
    store.profile = profile();
    bool ended = false;
    ProfileSettingsView::show({store, kv::testing::mainScheduler(), {}, "127.0.0.1", {}}, [&] { ended = true; });
    ProfileSettingsView* view = nullptr;
    // Hidden windows are passed over, and with several matches the last one wins. The view is
    // searched for below the window, since it is a child and not the window itself.
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == "Profile Setting")
            view = widget->findChild<ProfileSettingsView*>();
    ASSERT_TRUE(view);
    save(view->window(), QStringLiteral("profile-editor-proxies.png"));
    view->model().setSelectedTab(ProfileSettingsView::SettingsTab::rules);
    save(view->window(), QStringLiteral("profile-editor-rules.png"));
    view->windowController().stopModal();
    // The callback writes to a local of this test, so the test waits for it before returning.
    ASSERT_TRUE(kv::testing::runUntil([&] { return ended; }));
}

// After a copy the button says so; Escape with an unsaved change asks before closing. The
// question is a window of its own: the picture is the screen around both.
TEST_F(Screenshots, CopiedTestCommandAndTheUnsavedChangesQuestion) {
    kv::testing::FakeProfileStore store;
    store.profile = profile();
    bool ended = false;
    // Collects what the copy callback receives, so the test can count the copies.
    std::vector<std::string> pasted;
    ProfileSettingsView::show({store,
                               kv::testing::mainScheduler(),
                               [&](const std::string& text) { pasted.push_back(text); },
                               "127.0.0.1",
                               {}},
                              [&] { ended = true; });
    ProfileSettingsView* view = nullptr;
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == "Profile Setting")
            view = widget->findChild<ProfileSettingsView*>();
    ASSERT_TRUE(view);
    auto* table = view->proxyTab()->table();
    // The cast gives null when the cell holds no widget or one that is not a push button, which
    // the next check catches.
    auto* copy = qobject_cast<QPushButton*>(table->indexWidget(table->model()->index(0, ProxyTableModel::operation)));
    ASSERT_TRUE(copy);
    QTest::mouseClick(copy, Qt::LeftButton);
    ASSERT_EQ(pasted.size(), 1u);
    EXPECT_EQ(copy->text(), "Copied");
    save(view->window(), QStringLiteral("profile-editor-copied.png"));

    // Deleting the third proxy is the unsaved change that makes Escape ask.
    table->selectRow(2);
    view->proxyTab()->confirmDelete();
    ASSERT_TRUE(view->proxyTab()->deleteAlert());
    for (auto* button : view->proxyTab()->deleteAlert()->buttons())
        if (button->text() == "Delete") button->click();
    QTest::keyClick(view->window(), Qt::Key_Escape);
    // Turns null if the box is destroyed, so the checks below never see a dangling pointer.
    QPointer<QMessageBox> question = view->unsavedChangesAlert();
    ASSERT_TRUE(question);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(question, 5000));
    // Read back from the X server until the picture has stayed the same for a moment.
    const QRect area = view->window()->frameGeometry().united(question->frameGeometry());
    QImage image, previous;
    int same = 0;
    // The count restarts at any change: pictures A, B, B, B, B give 0, 0, 1, 2, 3. The first has
    // only a null image to compare with, so settling takes at least four rounds, or 400 ms; 50
    // rounds wait at least 5 s.
    for (int i = 0; i < 50 && same < 3; ++i) {
        QTest::qWait(100);
        // Window 0 stands for the whole screen, so both windows and their frames are in the
        // picture.
        image = view->window()->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
        same = image == previous ? same + 1 : 0;
        previous = image;
    }
    // Not an ASSERT, so an unsettled picture is still saved to look at.
    EXPECT_EQ(same, 3) << "the picture did not settle";
    ASSERT_TRUE(image.save(QStringLiteral(KV_SCREENSHOT_DIR "/profile-editor-unsaved-question.png")));
    question->reject();
    view->windowController().stopModal();
    ASSERT_TRUE(kv::testing::runUntil([&] { return ended; }));
}

TEST_F(Screenshots, RuleEditor) {
    auto p = profile();
    auto rule = p.ruleList.rule[0];
    // The last target is no valid IPv4 address, as 300 exceeds 255; the second picture is taken
    // with it removed.
    rule.targets = "*.example.com; example.org; 10.0.0.300";
    RuleEditorView sheet(p.proxyList.proxy, rule, {}, ApplicationPickerPlaces{});
    sheet.show();
    save(&sheet, QStringLiteral("profile-editor-rule-editor.png"));
    sheet.targetsEditor()->setPlainText(QStringLiteral("*.example.com; example.org"));
    save(&sheet, QStringLiteral("profile-editor-rule-editor-valid.png"));
}

TEST_F(Screenshots, ProxyEditor) {
    // A copy, which outlives the temporary profile it is taken from.
    auto proxy = profile().proxyList.proxy[0];
    ProxyEditView sheet(proxy, {});
    sheet.show();
    save(&sheet, QStringLiteral("profile-editor-proxy-editor.png"));
}

TEST_F(Screenshots, DNSTab) {
    // Starts from a default profile's settings, so fields not set below keep their defaults.
    kv::ProxyProfile::DNSSettings settings = kv::ProxyProfile{}.dnsSettings();
    settings.enabled = true;
    settings.mode = kv::ProxyProfile::DNSSettings::Mode::remote;
    DNSTabView tab(settings, DNSTabView::defaultModeDescriptions(), {});
    // Shown without the editor window around it, the tab needs a size of its own, and one wider
    // than the 400 pixels save() asks for.
    tab.resize(1000, 600);
    tab.show();
    save(&tab, QStringLiteral("profile-editor-dns.png"));
}

// A 200-character profile name cut in the header, and a proxy whose address the shell
// check refuses: its "Copy Test Command" is off (its tooltip says why).
TEST_F(Screenshots, LongNameAndARefusedTestCommand) {
    kv::testing::FakeProfileStore store;
    store.profile = profile();
    store.profile->proxyList.proxy[1].address = "proxy host.lan";
    // 8 + 188 + 4 = 200 characters, but 202 bytes, as Ü and ï take two bytes each in UTF-8.
    store.name = "Ünïcode-" + std::string(188, 'n') + ".ppx";
    bool ended = false;
    ProfileSettingsView::show({store, kv::testing::mainScheduler(), {}, "127.0.0.1", {}}, [&] { ended = true; });
    ProfileSettingsView* view = nullptr;
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == "Profile Setting")
            view = widget->findChild<ProfileSettingsView*>();
    ASSERT_TRUE(view);
    save(view->window(), QStringLiteral("profile-editor-long-name.png"));
    view->windowController().stopModal();
    ASSERT_TRUE(kv::testing::runUntil([&] { return ended; }));
}
