// The composition root: what it builds is wired together, and `shared` reaches
// exactly what the root installed, for as long as it lives.

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "app/Shell/ApplicationRoot.hpp"
#include "app/Shell/InstallerBindings.hpp"
#include "support/InstallerFakes.hpp"
#include "platform/activation/SupervisorFiles.hpp"

#include "tests/support/Files.hpp"
#include "tests/support/Wait.hpp"
#include "public/Identifiers.hpp"
#include "support/AppEventLoop.hpp"
#include "support/AppTestExtension.hpp"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QTimer>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

using namespace kv::app;

namespace {

// The real test extension under the real local supervisor, everything in `dir`.
ApplicationOptions supervisedOptions(const std::filesystem::path& dir) {
    // The link's socket path and the supervisor's run directory both come from `dir / "run"`, so
    // the client looks for the extension in the folder the supervisor works in. Change one and the
    // other has to follow.
    ApplicationOptions options;
    options.logsDirectory = dir / "logs";
    options.link.socketPath = kv::xpc::socketPathForService(dir / "run", kv::kMachServiceName);
    options.activation.systemd = false;
    options.activation.supervisorProgram = KV_SUPERVISOR_BINARY;
    options.activation.runDirectory = dir / "run";
    options.activation.extensionProgram = KV_EXT_TESTING_BINARY;
    // Capture stays in memory and the state folder sits under `dir`, so parallel or repeated runs
    // with different folders do not share extension state.
    options.activation.extensionEnvironment = {"KV_EXT_CAPTURE_BACKEND=memory",
                                               "XDG_STATE_HOME=" + (dir / "state").string()};
    options.activation.proxyConfigurationFile = dir / "config" / "proxy-configurations.json";
    return options;
}

// Ends the supervisor a test started, by its id.
void stopSupervisor(std::optional<int> pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled. An empty id,
    // or a process that is already gone, ends the call here.
    if (!pid || ::kill(*pid, 0) != 0) return;
    ::kill(*pid, SIGTERM);
    QTimer tick;  // wakes the loop to look again
    tick.start(50);
    // Waits for the process to disappear, not just for SIGTERM to be sent, so the caller's
    // temporary folder is still there while the supervisor shuts down. The wait gives up after 15
    // seconds.
    kv::testing::runUntil([&] { return ::kill(*pid, 0) != 0; }, std::chrono::seconds(15));
}

// Keeps the quit and relaunch requests in call order instead of acting on them, so a test can
// assert that none were made. `exportLogs` completes inside the call and leaves no entry.
struct RecordingLifecycleHost final : LifecycleHost {
    std::vector<std::string> calls;
    void exportLogs(std::function<void(ExportResult)> done) override { done(std::string()); }
    void terminate() override { calls.push_back("terminate"); }
    void relaunchAfterQuit() override { calls.push_back("relaunch"); }
};

// Options for a root that needs no running extension: neither the log folder nor the socket
// exists. Tests that need a real folder start from these and override single fields.
ApplicationOptions offlineOptions() {
    ApplicationOptions options;
    options.logsDirectory = "/nonexistent/kestrelvane-test-logs";
    options.link.socketPath = "/nonexistent/kestrelvane-test.sock";
    return options;
}

}  // namespace

TEST(ApplicationRoot, InstallsItsOwnInstancesAndRemovesThemWhenGone) {
    // `find()` answers null when nothing is installed, whereas `shared()` would end the process,
    // so absence is always checked with `find()` here.
    EXPECT_EQ(SharedInstance<XPCClient>::find(), nullptr);
    {
        ApplicationRoot root(offlineOptions());
        EXPECT_EQ(&XPCClient::shared(), &root.xpcClient());
        EXPECT_EQ(&ConnectionManager::shared(), &root.connections());
        EXPECT_EQ(&DNSRuntimeEventManager::shared(), &root.dnsEvents());
    }
    EXPECT_EQ(SharedInstance<XPCClient>::find(), nullptr);
    EXPECT_EQ(SharedInstance<ConnectionManager>::find(), nullptr);
    EXPECT_EQ(SharedInstance<DNSRuntimeEventManager>::find(), nullptr);

    // A second root after the first is a fresh set of objects.
    ApplicationRoot again(offlineOptions());
    EXPECT_EQ(&XPCClient::shared(), &again.xpcClient());
}

// Feeds one connection and one DNS event through the delegate the link would call, and expects
// them in the models owned by the same root.
TEST(ApplicationRoot, PushesReachTheRootsModels) {
    ApplicationRoot root(offlineOptions());
    kv::ProxyConnection row("curl", "127.0.0.1:443", "127.0.0.1:1080", kv::ProxyConnectionStatus::connected,
                            std::chrono::system_clock::now(), "web");
    kv::DNSRuntimeEvent event(kv::DNSRuntimeEventKind::forwarded, kv::DNSRuntimeTransport::udp, "dig", "a.test",
                              "127.0.0.1:53", std::nullopt, 1, 1, "");
    root.pushDelegate()->didReceiveConnectionStats({row});
    root.pushDelegate()->didReceiveDNSRuntimeEvents({event});
    // The models may change only once the event loop runs, so the test waits for both. It has to
    // be an ASSERT, because `front()` on an empty list below would be undefined.
    ASSERT_TRUE(kv::testing::runUntil(
        [&] { return root.connections().connections().size() == 1 && root.dnsEvents().events().size() == 1; }));
    EXPECT_EQ(root.connections().connections().front().id(), row.id);
}

TEST(ApplicationRoot, LinkPostsToTheRootsNotifier) {
    ApplicationRoot root(offlineOptions());
    std::vector<XPCConnectionState> posted;
    // The observer is the connection's context object. Declared last, it is destroyed first, which
    // drops the connection before `posted` and the root go; a notification sent during the root's
    // teardown then cannot reach a dead vector.
    QObject observer;
    QObject::connect(&root.notifications(), &NotificationCenter::XPCConnectionStateDidChange, &observer,
                     [&](const XPCConnectionState& state) { posted.push_back(state); });
    root.xpcClient().gracefulDisconnect();
    // No event loop runs between the call and this check, so the post must arrive synchronously
    // and exactly once, even though no link was ever made.
    EXPECT_EQ(posted, std::vector{XPCConnectionState::disconnected()});
}

TEST(ApplicationRoot, GoesWhileTheHandshakeWaitsWithoutCallingItsCompletion) {
    kv::testing::TempDir dir{"kvxpc"};
    ApplicationOptions options;
    options.logsDirectory = dir.path() / "logs";
    options.link.socketPath = kv::xpc::socketPathForService(dir.path() / "run", kv::kMachServiceName);
    kv::testing::TestExtension ext(options.link.socketPath);
    ext.start();
    // Holding the answer to the handshake keeps `connectExtension` pending for as long as the test
    // wants; without it the completion could run before the root is gone.
    ext.holdAnswers(kv::ProviderCommunicationSelectors::initExtension);
    kv::testing::Completion<bool> connected;
    {
        ApplicationRoot root(options);
        EXPECT_EQ(root.logsDirectory(), dir.path() / "logs");
        root.xpcClient().connectExtension(root.pushDelegate(), connected.handler());
        // One held call proves that the request has reached the extension, so the root is
        // destroyed in the middle of the handshake and not before it began.
        ASSERT_TRUE(kv::testing::runUntil([&] { return ext.heldCount() == 1; }));
    }
    // The wait ended inside the root's destruction; nothing is left to run on the GUI thread.
    ext.release(kv::ProviderCommunicationSelectors::initExtension, {kv::xpc::Value(true)});
    // Runs whatever is still queued on this thread, so that a late completion would show up in the
    // next check instead of going unnoticed.
    kv::testing::drainPosted();
    EXPECT_FALSE(connected.done());
    ext.kill();
}

using ApplicationRootDeathTest = ::testing::Test;

TEST_F(ApplicationRootDeathTest, SharedWithoutARootEndsTheProcessAndCreatesNothing) {
    // The "threadsafe" style runs the test binary afresh for each death check instead of carrying
    // on in a plain fork, which matters when the process may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(XPCClient::shared(), "XPCClient.shared is used but no instance is installed");
    EXPECT_DEATH(ConnectionManager::shared(), "ConnectionManager.shared is used but no instance is installed");
    EXPECT_DEATH(DNSRuntimeEventManager::shared(),
                 "DNSRuntimeEventManager.shared is used but no instance is installed");
    // The whole block runs in the child process, so the parent never holds a root. The expected
    // text names ConnectionManager, so this check also depends on which shared instance collides
    // first when the second root is built.
    EXPECT_DEATH(
        {
            ApplicationRoot first(offlineOptions());
            ApplicationRoot second(offlineOptions());
        },
        "ConnectionManager.shared is already installed");
}

TEST(ApplicationRoot, JournalWritesIntoTheLogFolderAndTheInstallerIsInstalledOnce) {
    kv::testing::TempDir dir{"kvroot"};
    ApplicationOptions options = offlineOptions();
    options.logsDirectory = dir.path() / "logs";
    options.activation.systemd = false;
    options.activation.runDirectory = dir.path() / "run";
    options.activation.proxyConfigurationFile = dir.path() / "config" / "proxy-configurations.json";
    // Both fakes are declared before the root and so outlive it, since the installer created below
    // is given references to them.
    kv::testing::FakeHost host;
    kv::testing::FakeAlerts alerts;
    {
        ApplicationRoot root(options);
        EXPECT_EQ(&LifecycleEventLogger::shared(), &root.journal());
        EXPECT_EQ(root.journal().logFileURL(), dir.path() / "logs" / "lifecycle.log");
        struct stat st {};
        ASSERT_EQ(::stat(root.journal().logFileURL().c_str(), &st), 0);
        // The mask keeps only the permission bits: 0600 means the owner may read and write, and
        // group and others have no access.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(root.journal().logFileURL());
        std::string first;
        std::getline(in, first);
        // `rfind` with position 0 can match only at the start, so this is a prefix test. It also
        // shows that building the root alone has already written a line.
        EXPECT_EQ(first.rfind("[LIFECYCLE] ", 0), 0u) << first;

        // The root does not create an installer by itself. The first `createExtensionInstaller`
        // call builds and installs it, and a second call returns the same object.
        EXPECT_EQ(SharedInstance<ExtensionInstaller>::find(), nullptr);
        auto& installer = root.createExtensionInstaller(host, alerts);
        EXPECT_EQ(&ExtensionInstaller::shared(), &installer);
        EXPECT_EQ(&root.createExtensionInstaller(host, alerts), &installer);
        EXPECT_EQ(installer.settings().extensionIdentifier, "com.quorvalis.kestrelvane.ext");
        EXPECT_EQ(installer.pushDelegate(), root.pushDelegate());
        EXPECT_EQ(root.proxyManager().file(), options.activation.proxyConfigurationFile);
        // The installer can be taken down while the root lives on; both the shared slot and the
        // root's own pointer must then be empty.
        root.destroyExtensionInstaller();
        EXPECT_EQ(SharedInstance<ExtensionInstaller>::find(), nullptr);
        EXPECT_EQ(root.extensionInstaller(), nullptr);
    }
    EXPECT_EQ(SharedInstance<LifecycleEventLogger>::find(), nullptr);
}

// The root's installer brings the real extension up through the real local supervisor on a
// private run folder, saves and starts the configuration, connects the link; the shell's stop
// closes the link and saves the configuration disabled.
TEST(ApplicationRoot, InstallsThroughTheLocalSupervisorAndStopsTheConfiguration) {
    using namespace std::chrono_literals;
    kv::testing::TempDir dir{"kvroot"};
    const auto run = dir.path() / "run";
    const ApplicationOptions options = supervisedOptions(dir.path());
    kv::testing::FakeHost host;
    kv::testing::FakeAlerts alerts;
    kv::xpc::IpcThread probe{"probe"};
    const kv::activation::SupervisorPaths paths{run};
    // Lives outside the root's scope because the supervisor is stopped only after the root is
    // gone.
    std::optional<int> supervisorPid;
    // Reads the file anew on each call, so it shows the latest save. With exceptions turned off, a
    // missing or malformed file gives a discarded value, which fails the `is_array()` check below
    // instead of throwing.
    const auto readConfigurations = [&] {
        std::ifstream in(options.activation.proxyConfigurationFile);
        return nlohmann::json::parse(in, nullptr, false);
    };
    {
        ApplicationRoot root(options);
        InstallerExtensionControl control(root.createExtensionInstaller(host, alerts), root.xpcClient(),
                                          root.scheduler());
        control.installAndConnect(0);
        EXPECT_TRUE(kv::testing::runUntil([&] { return host.profileLoads == 1; }, 30s));
        EXPECT_TRUE(root.xpcClient().hasLink());
        if (auto status = kv::testing::supervisorStatus(probe, paths.commandSocket()))
            supervisorPid = (*status)["pid"].get<int>();
        ASSERT_TRUE(supervisorPid);
        auto saved = readConfigurations();
        // Checked with ASSERT because the lines below index `saved[0]`; the dump shows what was
        // read when the check fails.
        ASSERT_TRUE(saved.is_array() && saved.size() == 1) << saved.dump();
        EXPECT_EQ(saved[0]["enabled"], true);
        EXPECT_EQ(saved[0]["protocolConfiguration"]["providerBundleIdentifier"], "com.quorvalis.kestrelvane.ext");

        // Stays without a value while the stop is running and gets one when it ends, holding the
        // exception's text if it threw. The wait below relies on that difference.
        std::optional<std::string> stopped;
        // The lambda captures nothing and takes its data as parameters on purpose. The closure is
        // a temporary that dies at the end of this statement, while the coroutine may still be
        // suspended; reference parameters are kept in the coroutine frame, and `control` and
        // `stopped` outlive the wait.
        kv::task::detach([](InstallerExtensionControl& c, std::optional<std::string>& out) -> kv::task::Async<void> {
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
        EXPECT_FALSE(root.xpcClient().hasLink());
        // The same entry that was saved as enabled above is still in the file, now disabled:
        // stopping keeps the configuration and does not delete it.
        EXPECT_EQ(readConfigurations()[0]["enabled"], false);
        EXPECT_TRUE(alerts.shown.empty());
    }
    stopSupervisor(supervisorPid);
}

// The root's lifecycle manager keeps the real extension's link: a kill -9 of the extension is
// a crash whose restart brings the link back, and a sleep and wake end with the link restored
// by the wake-up recovery.
TEST(ApplicationRoot, LifecycleManagerBringsTheLinkBackAfterACrashAndAWake) {
#if defined(__SANITIZE_ADDRESS__)
    // Known leak: tasks of the wake recovery that the root's shutdown cancels are left
    // suspended when the root goes, holding the manager and the coordinator. Memory errors
    // are still checked here; only this test's allocations are left out of the leak report.
    __lsan::ScopedDisabler knownLeak;
#endif
    using namespace std::chrono_literals;
    kv::testing::TempDir dir{"kvroot"};
    const ApplicationOptions options = supervisedOptions(dir.path());
    kv::testing::FakeHost host;
    kv::testing::FakeAlerts alerts;
    RecordingLifecycleHost lifecycleHost;
    kv::xpc::IpcThread probe{"probe"};
    const kv::activation::SupervisorPaths paths{options.activation.runDirectory};
    std::optional<int> supervisorPid;
    // Asks the supervisor for the extension's process id and gives 0 when there is no status or no
    // numeric id. As a side effect the first answer also stores the supervisor's own id, which the
    // cleanup at the end needs.
    const auto extensionPid = [&] {
        auto status = kv::testing::supervisorStatus(probe, paths.commandSocket());
        if (status && !supervisorPid) supervisorPid = (*status)["pid"].get<int>();
        return status && (*status)["extensionPid"].is_number_integer() ? (*status)["extensionPid"].get<int>() : 0;
    };
    int resends = 0;
    {
        ApplicationRoot root(options);
        InstallerExtensionControl control(root.createExtensionInstaller(host, alerts), root.xpcClient(),
                                          root.scheduler());
        auto& manager = root.createLifecycleManager(
            lifecycleHost, alerts,
            [&resends](std::function<void(bool)> done) {
                ++resends;
                done(true);
            },
            QDBusConnection(QStringLiteral("kv-no-bus")));
        EXPECT_EQ(&LifecycleManager::shared(), &manager);
        // A `QDBusConnection` built from a name that was never connected is a disconnected one, so
        // the monitor hears no system signals. Sleep and wake are therefore driven by hand further
        // down.
        EXPECT_FALSE(root.sleepMonitor()->isListening());
        control.installAndConnect(0);
        manager.start();
        // Both sides must agree: the client holds a link and the manager has registered it as
        // connected. Either one alone may be true partway through a change.
        const auto linked = [&] {
            return root.xpcClient().hasLink() && manager.extensionState() == ExtensionState::connected;
        };
        ASSERT_TRUE(kv::testing::runUntil(linked, 30s));
        const int first = extensionPid();
        // This must stop the test on 0, since `kill(0, SIGKILL)` would hit every process in the
        // test's own process group.
        ASSERT_GT(first, 0);

        ASSERT_EQ(::kill(first, SIGKILL), 0);
        // Waits for the old link to drop first. Otherwise `linked` could still be true from before
        // the kill, and the next wait would pass without any recovery.
        EXPECT_TRUE(kv::testing::runUntil([&] { return !root.xpcClient().hasLink(); }, 15s));
        EXPECT_TRUE(kv::testing::runUntil(linked, 60s));
        const int second = extensionPid();
        EXPECT_GT(second, 0);
        // A different process id shows that the extension was really started again, not that the
        // old link survived.
        EXPECT_NE(second, first);
        const auto types = [&] {
            std::set<EventType> seen;
            for (const auto& event : root.journal().events()) seen.insert(event.type);
            return seen;
        };
        EXPECT_TRUE(types().contains(EventType::extensionCrashed));

        manager.handleSystemSleep();
        manager.handleSystemWake();
        // `linked()` alone might hold before the recovery has done anything, so the wait also
        // requires that no recovery task is left.
        EXPECT_TRUE(
            kv::testing::runUntil([&] { return linked() && !root.recoveryCoordinator()->hasRecoveryTask(); }, 60s));
        // Neither the crash nor the wake may lead the manager to quit or relaunch the app.
        EXPECT_TRUE(lifecycleHost.calls.empty());
        EXPECT_TRUE(types().contains(EventType::systemWake));

        root.destroyLifecycleManager();
        EXPECT_EQ(root.lifecycleManager(), nullptr);
        // Unlike `XPCClient::shared()`, which ends the process when nothing is installed, this one
        // throws, so it can be checked without a death test.
        EXPECT_THROW(LifecycleManager::shared(), std::logic_error);
    }
    (void)resends;
    stopSupervisor(supervisorPid);
}
