// The profile store in front of the real extension program: the active profile's bytes
// travel over the link and the extension accepts them.

#include "app/Ext/XPCClient.hpp"
#include "app/Models/Profiles/ProfileManager.hpp"
#include "app/Shell/ShellTestSupport.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "support/AppLinkFixture.hpp"
#include "tests/support/MainScheduler.hpp"

using kv::testing::ExtensionProcess;
using ProfileDelivery = kv::testing::LinkTest;

TEST_F(ProfileDelivery, TheActiveProfileReachesTheRealExtension) {
    ExtensionProcess extension(std::map<std::string, std::string>{{"KV_EXT_STUB_PROVIDER", "1"}}, {},
                               kv::testing::kTestingExtension);
    // The client connects only after the extension reports ready.
    ASSERT_TRUE(extension.waitReady());
    kv::app::XPCClientSettings settings;
    settings.socketPath = extension.socketPath();
    useClient(settings);
    ASSERT_EQ(connect(), true);

    kv::testing::TempDir home;
    kv::app::UserDefaults defaults(home / "k.conf");
    // The manager sends through the fixture's connected client, so a resend crosses the real
    // socket instead of a stub.
    kv::app::ProfileSender& sender = *client;
    kv::app::ProfileManager profiles({home / "Profiles", home / "Old"}, defaults, sender, kv::testing::mainScheduler());
    // The file must be there before loading. As the only profile on disk with fresh settings, it
    // becomes the active one without being chosen.
    kv::testing::writeText(home / "Profiles/valid.ppx", kv::testing::kValidProfile);
    profiles.loadAllProfileFiles();
    ASSERT_EQ(profiles.activeProfileName(), "valid.ppx");
    EXPECT_TRUE(kv::testing::runAsync(profiles.resendActiveProfileToExtension()));

    // Stopping the client and running what it posted settles the link state first; the resend must
    // then answer false rather than throw or wait forever.
    client->stop();
    kv::testing::drainPosted();
    EXPECT_FALSE(kv::testing::runAsync(profiles.resendActiveProfileToExtension())) << "link down: false";
}
