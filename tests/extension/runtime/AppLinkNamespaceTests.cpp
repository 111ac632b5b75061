// The application's link against processes of the same user that are not the application: the
// shipped extension runs its capture in a network namespace of the test's own, this test plays
// the application (KESTRELVANE_APP_PROGRAM names its program) and kv-link-bystander, another
// program of the same user, connects beside it.

#include "tests/support/BackgroundProcess.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/RelayTestSupport.hpp"
#include "tests/support/Servers.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using kv::ipc::Value;
using kv::ipc::Values;
using S = kv::ProviderCommunicationSelectors;
using asio::ip::tcp;

constexpr std::uint16_t kHeldSocksPort = 1080, kHeldServerPort = 8080;

/// The test's connections to the server go through microsocks. Only the test's: microsocks runs
/// in the same namespace, and its own connection to the server, captured under a rule for every
/// application, would go through it again, and so on.
const std::string kHeldProfile =
    "<ProxyProfile><ProxyList><Proxy><id>ms</id><type>SOCKS5</type><Options/><Port>1080</Port>"
    "<Address>127.0.0.1</Address></Proxy></ProxyList><RuleList><Rule><enabled>true</enabled><Name>Held</Name>"
    "<Action><type>Proxy</type>ms</Action><Applications>kv_extension_tests</Applications><Ports>8080</Ports>"
    "<Targets>10.77.0.2</Targets></Rule></RuleList></ProxyProfile>";

std::string bystanderReport(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AppLinkNamespace, BystandersOfTheApplicationsUserNeitherTakeTheLinkNorEndTheExtension) {
    if (!kv::testing::haveProgram("microsocks")) GTEST_SKIP() << "microsocks is needed";
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    kv::testing::NamespaceThread thread(*ns);
    ASSERT_TRUE(thread.ok()) << "cannot enter the test namespace";
    std::unique_ptr<kv::testing::HttpEchoServer> server;
    std::optional<tcp::socket> held;
    thread.call([&] {
        server = std::make_unique<kv::testing::HttpEchoServer>(
            thread.io(), tcp::endpoint(asio::ip::make_address("10.77.0.2"), kHeldServerPort));
        return 0;
    });
    const std::vector<std::string> inNamespace = {"ip", "netns", "exec", ns->name()};
    auto socksCommand = inNamespace;
    for (std::string arg : {"microsocks", "-i", "127.0.0.1", "-p", "1080"}) socksCommand.push_back(arg);
    kv::testing::BackgroundProcess socks(socksCommand);
    ASSERT_TRUE(socks.started());
    ASSERT_TRUE(thread.call([] { return kv::testing::waitForListener(kHeldSocksPort); }))
        << "microsocks is not listening";

    // Probes every 100 ms: a bystander that held the link unanswered would end the extension
    // within a second.
    kv::testing::ExtensionProcess ext({{"KV_EXT_STATS_INTERVAL_MS", "100"},
                                       {"KV_EXT_HEALTH_CHECK_INTERVAL_MS", "100"},
                                       {"KV_EXT_HEALTH_CHECK_TIMEOUT_MS", "300"},
                                       {"KV_EXT_TOLERANCE_HEALTH_CHECK_TIMEOUT_MS", "300"},
                                       {"KV_EXT_WAKEUP_TOLERANCE_MS", "1"},
                                       {"KV_EXT_SHUTDOWN_DELAY_MS", "50"},
                                       {"KV_EXT_TIMEOUT_EXIT_DELAY_UNIT_MS", "100"}},
                                      inNamespace);
    ASSERT_TRUE(ext.waitReady());
    kv::testing::TestApp app(ext.socketPath());
    ASSERT_EQ(app.call(S::initExtension), Values{Value(true)});
    EXPECT_EQ(app.call(S::receiveProfile, {Value::data(kHeldProfile)}), Values{Value(false)});
    auto started = kv::testing::providerControl(ext.runDirectory() / "provider-control.sock", {{"command", "start"}});
    ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no answer");
    // One relayed connection stays open: the connection table is pushed all along.
    ASSERT_TRUE(thread.call([&] {
        held.emplace(thread.io());
        std::error_code ec;
        held->connect(tcp::endpoint(asio::ip::make_address("10.77.0.2"), kHeldServerPort), ec);
        return !ec;
    }));
    ASSERT_TRUE(app.waitFor([&] {
        return app.stats.size() >= 3 && !app.stats.back().connections.empty() && app.healthChecks >= 3;
    })) << "no table with the held connection was pushed";

    // 300 handshakes, each on a connection of its own, then 32 idle connections.
    kv::testing::TempDir dir("kv-bystander");
    const auto report = dir.path() / "report";
    kv::testing::BackgroundProcess bystander(
        {KV_LINK_BYSTANDER, ext.socketPath().string(), report.string(), "32", "300"});
    ASSERT_TRUE(bystander.started());
    ASSERT_TRUE(kv::testing::pollUntil([&] { return std::filesystem::exists(report); }, 60s));
    EXPECT_EQ(bystanderReport(report), "answered 0 refused 300");

    // The application keeps its pushes and probes while the idle ones stay, for many times
    // the failures that end the extension.
    std::size_t pushes = 0;
    int probes = 0;
    {
        std::lock_guard lock(app.mutex);
        pushes = app.stats.size();
        probes = app.healthChecks;
    }
    ASSERT_TRUE(app.waitFor([&] { return app.stats.size() >= pushes + 20 && app.healthChecks >= probes + 20; }, 30s));
    EXPECT_FALSE(ext.waitExit(0ms)) << "the extension ended";
    {
        std::lock_guard lock(app.mutex);
        EXPECT_FALSE(app.stats.back().connections.empty());
    }
    const pid_t bystanderPid = bystander.pid();
    bystander.stop();
    EXPECT_EQ(bystanderReport(report), "answered 0 refused 300 idle-closed 32");

    EXPECT_EQ(app.call(S::getHealthStatus), (Values{Value(true), Value(true)}));
    EXPECT_EQ(app.call(S::initExtension), Values{Value(true)}) << "the link is still the application's";
    // The refusals reach the application's log, but not 332 times.
    std::lock_guard lock(app.mutex);
    int rejections = 0;
    for (const auto& record : app.logs)
        if (record.message.find("rejected XPC connection from pid " + std::to_string(bystanderPid)) !=
            std::string::npos)
            ++rejections;
    EXPECT_GE(rejections, 1);
    EXPECT_LE(rejections, 4);

    thread.call([&] {
        held.reset();
        server.reset();
        return 0;
    });
}

}  // namespace
