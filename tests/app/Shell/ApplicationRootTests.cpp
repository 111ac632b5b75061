// The composition root: what it builds is wired together, and `shared` reaches
// exactly what the root installed, for as long as it lives.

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

#include <QTimer>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

using namespace kv::app;

namespace {

ApplicationOptions offlineOptions() {
    ApplicationOptions options;
    options.logsDirectory = "/nonexistent/kestrelvane-test-logs";
    options.link.socketPath = "/nonexistent/kestrelvane-test.sock";
    return options;
}

}  // namespace

TEST(ApplicationRoot, InstallsItsOwnInstancesAndRemovesThemWhenGone) {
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

TEST(ApplicationRoot, PushesReachTheRootsModels) {
    ApplicationRoot root(offlineOptions());
    kv::ProxyConnection row("curl", "127.0.0.1:443", "127.0.0.1:1080", kv::ProxyConnectionStatus::connected,
                            std::chrono::system_clock::now(), "web");
    kv::DNSRuntimeEvent event(kv::DNSRuntimeEventKind::forwarded, kv::DNSRuntimeTransport::udp, "dig", "a.test",
                              "127.0.0.1:53", std::nullopt, 1, 1, "");
    root.pushDelegate()->didReceiveConnectionStats({row});
    root.pushDelegate()->didReceiveDNSRuntimeEvents({event});
    ASSERT_TRUE(kv::testing::runUntil(
        [&] { return root.connections().connections().size() == 1 && root.dnsEvents().events().size() == 1; }));
    EXPECT_EQ(root.connections().connections().front().id(), row.id);
}

TEST(ApplicationRoot, LinkPostsToTheRootsNotifier) {
    ApplicationRoot root(offlineOptions());
    std::vector<XPCConnectionState> posted;
    QObject observer;
    QObject::connect(&root.notifications(), &NotificationCenter::XPCConnectionStateDidChange, &observer,
                     [&](const XPCConnectionState& state) { posted.push_back(state); });
    root.xpcClient().gracefulDisconnect();
    EXPECT_EQ(posted, std::vector{XPCConnectionState::disconnected()});
}

TEST(ApplicationRoot, GoesWhileTheHandshakeWaitsWithoutCallingItsCompletion) {
    kv::testing::TempDir dir{"kvxpc"};
    ApplicationOptions options;
    options.logsDirectory = dir.path() / "logs";
    options.link.socketPath = kv::xpc::socketPathForService(dir.path() / "run", kv::kMachServiceName);
    kv::testing::TestExtension ext(options.link.socketPath);
    ext.start();
    ext.holdAnswers(kv::ProviderCommunicationSelectors::initExtension);
    kv::testing::Completion<bool> connected;
    {
        ApplicationRoot root(options);
        EXPECT_EQ(root.logsDirectory(), dir.path() / "logs");
        root.xpcClient().connectExtension(root.pushDelegate(), connected.handler());
        ASSERT_TRUE(kv::testing::runUntil([&] { return ext.heldCount() == 1; }));
    }
    // The wait ended inside the root's destruction; nothing is left to run on the GUI thread.
    ext.release(kv::ProviderCommunicationSelectors::initExtension, {kv::xpc::Value(true)});
    kv::testing::drainPosted();
    EXPECT_FALSE(connected.done());
    ext.kill();
}

using ApplicationRootDeathTest = ::testing::Test;

TEST_F(ApplicationRootDeathTest, SharedWithoutARootEndsTheProcessAndCreatesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(XPCClient::shared(), "XPCClient.shared is used but no instance is installed");
    EXPECT_DEATH(ConnectionManager::shared(), "ConnectionManager.shared is used but no instance is installed");
    EXPECT_DEATH(DNSRuntimeEventManager::shared(),
                 "DNSRuntimeEventManager.shared is used but no instance is installed");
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
    kv::testing::FakeHost host;
    kv::testing::FakeAlerts alerts;
    {
        ApplicationRoot root(options);
        EXPECT_EQ(&LifecycleEventLogger::shared(), &root.journal());
        EXPECT_EQ(root.journal().logFileURL(), dir.path() / "logs" / "lifecycle.log");
        struct stat st {};
        ASSERT_EQ(::stat(root.journal().logFileURL().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(root.journal().logFileURL());
        std::string first;
        std::getline(in, first);
        EXPECT_EQ(first.rfind("[LIFECYCLE] ", 0), 0u) << first;

        EXPECT_EQ(SharedInstance<ExtensionInstaller>::find(), nullptr);
        auto& installer = root.createExtensionInstaller(host, alerts);
        EXPECT_EQ(&ExtensionInstaller::shared(), &installer);
        EXPECT_EQ(&root.createExtensionInstaller(host, alerts), &installer);
        EXPECT_EQ(installer.settings().extensionIdentifier, "com.quorvalis.kestrelvane.ext");
        EXPECT_EQ(installer.pushDelegate(), root.pushDelegate());
        EXPECT_EQ(root.proxyManager().file(), options.activation.proxyConfigurationFile);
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
    ApplicationOptions options;
    options.logsDirectory = dir.path() / "logs";
    options.link.socketPath = kv::xpc::socketPathForService(run, kv::kMachServiceName);
    options.activation.systemd = false;
    options.activation.supervisorProgram = KV_SUPERVISOR_BINARY;
    options.activation.runDirectory = run;
    options.activation.extensionProgram = KV_EXT_TESTING_BINARY;
    options.activation.extensionEnvironment = {"KV_EXT_CAPTURE_BACKEND=memory",
                                               "XDG_STATE_HOME=" + (dir.path() / "state").string()};
    options.activation.proxyConfigurationFile = dir.path() / "config" / "proxy-configurations.json";
    kv::testing::FakeHost host;
    kv::testing::FakeAlerts alerts;
    kv::xpc::IpcThread probe{"probe"};
    const kv::activation::SupervisorPaths paths{run};
    std::optional<int> supervisorPid;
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
        ASSERT_TRUE(saved.is_array() && saved.size() == 1) << saved.dump();
        EXPECT_EQ(saved[0]["enabled"], true);
        EXPECT_EQ(saved[0]["protocolConfiguration"]["providerBundleIdentifier"], "com.quorvalis.kestrelvane.ext");

        std::optional<std::string> stopped;
        kv::task::detach(
            [](InstallerExtensionControl& c, std::optional<std::string>& out) -> kv::task::Async<void> {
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
        EXPECT_EQ(readConfigurations()[0]["enabled"], false);
        EXPECT_TRUE(alerts.shown.empty());
    }
    // The supervisor this test started, by its id.
    if (supervisorPid && ::kill(*supervisorPid, 0) == 0) {
        ::kill(*supervisorPid, SIGTERM);
        QTimer tick;  // wakes the loop to look again
        tick.start(50);
        kv::testing::runUntil([&] { return ::kill(*supervisorPid, 0) != 0; }, 15s);
    }
}
