// The main window's file dialogs, its delete confirmation, and the icons of pushed
// connection rows.

#include "app/Ext/ExtensionPushDelegate.hpp"
#include "app/Models/ApplicationIcons.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Models/DNSRuntimeEventManager.hpp"
#include "app/Models/FileDialogFolder.hpp"
#include "app/Shell/Dialogs.hpp"
#include "app/Views/DesktopApplicationFixture.hpp"
#include "app/Views/MainWindow/ConnectionTable.hpp"
#include "app/Views/MainWindow/ContentView.hpp"
#include "app/Views/ProfileEditor/ViewStyle.hpp"
#include "app/Views/ViewsTestSupport.hpp"
#include "tests/support/MainScheduler.hpp"
#include "tests/support/Clocks.hpp"

#include <QDir>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

using namespace kv::app;
using namespace kv::app::views;
using namespace std::chrono_literals;

namespace {

/// Points $HOME at a folder of the test's own while it lives.
class HomeFolder {
public:
    // The old value is read in the initializer list, before the body overwrites it.
    HomeFolder() : saved_(qgetenv("HOME")) { qputenv("HOME", QByteArray::fromStdString(folder_.path().string())); }
    // This body runs before the members are destroyed, so $HOME no longer names the folder by the
    // time folder_ goes.
    ~HomeFolder() { qputenv("HOME", saved_); }
    const std::filesystem::path& path() const { return folder_.path(); }

private:
    kv::testing::TempDir folder_;
    QByteArray saved_;
};

// Gives the panel's folder as plain text for comparison. absolutePath() does not resolve symbolic
// links, so the expected path must be spelled the way the panel was given it.
std::string folderOf(const QFileDialog* panel) { return panel->directory().absolutePath().toStdString(); }

// Lets a DNSRuntimeEventManager be built without a real diagnostics service. Neither method calls
// its completion, so a test that waits for a diagnostic result would wait in vain.
class NoDiagnostics final : public DNSDiagnosticsClient {
public:
    void runDNSForwarderSelfCheck(SelfCheckCompletion) override {}
    void runRemoteDNSRouteDiagnostic(const kv::RemoteDNSRouteDiagnosticRequest&, RouteDiagnosticCompletion) override {}
};

}  // namespace

TEST(FileDialogs, OpenAndSavePanelsStartAtHomeThenInTheLastFolderUsed) {
    // Declared first so that $HOME is changed before the fixture and the view exist, and restored
    // only after both are gone.
    HomeFolder home;
    kv::testing::ViewsFixture f;
    f.profiles.loadAllProfileFiles();
    f.model.loadAvailableConfigs();
    // If the two folders were the same, the first expectation could not tell a panel that starts
    // at home from one that starts in the working directory.
    ASSERT_NE(std::filesystem::current_path().string(), home.path().string());
    ContentView view(f.model, f.connections, f.lifecycle, f.journal);

    view.importProfile();
    ASSERT_TRUE(view.importPanel());
    EXPECT_EQ(folderOf(view.importPanel()), home.path().string()) << "home, not the working directory";
    // A folder other than the panel's starting one, so the next panel can show that the choice was
    // remembered.
    const auto picked = f.home / "elsewhere/picked.ppx";
    kv::testing::writeText(picked, "<ProxyProfile><ProxyList /><RuleList /></ProxyProfile>");
    view.importPanel()->selectFile(QString::fromStdString(picked.string()));
    // QFileDialog makes accept() protected, so the call goes through QDialog, where it is public.
    // It is virtual, so the file dialog's own version still runs.
    static_cast<QDialog*>(view.importPanel())->accept();
    ASSERT_TRUE(kv::testing::runUntil([&] { return !view.importPanel(); }));
    EXPECT_TRUE(std::filesystem::exists(f.profiles.profilePath("picked.ppx"))) << "the picked file was imported";

    // The save panel starts where the open panel left off, and remembers its own folder.
    DialogFilePanels panels(f.defaults, kv::testing::mainScheduler());
    // Runs one whole save: checks the folder the panel opens in, accepts `chosen`, and checks the
    // path handed back. The choice also sets the starting folder that the next call must expect.
    auto save = [&](const std::filesystem::path& expectedStart, const std::filesystem::path& chosen) {
        std::optional<std::filesystem::path> answer;
        bool done = false;
        // The coroutine takes its state as reference parameters and captures nothing: a closure's
        // captures would die with the temporary lambda while the coroutine is still suspended. The
        // locals it refers to stay alive while the code below waits for `done`.
        [](DialogFilePanels& p, auto& out, bool& finished) -> kv::task::Task {
            out = co_await p.chooseSaveLocation("export.ppx", "ppx");
            finished = true;
        }(panels, answer, done);
        ASSERT_TRUE(kv::testing::runUntil([&] { return panels.openPanel() != nullptr; }));
        EXPECT_EQ(folderOf(panels.openPanel()), expectedStart.string());
        // Only the parent folder is made, after the starting folder has been checked. The chosen
        // file itself does not exist, as is usual for a save.
        std::filesystem::create_directories(chosen.parent_path());
        panels.openPanel()->selectFile(QString::fromStdString(chosen.string()));
        static_cast<QDialog*>(panels.openPanel())->accept();
        ASSERT_TRUE(kv::testing::runUntil([&] { return done; }));
        // A cancelled panel would give no path; value_or turns that into an empty one, which fails
        // the comparison instead of throwing.
        EXPECT_EQ(answer.value_or("").string(), chosen.string());
    };
    // The import left "elsewhere" behind, so the first save starts there and moves on to
    // "exports". The second must then start in "exports".
    save(f.home / "elsewhere", f.home / "exports/export.ppx");
    save(f.home / "exports", f.home / "exports/again.ppx");

    // The view's import panel must follow a folder chosen through the separate DialogFilePanels
    // object, so the remembered folder is shared by open and save panels.
    view.importProfile();
    ASSERT_TRUE(view.importPanel());
    EXPECT_EQ(folderOf(view.importPanel()), (f.home / "exports").string());
    view.importPanel()->reject();

    // A remembered folder that has gone: home again.
    std::filesystem::remove_all(f.home / "exports");
    // A new FileDialogFolder over the same defaults must check that the remembered folder still
    // exists, not just repeat what was stored.
    EXPECT_EQ(FileDialogFolder(f.defaults).start().string(), home.path().string());
}

TEST(DeleteConfirmation, EnterAndEscapeKeepTheProfileOnlyDeleteRemovesIt) {
    kv::testing::ViewsFixture f;
    for (const char* name : {"alpha.ppx", "beta.ppx"})
        kv::testing::writeText(f.home / "profiles" / name, "<ProxyProfile><ProxyList /><RuleList /></ProxyProfile>");
    f.profiles.loadAllProfileFiles();
    f.model.loadAvailableConfigs();
    ContentView view(f.model, f.connections, f.lifecycle, f.journal);
    view.show();
    // Two profiles exist, and the test asks which one is active instead of assuming it, because
    // that is the one the delete button offers to remove.
    const auto active = f.profiles.activeProfileName();
    ASSERT_TRUE(active);
    const auto file = f.profiles.profilePath(*active);
    ASSERT_TRUE(std::filesystem::exists(file));

    // Return is the main keyboard's key and Enter the keypad's; Qt reports them separately, so
    // both are tried. Each pass opens a new box, and the file has to survive all three.
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        SCOPED_TRACE(key);
        view.deleteProfileButton()->click();
        // A QPointer turns null when the box is destroyed, which is what the wait at the end of
        // the pass looks for.
        QPointer<QMessageBox> box = view.deleteAlert();
        ASSERT_TRUE(box);
        ASSERT_TRUE(box->defaultButton());
        EXPECT_EQ(box->defaultButton()->text(), "Cancel");
        EXPECT_EQ(box->text(),
                  QString::fromStdString("Are you sure you want to delete the profile \u201C" + *active + "\u201D?"))
            << "the question names the profile";
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        QTest::keyClick(box, static_cast<Qt::Key>(key));
        ASSERT_TRUE(kv::testing::runUntil([&] { return !box; }));
        EXPECT_TRUE(std::filesystem::exists(file)) << "the profile was deleted";
    }

    view.deleteProfileButton()->click();
    QPointer<QMessageBox> box = view.deleteAlert();
    ASSERT_TRUE(box);
    QAbstractButton* remove = nullptr;
    // The button is found by its label, so the order of the buttons does not matter. With no such
    // label `remove` stays null and the assertion below stops the test.
    for (auto* button : box->buttons())
        if (button->text() == "Delete") remove = button;
    ASSERT_TRUE(remove);
    remove->click();
    ASSERT_TRUE(kv::testing::runUntil([&] { return !box; }));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(DeleteConfirmation, TheEditorsAlertDefaultsToCancelToo) {
    QWidget parent;
    parent.show();
    bool deleted = false;
    // The callback is the only thing that sets `deleted`, so the flag tells whether the alert took
    // Return as a confirmation.
    QPointer<QMessageBox> box =
        kv::app::style::openDeleteAlert(&parent, "Delete", "Are you sure?", [&] { deleted = true; });
    ASSERT_TRUE(box && box->defaultButton());
    EXPECT_EQ(box->defaultButton()->text(), "Cancel");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    QTest::keyClick(box, Qt::Key_Return);
    ASSERT_TRUE(kv::testing::runUntil([&] { return !box; }));
    EXPECT_FALSE(deleted);
}

TEST(ApplicationIconsTest, EntriesMatchByTheirProgramsExecutable) {
    kv::testing::DesktopApplicationFixture app("firefox-esr");
    const auto apps = app.root() / "share/applications";
    const auto bin = app.root() / "bin";
    // These programs get the executable permission so that a search through the folders of
    // searchPath can accept them.
    for (const char* program : {"tool", "viewer", "linker", "hidden"}) {
        kv::testing::writeText(bin / program, "#!/bin/sh\n");
        std::filesystem::permissions(bin / program, std::filesystem::perms::owner_all);
    }
    // tool-link and tool are two names for one file, which lets an entry reach the same executable
    // by another path.
    std::filesystem::create_symlink(bin / "tool", bin / "tool-link");
    // The comment line ahead of the group header makes each of these files also check that such
    // lines are skipped.
    auto entry = [&](const std::string& file, const std::string& keys) {
        kv::testing::writeText(apps / file, "# test\n[Desktop Entry]\n" + keys);
    };
    entry("tool.desktop", "Type=Application\nExec=tool --flag %U\nIcon=/opt/icons/tool.png\n");  // found in PATH
    entry("zz/tool-link.desktop", "Exec=" + (bin / "tool-link").string() + "\nIcon=later\n");  // same file: first wins
    // Covers a quoted program path and an entry with no Type, which still counts as an
    // application. The icon is a bare file name, so "named.svg" is expected as "named", while the
    // full path of tool's icon keeps its ".png".
    entry("viewer.desktop", "Exec=\"" + (bin / "viewer").string() + "\" %f\nIcon=named.svg\n");
    entry("linker.desktop", "Type=Link\nExec=linker\nIcon=link-icon\n");
    entry("hidden.desktop", "Exec=hidden\nIcon=hidden-icon\nHidden=true\n");
    // Names the same program as viewer.desktop but has no icon. The "viewer" case still expects
    // "named", so this entry must not take its place.
    entry("noicon.desktop", "Exec=viewer\n");

    auto places = app.places();
    // The relative folder comes first and holds nothing; the search has to go on to `bin` to find
    // "tool".
    places.searchPath = "relative/bin:" + bin.string();
    ApplicationIcons icons(places);
    struct Case {
        const char* application;
        std::string icon;
    } cases[] = {
        {"firefox-esr", kv::testing::DesktopApplicationFixture::kIconName},
        {"tool", "/opt/icons/tool.png"},
        {"viewer", "named"},
        {"Firefox-esr", ApplicationIcons::kGenericIcon},  // exact, case included
        {"tool-link", ApplicationIcons::kGenericIcon},    // the link's target names the executable
        {"linker", ApplicationIcons::kGenericIcon},       // not an application entry
        {"hidden", ApplicationIcons::kGenericIcon},
        {"curl", ApplicationIcons::kGenericIcon},
        {"", ApplicationIcons::kGenericIcon},
    };
    // The nine lookups, misses and the empty name included, share one reading of the folders, as
    // the count below checks.
    for (const auto& c : cases) EXPECT_EQ(icons.iconFor(c.application), c.icon) << c.application;
    EXPECT_EQ(icons.indexings(), 1) << "the folders are read once";
}

TEST(ApplicationIconsTest, PushedRowsGetTheirIconsLookedUpOffTheGuiThread) {
    kv::testing::DesktopApplicationFixture app("firefox-esr");
    ConnectionManager connections(kv::testing::mainScheduler());
    NoDiagnostics link;
    DNSRuntimeEventManager dnsEvents(link);
    auto icons = std::make_shared<ApplicationIcons>(app.places());
    // Filled by the lookup without a lock. It is read only after `ipc` has been joined and the
    // rows have arrived.
    std::vector<std::thread::id> lookedUpOn;
    auto delegate = ExtensionPushDelegate::create(connections, dnsEvents, nullptr, kv::testing::systemClock(),
                                                  [icons, &lookedUpOn](const std::string& source) {
                                                      lookedUpOn.push_back(std::this_thread::get_id());
                                                      return std::optional<std::string>(icons->iconFor(source));
                                                  });
    auto row = [](const char* source, const char* destination) {
        return kv::testing::makeConnection(source, destination, "127.0.0.1:1080").proxyConnection;
    };
    // Three rows from two applications: "curl" once and "firefox-esr" twice, so two lookups are
    // expected, not three.
    std::vector<kv::ProxyConnection> push{row("curl", "10.0.0.1:443"), row("firefox-esr", "10.0.0.2:443"),
                                          row("firefox-esr", "10.0.0.3:443")};
    // The push comes from a second thread while this one blocks in join(). The delegate therefore
    // must not wait for the GUI thread, or neither thread could go on.
    std::thread ipc([&] { delegate->didReceiveConnectionStats(push); });
    ipc.join();
    // The rows reach the manager through the main event loop, which runs again only here.
    ASSERT_TRUE(kv::testing::runUntil([&] { return connections.connections().size() == 3; }));
    EXPECT_EQ(lookedUpOn.size(), 2u) << "once for each application of the push";
    for (auto id : lookedUpOn) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(connections.connections()[0].sourceIcon, ApplicationIcons::kGenericIcon);
    EXPECT_EQ(connections.connections()[1].sourceIcon, kv::testing::DesktopApplicationFixture::kIconName);

    // Every row draws an icon: its application's, or the generic one.
    auto unknown = kv::testing::makeConnection("nobody", "10.0.0.4:443", "127.0.0.1:1080");
    // This row goes straight to the manager and not through the delegate, so no icon is looked up
    // for it. The model still has to draw one.
    connections.addConnection(unknown);
    ASSERT_TRUE(kv::testing::runUntil([&] { return connections.connections().size() == 4; }));
    ConnectionFilterProxy model(connections);
    for (int r = 0; r < 4; ++r) {
        const auto icon = model.data(model.index(r, ConnectionManager::application), Qt::DecorationRole);
        ASSERT_TRUE(icon.canConvert<QIcon>()) << r;
        // A QIcon can exist with nothing to draw, for example when its theme name is not found, so
        // the pixmap is checked as well as the type.
        EXPECT_FALSE(icon.value<QIcon>().pixmap(16, 16).isNull()) << r;
    }
    // The generic icon would pass the checks above too; only the colour of a pixel can show that
    // the application's own picture was drawn.
    const QImage browser = model.data(model.index(1, ConnectionManager::application), Qt::DecorationRole)
                               .value<QIcon>()
                               .pixmap(16, 16)
                               .toImage();
    EXPECT_GT(QColor(browser.pixel(11, 11)).blue(), 150) << "the application's own icon";
}
