// The composition root: what it builds is wired together, and `shared` reaches
// exactly what the root installed, for as long as it lives.

#include "app/Shell/ApplicationRoot.hpp"

#include "platform/XpcTestSupport.hpp"
#include "public/Identifiers.hpp"
#include "support/AppEventLoop.hpp"
#include "support/AppTestExtension.hpp"

#include <gtest/gtest.h>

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
    kv::xpc::test::TempDir dir;
    ApplicationOptions options;
    options.logsDirectory = dir.path / "logs";
    options.link.socketPath = kv::xpc::socketPathForService(dir.path / "run", kv::kMachServiceName);
    kv::testing::TestExtension ext(options.link.socketPath);
    ext.start();
    ext.holdAnswers(kv::ProviderCommunicationSelectors::initExtension);
    kv::testing::Completion<bool> connected;
    {
        ApplicationRoot root(options);
        EXPECT_EQ(root.logsDirectory(), dir.path / "logs");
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
