/*
 * Checks how the desktop shell leaves, starts and presents itself: the quit sequence, termination
 * signals, the single-instance claim, the menus, version comparison and the main window's close.
 * The quit tests hand a QuitController fakes that count calls and can be told to fail or hang,
 * then follow one request to the final callback, which counts instead of ending the process.
 * Timeouts run on a ManualScheduler, so a test moves time itself with advance(). Work posted to
 * the GUI thread runs only while the test turns the loop, through drainPosted() or runUntil(), so
 * expectations on asynchronous results come after one of them.
 */
#include "app/Models/ConnectionManager.hpp"
#include "app/Models/LogLevels.hpp"
#include "app/Shell/AppMenus.hpp"
#include "app/Shell/MainWindow.hpp"
#include "app/Shell/QuitController.hpp"
#include "app/Shell/QuitSignals.hpp"
#include "app/Shell/ShellTestSupport.hpp"
#include "app/Shell/SingleInstance.hpp"
#include "app/Shell/Updater.hpp"
#include "tests/support/ManualScheduler.hpp"
#include "tests/support/MainScheduler.hpp"
#include "tests/support/Clocks.hpp"

#include <QMainWindow>
#include <QMenu>

#include <csignal>

using namespace kv::testing;
using namespace std::chrono_literals;

namespace {

// Stands in for the system extension's control. stop() counts the call first, then waits if `hang`
// is set, then throws if `fail` is set; with neither it completes at once.
class FakeControl final : public kv::app::ExtensionControl {
public:
    int installs = 0;
    int stops = 0;
    bool fail = false;
    bool hang = false;
    // Not owned, and required whenever `hang` is true: stop() dereferences it without a check.
    kv::task::Scheduler* scheduler = nullptr;
    void installAndConnect(int) override { ++installs; }
    void beginQuit() override { ++quitsBegun; }
    int quitsBegun = 0;
    kv::task::Async<void> stop() override {
        ++stops;
        if (hang) {
            // An hour of the scheduler's time, so under a ManualScheduler the stop stays pending
            // until the test advances that far.
            auto wait = kv::task::sleep(std::chrono::hours(1), {}, *scheduler);
            co_await wait;
        }
        // Thrown inside a coroutine, so it reaches whoever awaits the stop, not the caller of
        // stop(). The first quit test looks for this text in the alert.
        if (fail) throw std::runtime_error("saving the configuration failed");
    }
};

class CountingHook final : public kv::app::TerminationHook {
public:
    int calls = 0;
    int begun = 0;
    int recoveryEnds = 0;
    /// When set, the end of the wake recovery takes 2 s on it (the extension's answer).
    kv::task::Scheduler* scheduler = nullptr;
    void beginTermination() override { ++begun; }
    kv::task::Async<void> endWakeRecovery() override {
        // Counted before the wait, so a test can see that the recovery's end has begun while its
        // answer is still pending.
        ++recoveryEnds;
        // Without a scheduler the recovery ends at once, which is what the failed-stop test relies
        // on.
        if (scheduler) {
            auto answer = kv::task::sleep(std::chrono::seconds(2), {}, *scheduler);
            co_await answer;
        }
    }
    void prepareForTermination() override { ++calls; }
};

class NoDownloads final : public kv::app::Downloader {
public:
    kv::task::Async<kv::app::DownloadResponse> get(std::string, std::chrono::milliseconds, std::size_t,
                                                   kv::task::CancellationToken) override {
        // The co_return below is never reached, but it makes get() a coroutine: the error is then
        // delivered through the Async instead of escaping from the call itself.
        throw kv::app::DownloadError(kv::app::DownloadError::Kind::other, "offline");
        co_return kv::app::DownloadResponse{};
    }
};

}  // namespace

TEST(Quit, AFailedStopShowsOneAlertThenQuitsAndRequestsJoin) {
    kv::task::ManualScheduler time;
    FakeControl control;
    control.fail = true;
    CountingHook hook;
    RecordingAlerts alerts;
    int quits = 0;
    kv::app::QuitController quit(control, &hook, alerts, time, [&] { ++quits; });
    quit.requestQuit();
    // Made before the loop has turned, while the first request is still under way.
    quit.requestQuit();
    ASSERT_TRUE(runUntil([&] { return quits > 0; }));
    // Runs what is still posted, so that a second stop or quit would show in the counts below.
    drainPosted();
    EXPECT_EQ(control.stops, 1) << "a second request joins the first";
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(hook.calls, 1);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0], "Failed to stop system extension\u3002error: saving the configuration failed");
}

// The wake recovery's end reaches the extension before the stop closes the link.
TEST(Quit, TheWakeRecoveryEndsBeforeTheStop) {
    kv::task::ManualScheduler time;
    FakeControl control;
    CountingHook hook;
    hook.scheduler = &time;
    RecordingAlerts alerts;
    int quits = 0;
    kv::app::QuitController quit(control, &hook, alerts, time, [&] { ++quits; });
    quit.requestQuit();
    // Turns the loop but leaves the clock alone, so the sequence halts at the hook's 2 s wait.
    drainPosted();
    EXPECT_EQ(hook.begun, 1);
    EXPECT_EQ(hook.recoveryEnds, 1);
    EXPECT_EQ(control.stops, 0) << "the stop waits for the extension's answer";
    time.advance(std::chrono::seconds(2));
    ASSERT_TRUE(runUntil([&] { return quits > 0; }));
    EXPECT_EQ(control.stops, 1);
    EXPECT_EQ(hook.calls, 1);
}

TEST(Quit, ASuccessfulStopQuitsWithoutAlert) {
    kv::task::ManualScheduler time;
    FakeControl control;
    RecordingAlerts alerts;
    int quits = 0;
    // The hook is optional: with a null one the quit must still run to its end.
    kv::app::QuitController quit(control, nullptr, alerts, time, [&] { ++quits; });
    quit.requestQuit();
    ASSERT_TRUE(runUntil([&] { return quits > 0; }));
    EXPECT_TRUE(alerts.shown.empty());
}

TEST(Quit, AStopThatHangsIsBounded) {
    kv::task::ManualScheduler time;
    FakeControl control;
    control.hang = true;
    control.scheduler = &time;
    RecordingAlerts alerts;
    int quits = 0;
    kv::app::QuitController quit(control, nullptr, alerts, time, [&] { ++quits; });
    quit.requestQuit();
    drainPosted();
    // The clock has not moved yet, so the stop has neither finished nor run out of time.
    EXPECT_EQ(quits, 0);
    time.advance(kv::app::QuitController::kStopLimit);
    ASSERT_TRUE(runUntil([&] { return quits > 0; }));
    EXPECT_EQ(alerts.shown.size(), 1u);
    // The sleeping stop() still refers to `control` and `time`, both locals here, so it has to
    // finish before they are destroyed.
    time.advance(std::chrono::hours(1));  // the abandoned stop ends on its own
    drainPosted();
}

TEST(Quit, TerminationSignalsBecomeQuitRequests) {
    // Must exist before the signals are raised: the default action of SIGTERM and SIGINT would end
    // the test process.
    kv::app::QuitSignals quitSignals;
    std::vector<int> received;
    QObject::connect(&quitSignals, &kv::app::QuitSignals::quitRequested, [&](int n) { received.push_back(n); });
    ::raise(SIGTERM);
    ::raise(SIGINT);
    ASSERT_TRUE(runUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
}

TEST(SingleInstanceTest, ASecondClaimAsksTheFirstToComeForward) {
    TempDir run;
    const std::string path = (run / "app.sock").string();
    kv::app::SingleInstance first(path);
    ASSERT_TRUE(first.claim());
    int raised = 0;
    QObject::connect(&first, &kv::app::SingleInstance::activationRequested, [&] { ++raised; });
    // The second instance blocks in claim(), so it runs on its own thread.
    std::atomic<int> secondResult{-1};
    std::thread second([&] {
        kv::app::SingleInstance other(path);
        secondResult = other.claim() ? 1 : 0;
    });
    // Turns the first instance's loop while the other thread claims. The result starts at -1, so 0
    // or above means that claim() has returned.
    ASSERT_TRUE(runUntil([&] { return raised > 0 && secondResult >= 0; }));
    second.join();
    EXPECT_EQ(secondResult, 0);
}

TEST(Menus, ItemsShortcutsCheckMarkAndUpdateState) {
    TempDir home;
    kv::app::UserDefaults defaults(home / "c.conf");
    kv::app::LogLevelViewModel levels(defaults);
    NoDownloads downloads;
    RecordingAlerts alerts;
    kv::app::Updater updater(defaults, downloads, alerts, "0.1.0");
    QMainWindow window;
    int quits = 0;
    kv::app::AppMenus menus(*window.menuBar(), levels, updater, {[] {}, [&] { ++quits; }});

    const auto bar = window.menuBar()->actions();
    ASSERT_EQ(bar.size(), 2);
    EXPECT_EQ(bar[0]->text(), "Kestrelvane");
    EXPECT_EQ(bar[1]->text(), "Help");
    QStringList appItems;
    for (auto* action : bar[0]->menu()->actions())
        if (!action->isSeparator()) appItems << action->text();
    EXPECT_EQ(appItems, (QStringList{"About Kestrelvane", QString::fromUtf8("Check for Updates\u2026"), "Quit"}));
    EXPECT_EQ(menus.quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    const auto help = bar[1]->menu()->actions();
    ASSERT_EQ(help.size(), 1) << "the Help menu holds only the Log Level submenu";
    EXPECT_EQ(help[0]->text(), "Log Level");

    QStringList titles;
    for (auto* action : menus.logLevelActions()) titles << action->text();
    // The check mark is part of the item's text, so choosing a level rewrites two titles: the old
    // one loses the prefix and the new one gains it.
    EXPECT_EQ(titles, (QStringList{"Verbose", "Debug", QString::fromUtf8("\u2713 Info"), "Warning", "Error"}));
    // The shortcut's digit is the item's index: Warning, at index 3, has Ctrl+Alt+3.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(menus.logLevelActions()[static_cast<std::size_t>(i)]->shortcut(),
                  QKeySequence(Qt::CTRL | Qt::ALT | static_cast<Qt::Key>(Qt::Key_0 + i)));
    // The application's log outlives this test, so its level is put back after the trigger.
    const auto before = kv::app::appLog().level();
    menus.logLevelActions()[3]->trigger();
    EXPECT_EQ(menus.logLevelActions()[3]->text(), QString::fromUtf8("\u2713 Warning"));
    EXPECT_EQ(menus.logLevelActions()[2]->text(), "Info");
    EXPECT_EQ(defaults.integer(kv::app::kLogLevelKey), 3);
    kv::app::appLog().setLevel(before);

    // No feed configured: the update item is disabled; an https feed enables it.
    EXPECT_FALSE(menus.checkForUpdatesAction()->isEnabled());
    defaults.set(kv::app::kUpdateFeedURLKey, std::string("http://127.0.0.1/feed.json"));
    updater.refresh();
    EXPECT_FALSE(menus.checkForUpdatesAction()->isEnabled()) << "http feeds are refused";
    defaults.set(kv::app::kUpdateFeedURLKey, std::string("https://127.0.0.1/feed.json"));
    updater.refresh();
    EXPECT_TRUE(menus.checkForUpdatesAction()->isEnabled());
    // NoDownloads fails the request without touching the network; the alert tells that the check
    // has got its answer.
    menus.checkForUpdatesAction()->trigger();
    ASSERT_TRUE(runUntil([&] { return !alerts.shown.empty(); }));
    EXPECT_TRUE(menus.checkForUpdatesAction()->isEnabled()) << "enabled again after the check";

    menus.quitAction()->trigger();
    EXPECT_EQ(quits, 1);
}

TEST(Menus, VersionsCompareByNumber) {
    EXPECT_EQ(kv::app::compareVersions("0.1.0", "0.1"), 0);
    // Parts compare as numbers: 9 is below 10, although as text "1.9" would sort after "1.10". A
    // missing part counts as zero, so "0.1" equals "0.1.0".
    EXPECT_EQ(kv::app::compareVersions("1.9", "1.10"), -1);
    EXPECT_EQ(kv::app::compareVersions("2.0", "1.99.9"), 1);
    EXPECT_FALSE(kv::app::compareVersions("1.x", "1.0"));
    EXPECT_FALSE(kv::app::compareVersions("", "1.0"));
}

TEST(MainWindowTest, ClosingAsksToQuitAndKeepsTheWindowAtItsWidth) {
    TempDir home;
    kv::app::UserDefaults defaults(home / "c.conf");
    RecordingSender sender;
    kv::app::ProfileManager manager({home / "p", home / "o"}, defaults, sender, kv::testing::mainScheduler());
    FakePanels panels;
    // Only fills the view model's services; nothing is exported in this test.
    class : public kv::app::LogArchiveWriter {
        kv::task::Async<std::string> exportKestrelvaneLogs(std::filesystem::path) override { co_return ""; }
    } archive;
    NoDownloads downloads;
    kv::app::ViewModel model(manager, defaults,
                             {kv::testing::mainScheduler(), panels, archive, downloads, kv::testing::systemClock()});
    kv::app::ConnectionManager connections(kv::testing::mainScheduler());
    kv::app::StaticLifecycleStatus lifecycle;
    kv::app::MemoryLifecycleJournal journal;
    int opened = 0;
    kv::app::MainWindow window(model, connections, lifecycle, journal, [&] { ++opened; });
    window.show();
    // "Profile Setting" waits for the profiles and an active one.
    EXPECT_FALSE(window.profileSettingButton()->isEnabled());
    model.loadAvailableConfigs();
    // The loop does not turn after the load, so the button must be enabled by the time
    // loadAvailableConfigs() returns. A disabled button would ignore the click.
    ASSERT_TRUE(window.profileSettingButton()->isEnabled());
    window.profileSettingButton()->click();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(window.width(), kv::app::MainWindow::kWidth);
    EXPECT_EQ(window.windowTitle(), "Kestrelvane");
    int requests = 0;
    QObject::connect(&window, &kv::app::MainWindow::closeRequested, [&] { ++requests; });
    // QWidget::close() returns false when the close event is ignored: the window only emits
    // closeRequested and stays visible.
    EXPECT_FALSE(window.close()) << "the close waits for the quit path";
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(window.isVisible());
}
