/*
 * Operates the profile editor window from ProfileSettingsView::show() to the end of its modal
 * session, against a fake store that counts saves and can be told to fail. The Window fixture
 * opens the view, finds it among the top-level widgets and learns of the session's end through
 * ended. Edits on the tabs stay in the view's model until a save hands them to the store, so the
 * tests look at model and store separately. The session ends asynchronously: tests wait for it
 * with runUntil, and drain posted events before checking that the window stayed open.
 */
#include "app/Views/ProfileEditor/ProfileSettingsView.hpp"

#include "support/AppEventLoop.hpp"
#include "app/Views/ModalWindowController.hpp"
#include "app/Views/ProfileEditor/ProxyTableView.hpp"
#include "app/Views/ProfileEditor/RuleEditorView.hpp"
#include "app/Views/ProfileEditor/RuleTableView.hpp"
#include "support/ProfileEditorFakes.hpp"
#include "tests/support/MainScheduler.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace kv::app;
using namespace std::chrono_literals;
using kv::testing::FakeProfileStore;
using kv::testing::makeProxy;
using kv::testing::makeRule;

namespace {

// Compares the exact button text and clicks the first match. The assertions return only from this
// helper, so after a failure the calling test goes on.
void clickButton(QMessageBox* box, const QString& text) {
    ASSERT_TRUE(box);
    for (auto* button : box->buttons())
        if (button->text() == text) return button->click();
    FAIL() << "no button " << text.toStdString();
}

// Several tests rely on what is in it: two proxies and two rules, the first rule being R1 and
// using proxy P2.
kv::ProxyProfile sampleProfile() { return kv::testing::sampleEditorProfile("window-secret"); }

// Opens the window through show() and finds its parts.
struct Window : ::testing::Test {
    FakeProfileStore store;
    std::vector<std::string> pasted;
    bool ended = false;
    // Becomes null when the view is destroyed, which is how the tests see that the window is gone
    // and how the helpers avoid a dangling pointer.
    QPointer<ProfileSettingsView> view;

    // Set up the store before calling this, as the window shows the profile it finds on opening.
    // To open a second window in one test, set ended back to false first. A failed assertion here
    // leaves only open(), not the test.
    void open() {
        ProfileSettingsView::show({store,
                                   kv::testing::mainScheduler(),
                                   [this](const std::string& text) { pasted.push_back(text); },
                                   "127.0.0.1",
                                   {}},
                                  [this] { ended = true; });
        // Only a visible window counts, so one that was closed but not yet deleted is not mistaken
        // for the new one.
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget->windowTitle() == "Profile Setting")
                view = widget->findChild<ProfileSettingsView*>();
        ASSERT_TRUE(view);
    }
    // Ends a session that a test left running. The callbacks given to show() capture the fixture,
    // so the window must be finished before the fixture's members are destroyed.
    void TearDown() override {
        if (view) view->windowController().stopModal();
        // Returns at once if the test has already seen the session end; otherwise it waits at most
        // two seconds.
        kv::testing::runUntil([&] { return ended; }, 2s);
    }
    // Clears first, because the Select flag adds to the existing selection; afterwards exactly the
    // given rows are selected. The Rows flag extends column 0 to the whole row.
    void select(QTableView* table, std::initializer_list<int> rows) {
        table->clearSelection();
        for (int row : rows)
            table->selectionModel()->select(table->model()->index(row, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // A destroyed view counts as closed, the same as a hidden window.
    bool windowOpen() const { return view && view->window()->isVisible(); }
};

}  // namespace

TEST_F(Window, OpensOnTheProxiesTabWithTheProfile) {
    store.profile = sampleProfile();
    open();
    EXPECT_EQ(view->window()->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(view->window()->size(), QSize(1000, 600));
    EXPECT_TRUE(view->header()->text().contains("work.ppx"));
    EXPECT_EQ(view->currentContent(), view->proxyTab());
    EXPECT_EQ(view->proxyTab()->table()->model()->rowCount(), 2);
    QTest::mouseClick(view->tabButton(ProfileSettingsView::SettingsTab::rules), Qt::LeftButton);
    EXPECT_EQ(view->currentContent(), view->ruleTab());
    EXPECT_EQ(view->ruleTab()->table()->model()->rowCount(), 2);
    // Being the default button is what lets Return in the window trigger a save, which other tests
    // here depend on.
    EXPECT_TRUE(view->saveButton()->isDefault());
}

TEST_F(Window, NoProfileSelectedHeader) {
    store.name.reset();
    open();
    EXPECT_TRUE(view->header()->text().contains("No Profile Selected"));
}

TEST_F(Window, EditARuleAndSaveClosesTheWindow) {
    store.profile = sampleProfile();
    open();
    QTest::mouseClick(view->tabButton(ProfileSettingsView::SettingsTab::rules), Qt::LeftButton);
    auto* rules = view->ruleTab();
    // Row 1 is the second rule. Without a selection the edit button is disabled and the click
    // would do nothing.
    select(rules->table(), {1});
    EXPECT_TRUE(rules->editButton()->isEnabled());
    QTest::mouseClick(rules->editButton(), Qt::LeftButton);
    ASSERT_TRUE(rules->editorSheet());
    auto* sheet = rules->editorSheet();
    sheet->nameField()->setText(QStringLiteral("renamed"));
    sheet->portsField()->setText(QStringLiteral("443"));
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    // Confirming the sheet has changed the model only; the store sees the new values after the
    // save button is clicked.
    EXPECT_EQ(view->model().settingRules()[1].name, "renamed");

    QTest::mouseClick(view->saveButton(), Qt::LeftButton);
    EXPECT_EQ(store.saves, 1);
    EXPECT_EQ(store.profile->ruleList.rule[1].ports, "443");
    ASSERT_TRUE(kv::testing::runUntil([&] { return ended; }));
    EXPECT_FALSE(view) << "the window is gone after its session";
}

TEST_F(Window, AFailingSaveKeepsTheWindowWithTheAlert) {
    store.profile = sampleProfile();
    store.answer = FakeProfileStore::Answer::fail;
    open();
    QTest::keyClick(view->window(), Qt::Key_Return);  // the default action
    // The fake counts attempts, so a save that fails is counted as well.
    EXPECT_EQ(store.saves, 1);
    // Gives a queued close the chance to run, so that the checks below would notice a window that
    // closes in spite of the error.
    kv::testing::drainPosted();
    EXPECT_TRUE(windowOpen());
    EXPECT_FALSE(ended);
    ASSERT_TRUE(view->errorAlert());
    EXPECT_EQ(view->errorAlert()->windowTitle(), "Error");
    EXPECT_EQ(view->errorAlert()->text(), "The disk is full.");
    clickButton(view->errorAlert(), "OK");

    // A different failure in the same window: the store has no profile to save to, and the text
    // comes from the model instead of the store.
    store.answer = FakeProfileStore::Answer::noProfile;
    QTest::mouseClick(view->saveButton(), Qt::LeftButton);
    kv::testing::drainPosted();
    EXPECT_TRUE(windowOpen());
    ASSERT_TRUE(view->errorAlert());
    EXPECT_EQ(view->errorAlert()->text(), ProfileEditorModel::noCurrentProfileMessage());
    clickButton(view->errorAlert(), "OK");

    // The failed attempts leave the window usable, so a later successful save still closes it.
    store.answer = FakeProfileStore::Answer::save;
    QTest::mouseClick(view->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(kv::testing::runUntil([&] { return ended; }));
}

TEST_F(Window, SaveIsDisabledWhileLoading) {
    store.loading = true;
    store.profile = sampleProfile();
    open();
    EXPECT_FALSE(view->saveButton()->isEnabled());
    // The profile is there, but its proxies are not shown while the store is loading.
    EXPECT_EQ(view->proxyTab()->table()->model()->rowCount(), 0);
    // The save button is the default but disabled, so Return must not get around it.
    QTest::keyClick(view->window(), Qt::Key_Return);
    kv::testing::drainPosted();
    EXPECT_EQ(store.saves, 0);
    EXPECT_TRUE(windowOpen());
}

TEST_F(Window, CancelAndTheCloseButtonLeaveTheFileUnchanged) {
    kv::testing::CapturedLog log{kv::app::appLog()};
    QTemporaryDir dir;
    store.profile = sampleProfile();
    store.file = std::filesystem::path(dir.path().toStdString()) / "work.ppx";
    const std::string bytes = store.profile->toXML();
    // A real file on disk, compared byte for byte after each way out, shows that discarding writes
    // nothing at all.
    std::ofstream(*store.file, std::ios::binary) << bytes;
    open();
    select(view->proxyTab()->table(), {0});
    // This only opens the question. The proxy leaves the model when "Delete" is clicked in the
    // alert.
    view->proxyTab()->confirmDelete();
    ASSERT_TRUE(view->proxyTab()->deleteAlert());
    EXPECT_EQ(view->proxyTab()->deleteAlert()->text(), "Are you sure you want to remove proxy 127.0.0.1:1080?");
    clickButton(view->proxyTab()->deleteAlert(), "Delete");
    EXPECT_EQ(view->model().settingProxies().size(), 1u);
    // Cancel drops the deleted proxy without asking, unlike Escape, which asks when there are
    // changes.
    QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(kv::testing::runUntil([&] { return ended; }));
    EXPECT_EQ(kv::testing::readBytes(*store.file), bytes);
    EXPECT_EQ(store.saves, 0);
    EXPECT_TRUE(log.has("Profile Setting window is being closed via Cancel button"));
    EXPECT_FALSE(log.has("Profile Setting window is being closed via X button"));
    EXPECT_TRUE(log.has("ProfileSettingsView disappeared"));

    // Without this reset the next runUntil would return at once on the first window's end.
    ended = false;
    open();
    // Both rows can be selected again because the deletion in the cancelled window was not kept.
    select(view->proxyTab()->table(), {0, 1});
    view->proxyTab()->confirmDelete();
    clickButton(view->proxyTab()->deleteAlert(), "Delete");
    view->window()->close();  // the title bar's close button
    ASSERT_TRUE(kv::testing::runUntil([&] { return ended; }));
    EXPECT_EQ(kv::testing::readBytes(*store.file), bytes);
    EXPECT_TRUE(log.has("Profile Setting window is being closed via X button"));
}

// Each way out logs its own line, once; Escape discards only when told to.
TEST_F(Window, EachWayOfClosingLogsItsOwnLineAndEscapeCancels) {
    const std::string titleBar = "Profile Setting window is being closed via X button";
    const std::string cancel = "Profile Setting window is being closed via Cancel button";
    const std::string escape = "Profile Setting window is being closed via Escape key";
    const std::string saved = "Profile Setting window is being closed after Save Profile";
    // Picks out the four closing lines in the order logged. Comparing the result with a
    // one-element list checks three things together: the right line is there, it appears once, and
    // no other way of closing logged its own.
    auto closingLines = [&](const kv::testing::CapturedLog& log) {
        std::vector<std::string> out;
        for (const auto& m : log.messages())
            if (m == titleBar || m == cancel || m == escape || m == saved) out.push_back(m);
        return out;
    };
    store.profile = sampleProfile();
    // One way to close the window, the line it must log and the number of saves it must cause.
    struct Way {
        std::function<void(ProfileSettingsView*)> close;
        std::string line;
        int saves;
    };
    const Way ways[] = {
        {[](ProfileSettingsView* v) { v->window()->close(); }, titleBar, 0},
        {[](ProfileSettingsView* v) { QTest::mouseClick(v->cancelButton(), Qt::LeftButton); }, cancel, 0},
        {[](ProfileSettingsView* v) {
             // Every pass has an unsaved deletion, so Escape brings up the question and needs the
             // second click to close.
             QTest::keyClick(v->window(), Qt::Key_Escape);
             clickButton(v->unsavedChangesAlert(), "Discard Changes");
         },
         escape, 0},
        {[](ProfileSettingsView* v) { QTest::mouseClick(v->saveButton(), Qt::LeftButton); }, saved, 1},
    };
    for (const auto& way : ways) {
        // A new capture for each pass, so lines from the previous window do not count.
        kv::testing::CapturedLog log{kv::app::appLog()};
        store.saves = 0;
        ended = false;
        open();
        select(view->proxyTab()->table(), {0});
        view->proxyTab()->confirmDelete();
        clickButton(view->proxyTab()->deleteAlert(), "Delete");
        // At this point the model has one proxy and the store two. A way that saves brings the
        // store to one; the others leave it at two.
        way.close(view);
        ASSERT_TRUE(kv::testing::runUntil([&] { return ended; })) << way.line;
        // The session may end before the last posted work has run, so a late second closing line
        // is collected here.
        kv::testing::drainPosted();
        EXPECT_EQ(closingLines(log), std::vector<std::string>{way.line});
        EXPECT_EQ(store.saves, way.saves) << way.line;
        EXPECT_EQ(store.profile->proxyList.proxy.size(), way.saves ? 1u : 2u) << way.line;
        // Puts the two proxies back for the next pass, since a save leaves only one in the store.
        store.profile = sampleProfile();
    }
}

// Escape closes a window without changes at once; with changes it asks, and each answer
// does what it says: keep editing (also Escape again), save, or discard.
TEST_F(Window, EscapeWithUnsavedChangesAsksFirst) {
    store.profile = sampleProfile();
    open();
    QTest::keyClick(view->window(), Qt::Key_Escape);
    EXPECT_FALSE(view->unsavedChangesAlert()) << "nothing to lose: no question";
    ASSERT_TRUE(kv::testing::runUntil([&] { return ended; }));

    // Makes the change that Escape has to ask about. The assertion at its end confirms that the
    // model counts the deletion as unsaved.
    auto deleteFirstProxy = [&] {
        select(view->proxyTab()->table(), {0});
        view->proxyTab()->confirmDelete();
        clickButton(view->proxyTab()->deleteAlert(), "Delete");
        ASSERT_TRUE(view->model().hasUnsavedChanges());
    };
    struct Answer {
        const char* button;  // nullptr: Escape again
        bool closes;
        int saves;
    };
    const Answer answers[] = {
        {"Keep Editing", false, 0}, {nullptr, false, 0}, {"Save Profile", true, 1}, {"Discard Changes", true, 0}};
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.button ? answer.button : "Escape");
        store.profile = sampleProfile();
        store.saves = 0;
        ended = false;
        open();
        deleteFirstProxy();
        QTest::keyClick(view->window(), Qt::Key_Escape);
        // The alert is destroyed after its answer, so a QPointer is used: its turning null is what
        // the waiting below looks for.
        QPointer<QMessageBox> alert = view->unsavedChangesAlert();
        ASSERT_TRUE(alert);
        EXPECT_TRUE(alert->isVisible());
        EXPECT_EQ(alert->windowTitle(), "Unsaved Changes");
        if (answer.button)
            clickButton(alert, answer.button);
        else
            QTest::keyClick(alert, Qt::Key_Escape);
        if (answer.closes) {
            ASSERT_TRUE(kv::testing::runUntil([&] { return ended; }));
        } else {
            // Waits for the alert to go, not for the session, which continues after "Keep Editing"
            // and after a second Escape.
            ASSERT_TRUE(kv::testing::runUntil([&] { return !alert; }));
            EXPECT_TRUE(windowOpen());
            EXPECT_EQ(view->model().settingProxies().size(), 1u) << "the edit is still there";
        }
        EXPECT_EQ(store.saves, answer.saves);
        EXPECT_EQ(store.profile->proxyList.proxy.size(), answer.saves ? 1u : 2u);
        if (!answer.closes) {
            // Ends the session directly, without the question about unsaved changes, so that the
            // next pass opens its window with no other one running.
            view->windowController().stopModal();
            ASSERT_TRUE(kv::testing::runUntil([&] { return ended; }));
        }
    }
}

TEST_F(Window, TheTestCommandOfAnAddressTheShellCheckRefusesIsOffWithTheReason) {
    store.profile = sampleProfile();
    // The blank in the address is what the check refuses. The second proxy is left alone to show
    // that only the affected row loses its button.
    store.profile->proxyList.proxy[0].address = "host name";
    // 196 + 4 = 200 characters, too long for the header, which shows a shortened form and keeps
    // the full name in its tooltip.
    store.name = std::string(196, 'n') + ".ppx";
    open();
    auto* table = view->proxyTab()->table();
    // The buttons are index widgets placed in the table's operation column, so they are fetched by
    // row through the model index.
    auto* refused =
        qobject_cast<QPushButton*>(table->indexWidget(table->model()->index(0, ProxyTableModel::operation)));
    auto* fine = qobject_cast<QPushButton*>(table->indexWidget(table->model()->index(1, ProxyTableModel::operation)));
    ASSERT_TRUE(refused && fine);
    EXPECT_FALSE(refused->isEnabled());
    EXPECT_TRUE(refused->toolTip().contains("not safe in a shell command"));
    EXPECT_TRUE(fine->isEnabled());
    // A long profile name is cut in the header; the tab buttons keep their place.
    EXPECT_EQ(view->header()->toolTip(), QString::fromStdString(*store.name));
    EXPECT_FALSE(view->header()->text().contains(QString::fromStdString(*store.name)));
    EXPECT_LE(view->header()->sizeHint().width(), 800);
}

TEST_F(Window, RulesUsingADeletedProxyAreFlaggedBeforeSaving) {
    store.profile = sampleProfile();
    open();
    // Row 1 is proxy P2, which the first rule, "via proxy", still uses after the deletion.
    select(view->proxyTab()->table(), {1});
    view->proxyTab()->confirmDelete();
    clickButton(view->proxyTab()->deleteAlert(), "Delete");
    // The deleted row must leave the selection too, or later actions would refer to a proxy that
    // no longer exists.
    EXPECT_TRUE(view->model().proxyTable().selection().empty());

    QTest::mouseClick(view->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(view->missingProxyAlert());
    EXPECT_TRUE(view->missingProxyAlert()->text().contains("\"via proxy\""));
    EXPECT_EQ(store.saves, 0);
    // Cancel returns to the editor with nothing saved, and the next click on save asks the same
    // question again.
    clickButton(view->missingProxyAlert(), "Cancel");
    kv::testing::drainPosted();
    EXPECT_EQ(store.saves, 0);
    EXPECT_TRUE(windowOpen());

    QTest::mouseClick(view->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(view->missingProxyAlert());
    clickButton(view->missingProxyAlert(), "Save Anyway");
    ASSERT_TRUE(kv::testing::runUntil([&] { return store.saves == 1; }));
    // Saving anyway keeps the rule's reference to the deleted proxy; it is neither cleared nor
    // moved to another one.
    EXPECT_EQ(store.profile->ruleList.rule[0].action.value, "P2");
    ASSERT_TRUE(kv::testing::runUntil([&] { return ended; }));
}

TEST_F(Window, CopyTestCommandAndNoPasswordInAnyLogLine) {
    kv::testing::CapturedLog log{kv::app::appLog()};
    store.profile = sampleProfile();
    // Inside double quotes a shell would run $(id) as a command, so this password shows whether
    // the copied command escapes it.
    store.profile->proxyList.proxy[0].authentication->password = "$(id)";
    open();
    auto* table = view->proxyTab()->table();
    auto* copy = qobject_cast<QPushButton*>(table->indexWidget(table->model()->index(0, ProxyTableModel::operation)));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->text(), "Copy Test Command");
    QTest::mouseClick(copy, Qt::LeftButton);
    // The password is percent-encoded for the proxy address: $ becomes %24, ( becomes %28 and )
    // becomes %29, while the letters stay as they are.
    EXPECT_EQ(pasted, std::vector<std::string>{"curl --socks5 \"alice:%24%28id%29@127.0.0.1:1080\" 127.0.0.1"});
    // The button shows that it copied, for a moment.
    EXPECT_EQ(copy->text(), "Copied");
    // The table could replace its row widgets during the wait, so the button is watched through a
    // QPointer. The wait also stops if the button is destroyed, which the assertion after it then
    // reports.
    QPointer<QPushButton> shown(copy);
    ASSERT_TRUE(kv::testing::runUntil([&] { return !shown || shown->text() == "Copy Test Command"; }, 5s));
    ASSERT_TRUE(shown);

    select(table, {0});
    // Confirming the sheet unchanged and saving takes the password through the update and the
    // save, both of which write log lines about proxies.
    QTest::mouseClick(view->proxyTab()->editButton(), Qt::LeftButton);
    ASSERT_TRUE(view->proxyTab()->editorSheet());
    QTest::mouseClick(view->proxyTab()->editorSheet()->confirmButton(), Qt::LeftButton);
    QTest::mouseClick(view->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(kv::testing::runUntil([&] { return ended; }));
    EXPECT_TRUE(log.has("try update proxy: "));
    EXPECT_TRUE(log.has("Savie profile proxies: "));
    EXPECT_FALSE(log.has("$(id)")) << "a password reached the log";
    // The encoded form would give the password away just as well, so it must be absent too.
    EXPECT_FALSE(log.has("%24%28id%29"));
}

TEST_F(Window, AddRuleTwiceLogsTheFlagChangeOnce) {
    kv::testing::CapturedLog log{kv::app::appLog()};
    store.profile = sampleProfile();
    open();
    auto* rules = view->ruleTab();
    EXPECT_FALSE(rules->editButton()->isEnabled());
    EXPECT_FALSE(rules->deleteButton()->isEnabled());
    // The flag starts as false. The first "Add" turns it true and logs it, the second finds it
    // already true and logs nothing, and the edit below turns it false. That gives one line for
    // each value.
    for (int i = 0; i < 2; ++i) {
        rules->addButton()->click();
        ASSERT_TRUE(rules->editorSheet());
        EXPECT_EQ(rules->editorSheet()->windowTitle(), "Add Rule");
        rules->editorSheet()->reject();  // "Cancel"
    }
    select(rules->table(), {0});
    rules->editButton()->click();
    ASSERT_TRUE(rules->editorSheet());
    rules->editorSheet()->reject();
    auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "isAddRule changed to: true"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "isAddRule changed to: false"), 1);
    EXPECT_EQ(view->model().settingRules().size(), 2u) << "cancelled sheets add nothing";
    // The pair holds the up and down buttons of row 0. The first row cannot go up; moving it down
    // puts R1 at index 1.
    auto [up, down] = rules->moveButtons(0);
    ASSERT_TRUE(up && down);
    EXPECT_FALSE(up->isEnabled());
    down->click();
    EXPECT_EQ(view->model().settingRules()[1].id, "R1");
}
