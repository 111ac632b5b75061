// The application's quit under traffic, in a network namespace of the test's own: the stop ends
// every captured connection; none hangs, none goes on undecided.

#include "extension/RestartCaptureSupport.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/RelayTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace restart_capture {
namespace {

using namespace std::chrono_literals;
using kv::ipc::Value;
using kv::ipc::Values;
using S = kv::ProviderCommunicationSelectors;

using kv::testing::capture::kBlockedPort;
using kv::testing::capture::kProxiedPort;
using kv::testing::capture::profile;
using kv::testing::capture::startProxy;

using kv::testing::capture::HoldingServer;
using QuitRequest = kv::testing::capture::Request;
using QuitClient = kv::testing::capture::TrafficClient;

// The application's quit under traffic with a Proxy and a Block rule: its stop ends every
// captured connection before the table goes (the application gets a reset, the proxy's
// connection is closed) and sends none of them on undecided. The servers answer after 0.5 s, so
// that proxied requests are in flight when the stop comes.
void quitUnderTraffic(const std::string& relay) {
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    kv::testing::NamespaceThread thread(*ns);
    ASSERT_TRUE(thread.ok()) << "cannot enter the test namespace";
    HoldingServer proxied(thread, kProxiedPort, 500ms), blocked(thread, kBlockedPort, 500ms);
    ASSERT_TRUE(proxied.ok() && blocked.ok());
    kv::testing::BackgroundProcess socks;
    ASSERT_NO_FATAL_FAILURE(startProxy(*ns, thread, socks));

    kv::testing::TempDir dir;
    const auto log = dir.path() / "ext.log";
    kv::testing::ExtensionProcess ext(
        {{"KV_EXT_RELAY", relay}}, {"ip", "netns", "exec", ns->name(), "sh", "-c", "exec \"$0\" 2>>" + log.string()});
    ASSERT_TRUE(ext.waitReady(20s)) << textOf(log);
    auto app = thread.call([&] { return std::make_unique<kv::testing::TestApp>(ext.socketPath()); });
    ASSERT_EQ(app->call(S::initExtension), Values{Value(true)});
    const auto xml = profile();
    app->call(S::receiveProfile, {Value(kv::ByteBuffer(xml.begin(), xml.end()))});
    const auto control = ext.runDirectory() / "provider-control.sock";
    auto started = thread.call([&] { return kv::testing::providerControl(control, {{"command", "start"}}); });
    ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no answer");

    QuitClient client(thread, 20ms);
    ASSERT_TRUE(kv::testing::pollUntil([&] { return client.answered(kProxiedPort) >= 5; }, 20s))
        << "nothing went through the proxy\n"
        << textOf(log);
    client.pause();
    const auto stopSent = std::chrono::steady_clock::now();
    auto stopped = thread.call([&] { return kv::testing::providerControl(control, {{"command", "stop"}}); });
    ASSERT_TRUE(stopped && stopped->value("ok", false)) << (stopped ? stopped->dump() : "no answer");
    EXPECT_FALSE(ns->hasTable());
    const auto requests = client.finish();

    std::set<std::uint16_t> reachedBlocked;
    for (const auto& peer : blocked.finish()) reachedBlocked.insert(peer.port);
    int reset = 0, hung = 0, leaked = 0;
    std::ostringstream hangs;
    for (const auto& request : requests) {
        if (request.outcome == QuitRequest::reset) ++reset;
        if (request.outcome == QuitRequest::timedOut || request.took >= 8s) {
            ++hung;
            hangs << "port " << request.port << " from " << request.sourcePort << ", connected "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(request.connected - stopSent).count()
                  << " ms after the stop was sent, outcome " << request.outcome << ", took " << request.took.count()
                  << " ms\n";
        }
        // Connected before the stop was asked for: captured, so decided by the rules.
        if (request.port == kBlockedPort && request.outcome != QuitRequest::notConnected &&
            request.connected < stopSent && reachedBlocked.contains(request.sourcePort))
            ++leaked;
    }
    EXPECT_EQ(hung, 0) << "connections hung after the stop:\n" << hangs.str() << textOf(log);
    EXPECT_EQ(leaked, 0) << "captured connections under the Block rule reached the server";
    EXPECT_GT(reset, 0) << "no connection was in flight at the stop; the test did not see one ended";
    const auto upstream = proxied.finish();
    EXPECT_EQ(std::count_if(upstream.begin(), upstream.end(), [](const auto& peer) { return !peer.closed; }), 0)
        << "connections towards the server stayed open after the stop";
}

TEST(QuitCapture, AStopUnderTrafficEndsEveryCapturedConnection) {
    if (!kv::testing::haveProgram("microsocks")) GTEST_SKIP() << "microsocks is needed";
    // Each relay ends its side in its own way.
    for (const char* relay : {"kernel", "splice"}) {
        SCOPED_TRACE(std::string("relay: ") + relay);
        quitUnderTraffic(relay);
        if (HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
}

}  // namespace
}  // namespace restart_capture
