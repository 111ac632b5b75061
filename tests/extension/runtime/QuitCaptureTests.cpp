// The application's quit under traffic, in a network namespace of the test's own: the stop ends
// every captured connection; none hangs, none goes on undecided.

#include "extension/RestartCaptureSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace restart_capture {
namespace {

using kv::testing::capture::HoldingServer;

// The relay the extension runs: each ends its side in its own way.
class QuitCapture : public RestartCapture, public ::testing::WithParamInterface<const char*> {};

// The application's quit under traffic with a Proxy and a Block rule: its stop ends every
// captured connection before the table goes (the application gets a reset, the proxy's
// connection is closed) and sends none of them on undecided. The servers answer after 0.5 s, so
// that proxied requests are in flight when the stop comes.
TEST_P(QuitCapture, AStopUnderTrafficEndsEveryCapturedConnection) {
    if (!kv::testing::haveProgram("microsocks")) GTEST_SKIP() << "microsocks is needed";
    HoldingServer proxied(*thread, kProxiedPort, 500ms), blocked(*thread, kBlockedPort, 500ms);
    ASSERT_TRUE(proxied.ok() && blocked.ok());
    ASSERT_NO_FATAL_FAILURE(kv::testing::capture::startProxy(*ns, *thread, socks));

    const auto extensionLog = dir.path() / "ext.log";
    kv::testing::ExtensionProcess ext({{"KV_EXT_RELAY", GetParam()}}, {"ip", "netns", "exec", ns->name(), "sh", "-c",
                                                                       "exec \"$0\" 2>>" + extensionLog.string()});
    ASSERT_TRUE(ext.waitReady(20s)) << textOf(extensionLog);
    std::unique_ptr<kv::testing::TestApp> app;
    ASSERT_NO_FATAL_FAILURE(linkAndStart(app, *thread, ext.runDirectory(), profile()));

    TrafficClient client(*thread, 20ms);
    ASSERT_TRUE(kv::testing::pollUntil([&] { return client.answered(kProxiedPort) >= 5; }, 20s))
        << "nothing went through the proxy\n"
        << textOf(extensionLog);
    client.pause();
    const auto stopSent = std::chrono::steady_clock::now();
    const auto stopped = control(*thread, ext.runDirectory(), "stop");
    ASSERT_TRUE(stopped && stopped->value("ok", false)) << (stopped ? stopped->dump() : "no answer");
    EXPECT_FALSE(ns->hasTable());
    const auto requests = client.finish();

    std::set<std::uint16_t> reachedBlocked;
    for (const auto& peer : blocked.finish()) reachedBlocked.insert(peer.port);
    int reset = 0, hung = 0, leaked = 0;
    std::ostringstream hangs;
    for (const auto& request : requests) {
        if (request.outcome == Request::reset) ++reset;
        if (request.outcome == Request::timedOut || request.took >= 8s) {
            ++hung;
            hangs << "port " << request.port << " from " << request.sourcePort << ", connected "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(request.connected - stopSent).count()
                  << " ms after the stop was sent, outcome " << request.outcome << ", took " << request.took.count()
                  << " ms\n";
        }
        // Connected before the stop was asked for: captured, so decided by the rules.
        if (request.port == kBlockedPort && request.outcome != Request::notConnected && request.connected < stopSent &&
            reachedBlocked.contains(request.sourcePort))
            ++leaked;
    }
    EXPECT_EQ(hung, 0) << "connections hung after the stop:\n" << hangs.str() << textOf(extensionLog);
    EXPECT_EQ(leaked, 0) << "captured connections under the Block rule reached the server";
    EXPECT_GT(reset, 0) << "no connection was in flight at the stop; the test did not see one ended";
    const auto upstream = proxied.finish();
    EXPECT_EQ(std::count_if(upstream.begin(), upstream.end(), [](const auto& peer) { return !peer.closed; }), 0)
        << "connections towards the server stayed open after the stop";
}

INSTANTIATE_TEST_SUITE_P(Relays, QuitCapture, ::testing::Values("kernel", "splice"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace restart_capture
