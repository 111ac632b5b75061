// The link against the real extension program on a private socket folder.

#include "support/AppLinkFixture.hpp"
#include "tests/support/ProcessTestSupport.hpp"

using namespace kv::testing;
using kv::testing::ExtensionProcess;

TEST_F(LinkTest, RealExtensionTakesTheHandshakeAndProfileAndPushesStatistics) {
    ExtensionProcess extension(std::map<std::string, std::string>{{"KV_EXT_STUB_PROVIDER", "1"}}, {},
                               kv::testing::kTestingExtension);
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
    EXPECT_EQ(connections.connections().front().proxyConnection.source, "stub");

    Completion<bool> sent;
    client->sendProfile(kv::ByteBuffer(kv::testing::kValidProfile.begin(), kv::testing::kValidProfile.end()),
                        sent.handler());
    ASSERT_TRUE(kv::testing::runUntil([&] { return sent.done(); }));
    EXPECT_EQ(sent.value, true);

    // The bytes of the relayed connection keep growing.
    const auto first = connections.totalReceivedBytes();
    ASSERT_TRUE(kv::testing::runUntil([&] { return connections.totalReceivedBytes() > first; }));
    EXPECT_TRUE(lifecycle.lastDataFlow.has_value());

    client->stop();
    kv::testing::drainPosted();
    EXPECT_EQ(lifecycle.disconnections, 0);
}
