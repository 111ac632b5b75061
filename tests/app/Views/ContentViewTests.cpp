/*
 * Drives the main window's content view and its parts as a user would: it types, clicks and
 * resizes, then reads texts, visibility and geometry back. Each window test gets a fresh fixture
 * whose model, connections and lifecycle feed the view. State set through the lifecycle shows in
 * the view at once, while profile updates are waited for through the event loop. Layouts are
 * recomputed lazily, so a test activates them before it compares edges or heights. The last test
 * needs no window and checks by itself how a rule and proxy text is cut.
 */
#include "app/Views/MainWindow/ContentView.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Views/MainWindow/Symbols.hpp"
#include "app/Views/ViewsTestSupport.hpp"
#include "support/AppEventLoop.hpp"

#include "app/Views/MainWindow/ConnectionTable.hpp"

#include <QFontMetrics>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using kv::app::views::ContentView;

class ContentViewTest : public ::testing::Test {
protected:
    kv::testing::ViewsFixture f;
    // Declared after the fixture because it is built from the fixture's members; it is therefore
    // destroyed first, while they still exist.
    ContentView view{f.model, f.connections, f.lifecycle, f.journal};
    void SetUp() override {
        view.resize(900, 800);
        view.show();
    }
    // Finds the first button with exactly this text, or gives null. The label is the key, so
    // changing it in the view breaks the tests that look it up.
    QPushButton* button(const QString& text) {
        for (auto* b : view.findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
};

TEST_F(ContentViewTest, FreshWindowShowsTheFourPartsInOrder) {
    auto parts = view.sections();
    ASSERT_EQ(parts.size(), 4);
    EXPECT_EQ(view.activeProfileCard()->title(), "Active Profile");
    EXPECT_EQ(view.subscriptionCard()->title(), "Remote Profile Subscription");
    EXPECT_EQ(view.debugCard()->title(), "Debug & Diagnostics");
    EXPECT_EQ(parts[2], view.connectionPanel());
    // Neighbouring parts are compared by their top edges, which covers the whole order; two parts
    // at the same height fail as well.
    for (int i = 1; i < parts.size(); ++i) EXPECT_LT(parts[i - 1]->y(), parts[i]->y());
    EXPECT_TRUE(view.connectionPanel()->isExpanded());
    EXPECT_FALSE(view.banner()->isVisible());
    EXPECT_FALSE(view.logViewerPlace()->isVisible());
    EXPECT_EQ(view.debugCard()->statusText(), "") << "no status while the state is unknown";
}

// The rules' strip sits above the scroll area, so it is in sight whatever is scrolled: shown
// while the status has a notice, in its level, hidden while it has none; closed, it stays
// closed for that notice only.
TEST_F(ContentViewTest, RulesStripAtTheTopFollowsTheStatusNotice) {
    using kv::app::RulesNotice;
    auto* strip = view.rulesBanner();
    EXPECT_FALSE(strip->isVisible());
    const RulesNotice lost{RulesNotice::Level::warning, "与网络扩展的连接已断开，正在恢复；恢复之前规则未生效"};
    // The notice is a plain field that the strip takes up when the state change is announced, so
    // it has to be set first.
    f.lifecycle.notice = lost;
    f.lifecycle.setExtensionState(kv::app::ExtensionState::disconnected);
    EXPECT_TRUE(strip->isVisible());
    EXPECT_EQ(strip->message().toStdString(), lost.message);
    // Showing the strip only marks the layout as out of date; activating it sets the geometry now
    // and not on a later event.
    view.layout()->activate();
    EXPECT_EQ(strip->geometry().top(), 0) << "at the top edge";
    auto* scroll = view.findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    EXPECT_LE(strip->geometry().bottom(), scroll->geometry().top());
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    EXPECT_EQ(strip->geometry().top(), 0) << "scrolling leaves it in place";

    QTest::mouseClick(strip->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(strip->isVisible());
    f.lifecycle.publish();
    EXPECT_FALSE(strip->isVisible()) << "the same notice stays closed";
    // This notice differs from the closed one in level and text, so the earlier closing does not
    // apply to it.
    f.lifecycle.notice = RulesNotice{RulesNotice::Level::error, "网络扩展未运行，规则未生效"};
    f.lifecycle.setExtensionState(kv::app::ExtensionState::failed);
    EXPECT_TRUE(strip->isVisible()) << "a new notice shows";
    ASSERT_TRUE(strip->shown());
    EXPECT_EQ(strip->shown()->level, RulesNotice::Level::error);
    f.lifecycle.notice.reset();
    f.lifecycle.setExtensionState(kv::app::ExtensionState::connected);
    EXPECT_FALSE(strip->isVisible());
}

TEST_F(ContentViewTest, OneBannerWhoseTextTheNextErrorReplaces) {
    view.reportError("first");
    view.reportError("second");
    EXPECT_TRUE(view.banner()->isVisible());
    EXPECT_EQ(view.findChildren<kv::app::views::MessageBanner*>().size(), 1);
    EXPECT_EQ(view.banner()->message(), "second");
    view.layout()->activate();
    EXPECT_EQ(view.banner()->geometry().bottom(), view.rect().bottom()) << "at the bottom edge";
    QTest::mouseClick(view.banner()->findChild<QToolButton*>("bannerClose"), Qt::LeftButton);
    // Closing clears the flag and hides the banner but leaves the last message in place, so the
    // checks below can still read its lines.
    EXPECT_FALSE(view.showError());
    EXPECT_FALSE(view.banner()->isVisible());
    EXPECT_EQ(view.errorMessage(), "second");

    // A short message is one line; a long one wraps over at most four lines, the rest cut,
    // in a card as wide as the window allows. The banner grows with it below the content.
    view.layout()->activate();
    // Has to be read before the long message arrives, as the banner's height changes with its
    // text.
    const int oneLine = view.banner()->height();
    EXPECT_EQ(view.banner()->shownLines(), QStringList{"second"});
    // A thousand letters without a space can be wrapped only by breaking inside the word, and they
    // need more than the four lines allowed.
    const QString longText = QStringLiteral("导出失败: ") + QString(1000, QLatin1Char('x'));
    view.reportError(longText);
    view.layout()->activate();
    EXPECT_EQ(view.banner()->message(), longText);
    const auto lines = view.banner()->shownLines();
    ASSERT_EQ(lines.size(), kv::app::views::MessageBanner::kMaxLines);
    EXPECT_TRUE(lines.front().startsWith(QStringLiteral("导出失败:")));
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << "cut after the last line";
    // The card leaves 40 pixels of the view's width free, so it is 860 wide in a view of 900.
    EXPECT_EQ(view.banner()->card()->width(), view.width() - 40);
    EXPECT_GT(view.banner()->height(), oneLine + 20) << "taller with its lines";
    EXPECT_EQ(view.banner()->geometry().bottom(), view.rect().bottom());
}

TEST_F(ContentViewTest, DebugCardFollowsTheStateAndTogglesTheLogViewer) {
    f.lifecycle.setExtensionState(kv::app::ExtensionState::reconnecting);
    EXPECT_EQ(view.debugCard()->statusText(), "Extension: 重连中");
    f.lifecycle.setExtensionState(kv::app::ExtensionState::connected);
    EXPECT_EQ(view.debugCard()->statusText(), "Extension: 已连接");
    QPushButton* logs = button("查看日志");
    ASSERT_NE(logs, nullptr);
    EXPECT_EQ(kv::app::views::symbolOf(logs), "doc.text.magnifyingglass");
    // Each click flips the viewer and the icon together, so the icon tells the state: the chevron
    // while the log is open, the magnifying glass while it is closed.
    logs->click();
    EXPECT_TRUE(view.logViewerPlace()->isVisible());
    EXPECT_EQ(view.logViewerPlace()->height(), 300);
    EXPECT_EQ(kv::app::views::symbolOf(logs), "chevron.down");
    logs->click();
    EXPECT_FALSE(view.logViewerPlace()->isVisible());
    EXPECT_EQ(kv::app::views::symbolOf(logs), "doc.text.magnifyingglass");

    f.lifecycle.setExtensionState(kv::app::ExtensionState::failed);
    button("系统诊断")->click();
    EXPECT_EQ(f.lifecycle.diagnosisEvents, 1) << "one journal event, whatever the state";
}

TEST_F(ContentViewTest, SubscriptionStatusTexts) {
    const kv::Date when = std::chrono::system_clock::now();
    // The pair holds the status text and the warning. No update yet leaves both empty, success
    // fills the text alone, and failure fills both. The reason then stands only in the warning, so
    // the text ends after its dash.
    auto [none, noWarning] = ContentView::subscriptionStatus(std::nullopt);
    EXPECT_FALSE(none);
    EXPECT_FALSE(noWarning);
    auto [ok, okWarning] = ContentView::subscriptionStatus(kv::app::ViewModel::UpdateStatus{when, true, ""});
    ASSERT_TRUE(ok);
    // Start and end are checked apart because the time between them depends on the clock and its
    // format.
    EXPECT_TRUE(ok->startsWith("Last Update: "));
    EXPECT_TRUE(ok->endsWith(" - Success"));
    EXPECT_FALSE(okWarning);
    auto [bad, why] =
        ContentView::subscriptionStatus(kv::app::ViewModel::UpdateStatus{when, false, "Remote URL is empty"});
    ASSERT_TRUE(bad && why);
    EXPECT_TRUE(bad->endsWith(" - "));
    EXPECT_EQ(*why, "Failed: Remote URL is empty");
}

TEST_F(ContentViewTest, FailedUpdateShowsInTheCardAndTypingClearsIt) {
    // An empty URL: the model records the failure.
    button("Update Now")->click();
    // The click may return before the update has ended, so the loop runs until a status is there;
    // only then can the card be read.
    ASSERT_TRUE(kv::testing::runUntil([&] { return f.model.lastUpdateStatus().has_value(); }));
    EXPECT_EQ(view.subscriptionCard()->statusWarning(), "Failed: Remote URL is empty");
    EXPECT_FALSE(view.banner()->isVisible()) << "background failures stay out of the banner";
    // One key is enough: it changes the stored URL, and the old result, which belonged to the
    // former URL, is cleared with it.
    QTest::keyClicks(view.findChild<QLineEdit*>("remoteURL"), "h");
    EXPECT_EQ(f.model.profileRemoteURL(), "h");
    EXPECT_EQ(view.subscriptionCard()->statusText(), "");
    EXPECT_EQ(view.subscriptionCard()->statusWarning(), "");
}

TEST_F(ContentViewTest, NewProfileNamesGoThroughTheStoreCheck) {
    f.profiles.loadAllProfileFiles();
    f.model.loadAvailableConfigs();
    kv::app::views::NewProfileDialog sheet(f.profiles);
    // From the profiles folder, "../outside" would land in the home folder itself, so the whole
    // tree is compared and not just profiles.
    auto before = kv::testing::listTree(f.home.path());

    sheet.nameField()->setText("../outside");
    sheet.create();
    EXPECT_FALSE(sheet.errorText().isEmpty());
    EXPECT_EQ(kv::testing::listTree(f.home.path()), before) << "nothing is written for a path-like name";

    // A profile of this name is there by now, so the create is refused as a duplicate, and the
    // sheet stays usable for the next name.
    sheet.nameField()->setText("empty");
    sheet.create();
    EXPECT_EQ(sheet.errorText(), "Profile 'empty' already exists");

    sheet.nameField()->clear();
    EXPECT_FALSE(sheet.createButton()->isEnabled());
    sheet.nameField()->setText("work");
    sheet.create();
    EXPECT_TRUE(std::filesystem::exists(f.home / "profiles" / "work.ppx"));
    EXPECT_EQ(f.profiles.activeProfileName(), "work.ppx");
}

// Return in the name field creates, as the Create button does; with an empty name it does
// nothing (it never cancels what was typed).
TEST_F(ContentViewTest, ReturnInTheNewProfileSheetCreates) {
    f.profiles.loadAllProfileFiles();
    f.model.loadAvailableConfigs();
    kv::app::views::NewProfileDialog sheet(f.profiles);
    sheet.show();
    sheet.nameField()->setFocus();
    // In a QDialog, Return can press the default button, so this also proves that no Cancel button
    // is taken for it.
    QTest::keyClick(sheet.nameField(), Qt::Key_Return);
    EXPECT_TRUE(sheet.isVisible()) << "an empty name neither creates nor cancels";
    QTest::keyClicks(sheet.nameField(), "typed");
    QTest::keyClick(sheet.nameField(), Qt::Key_Return);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_TRUE(std::filesystem::exists(f.home / "profiles" / "typed.ppx"));
    EXPECT_EQ(f.profiles.activeProfileName(), "typed.ppx");

    kv::app::views::NewProfileDialog again(f.profiles);
    again.show();
    QTest::keyClicks(again.nameField(), "typed");
    // Key_Enter is the keypad's key and Key_Return the main one; the sheet has to treat them
    // alike.
    QTest::keyClick(again.nameField(), Qt::Key_Enter);
    EXPECT_TRUE(again.isVisible()) << "a refused name keeps the sheet open with the message";
    EXPECT_EQ(again.errorText(), "Profile 'typed' already exists");
    EXPECT_EQ(again.nameField()->text(), "typed");
}

// Outside texts (a 500-character error, a 200-character profile name, a 255-character
// host) are cut inside their cards, whole in their tooltips, and push nothing at the
// window's right edge out of sight, also beside the vertical scroll bar.
TEST_F(ContentViewTest, LongOutsideTextsStayInsideTheirCards) {
    // The name is 196 letters plus 4 for the ending, so 200; the host below is 251 plus 4, so 255.
    // The file is written before the profiles are loaded, or the selector would have no entry for
    // it.
    const std::string longName = std::string(196, 'n') + ".ppx";
    kv::testing::writeText(f.home / "profiles" / longName, "<ProxyProfile><ProxyList/><RuleList/></ProxyProfile>");
    f.profiles.loadAllProfileFiles();
    f.model.loadAvailableConfigs();
    const std::string host = std::string(251, 'h') + ".com";
    const std::string rule = std::string(200, 'r');
    // Thirty rows of 97,660,000 bytes each way add up to 2,929,800,000 a direction, which gives
    // the traffic figures some width as well.
    for (int i = 0; i < 30; ++i) {
        auto row = kv::testing::makeConnection("curl", host + ":443", "10.77.0.2:1080", rule);
        row.proxyConnection.bytesOut = 97'660'000;
        row.proxyConnection.bytesIn = 97'660'000;
        f.connections.addConnection(row);
    }
    f.network.why = std::string(500, 'e');
    f.model.setProfileRemoteURL("https://example.test/" + std::string(200, 'u') + "/default.ppx");
    button("Update Now")->click();
    ASSERT_TRUE(kv::testing::runUntil([&] { return f.model.lastUpdateStatus().has_value(); }));
    view.resize(900, 700);       // shorter than the content: the vertical scroll bar shows
    kv::testing::drainPosted();  // the queued status bar and summary
    auto* scroll = view.findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    // The outer layout sizes the scroll area first, then the content is laid out within that
    // width; the drain after them handles what both have posted.
    view.layout()->activate();
    scroll->widget()->layout()->activate();
    kv::testing::drainPosted();
    ASSERT_TRUE(scroll->verticalScrollBar()->isVisible());

    // Every control at the right edge stays within the visible width.
    const int visible = scroll->viewport()->width();
    // Positions are taken in the content widget, where anything beyond the viewport's width is out
    // of sight. The check on the width closes the other way out: a control may not be squeezed
    // below its size hint to make it fit.
    for (QWidget* edge : QList<QWidget*>{button("Update Now"), view.findChild<QWidget*>("connectionPanelToggle"),
                                         view.findChild<QWidget*>("filterType"),
                                         view.findChild<QWidget*>("traffic:arrow.up.arrow.down")}) {
        ASSERT_TRUE(edge);
        const QRect area(edge->mapTo(scroll->widget(), QPoint(0, 0)), edge->size());
        EXPECT_LE(area.right(), visible) << edge->objectName().toStdString() << " is pushed out of sight";
        EXPECT_GE(edge->width(), edge->sizeHint().width()) << edge->objectName().toStdString() << " is cut";
    }

    // The failure: cut in the card's header, whole in the tooltip.
    auto* warning = view.subscriptionCard()->warningLabel();
    // Nothing is lost in the value itself: 23 characters of prefix and the 500 of the error make
    // 523.
    EXPECT_EQ(view.subscriptionCard()->statusWarning().size(), 500 + QStringLiteral("Failed: Network error: ").size());
    EXPECT_TRUE(warning->isElided());
    EXPECT_TRUE(warning->toolTip().contains(QString(500, QLatin1Char('e'))));
    EXPECT_LE(warning->mapTo(view.subscriptionCard(), QPoint(warning->width(), 0)).x(),
              view.subscriptionCard()->width());

    // The profile's name: cut in the 500-wide selector and in the menu, whole in tooltips.
    auto* selector = view.profileSelector();
    EXPECT_EQ(selector->width(), 500);
    EXPECT_EQ(selector->toolTip(), QString::fromStdString(longName));
    EXPECT_NE(selector->shownText(), QString::fromStdString(longName));
    EXPECT_TRUE(selector->shownText().endsWith(QStringLiteral(".ppx")));
    EXPECT_LE(selector->fontMetrics().horizontalAdvance(selector->shownText()), selector->width());
    QAction* entry = nullptr;
    // The entry's text is cut, so it is found by its data, which holds the whole name.
    for (QAction* action : selector->menu()->actions())
        if (action->data().toString() == QString::fromStdString(longName)) entry = action;
    ASSERT_TRUE(entry);
    EXPECT_LT(entry->text().size(), static_cast<qsizetype>(longName.size()));
    EXPECT_EQ(entry->toolTip(), QString::fromStdString(longName));

    // The host and the rule: the table's columns keep their widths; the tooltips hold all.
    auto* table = view.findChild<QTableView*>("connectionTable");
    ASSERT_TRUE(table);
    const auto cell = table->model()->index(0, kv::app::ConnectionManager::ruleProxy);
    EXPECT_EQ(cell.data(Qt::ToolTipRole).toString(),
              QString::fromStdString(rule) + QStringLiteral(" → 10.77.0.2:1080"));
    EXPECT_EQ(table->model()->index(0, kv::app::ConnectionManager::destination).data(Qt::ToolTipRole).toString(),
              QString::fromStdString(host + ":443"));
    EXPECT_LE(table->columnWidth(1), 300);
}

// The rule name gives way first: the arrow and the proxy stay.
TEST(RuleProxyCell, TheRuleNameIsCutBeforeTheArrowAndTheProxy) {
    using kv::app::views::ruleProxyShown;
    const QFontMetrics metrics(QApplication::font());
    const QString proxy = QStringLiteral("10.77.0.2:1080");
    const QString ellipsis(QChar(0x2026));
    // Widths are measured from sample texts in the running font, so the cases do not depend on
    // which font is there. This one leaves room for a rule about as wide as "remote rule xx".
    const int room = metrics.horizontalAdvance(QStringLiteral("remote rule xx → 10.77.0.2:1080"));
    struct Case {
        QString rule;
        int width;
        QString expectedEnd;
        bool whole;
    };
    // The last case leaves less room than the proxy alone needs, so the proxy has to be cut too;
    // its empty expectedEnd picks the branch that asks only for the arrow.
    const Case cases[] = {
        {QStringLiteral("web"), room, QStringLiteral("web → 10.77.0.2:1080"), true},
        {QStringLiteral("remote rule current long name"), room, ellipsis + QStringLiteral(" → 10.77.0.2:1080"), false},
        {QString(), room, proxy, true},
        {QStringLiteral("remote rule current long name"), metrics.horizontalAdvance(QStringLiteral("→ 10.77")),
         QString(), false},
    };
    for (const auto& c : cases) {
        const QString shown = ruleProxyShown(metrics, c.rule, proxy, c.width);
        EXPECT_LE(metrics.horizontalAdvance(shown), c.width) << shown.toStdString();
        if (c.whole) {
            EXPECT_EQ(shown, c.rule.isEmpty() ? proxy : c.rule + QStringLiteral(" → ") + proxy);
        } else if (!c.expectedEnd.isEmpty()) {
            EXPECT_TRUE(shown.endsWith(c.expectedEnd)) << shown.toStdString();
            EXPECT_TRUE(shown.startsWith(QStringLiteral("remote"))) << shown.toStdString();
        } else {
            EXPECT_TRUE(shown.contains(QStringLiteral("→"))) << "the arrow stays: " << shown.toStdString();
        }
    }
}
