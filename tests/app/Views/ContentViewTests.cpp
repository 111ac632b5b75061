#include "app/Views/MainWindow/ContentView.hpp"
#include "app/Views/MainWindow/Symbols.hpp"
#include "app/Views/ViewsTestSupport.hpp"

#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using kv::app::views::ContentView;

class ContentViewTest : public ::testing::Test {
protected:
    kv::test::ViewsFixture f;
    ContentView view{f.model, f.connections, f.lifecycle, f.journal};
    void SetUp() override {
        view.resize(900, 800);
        view.show();
    }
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
    for (int i = 1; i < parts.size(); ++i) EXPECT_LT(parts[i - 1]->y(), parts[i]->y());
    EXPECT_TRUE(view.connectionPanel()->isExpanded());
    EXPECT_FALSE(view.banner()->isVisible());
    EXPECT_FALSE(view.logViewerPlace()->isVisible());
    EXPECT_EQ(view.debugCard()->statusText(), "") << "no status while the state is unknown";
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
    EXPECT_FALSE(view.showError());
    EXPECT_FALSE(view.banner()->isVisible());
    EXPECT_EQ(view.errorMessage(), "second");

    // A long message stays on one line in a card of at most 250 points.
    const QString longText = QStringLiteral("导出失败: ") + QString(300, QLatin1Char('x'));
    view.reportError(longText);
    view.layout()->activate();
    EXPECT_EQ(view.banner()->message(), longText);
    EXPECT_EQ(view.banner()->height(), 40);
    EXPECT_LE(view.banner()->card()->width(), 250);
    EXPECT_GE(view.banner()->card()->width(), 180);
}

TEST_F(ContentViewTest, DebugCardFollowsTheStateAndTogglesTheLogViewer) {
    f.lifecycle.setExtensionState(kv::app::ExtensionState::reconnecting);
    EXPECT_EQ(view.debugCard()->statusText(), "Extension: 重连中");
    f.lifecycle.setExtensionState(kv::app::ExtensionState::connected);
    EXPECT_EQ(view.debugCard()->statusText(), "Extension: 已连接");
    QPushButton* logs = button("查看日志");
    ASSERT_NE(logs, nullptr);
    EXPECT_EQ(kv::app::views::symbolOf(logs), "doc.text.magnifyingglass");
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
    auto [none, noWarning] = ContentView::subscriptionStatus(std::nullopt);
    EXPECT_FALSE(none);
    EXPECT_FALSE(noWarning);
    auto [ok, okWarning] = ContentView::subscriptionStatus(kv::app::ViewModel::UpdateStatus{when, true, ""});
    ASSERT_TRUE(ok);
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
    ASSERT_TRUE(kv::test::runUntil([&] { return f.model.lastUpdateStatus().has_value(); }));
    EXPECT_EQ(view.subscriptionCard()->statusWarning(), "Failed: Remote URL is empty");
    EXPECT_FALSE(view.banner()->isVisible()) << "background failures stay out of the banner";
    QTest::keyClicks(view.findChild<QLineEdit*>("remoteURL"), "h");
    EXPECT_EQ(f.model.profileRemoteURL(), "h");
    EXPECT_EQ(view.subscriptionCard()->statusText(), "");
    EXPECT_EQ(view.subscriptionCard()->statusWarning(), "");
}

TEST_F(ContentViewTest, NewProfileNamesGoThroughTheStoreCheck) {
    f.profiles.loadAllProfileFiles();
    f.model.loadAvailableConfigs();
    kv::app::views::NewProfileDialog sheet(f.profiles);
    auto before = kv::test::listTree(f.home.path());

    sheet.nameField()->setText("../outside");
    sheet.create();
    EXPECT_FALSE(sheet.errorText().isEmpty());
    EXPECT_EQ(kv::test::listTree(f.home.path()), before) << "nothing is written for a path-like name";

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
