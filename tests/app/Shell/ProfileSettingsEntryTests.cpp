// The "Profile Setting" window opened from the application's own window, saving through
// the real profile store to the real extension program.

#include "tests/support/AppProgram.hpp"
#include "app/Ext/XPCClient.hpp"
#include "app/Shell/Application.hpp"
#include "app/Shell/ShellTestSupport.hpp"
#include "app/Views/ModalWindowController.hpp"
#include "app/Views/ProfileEditor/ProfileSettingsView.hpp"
#include "app/Views/ProfileEditor/RuleEditorView.hpp"
#include "app/Views/ProfileEditor/RuleTableView.hpp"
#include "public/Identifiers.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "support/AppSupervisor.hpp"
#include "support/AppLogCapture.hpp"
#include "tests/support/Clocks.hpp"
#include "platform/ipc/SocketSecurity.hpp"

#include <QApplication>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>

using namespace kv::testing;

namespace {

// One such log line stands for one accepted delivery. The count is 1 after SetUp and 2 after a
// successful save.
constexpr const char* kSentTrue = "sendProfile edited.ppx to xpc server: true";

class ProfileSettingsEntry : public ::testing::Test {
protected:
    // Declared first so that it is destroyed last, after the application that keeps its files
    // there.
    TempDir home;
    // The application brings the testing extension up through the real local supervisor.
    std::filesystem::path runDirectory() const { return home / "run"; }
    std::unique_ptr<kv::app::Application> app;
    // After the application, which sets the logger's level from its settings.
    std::optional<kv::testing::CapturedLog> log;

    std::filesystem::path profileFile() const { return home / "Profiles/edited.ppx"; }

    void SetUp() override {
        // Remote DNS on, so that the extension can tell the route of a host name.
        auto profile = kv::ProxyProfile::fromXML(kv::testing::kValidProfile);
        // A local copy, so the changes take effect only through setDnsSettings below.
        auto dns = profile.dnsSettings();
        dns.enabled = true;
        dns.mode = kv::ProxyProfile::DNSSettings::Mode::remote;
        profile.setDnsSettings(dns);
        writeText(profileFile(), profile.toXML());
        kv::app::Application::Options options;
        options.settingsFile = home / "kestrelvane.conf";
        options.profileFolders = {home / "Profiles", home / "Old"};
        // Derived from the same run directory that the activation options get, because the client
        // and the extension it starts must meet at one socket.
        options.link.socketPath = kv::ipc::socketPathFor(runDirectory(), kv::kLinkSocketName);
        options.activation.systemd = false;
        options.activation.supervisorProgram = KV_SUPERVISOR_BINARY;
        options.activation.runDirectory = runDirectory();
        options.activation.extensionProgram = KV_EXT_TESTING_BINARY;
        options.activation.extensionEnvironment = {kv::testing::thisProgramAsApplication(),
                                                   "KV_EXT_CAPTURE_BACKEND=memory",
                                                   "XDG_STATE_HOME=" + (home / "state").string()};
        options.activation.proxyConfigurationFile = home / "config/proxy-configurations.json";
        app = std::make_unique<kv::app::Application>(std::move(options), kv::testing::systemClock());
        // Capturing starts before launch, so that the first delivery's line is not missed.
        log.emplace(kv::app::appLog());
        app->didFinishLaunching();
        // The link is up and the profile list loaded: the button opens the editor.
        ASSERT_TRUE(
            runUntil([&] { return app->window().profileSettingButton()->isEnabled(); }, std::chrono::seconds(30)))
            << logText();
        // Waits for the first delivery to finish; otherwise it could arrive during a test and be
        // taken for the one caused by Save.
        ASSERT_TRUE(runUntil([&] { return log->count(kSentTrue) == 1; }, std::chrono::seconds(30)));
    }

    // Takes things down in dependency order: editor, log capture, application, posted work, and
    // the supervisor last, once no application is left to use it.
    void TearDown() override {
        for (auto* widget : QApplication::topLevelWidgets())
            if (auto* view = widget->findChild<kv::app::ProfileSettingsView*>()) view->cancel();
        // The editor's session ends and its window goes before the store it uses.
        EXPECT_TRUE(runUntil([] { return !editorWindowExists(); }));
        log.reset();
        app.reset();
        drainPosted();
        EXPECT_TRUE(kv::testing::endSupervisorOf(runDirectory())) << "the supervisor did not end";
    }

    // The captured log as one text, shown when the launch wait fails.
    std::string logText() const {
        std::string text;
        for (const auto& line : log->messages()) text += line + "\n";
        return text;
    }

    /// Clicks "Profile Setting" and finds the window's view.
    kv::app::ProfileSettingsView* open() {
        // The search follows the click without running the event loop in between, so it relies on
        // the click itself showing the window. A null result means that no visible window with the
        // editor was found.
        app->window().profileSettingButton()->click();
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget->windowTitle() == "Profile Setting")
                if (auto* view = widget->findChild<kv::app::ProfileSettingsView*>()) return view;
        return nullptr;
    }

    /// Edits the first rule's name and targets through its editor sheet.
    static void editFirstRule(kv::app::ProfileSettingsView& view) {
        view.model().setSelectedTab(kv::app::ProfileSettingsView::SettingsTab::rules);
        auto* table = view.ruleTab()->table();
        // The edit button works on the selected rule, so row 0 is selected as a whole row before
        // the click.
        table->selectionModel()->select(table->model()->index(0, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        view.ruleTab()->editButton()->click();
        auto* sheet = view.ruleTab()->editorSheet();
        ASSERT_TRUE(sheet);
        sheet->nameField()->setText(QStringLiteral("Edited Web"));
        sheet->targetsEditor()->setPlainText(QStringLiteral("edited.test"));
        // Confirms only the sheet. Each test presses the window's Save button itself, which lets
        // it change the profile or the file in between.
        sheet->confirmButton()->click();
    }

    // Counts hidden windows too, unlike windowOpen. TearDown needs the view to be destroyed, not
    // merely out of sight, before the application goes.
    static bool editorWindowExists() {
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget->findChild<kv::app::ProfileSettingsView*>()) return true;
        return false;
    }

    // Only what the user can see: a closed window that still exists counts as not open.
    static bool windowOpen() {
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget->windowTitle() == "Profile Setting") return true;
        return false;
    }
};

}  // namespace

// Follows one edit through every place it must arrive: the file, the profile in memory and the
// extension's routing.
TEST_F(ProfileSettingsEntry, AnEditedRuleReachesTheRealExtension) {
    auto* view = open();
    ASSERT_TRUE(view);
    editFirstRule(*view);
    view->saveButton()->click();

    ASSERT_TRUE(runUntil([&] { return !windowOpen(); })) << "a successful save closes the window";
    // SetUp accounted for the first delivery, so the second is the one that Save caused.
    ASSERT_TRUE(runUntil([&] { return log->count(kSentTrue) == 2; }, std::chrono::seconds(15)))
        << "the extension accepted the saved profile";
    const auto bytes = readText(profileFile());
    EXPECT_NE(bytes.find("<Name>Edited Web</Name>"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("<Targets>edited.test</Targets>"), std::string::npos) << bytes;
    EXPECT_EQ(app->viewModel().profileManager().currentProfile()->ruleList.rule.at(0).name, "Edited Web");

    // The extension's rule engine routes the edited target by the edited rule.
    std::optional<std::optional<kv::RemoteDNSRouteDiagnosticResult>> route;
    app->xpcClient().runRemoteDNSRouteDiagnostic(
        {"edited.test", 443, std::nullopt, false},
        [&](std::optional<kv::RemoteDNSRouteDiagnosticResult> result) { route = std::move(result); });
    // The outer optional stays empty until the callback has run, and the inner one tells whether
    // the answer carried a result, hence the separate check below. The callback writes to this
    // local variable, so the test must wait here.
    ASSERT_TRUE(runUntil([&] { return route.has_value(); }));
    ASSERT_TRUE(*route);
    EXPECT_EQ((*route)->ruleName, "Edited Web");
    EXPECT_EQ((*route)->action, kv::RemoteDNSRouteDiagnosticAction::proxy);
}

TEST_F(ProfileSettingsEntry, SaveRefusesWhenTheActiveProfileChangedMeanwhile) {
    auto* view = open();
    ASSERT_TRUE(view);
    editFirstRule(*view);
    // An automatic update replaces the active profile while the window is open.
    auto newer = kv::ProxyProfile::fromXML(readText(profileFile()));
    // A different port makes the newer profile distinguishable from the one the window was opened
    // with.
    newer.proxyList.proxy.at(0).port = 1081;
    ASSERT_TRUE(app->viewModel().profileManager().saveProfileToFile(newer, "edited.ppx"));
    // Writing the file is followed by a switch to the same name, so that the newer content becomes
    // the active profile while the window still holds the older one.
    app->viewModel().switchProfile("edited.ppx");
    // Taken before Save, as the reference for showing that the refused save wrote nothing.
    const auto newerBytes = readText(profileFile());

    view->saveButton()->click();
    ASSERT_TRUE(runUntil([&] { return view->errorAlert() != nullptr; }));
    EXPECT_TRUE(view->errorAlert()->text().contains("changed while this window was open"));
    EXPECT_TRUE(windowOpen()) << "the edits stay in the open window";
    EXPECT_EQ(readText(profileFile()), newerBytes) << "the newer profile is not overwritten";
    EXPECT_TRUE(log->has("Profile not saved: the active profile changed"));
}

TEST_F(ProfileSettingsEntry, AFailedWriteKeepsTheWindowOpenWithTheError) {
    auto* view = open();
    ASSERT_TRUE(view);
    editFirstRule(*view);
    // A folder where the file goes: the store's atomic replace fails.
    std::filesystem::remove(profileFile());
    // The file had to be removed first, since a folder cannot be created over it. The inner folder
    // keeps the obstacle non-empty, so a file cannot simply take its place.
    std::filesystem::create_directories(profileFile() / "in-the-way");

    view->saveButton()->click();
    ASSERT_TRUE(runUntil([&] { return view->errorAlert() != nullptr; }));
    EXPECT_TRUE(windowOpen());
    EXPECT_TRUE(view->saveButton()->isEnabled()) << "the user can try again";
    EXPECT_TRUE(log->has("Failed to update profile: "));
    // Still the single delivery from SetUp: a profile that could not be stored must not be sent
    // either.
    EXPECT_EQ(log->count(kSentTrue), 1u) << "nothing new went to the extension";
}
