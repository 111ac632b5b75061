// The composition root: what it builds is wired together, over the real test extension
// under the real local supervisor where a test needs one, and it goes without leaving work.

#include "tests/support/AppProgram.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Shell/Application.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Shell/ShellTestSupport.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/ipc/SocketSecurity.hpp"
#include "public/Identifiers.hpp"
#include "support/AppEventLoop.hpp"
#include "support/AppLogCapture.hpp"
#include "support/InstallerFakes.hpp"
#include "support/AppTestExtension.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Wait.hpp"
#include "tests/support/Clocks.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "platform/async/FileDescriptor.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>

using namespace kv::app;
using kv::testing::ShownAlerts;
using kv::testing::stopSupervisor;

namespace {

// Everything of the application in `dir`; no extension, no session bus for sleep and wake.
Application::Options offlineOptions(const std::filesystem::path& dir) {
    Application::Options options;
    options.settingsFile = dir / "kestrelvane.conf";
    options.profileFolders = {dir / "Profiles", dir / "Old"};
    options.logsDirectory = dir / "logs";
    options.link.socketPath = dir / "nothing-listens.sock";
    options.activation.systemd = false;
    options.activation.runDirectory = dir / "run";
    options.activation.proxyConfigurationFile = dir / "config" / "proxy-configurations.json";
    options.sleepBusAddress = "unix:path=" + (dir / "no-bus").string();
    return options;
}

// The real test extension under the real local supervisor, everything in `dir`.
Application::Options supervisedOptions(const std::filesystem::path& dir) {
    auto options = offlineOptions(dir);
    options.link.socketPath = kv::ipc::socketPathFor(dir / "run", kv::kLinkSocketName);
    options.activation.supervisorProgram = KV_SUPERVISOR_BINARY;
    options.activation.extensionProgram = KV_EXT_TESTING_BINARY;
    options.activation.extensionEnvironment = {kv::testing::thisProgramAsApplication(), "KV_EXT_CAPTURE_BACKEND=memory",
                                               "XDG_STATE_HOME=" + (dir / "state").string()};
    return options;
}

}  // namespace

TEST(Application, PushesReachItsModels) {
    kv::testing::TempDir dir{"kvroot"};
    Application app(offlineOptions(dir.path()), kv::testing::systemClock());
    kv::ProxyConnection row("curl", "127.0.0.1:443", "127.0.0.1:1080", kv::ProxyConnectionStatus::connected,
                            std::chrono::system_clock::now(), "web");
    kv::DNSRuntimeEvent event(std::chrono::system_clock::now(), kv::DNSRuntimeEventKind::forwarded,
                              kv::DNSRuntimeTransport::udp, "dig", "a.test", "127.0.0.1:53", std::nullopt, 1, 1, "");
    app.pushDelegate()->didReceiveConnectionStats({row});
    app.pushDelegate()->didReceiveDNSRuntimeEvents({event});
    ASSERT_TRUE(kv::testing::runUntil(
        [&] { return app.connections().connections().size() == 1 && app.dnsEvents().events().size() == 1; }));
    EXPECT_EQ(app.connections().connections().front().id(), row.id);
}

TEST(Application, LinkPostsToItsNotifier) {
    kv::testing::TempDir dir{"kvroot"};
    Application app(offlineOptions(dir.path()), kv::testing::systemClock());
    std::vector<XPCConnectionState> posted;
    QObject observer;
    QObject::connect(&app.notifications(), &NotificationCenter::XPCConnectionStateDidChange, &observer,
                     [&](const XPCConnectionState& state) { posted.push_back(state); });
    app.xpcClient().gracefulDisconnect();
    EXPECT_EQ(posted, std::vector{XPCConnectionState::disconnected()});
}

TEST(Application, GoesWhileTheHandshakeWaitsWithoutCallingItsCompletion) {
    kv::testing::TempDir dir{"kvipc"};
    auto options = offlineOptions(dir.path());
    options.link.socketPath = kv::ipc::socketPathFor(dir.path() / "run", kv::kLinkSocketName);
    kv::testing::TestExtension ext(options.link.socketPath);
    ext.start();
    ext.holdAnswers(kv::ProviderCommunicationSelectors::initExtension);
    kv::testing::Completion<bool> connected;
    {
        Application app(options, kv::testing::systemClock());
        EXPECT_EQ(app.logsDirectory(), dir.path() / "logs");
        app.xpcClient().connectExtension(app.pushDelegate(), connected.handler());
        ASSERT_TRUE(kv::testing::runUntil([&] { return ext.heldCount() == 1; }));
    }
    // The wait ended inside the application's destruction; nothing is left to run on the GUI thread.
    ext.release(kv::ProviderCommunicationSelectors::initExtension, {kv::ipc::Value(true)});
    kv::testing::drainPosted();
    EXPECT_FALSE(connected.done());
    ext.kill();
}

TEST(Application, JournalWritesIntoTheLogFolderAndTheInstallerUsesItsParts) {
    kv::testing::TempDir dir{"kvroot"};
    const auto options = offlineOptions(dir.path());
    Application app(options, kv::testing::systemClock());
    EXPECT_EQ(app.journal().logFileURL(), dir.path() / "logs" / "lifecycle.log");
    struct stat st {};
    ASSERT_EQ(::stat(app.journal().logFileURL().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(app.journal().logFileURL());
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.rfind("[LIFECYCLE] ", 0), 0u) << first;

    auto& installer = app.extensionInstaller();
    EXPECT_EQ(installer.settings().extensionIdentifier, "com.quorvalis.kestrelvane.ext");
    EXPECT_EQ(installer.pushDelegate(), app.pushDelegate());
    EXPECT_EQ(app.proxyManager().file(), options.activation.proxyConfigurationFile);
}

// The pushes the link hands over mark the lifecycle manager's last data flow, and the manager
// names the application and its built version.
TEST(Application, PushesMarkTheLifecycleManagersDataFlow) {
    kv::testing::TempDir dir{"kvroot"};
    Application app(offlineOptions(dir.path()), kv::testing::systemClock());
    auto& manager = app.lifecycleManager();
    EXPECT_FALSE(app.sleepMonitor().isListening());

    ASSERT_TRUE(manager.core().extensionInfo);
    EXPECT_EQ(manager.core().extensionInfo->bundleIdentifier, "com.quorvalis.kestrelvane");
    EXPECT_EQ(manager.core().extensionInfo->version, KV_VERSION);

    EXPECT_FALSE(manager.crashWatch().lastDataFlowTime());
    app.pushDelegate()->didReceiveConnectionStats({});
    ASSERT_TRUE(kv::testing::runUntil([&] { return manager.crashWatch().lastDataFlowTime().has_value(); }));

    const kv::Date longAgo = std::chrono::system_clock::from_time_t(0);
    manager.crashWatch().setLastDataFlowTime(longAgo);
    app.pushDelegate()->didReceiveDNSRuntimeEvents(
        {kv::DNSRuntimeEvent(std::chrono::system_clock::now(), kv::DNSRuntimeEventKind::forwarded,
                             kv::DNSRuntimeTransport::udp, "dig", "a.test", "127.0.0.1:53", std::nullopt, 1, 1, "")});
    ASSERT_TRUE(kv::testing::runUntil([&] { return app.dnsEvents().events().size() == 1; }));
    EXPECT_GT(*manager.crashWatch().lastDataFlowTime(), longAgo);
}

// The installer brings the real extension up through the real local supervisor on a private
// run folder, saves and starts the configuration, connects the link; the shell's stop closes
// the link and saves the configuration disabled.
TEST(Application, InstallsThroughTheLocalSupervisorAndStopsTheConfiguration) {
    using namespace std::chrono_literals;
    kv::testing::TempDir dir{"kvroot"};
    const auto run = dir.path() / "run";
    const auto options = supervisedOptions(dir.path());
    ShownAlerts alerts;
    kv::async::EventLoopThread probe{"probe"};
    const kv::activation::SupervisorPaths paths{run};
    std::optional<int> supervisorPid;
    const auto readConfigurations = [&] {
        std::ifstream in(options.activation.proxyConfigurationFile);
        return nlohmann::json::parse(in, nullptr, false);
    };
    const auto savedEnabled = [&] {
        const auto saved = readConfigurations();
        return saved.is_array() && saved.size() == 1 && saved[0]["enabled"] == true;
    };
    {
        Application app(options, kv::testing::systemClock());
        auto& control = app.extensionControl();
        control.installAndConnect(0);
        EXPECT_TRUE(kv::testing::runUntil([&] { return app.xpcClient().hasLink() && savedEnabled(); }, 30s));
        if (auto status = kv::testing::supervisorStatus(probe, paths.commandSocket()))
            supervisorPid = (*status)["pid"].get<int>();
        ASSERT_TRUE(supervisorPid);
        auto saved = readConfigurations();
        ASSERT_TRUE(saved.is_array() && saved.size() == 1) << saved.dump();
        EXPECT_EQ(saved[0]["protocolConfiguration"]["providerBundleIdentifier"], "com.quorvalis.kestrelvane.ext");

        std::optional<std::string> stopped;
        kv::task::detach([](ExtensionControl& c, std::optional<std::string>& out) -> kv::task::Async<void> {
            try {
                auto stop = c.stop();
                co_await stop;
                out = "";
            } catch (const std::exception& e) {
                out = e.what();
            }
        }(control, stopped));
        ASSERT_TRUE(kv::testing::runUntil([&] { return stopped.has_value(); }, 30s));
        EXPECT_EQ(*stopped, "");
        EXPECT_FALSE(app.xpcClient().hasLink());
        EXPECT_EQ(readConfigurations()[0]["enabled"], false);
        EXPECT_TRUE(alerts.shown().empty());
    }
    stopSupervisor(supervisorPid);
}

namespace {

/// The system's clocks, the wall clock `skew` ahead.
struct SkewedClock final : kv::Clock {
    std::atomic<std::chrono::seconds> skew{std::chrono::seconds(0)};
    Monotonic now() const override { return std::chrono::steady_clock::now(); }
    Wall wallNow() const override { return std::chrono::system_clock::now() + skew.load(); }
};

// The application over the real test extension under the real local supervisor, everything in
// a private folder. The application's wall clock runs `skew` ahead (the supervisor's records
// keep the system's).
struct SupervisedLifecycle {
    kv::testing::TempDir dir{"kvroot"};
    SkewedClock clock;
    std::atomic<std::chrono::seconds>& skew = clock.skew;
    Application::Options options = supervisedOptions(dir.path());
    ShownAlerts alerts;
    kv::async::EventLoopThread probe{"probe"};
    const kv::activation::SupervisorPaths paths{options.activation.runDirectory};
    std::set<int> supervisors;  // every supervisor seen, ended by the destructor
    std::optional<Application> app;
    LifecycleManager* manager = nullptr;

    SupervisedLifecycle() {
        app.emplace(options, clock);
        manager = &app->lifecycleManager();
    }
    ~SupervisedLifecycle() {
        extensionPid();  // notes the supervisor of a test that never asked for it
        app.reset();
        for (int pid : supervisors) stopSupervisor(pid);
    }

    void launch() {
        app->extensionControl().installAndConnect(0);
        manager->start();
    }
    bool linked() { return app->xpcClient().hasLink() && manager->core().extensionState == ExtensionState::connected; }
    /// Neither the quit nor a relaunch was asked for.
    bool hostUntouched() { return !app->quit().isQuitting() && !app->installerHost().relaunchRequested(); }
    int extensionPid() {
        auto status = kv::testing::supervisorStatus(probe, paths.commandSocket());
        if (!status) return 0;
        supervisors.insert((*status)["pid"].get<int>());
        return (*status)["extensionPid"].is_number_integer() ? (*status)["extensionPid"].get<int>() : 0;
    }
    /// The supervisor that answers now; 0 when none does.
    int supervisorPid() {
        auto status = kv::testing::supervisorStatus(probe, paths.commandSocket());
        return status ? (*status)["pid"].get<int>() : 0;
    }
    /// Another supervisor than `supervisor` runs another extension than `extension`, linked.
    bool replaced(int supervisor, int extension) {
        const int now = supervisorPid();
        return now != 0 && now != supervisor && linked() && extensionPid() != extension;
    }
    /// The tunnel's status on the extension's control socket; none while nothing listens.
    std::optional<std::string> tunnelStatus() {
        const auto answer = kv::testing::supervisorCommand(
            probe, options.activation.runDirectory / "provider-control.sock", "status", std::chrono::seconds(2));
        if (!answer || !answer->contains("status") || !(*answer)["status"].is_string()) return std::nullopt;
        return (*answer)["status"].get<std::string>();
    }
    std::size_t count(EventType type, std::string_view message = {}) {
        std::size_t n = 0;
        for (const auto& event : app->journal().events())
            if (event.type == type && (message.empty() || event.message == message)) ++n;
        return n;
    }
    /// The journal's messages, for failure reports.
    std::string journalText() {
        std::string text;
        for (const auto& event : app->journal().events())
            text += std::string(kv::rawValue(event.type)) + ": " + event.message + "\n";
        return text;
    }
};

}  // namespace

// The lifecycle manager keeps the real extension's link: a kill -9 of the extension is a crash
// whose restart brings the link back, and a sleep and wake end with the link restored by the
// wake-up recovery. The application's end leaves no task of the manager or the coordinator.
TEST(Application, LifecycleManagerBringsTheLinkBackAfterACrashAndAWake) {
    using namespace std::chrono_literals;
    SupervisedLifecycle life;
    auto& app = *life.app;
    auto& manager = *life.manager;
    EXPECT_FALSE(app.sleepMonitor().isListening());
    life.launch();
    ASSERT_TRUE(kv::testing::runUntil([&] { return life.linked(); }, 30s));
    const int first = life.extensionPid();
    ASSERT_GT(first, 0);

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(kv::testing::runUntil([&] { return !app.xpcClient().hasLink(); }, 15s));
    EXPECT_TRUE(kv::testing::runUntil([&] { return life.linked(); }, 60s));
    const int second = life.extensionPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_GE(life.count(EventType::extensionCrashed), 1u);

    manager.wake().handleSystemSleep();
    manager.wake().handleSystemWake();
    EXPECT_TRUE(
        kv::testing::runUntil([&] { return life.linked() && !app.recoveryCoordinator()->hasRecoveryTask(); }, 60s));
    EXPECT_TRUE(life.hostUntouched());
    EXPECT_GE(life.count(EventType::systemWake), 1u);

    // A wake recovery in progress when the application goes: its tasks end with it.
    manager.wake().handleSystemWake();
    kv::testing::runUntil([&] { return app.recoveryCoordinator()->hasRecoveryTask(); }, 5s);
    std::weak_ptr<LifecycleManager> managerLeft = manager.shared_from_this();
    std::weak_ptr<WakeupRecoveryCoordinator> coordinatorLeft = app.recoveryCoordinator();
    life.app.reset();
    EXPECT_TRUE(managerLeft.expired());
    EXPECT_TRUE(coordinatorLeft.expired());
}

// An extension stopped from outside (its supervisor told to stop it) after more than two minutes
// of stable link is no crash: the manager marks it as a manual restart, journals the outside
// stop and brings the link back by the quick restart, not by the crash restart.
TEST(Application, LifecycleManagerTellsAStopFromOutsideFromACrash) {
    using namespace std::chrono_literals;
    SupervisedLifecycle life;
    auto& app = *life.app;
    life.launch();
    ASSERT_TRUE(kv::testing::runUntil([&] { return life.linked(); }, 30s));
    const int first = life.extensionPid();
    ASSERT_GT(first, 0);

    life.skew = 121s;  // the link has been up for more than 120 s on the manager's clock
    const auto stopped = kv::testing::supervisorCommand(life.probe, life.paths.commandSocket(), "stop", 15s);
    ASSERT_TRUE(stopped && (*stopped)["ok"] == true) << (stopped ? stopped->dump() : "no answer");
    EXPECT_TRUE(kv::testing::runUntil([&] { return !app.xpcClient().hasLink(); }, 15s));
    EXPECT_TRUE(kv::testing::runUntil(
        [&] { return life.count(EventType::extensionRestarted, "手动重启快速恢复成功") == 1; }, 60s))
        << life.journalText();
    EXPECT_TRUE(life.linked());
    EXPECT_NE(life.extensionPid(), first);

    EXPECT_EQ(life.count(EventType::configurationChanged, "检测到用户在系统设置中手动停止扩展"), 1u);
    EXPECT_EQ(life.count(EventType::extensionCrashed), 0u);
    EXPECT_EQ(life.count(EventType::reconnectionAttempt, "扩展崩溃后自动重启"), 0u);
    EXPECT_FALSE(app.lifecycleManager().core().isManualRestart) << "the restart's success closes the window";
    EXPECT_TRUE(life.alerts.shown().empty());
    EXPECT_TRUE(life.hostUntouched());
}

// kill -9 of the supervisor: the application's watch sees the loss at once and starts a new
// supervisor, which adopts the extension that served on and has it hand over to its own child:
// a new supervisor, its extension and the link.
TEST(Application, AKilledSupervisorIsReplacedAndItsExtensionHandedToTheNext) {
    using namespace std::chrono_literals;
    SupervisedLifecycle life;
    life.launch();
    ASSERT_TRUE(kv::testing::runUntil([&] { return life.linked(); }, 30s));
    const int supervisor = life.supervisorPid();
    ASSERT_GT(supervisor, 0);
    const int extension = life.extensionPid();
    ASSERT_GT(extension, 0);
    kv::UniqueFd extensionEnd(static_cast<int>(::syscall(SYS_pidfd_open, extension, 0)));
    ASSERT_TRUE(extensionEnd);

    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    pollfd ended{extensionEnd.get(), POLLIN, 0};
    // The application runs meanwhile (it takes over on this thread): the extension's end is
    // looked for between its turns.
    EXPECT_TRUE(kv::testing::runUntil([&] { return ::poll(&ended, 1, 0) == 1; }, 10s))
        << "the extension ran on without a supervisor taking it over\n"
        << life.journalText();
    EXPECT_TRUE(kv::testing::runUntil([&] { return life.replaced(supervisor, extension); }, 60s)) << life.journalText();
    EXPECT_EQ(life.count(EventType::extensionCrashed), 0u) << "the adopted extension's restart is no crash";
    EXPECT_TRUE(life.hostUntouched());
}

// A stop signal the application did not send (a package's stop) while it follows the
// supervisor: the supervisor leaves its extension serving, the window says who stopped it and
// that the rules still hold, and the next supervisor adopts the extension as after a kill.
TEST(Application, ASupervisorStoppedFromOutsideIsToldAndItsExtensionHandedToTheNext) {
    using namespace std::chrono_literals;
    SupervisedLifecycle life;
    life.launch();
    ASSERT_TRUE(kv::testing::runUntil([&] { return life.linked(); }, 30s));
    const int supervisor = life.supervisorPid();
    ASSERT_GT(supervisor, 0);
    const int extension = life.extensionPid();
    ASSERT_GT(extension, 0);
    kv::UniqueFd extensionEnd(static_cast<int>(::syscall(SYS_pidfd_open, extension, 0)));
    ASSERT_TRUE(extensionEnd);

    std::vector<std::string> notices;
    QObject::connect(&life.manager->notices(), &LifecycleNotices::publishedValuesChanged, [&] {
        const auto& notice = life.manager->core().rulesNotice();
        if (notice && (notices.empty() || notices.back() != notice->message)) notices.push_back(notice->message);
    });
    ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(kv::testing::runUntil(
        [&] { return life.count(EventType::warningIssued, "扩展监督程序被外部停止（不是本应用的操作）") == 1; }, 10s))
        << life.journalText();
    // Ended by the next supervisor, which waits up to 10 s for its store and up to 10 s for its end.
    pollfd ended{extensionEnd.get(), POLLIN, 0};
    EXPECT_TRUE(kv::testing::runUntil([&] { return ::poll(&ended, 1, 0) == 1; }, 30s))
        << "the extension that served on was not handed over\n"
        << life.journalText();
    EXPECT_TRUE(kv::testing::runUntil([&] { return life.replaced(supervisor, extension); }, 60s)) << life.journalText();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front(),
              "扩展监督程序被外部停止（不是本应用的操作），正在由新的监督程序接管；网络扩展仍在运行，规则仍然生效");
    EXPECT_EQ(notices.back(), "规则已恢复生效（扩展监督程序曾被外部停止，已重新启动）");
    EXPECT_EQ(life.count(EventType::extensionCrashed), 0u);
    EXPECT_TRUE(life.hostUntouched());
}

// A crash loop makes the supervisor give up (more than 5 restarts within 60 s): it holds the
// capture, and the application, told by its watch, has the same supervisor restart the extension
// at once instead of waiting out a back-off, and links again.
TEST(Application, ASupervisorThatGaveUpIsToldToRestartAtOnce) {
    using namespace std::chrono_literals;
    SupervisedLifecycle life;
    life.launch();
    ASSERT_TRUE(kv::testing::runUntil([&] { return life.linked(); }, 30s));
    const auto status = kv::testing::supervisorStatus(life.probe, life.paths.commandSocket());
    ASSERT_TRUE(status.has_value());
    const int supervisor = (*status)["pid"].get<int>();
    int extension = life.extensionPid();
    for (int crash = 0; crash < 6; ++crash) {
        SCOPED_TRACE("crash " + std::to_string(crash + 1));
        ASSERT_GT(extension, 0);
        ASSERT_EQ(::kill(extension, SIGKILL), 0);
        const int ended = extension;
        ASSERT_TRUE(kv::testing::runUntil(
            [&] {
                extension = life.extensionPid();
                return extension != 0 && extension != ended;
            },
            30s))
            << life.journalText();
    }
    const auto exits = kv::activation::readExits(life.paths.exits());
    ASSERT_GE(exits.size(), 6u);
    EXPECT_FALSE(exits.back().restarted) << "the supervisor did not give up";
    EXPECT_TRUE(kv::testing::runUntil([&] { return life.linked(); }, 60s)) << life.journalText();
    const auto now = kv::testing::supervisorStatus(life.probe, life.paths.commandSocket());
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ((*now)["pid"].get<int>(), supervisor) << "the supervisor that gave up was replaced";
    EXPECT_TRUE((*now)["givenUp"].is_null()) << now->dump();
    EXPECT_TRUE(life.hostUntouched());
}

// kill -9 of the extension at any link age (a young link, 70 s, over two minutes: the
// supervisor's record of the signal makes each a crash, and the manager joins the extension the
// supervisor restarted) races the supervisor's own restart of it. Every time the link and the tunnel's start come back and
// nobody is asked anything. The way back takes at most 5 s, where the start that brings the
// extension back counts for no more than one start took on this machine just before (the
// launch in the same run): the manager's own reaction and waits count as they are, while a
// loaded machine slows the start and its yardstick alike.
TEST(Application, AKilledExtensionIsBackWithinFiveSecondsAtAnyLinkAge) {
    using namespace std::chrono_literals;
    using Seconds = std::chrono::duration<double>;
    using Clock = std::chrono::steady_clock;
    const std::chrono::seconds ages[] = {0s, 70s, 121s};
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::optional<Clock::time_point> startBegan;  // the manager's last start; outlives the application
        SupervisedLifecycle life;
        const auto launched = Clock::now();
        life.launch();
        ASSERT_TRUE(kv::testing::runUntil([&] { return life.linked() && life.tunnelStatus(); }, 30s));
        const Seconds oneStart = Clock::now() - launched;
        const int first = life.extensionPid();
        ASSERT_GT(first, 0);

        life.skew = ages[run % 3];
        QObject::connect(&life.manager->notices(), &LifecycleNotices::extensionStateChanged, [&](ExtensionState state) {
            if (state == ExtensionState::starting) startBegan = Clock::now();
        });
        startBegan.reset();
        const auto killed = Clock::now();
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        ASSERT_TRUE(kv::testing::runUntil([&] { return !life.app->xpcClient().hasLink(); }, 30s));
        // Back: linked again, and the start reached the new extension (without a profile its
        // provider reports failed; a stopped tunnel would capture nothing).
        const bool back = kv::testing::runUntil(
            [&] {
                if (!life.linked()) return false;
                const auto status = life.tunnelStatus();
                return status && *status != "stopped";
            },
            60s);
        const auto backAt = Clock::now();
        const Seconds took = backAt - killed;
        ASSERT_TRUE(back) << "not back after " << took.count() << " s\n" << life.journalText();
        const Seconds start = startBegan && *startBegan > killed ? Seconds(backAt - *startBegan) : Seconds(0);
        const Seconds counted = took - start + std::min(start, oneStart);
        EXPECT_LT(counted.count(), 5.0) << "back after " << took.count() << " s, of which the start took "
                                        << start.count() << " s; one start took " << oneStart.count() << " s\n"
                                        << life.journalText();
        EXPECT_NE(life.extensionPid(), first);
        EXPECT_TRUE(life.alerts.shown().empty()) << life.alerts.shown().front();
        EXPECT_TRUE(life.hostUntouched());
        // The supervisor's record names the kill at every link age: a crash, never the user's
        // stop, and the restarted extension is joined without a stop of the application's own.
        EXPECT_EQ(life.count(EventType::extensionCrashed, "扩展崩溃: 扩展进程异常结束（信号 9）"), 1u)
            << life.journalText();
        EXPECT_EQ(life.count(EventType::configurationChanged, "检测到用户在系统设置中手动停止扩展"), 0u);
        EXPECT_EQ(life.count(EventType::extensionStopped, "开始停止网络扩展"), 0u) << life.journalText();
    }
}

namespace {

struct SilentAlerts final : Alerts {
    std::vector<std::string> shown;
    kv::task::Async<void> critical(std::string message) override {
        shown.push_back(std::move(message));
        co_return;
    }
    kv::task::Async<void> information(std::string title, std::string) override {
        shown.push_back(std::move(title));
        co_return;
    }
};

// The real stop, then a hold before it reports: a slow stop as the quit sees it.
struct SlowStop final : ExtensionControl {
    ExtensionControl& inner;
    kv::task::Scheduler& scheduler;
    std::chrono::milliseconds hold;
    SlowStop(ExtensionControl& c, kv::task::Scheduler& s, std::chrono::milliseconds h)
        : inner(c), scheduler(s), hold(h) {}
    void installAndConnect(int maxRetries) override { inner.installAndConnect(maxRetries); }
    void beginQuit() override { inner.beginQuit(); }
    kv::task::Async<void> stop() override {
        auto stopping = inner.stop();
        co_await stopping;
        auto pause = kv::task::sleep(hold, {}, scheduler);
        co_await pause;
    }
};

}  // namespace

// A link lost 70 s after connecting arms the recovery; a quit whose stop is slow must not
// let it (or anything else) start the extension's capture again: no installation, the saved
// configuration stays disabled and the tunnel stopped.
TEST(ApplicationRoot, AQuitDuringASlowStopStartsNothingAgain) {
    using namespace std::chrono_literals;
    SupervisedLifecycle life;
    auto& manager = *life.manager;
    life.launch();
    ASSERT_TRUE(kv::testing::runUntil([&] { return life.linked(); }, 30s));
    const int first = life.extensionPid();
    ASSERT_GT(first, 0);

    life.skew = 70s;
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // The loss is handled: a reconnection armed, or the crash named (its relink is armed for
    // at once, a window a poll may miss).
    const auto handled = [&] {
        return manager.core().reconnectionTimer.has_value() || life.journalText().find("扩展崩溃") != std::string::npos;
    };
    ASSERT_TRUE(kv::testing::runUntil(handled, 5s)) << life.journalText();

    kv::testing::CapturedLog lines{kv::app::appLog()};
    SlowStop control(life.app->extensionControl(), life.app->scheduler(), 4s);
    LifecycleTermination hook(manager.termination());
    SilentAlerts alerts;
    bool quit = false;
    QuitController quitter(control, &hook, alerts, life.app->scheduler(), [&] { quit = true; });
    quitter.requestQuit();
    EXPECT_TRUE(manager.core().isTerminating) << "terminating before the stop runs";
    EXPECT_FALSE(manager.core().reconnectionTimer.has_value());
    ASSERT_TRUE(kv::testing::runUntil([&] { return quit; }, 30s));

    EXPECT_EQ(lines.count("extensionInstaller run"), 0u);
    EXPECT_EQ(lines.count("ExtensionInstaller::start"), 0u);
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_TRUE(life.alerts.shown().empty());
    std::ifstream in(life.options.activation.proxyConfigurationFile);
    const auto saved = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(saved.is_array() && saved.size() == 1) << saved.dump();
    EXPECT_EQ(saved[0]["enabled"], false);
    // The supervisor brought the extension back on its own; its tunnel was never started.
    ASSERT_TRUE(kv::testing::runUntil([&] { return life.tunnelStatus().has_value(); }, 15s));
    EXPECT_EQ(life.tunnelStatus(), "stopped");
}

// A quit while a wake-up recovery runs: the extension, which the recovery put in recovery mode,
// hears that the recovery is over while the link is still up, and answers.
TEST(ApplicationRoot, AQuitDuringAWakeRecoveryTellsTheExtensionToLeaveRecoveryMode) {
    using namespace std::chrono_literals;
    SupervisedLifecycle life;
    auto& manager = *life.manager;
    life.launch();
    ASSERT_TRUE(kv::testing::runUntil([&] { return life.linked(); }, 30s));

    kv::testing::CapturedLog lines{kv::app::appLog()};
    manager.wake().handleSystemSleep();
    manager.wake().handleSystemWake();
    // In recovery mode, and the coordinator lets the system settle before it checks.
    ASSERT_TRUE(kv::testing::runUntil([&] { return lines.has("✅ [Coordinator] EXT已进入恢复模式"); }, 10s));
    ASSERT_TRUE(life.app->recoveryCoordinator()->hasRecoveryTask());

    LifecycleTermination hook(manager.termination());
    SilentAlerts alerts;
    bool quit = false;
    QuitController quitter(life.app->extensionControl(), &hook, alerts, life.app->scheduler(), [&] { quit = true; });
    quitter.requestQuit();
    ASSERT_TRUE(kv::testing::runUntil([&] { return quit; }, 30s));
    EXPECT_EQ(lines.countExactly("✅ [Coordinator] EXT已退出恢复模式"), 1u);
    EXPECT_FALSE(life.app->xpcClient().hasLink());
    EXPECT_TRUE(alerts.shown.empty());
}
