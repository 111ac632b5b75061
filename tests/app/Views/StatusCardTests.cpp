/*
 * Drives a shown status card through a lifecycle double and checks what it displays afterwards.
 * The fixture's tests set the double's state or emit its signals and read the card straight away,
 * so the card has to react within the same call. Restart requests run the other way, from a button
 * click to the double's call counter. The popover's placement is tested apart from this, as plain
 * geometry without a widget.
 */
#include "app/Views/MainWindow/ExtensionStatusView.hpp"
#include "app/Views/ViewsTestSupport.hpp"

#include <QTest>

#include <gtest/gtest.h>

using kv::app::ExtensionState;
using kv::app::views::ExtensionStatusView;

class StatusCardTest : public ::testing::Test {
protected:
    kv::app::StaticLifecycleStatus lifecycle;
    kv::app::MemoryLifecycleJournal journal;
    // Members are built in order and destroyed in reverse, so the lifecycle and journal above
    // exist for as long as the card does.
    ExtensionStatusView card{lifecycle, journal};
    // Qt reports children of a hidden window as not visible, so the isVisible() checks need the
    // card shown first.
    void SetUp() override { card.show(); }
};

TEST_F(StatusCardTest, StateTable) {
    struct Row {
        ExtensionState state;
        const char* text;
        const char* colour;
        bool pulses;
        bool restart;
    } rows[] = {
        {ExtensionState::unknown, "未知", "gray", false, false},
        {ExtensionState::starting, "启动中", "yellow", true, false},
        {ExtensionState::connected, "已连接", "green", false, false},
        {ExtensionState::disconnected, "已断开", "red", false, true},
        {ExtensionState::reconnecting, "重连中", "yellow", true, false},
        {ExtensionState::failed, "连接失败", "red", false, true},
        {ExtensionState::stopping, "停止中", "yellow", true, false},
        {ExtensionState::crashed, "已崩溃", "red", false, false},
        {ExtensionState::suspended, "已暂停", "orange", false, false},
    };
    // One card passes through all the rows, so each state must also undo the last one's look:
    // disconnected shows the restart button, reconnecting hides it again.
    for (const auto& row : rows) {
        lifecycle.setExtensionState(row.state);
        EXPECT_EQ(card.stateText(), QString::fromUtf8(row.text));
        EXPECT_EQ(card.indicator()->property("colour").toString(), row.colour) << row.text;
        EXPECT_EQ(card.indicator()->isPulsing(), row.pulses) << row.text;
        EXPECT_EQ(card.restartButton()->isVisible(), row.restart) << row.text;
        EXPECT_TRUE(card.refreshButton()->isVisible());
    }
}

TEST_F(StatusCardTest, SecondLinePrefersTheLastConnection) {
    // Without a connection yet: the attempts, from the first one on.
    for (const auto& [attempts, line] : {std::pair{0, ""}, {1, "尝试次数: 1"}, {3, "尝试次数: 3"}}) {
        lifecycle.setConnectionInfo(std::nullopt, attempts);
        EXPECT_EQ(card.secondLine(), QString::fromUtf8(line)) << attempts;
    }
    lifecycle.setConnectionInfo(std::chrono::system_clock::now(), 3);
    EXPECT_TRUE(card.secondLine().startsWith("最后连接: ")) << card.secondLine().toStdString();
    // One colon ends the label and one parts hours from minutes; seconds would add a third.
    EXPECT_EQ(card.secondLine().count(':'), 2) << "hours and minutes only: " << card.secondLine().toStdString();
}

TEST_F(StatusCardTest, RestartButtonWaitsForTheOutcome) {
    lifecycle.setExtensionState(ExtensionState::failed);
    card.restartButton()->click();
    EXPECT_EQ(lifecycle.manualRestartCalls, 1);
    EXPECT_EQ(card.restartButton()->text(), "重启中...");
    EXPECT_FALSE(card.restartButton()->isEnabled());
    lifecycle.setExtensionState(ExtensionState::starting);
    EXPECT_FALSE(card.restartButton()->isVisible());
    // The button is back in this state but still disabled: a state change does not end a pending
    // restart, the outcome signal does.
    lifecycle.setExtensionState(ExtensionState::disconnected);
    EXPECT_FALSE(card.restartButton()->isEnabled()) << "still restarting";
    emit lifecycle.manualRestartFailed("boom");
    EXPECT_EQ(card.restartButton()->text(), "手动重启");
    EXPECT_TRUE(card.restartButton()->isEnabled());

    // click() does nothing on a disabled button, so this second round relies on the failure having
    // enabled it again.
    card.restartButton()->click();
    emit lifecycle.manualRestartSucceeded();
    EXPECT_TRUE(card.restartButton()->isEnabled());
}

TEST_F(StatusCardTest, RepeatedRestartRequestsShareOneAlert) {
    lifecycle.setExtensionState(ExtensionState::connected);
    emit lifecycle.manualRestartRequired("first");
    ASSERT_NE(card.restartAlert(), nullptr);
    QMessageBox* alert = card.restartAlert();
    EXPECT_EQ(alert->windowTitle(), "需要手动重启扩展");
    emit lifecycle.manualRestartRequired("second");
    EXPECT_EQ(card.restartAlert(), alert);
    EXPECT_EQ(alert->text(), "扩展出现问题需要手动重启：second");
    EXPECT_EQ(card.findChildren<QMessageBox*>().size(), 1);
    EXPECT_FALSE(alert->isModal());

    // "立即重启" restarts in any state.
    for (auto* button : alert->buttons())
        if (button->text() == "立即重启") button->click();
    EXPECT_EQ(lifecycle.manualRestartCalls, 1);
    // No outcome has been emitted, so the restart is still pending.
    EXPECT_TRUE(card.isManualRestarting());
}

TEST_F(StatusCardTest, ClickTogglesTheDetailedStatus) {
    QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(100, 5));
    EXPECT_TRUE(card.showDetailedStatus());
    QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(100, 5));
    EXPECT_FALSE(card.showDetailedStatus());
}

TEST(StatusCardPopover, OpensBelowElseAboveAndStaysOnTheScreen) {
    const QRect screen(0, 0, 1000, 800);
    const QSize size(350, 500);
    struct Case {
        QRect card;
        QPoint expected;
        const char* why;
    } cases[] = {
        {{20, 100, 860, 60}, {20, 160}, "room below"},
        {{20, 650, 860, 60}, {20, 150}, "no room below: above"},
        {{20, 300, 860, 60}, {20, 300}, "room on neither side: as low as fits"},
        {{900, 100, 200, 60}, {650, 160}, "kept from the right edge"},
        {{-50, 100, 200, 60}, {0, 160}, "kept from the left edge"},
        {{20, 820, 860, 60}, {20, 300}, "card below the screen's edge: above it, kept on the screen"},
        {{20, 760, 860, 60}, {20, 260}, "card across the screen's edge: above it"},
    };
    // With a 500-high popover on the 800-high screen, a card at 100 leaves room below (160 + 500 =
    // 660). At 650 it does not, so the popover goes above, at 650 - 500 = 150. At 300 neither side
    // fits and the lowest position is 800 - 500 = 300.
    for (const auto& c : cases)
        EXPECT_EQ(ExtensionStatusView::popoverPosition(c.card, size, screen), c.expected) << c.why;
    EXPECT_EQ(ExtensionStatusView::popoverPosition({0, 100, 100, 60}, {350, 900}, screen), QPoint(0, 0))
        << "taller than the screen: from its top";
}
