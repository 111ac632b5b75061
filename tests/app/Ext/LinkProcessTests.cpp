// The link against the real extension program on a private socket folder.

#include "support/AppLinkFixture.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "tests/support/ProcessTestSupport.hpp"

using namespace kv::testing;
using kv::testing::ExtensionProcess;

/// The link to the real extension program with the stand-in provider: connected, the profile
/// sent and applied.
class RealExtensionLinkTest : public LinkTest {
protected:
    ExtensionProcess extension{
        std::map<std::string, std::string>{{"KV_EXT_STUB_PROVIDER", "1"}}, {}, kv::testing::kTestingExtension};

    void linkAndSendProfile() {
        ASSERT_TRUE(extension.waitReady());
        kv::app::XPCClientSettings settings;
        settings.socketPath = extension.socketPath();
        useClient(settings);
        ASSERT_EQ(connect(), true);
        // The extension reports ready before its stand-in provider has registered, and a profile
        // that comes before the provider is refused. The provider's first statistics push (its
        // relayed connection, sent once it has registered) is the sign that it is there.
        ASSERT_TRUE(kv::testing::runUntil(
            [&] { return connections.connections().size() == 1 && connections.totalReceivedBytes() > 0; }, 10s));
        Completion<bool> sent;
        client->sendProfile(kv::ByteBuffer(kv::testing::kValidProfile.begin(), kv::testing::kValidProfile.end()),
                            sent.handler());
        ASSERT_TRUE(kv::testing::runUntil([&] { return sent.done(); }));
        EXPECT_EQ(sent.value, true);
    }
};

TEST_F(RealExtensionLinkTest, TakesTheHandshakeAndProfileAndPushesStatistics) {
    ASSERT_NO_FATAL_FAILURE(linkAndSendProfile());
    EXPECT_EQ(connections.connections().front().proxyConnection.source, "stub");

    // The bytes of the relayed connection keep growing.
    const auto first = connections.totalReceivedBytes();
    ASSERT_TRUE(kv::testing::runUntil([&] { return connections.totalReceivedBytes() > first; }));
    EXPECT_TRUE(lifecycle.lastDataFlow.has_value());

    client->stop();
    kv::testing::drainPosted();
    EXPECT_EQ(lifecycle.disconnections, 0);
}

TEST_F(RealExtensionLinkTest, ALinkReplacedByAnotherConnectionIsNoticedAndMadeAgain) {
    ASSERT_NO_FATAL_FAILURE(linkAndSendProfile());
    ASSERT_TRUE(kv::testing::runUntil([&] { return connections.totalReceivedBytes() > 0; }));
    client->startConnectionHealthCheck();

    // Another connection of the application's program takes the link: the pushes go there.
    TestApp other(extension.socketPath());
    ASSERT_EQ(other.call(kv::ProviderCommunicationSelectors::initExtension), kv::ipc::Values{kv::ipc::Value(true)});
    ASSERT_TRUE(other.waitFor([&] { return !other.stats.empty(); }));

    // The heartbeat learns it: three refused heartbeats end the link and tell the lifecycle,
    // whose reconnection links again.
    for (int beat = 1; beat <= 3 && client->hasLink(); ++beat) {
        advance(5s);
        ASSERT_TRUE(kv::testing::runUntil(
            [&] { return client->consecutiveHeartbeatFailures() == beat || !client->hasLink(); }));
    }
    ASSERT_TRUE(kv::testing::runUntil([&] { return !client->hasLink() && lifecycle.disconnections == 1; }));
    ASSERT_EQ(connect(), true);
    const auto before = connections.totalReceivedBytes();
    EXPECT_TRUE(kv::testing::runUntil([&] { return connections.totalReceivedBytes() > before; }))
        << "the pushes did not come back";
    EXPECT_EQ(other.call(kv::ProviderCommunicationSelectors::initExtension), kv::ipc::Values{kv::ipc::Value(false)});
    client->stop();
    kv::testing::drainPosted();
}
