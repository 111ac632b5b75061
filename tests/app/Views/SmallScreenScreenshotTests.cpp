// The main window on a 1024×768 screen under a real window manager (its frame is known only
// after the first show), kept as PNG pictures of the whole screen in the build folder.

#include "app/Shell/MainWindow.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Views/MainWindow/ContentView.hpp"
#include "app/Views/MainWindow/DetailedStatusView.hpp"
#include "app/Views/MainWindow/ExtensionStatusView.hpp"
#include "app/Views/MainWindow/MessageBanner.hpp"
#include "app/Views/MainWindow/RulesBanner.hpp"
#include "app/Views/ProfileEditor/RuleEditorView.hpp"
#include "app/Views/ViewsTestSupport.hpp"
#include "support/AppEventLoop.hpp"

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>

namespace kv::testing {
extern std::optional<std::string> screenshotSkipReason;
extern std::optional<std::string> windowManagerSkipReason;
}  // namespace kv::testing

using namespace kv::app;
using namespace std::chrono_literals;

namespace {

class SmallScreen : public ::testing::Test {
protected:
    void SetUp() override {
        if (kv::testing::screenshotSkipReason) GTEST_SKIP() << *kv::testing::screenshotSkipReason;
        if (kv::testing::windowManagerSkipReason) GTEST_SKIP() << *kv::testing::windowManagerSkipReason;
        ASSERT_TRUE(QDir().mkpath(QStringLiteral(KV_SCREENSHOT_DIR)));
        kv::testing::writeText(f.home / "profiles" / "Office.ppx",
                               "<ProxyProfile><ProxyList/><RuleList/></ProxyProfile>");
        f.profiles.loadAllProfileFiles();
        f.model.loadAvailableConfigs();
        f.lifecycle.setExtensionState(ExtensionState::connected);
        f.lifecycle.setConnectionInfo(std::chrono::system_clock::now(), 1);
        f.lifecycle.publish();
        // More rows than the screen has room for: the window is held to the screen. They
        // start ahead of the clock, so their time reads 00:00 and the picture stays still
        // (a ticking column keeps a slow machine from ever seeing it settle).
        const auto ahead = std::chrono::system_clock::now() + std::chrono::hours(24);
        for (int i = 0; i < 40; ++i) {
            auto row =
                kv::testing::makeConnection("curl", "10.0.0." + std::to_string(i) + ":443", "127.0.0.1:1080", "Web");
            row.proxyConnection.startTime = ahead;
            f.connections.addConnection(row);
        }
    }

    // The whole screen, frame and all, once it has stayed the same for a moment; at most
    // 10 s of trying, however slow each picture is to take.
    static void saveScreen(QWidget* window, const QString& name) {
        QImage image, previous;
        int same = 0;
        const QDeadlineTimer deadline(10s);
        for (int i = 0; i < 50 && same < 3 && !deadline.hasExpired(); ++i) {
            QTest::qWait(100);
            image = window->screen()->grabWindow(0).toImage();
            same = image == previous ? same + 1 : 0;
            previous = image;
        }
        const QString path = QStringLiteral(KV_SCREENSHOT_DIR "/") + name;
        ASSERT_TRUE(image.save(path)) << path.toStdString();
        EXPECT_EQ(same, 3) << name.toStdString() << " did not settle";
    }

    // Shown as the application shows its first window; true once the window manager has
    // framed it and the frame lies within the screen's free area.
    bool showFitted(MainWindow& window) {
        window.fitToScreen();
        window.show();
        if (!QTest::qWaitForWindowExposed(&window, 5000)) return false;
        const QRect free = window.screen()->availableGeometry();
        return kv::testing::runUntil(
            [&] {
                const QMargins frame = window.windowHandle()->frameMargins();
                return frame.top() > 0 && free.contains(window.frameGeometry());
            },
            10s);
    }

    kv::testing::ViewsFixture f;
};

}  // namespace

TEST_F(SmallScreen, TheFirstWindowFitsWithItsFrame) {
    MainWindow window(f.model, f.connections, f.lifecycle, f.journal, {});
    const bool fitted = showFitted(window);
    saveScreen(&window, QStringLiteral("main-window-1024x768.png"));
    const QRect free = window.screen()->availableGeometry();
    EXPECT_EQ(free.height(), 768);
    EXPECT_TRUE(fitted) << "frame " << window.frameGeometry().top() << ".." << window.frameGeometry().bottom()
                        << " on a free area " << free.top() << ".." << free.bottom();
    EXPECT_GT(window.height(), 600) << "the window uses the screen's height";
}

// While the rules do not hold, the strip that says so lies at the window's top, in sight on a
// 1024×768 screen whatever the content below it; when they are back it says that instead.
TEST_F(SmallScreen, TheRulesStripIsInSightWhileTheRulesDoNotHold) {
    f.lifecycle.notice =
        RulesNotice{RulesNotice::Level::warning, "网络扩展崩溃（5 分钟内第 2 次），正在恢复；恢复之前规则未生效"};
    f.lifecycle.setExtensionState(ExtensionState::reconnecting);
    MainWindow window(f.model, f.connections, f.lifecycle, f.journal, {});
    ASSERT_TRUE(showFitted(window));
    auto* strip = window.contentView()->rulesBanner();
    ASSERT_TRUE(strip->isVisible());
    const QRect inWindow(strip->mapTo(&window, QPoint(0, 0)), strip->size());
    EXPECT_TRUE(window.rect().contains(inWindow)) << "in sight without scrolling";
    auto* text = strip->findChild<QLabel*>(QStringLiteral("rulesMessage"));
    ASSERT_TRUE(text);
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "every line of the message drawn";
    saveScreen(&window, QStringLiteral("main-window-1024x768-rules-not-in-force.png"));

    f.lifecycle.notice = RulesNotice{RulesNotice::Level::success, "规则已恢复生效（网络扩展崩溃后已重新连接）"};
    f.lifecycle.setExtensionState(ExtensionState::connected);
    EXPECT_EQ(strip->message(), QStringLiteral("规则已恢复生效（网络扩展崩溃后已重新连接）"));
    saveScreen(&window, QStringLiteral("main-window-1024x768-rules-back.png"));
    // Holding with less: processes identified through /proc only; the whole sentence drawn.
    f.lifecycle.notice =
        kv::app::captureFallbackNotice({kv::app::CaptureFallback::Kind::identification, "没有找到 cgroup v2"});
    f.lifecycle.publish();
    ASSERT_TRUE(strip->isVisible());
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "every line of the message drawn";
    saveScreen(&window, QStringLiteral("main-window-1024x768-identified-through-proc.png"));
    // The longest outage: the supervisor stopped from outside while its extension serves on.
    f.lifecycle.notice =
        kv::app::rulesNotice(ExtensionState::connected, RulesOutage{OutageCause::supervisorGone, 0, true, true}, true);
    f.lifecycle.publish();
    ASSERT_TRUE(strip->isVisible());
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "every line of the message drawn";
    saveScreen(&window, QStringLiteral("main-window-1024x768-supervisor-stopped-outside.png"));
    f.lifecycle.notice.reset();
    f.lifecycle.publish();
    EXPECT_FALSE(strip->isVisible());
}

// An import error names the file, says what is wrong and where, whole in the banner, which
// lies below the window's content and over none of its controls.
TEST_F(SmallScreen, AnImportErrorIsASentenceInABannerThatCoversNoControl) {
    const auto broken = f.home / "Downloads" / "broken.ppx";
    kv::testing::writeText(broken, "<ProxyProfile>\n  <ProxyList>\n    <Proxy>\n  </ProxyList>\n</ProxyProfile>\n");
    MainWindow window(f.model, f.connections, f.lifecycle, f.journal, {});
    ASSERT_TRUE(showFitted(window));
    auto* view = window.contentView();
    QString shown;
    try {
        f.model.importProfile(broken);
        FAIL() << "imported a broken file";
    } catch (const ViewModel::ProfileError& e) {
        shown = QString::fromStdString(e.sentence());
    }
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Could not import \"broken.ppx\" from ") +
                                 QString::fromStdString(broken.parent_path().string()) + QStringLiteral(": ")))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("at line 4, column"))) << shown.toStdString();
    view->reportError(shown);
    window.layout()->activate();
    saveScreen(&window, QStringLiteral("main-window-import-error.png"));

    EXPECT_EQ(view->banner()->message(), shown);
    EXPECT_EQ(view->banner()->shownLines().join(QLatin1Char(' ')), shown) << "the whole sentence is in sight";
    const QRect banner(view->banner()->mapTo(&window, QPoint(0, 0)), view->banner()->size());
    EXPECT_LE(banner.bottom(), window.rect().bottom());
    for (auto* control : view->findChildren<QAbstractButton*>()) {
        if (!control->isVisible() || view->banner()->isAncestorOf(control)) continue;
        // What the scroll area shows of the control.
        QRect visible = control->visibleRegion().boundingRect();
        if (visible.isEmpty()) continue;
        visible.moveTopLeft(control->mapTo(&window, visible.topLeft()));
        EXPECT_FALSE(visible.intersects(banner)) << control->text().toStdString() << " lies under the banner";
    }
}

// The delete question says which profile goes.
TEST_F(SmallScreen, TheDeleteQuestionNamesTheProfile) {
    MainWindow window(f.model, f.connections, f.lifecycle, f.journal, {});
    ASSERT_TRUE(showFitted(window));
    window.contentView()->deleteProfileButton()->click();
    QPointer<QMessageBox> question = window.contentView()->deleteAlert();
    ASSERT_TRUE(question);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(question, 5000));
    saveScreen(&window, QStringLiteral("main-window-delete-question.png"));
    EXPECT_EQ(question->text(), QStringLiteral("Are you sure you want to delete the profile \u201COffice.ppx\u201D?"));
    question->reject();
    EXPECT_TRUE(std::filesystem::exists(f.home / "profiles" / "Office.ppx"));
}

// The status popover with every block it can show (health with an outside error, the
// extension's record, the restart settings) lies whole on the screen.
TEST_F(SmallScreen, TheStatusPopoverFitsTheScreen) {
    f.lifecycle.health = ConnectionHealth{};
    f.lifecycle.health->isConnected = true;
    f.lifecycle.health->latency = std::chrono::microseconds(4210);
    f.lifecycle.health->errorMessage = "link check failed: " + std::string(120, 'e') + " (peer went away)";
    ExtensionInfo info;
    info.bundleIdentifier = "org.kestrelvane.ext";
    info.version = "1.0";
    info.processId = 4242;
    info.startTime = std::chrono::system_clock::now();
    f.lifecycle.info = info;
    f.lifecycle.restart.autoRestartEnabled = true;
    f.lifecycle.restart.crashDetectionEnabled = true;
    f.lifecycle.restart.maxConsecutiveFailures = 3;
    f.lifecycle.restart.maxWakeupRestartAttempts = 3;
    f.lifecycle.restart.isSystemWakeupRestart = true;
    f.lifecycle.publish();
    MainWindow window(f.model, f.connections, f.lifecycle, f.journal, {});
    ASSERT_TRUE(showFitted(window));
    auto* card = window.contentView()->statusView();
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(100, 5));
    QPointer<kv::app::views::DetailedStatusView> popover = card->detailedStatus();
    ASSERT_TRUE(popover);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popover, 5000));
    saveScreen(&window, QStringLiteral("status-popover-1024x768.png"));
    const QRect free = window.screen()->availableGeometry();
    EXPECT_TRUE(free.contains(popover->frameGeometry()))
        << "popover " << popover->frameGeometry().top() << ".." << popover->frameGeometry().bottom() << " on "
        << free.top() << ".." << free.bottom();
    // Every row and button is in sight: none is cut off below the popover's edge.
    for (auto* button : popover->findChildren<QPushButton*>()) {
        if (!button->isVisible()) continue;
        const QRect shown(button->mapTo(popover, QPoint(0, 0)), button->size());
        EXPECT_TRUE(popover->rect().contains(shown)) << button->text().toStdString();
    }
    if (popover) popover->close();
}

// The rule editor with an error under the targets (a long invalid target) and under the
// ports lies whole on the screen, frame and all, and each error reads whole: every line
// of it within the label's width, the label as tall as its lines, and over nothing else.
TEST_F(SmallScreen, TheRuleEditorWithBothErrorsFits) {
    kv::ProxyProfile::RuleList::Rule rule{"", true, "Web", std::nullopt, std::nullopt, std::nullopt, {"Direct", ""}};
    rule.targets = "*.example.com; " + std::string(40, 'w') + "." + std::string(60, 'x') + "!.example.test";
    rule.ports = "80; 99999";
    kv::app::RuleEditorView sheet({}, rule, {}, kv::app::ApplicationPickerPlaces{});
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet, 5000));
    const QRect free = sheet.screen()->availableGeometry();
    const bool framed = kv::testing::runUntil(
        [&] { return sheet.windowHandle()->frameMargins().top() > 0 && free.contains(sheet.frameGeometry()); }, 10s);
    saveScreen(&sheet, QStringLiteral("rule-editor-errors-1024x768.png"));
    EXPECT_TRUE(framed) << "frame " << sheet.frameGeometry().top() << ".." << sheet.frameGeometry().bottom()
                        << " on a free area " << free.top() << ".." << free.bottom();
    for (QLabel* message : {sheet.targetsMessage(), sheet.portsMessage()}) {
        SCOPED_TRACE(message->text().toStdString());
        ASSERT_TRUE(message->isVisible());
        const QRect needed =
            QFontMetrics(message->font())
                .boundingRect(QRect(0, 0, message->contentsRect().width(), 100000), Qt::TextWordWrap, message->text());
        EXPECT_LE(needed.width(), message->contentsRect().width()) << "a line runs past the label";
        EXPECT_LE(needed.height(), message->contentsRect().height()) << "lines are cut off";
        EXPECT_GE(message->height(), message->heightForWidth(message->width())) << "squeezed by the sheet";
    }
    // Nothing is laid over anything else.
    const QWidget* column[] = {sheet.targetsEditor(), sheet.targetsMessage(), sheet.portsField(), sheet.portsMessage(),
                               sheet.confirmButton()};
    for (std::size_t i = 1; i < std::size(column); ++i)
        EXPECT_GT(column[i]->geometry().top(), column[i - 1]->geometry().bottom()) << i;
    EXPECT_TRUE(sheet.targetsMessage()->text().startsWith(QStringLiteral("Invalid characters in host: ")));
}

// A profile laid out over lines by another program, imported through the window: stored
// with its values trimmed, and its rule that names a proxy it does not list is named in
// the banner, in the warning style.
TEST_F(SmallScreen, AnImportedProfileWhoseRuleLacksItsProxyIsNamed) {
    const auto file = f.home / "Downloads" / "Laid out.ppx";
    kv::testing::writeText(file, R"(<?xml version="1.0" encoding="UTF-8"?>
<ProxyProfile>
  <ProxyList>
    <Proxy id="p" type="SOCKS5">
      <Options />
      <Port>1080</Port>
      <Address>
        127.0.0.1
      </Address>
    </Proxy>
  </ProxyList>
  <RuleList>
    <Rule enabled="true">
      <Name>Via p</Name>
      <Action type="Proxy">
        p
      </Action>
    </Rule>
    <Rule enabled="true">
      <Name>Via the old proxy</Name>
      <Action type="Proxy">old</Action>
    </Rule>
  </RuleList>
</ProxyProfile>
)");
    MainWindow window(f.model, f.connections, f.lifecycle, f.journal, {});
    ASSERT_TRUE(showFitted(window));
    auto* view = window.contentView();
    view->importProfileFile(QString::fromStdString(file.string()));
    window.layout()->activate();
    saveScreen(&window, QStringLiteral("main-window-import-warning.png"));
    ASSERT_TRUE(view->showError());
    EXPECT_EQ(view->banner()->type(), kv::app::views::MessageBanner::MessageType::warning);
    EXPECT_EQ(view->banner()->message(),
              QStringLiteral("Imported \"Laid out.ppx\", but a rule names a proxy that the profile does not list, so "
                             "its flows are closed: \u201CVia the old proxy\u201D (proxy \u201Cold\u201D)."));
    EXPECT_EQ(view->banner()->shownLines().join(QLatin1Char(' ')), view->banner()->message()) << "whole in sight";
    const auto stored = kv::ProxyProfile::fromXML(kv::testing::readText(f.home / "profiles" / "Laid out.ppx"));
    EXPECT_EQ(stored.proxyList.proxy.at(0).address, "127.0.0.1");
    EXPECT_EQ(stored.ruleList.rule.at(0).action.value, "p");
}
