// The recovery against the application's real client and a stand-in extension on a
// real socket; the recovery's waits run on real time (about 4 s).

#include "app/Ext/Recovery/WakeupRecoveryCoordinator.hpp"

#include "support/AppLinkFixture.hpp"
#include "tests/support/Clocks.hpp"

using namespace kv::testing;
using S = kv::ProviderCommunicationSelectors;

// Starts with the extension listening but no link, so the run has to connect, send the profile and
// start the service through the real client.
TEST_F(LinkTest, RecoveryRebuildsTheLinkAndRestartsTheService) {
    ext.start();
    ASSERT_FALSE(client->hasLink());
    kv::task::QtScheduler realTime(kv::testing::systemClock());
    // Kept in a local variable for the whole test because the coordinator holds its link only
    // weakly.
    auto recoveryLink = std::make_shared<kv::app::XPCClientRecoveryLink>(*client);
    const std::string profile = "<ProxyProfile/>";
    auto coordinator = kv::app::WakeupRecoveryCoordinator::create(
        {recoveryLink, delegate,
         [this, profile](std::function<void(bool)> done) {
             client->sendProfile(kv::ByteBuffer(profile.begin(), profile.end()), std::move(done));
         }},
        realTime);

    std::optional<bool> succeeded;
    // The coroutine reports through a reference to the test's variable, which stays empty while
    // the run is going on and is what the wait below looks at.
    auto run = [](std::shared_ptr<kv::app::WakeupRecoveryCoordinator> c, std::optional<bool>& out) -> kv::task::Task {
        try {
            auto recovery = c->startRecovery(std::chrono::seconds(180));
            co_await recovery;
            out = true;
        } catch (const std::exception&) {
            out = false;
        }
    };
    run(coordinator, succeeded);
    // The run needs 2 s to settle and 2 s before its first connect, so 20 s is only an upper
    // bound.
    ASSERT_TRUE(kv::testing::runUntil([&] { return succeeded.has_value(); }, 20s));
    EXPECT_EQ(succeeded, true);
    EXPECT_TRUE(client->hasLink());
    EXPECT_EQ(coordinator->currentPhase(), kv::app::RecoveryPhase::completed());

    // No enter message appears because there was no link at the start. The profile arrives twice,
    // once after the reconnection and once before the forced start.
    const std::vector<std::string> expected{std::string(S::initExtension),   std::string(S::receiveProfile),
                                            std::string(S::receiveProfile),  std::string(S::forceStartProxyService),
                                            std::string(S::getHealthStatus), std::string(S::isProxyServiceRunning),
                                            std::string(S::exitRecoveryMode)};
    // Every call was answered before the run ended.
    std::vector<std::string> selectors;
    for (const auto& call : ext.calls()) selectors.push_back(call.selector);
    EXPECT_EQ(selectors, expected);
    // A finished run must leave no guard or wait behind on the scheduler.
    EXPECT_EQ(realTime.pendingCount(), 0u);
}
