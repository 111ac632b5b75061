/*
 * Drives the provider communication handler with a fake application and a fake tunnel provider,
 * and checks its replies, its log lines and the state it leaves behind. Nothing runs in the
 * background: provider work is queued on the fixture's io_context and moves only when settle, poll
 * or a scheduler step is called, so a test decides what has happened before each check. The
 * provider is published through tpProvider, which starts empty, so each command can be tried
 * without one first. Commands that need no provider work reply inside the call itself.
 */
#include "extension/ExtensionTestSupport.hpp"
#include "tests/support/ProcessTestSupport.hpp"

#include "extension/service/ProviderCommunicationHandler.hpp"
#include "extension/service/TunnelProvider.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

using namespace kv::testing;

namespace {

// Answers at once with canned results and counts the calls, so a test can tell a request that
// reached the provider from one the handler turned away. Only setTunnelNetworkSettings can be made
// slow or made to fail.
class FakeProvider final : public kv::ext::TunnelProvider {
public:
    bool isProxyRunning() const override { return running; }
    asio::awaitable<bool> forceStartProxyService() override {
        ++forceStarts;
        running = true;
        co_return true;
    }
    asio::awaitable<kv::DNSForwarderSelfCheckResult> runDNSForwarderSelfCheck() override {
        kv::DNSForwarderSelfCheckResult r;
        r.summary = "fake check";
        co_return r;
    }
    asio::awaitable<kv::RemoteDNSRouteDiagnosticResult> runRemoteDNSRouteDiagnostic(
        kv::RemoteDNSRouteDiagnosticRequest request) override {
        ++routeCalls;
        kv::RemoteDNSRouteDiagnosticResult r;
        r.hostname = request.hostname;
        r.port = request.port;
        co_return r;
    }
    asio::awaitable<std::optional<kv::Error>> setTunnelNetworkSettings(
        std::optional<kv::netext::NETransparentProxyNetworkSettings> settings) override {
        if (slowNext) {
            // The first apply takes a while; a later one must still finish after it.
            slowNext = false;
            co_await kv::ext::waitOn(*slowOn, kSlowApply);
        }
        // Recorded even when applyError is set, so applied counts the attempts that got this far,
        // not the successes.
        applied.push_back(*settings);
        co_return applyError;
    }

    // Measured on the fixture's scheduler, so no real time passes; the ordering test advances that
    // clock by exactly this much.
    static constexpr auto kSlowApply = std::chrono::milliseconds(30);
    bool running = false;
    bool slowNext = false;
    // Borrowed, not owned. HandlerFixture points it at its own scheduler, and it must be set
    // before slowNext is used.
    kv::ext::TimerScheduler* slowOn = nullptr;
    int forceStarts = 0;
    int routeCalls = 0;
    std::optional<kv::Error> applyError;
    std::vector<kv::netext::NETransparentProxyNetworkSettings> applied;
};

// A second readable profile whose rule yields other network settings than kValidProfile, so a test
// can tell which of the two was applied or kept.
const std::string kOtherProfile =
    "<ProxyProfile><ProxyList/><RuleList><Rule><enabled>true</enabled><Name>Alt</Name>"
    "<Action><type>Block</type></Action><Ports>8080</Ports><Targets>1.2.3.4</Targets></Rule></RuleList>"
    "</ProxyProfile>";

kv::ByteBuffer bytes(std::string_view s) { return kv::ByteBuffer(s.begin(), s.end()); }

struct HandlerFixture : ServiceFixture {
    // app and provider are declared further down but have default initialisers, which run before
    // this body, so both exist here. The provider is made but not yet published.
    HandlerFixture() {
        connect(app);
        provider->slowOn = &scheduler;
    }

    void withProvider() { tpProvider->store(provider); }
    std::shared_ptr<const kv::ProxyProfileProvider> proxyProfile() const { return profiles->proxyProfile(); }
    /// Runs the commands' waiting work to the end.
    void settle() {
        // An io_context that has run out of work counts as stopped, and run() would return at once
        // without restart().
        io.restart();
        io.run();
        scheduler.runPending();
    }
    // Empty means that no reply came, which is different from a reply of false. The callback
    // writes to a local by reference, so the reply has to arrive within settle.
    std::optional<bool> receiveProfile(const std::string& xml) {
        std::optional<bool> result;
        handler->receiveProfile(bytes(xml), [&](bool ok) { result = ok; });
        settle();
        return result;
    }

    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
};

}  // namespace

TEST(ProviderCommunicationHandler, ReceiveProfileRepliesAndKeepsTheProfileAsDescribed) {
    {
        HandlerFixture f;
        ExtensionLogCapture log;
        // Without a provider the reply is false, yet the profile has been read and stays in place.
        EXPECT_EQ(f.receiveProfile(kValidProfile), false);
        EXPECT_TRUE(log.contains("provider not be ready"));
        EXPECT_NE(f.proxyProfile(), nullptr);  // used at the provider's next start
    }
    {
        HandlerFixture f;
        ExtensionLogCapture log;
        f.withProvider();
        EXPECT_EQ(f.receiveProfile(kValidProfile), true);
        ASSERT_EQ(f.provider->applied.size(), 1u);
        EXPECT_EQ(f.provider->applied[0], f.proxyProfile()->makeProxySettings());
        EXPECT_TRUE(log.contains("finished to setTunnelNetworkSettings"));
        // Bytes that do not read leave no profile at all.
        EXPECT_EQ(f.receiveProfile("<ProxyProfile>"), false);
        EXPECT_EQ(f.proxyProfile(), nullptr);
        EXPECT_TRUE(log.contains("receiveProfile failed: invalid profile data"));
        // Still 1, so the unreadable bytes were turned down before any call to the provider.
        EXPECT_EQ(f.provider->applied.size(), 1u);
    }
    {
        HandlerFixture f;
        ExtensionLogCapture log;
        f.withProvider();
        // The logged text joins domain, code and message, so 7 and "refused" come out as
        // "TransparentProxyProvider 7: refused". The profile itself stays in place; only the reply
        // reports the failure.
        f.provider->applyError = kv::Error{"TransparentProxyProvider", 7, "refused"};
        EXPECT_EQ(f.receiveProfile(kValidProfile), false);
        EXPECT_NE(f.proxyProfile(), nullptr);
        EXPECT_TRUE(log.contains("setTunnelNetworkSettings failed: TransparentProxyProvider 7: refused"));
    }
}

// The kept profile is the one the running tunnel applied last: not one applied while it is
// stopped, nor one whose apply failed.
TEST(ProviderCommunicationHandler, OnlyAProfileTheRunningTunnelAppliedIsKept) {
    HandlerFixture f;
    f.withProvider();
    // Reads the file afresh on each call, so every check sees what is stored at that moment.
    // "nothing" is returned when the file cannot be read.
    const auto kept = [&]() -> std::string {
        auto text = f.kept->file().read();
        return text ? *text : "nothing";
    };
    EXPECT_EQ(f.receiveProfile(kValidProfile), true);
    EXPECT_EQ(kept(), "nothing") << "kept while the tunnel is stopped";
    // Starting is enough to store the profile applied earlier; no second receiveProfile is needed.
    f.kept->started();
    EXPECT_EQ(kept(), kValidProfile);
    f.provider->applyError = kv::Error{"TransparentProxyProvider", 7, "refused"};
    EXPECT_EQ(f.receiveProfile(kOtherProfile), false);
    EXPECT_EQ(kept(), kValidProfile) << "a profile whose apply failed was kept";
    f.provider->applyError.reset();
    EXPECT_EQ(f.receiveProfile(kOtherProfile), true);
    EXPECT_EQ(kept(), kOtherProfile);
    f.kept->stopped();
    EXPECT_EQ(f.receiveProfile(kValidProfile), true);
    // Before the stop the file held kOtherProfile. Now neither that nor the profile just applied
    // is there.
    EXPECT_EQ(kept(), "nothing") << "kept after a stop";
}

TEST(ProviderCommunicationHandler, ProfilesAreAppliedInTheOrderTheyArrived) {
    HandlerFixture f;
    f.withProvider();
    f.provider->slowNext = true;
    std::vector<std::string> replies;
    f.handler->receiveProfile(bytes(kValidProfile), [&](bool ok) { replies.push_back(ok ? "first" : "first failed"); });
    // The new profile is in place as soon as receiveProfile returns, before its settings are
    // applied, so reading it between the two calls gives each one's own settings.
    auto first = f.proxyProfile()->makeProxySettings();
    f.handler->receiveProfile(bytes(kOtherProfile), [&](bool ok) { replies.push_back(ok ? "second" : "second failed"); });
    auto second = f.proxyProfile()->makeProxySettings();
    // With equal settings the order checks below would prove nothing.
    ASSERT_NE(first, second);
    f.io.restart();
    // poll() runs what is ready and returns without waiting. The first apply is then suspended on
    // its timer, and an apply that overtook it would already be in applied.
    f.io.poll();
    EXPECT_TRUE(f.provider->applied.empty()) << "the second apply waits for the first";
    EXPECT_TRUE(replies.empty());
    f.scheduler.advance(FakeProvider::kSlowApply);
    f.settle();
    ASSERT_EQ(f.provider->applied.size(), 2u);
    EXPECT_EQ(f.provider->applied[0], first);
    EXPECT_EQ(f.provider->applied[1], second);  // the newest profile's rules are the ones in force
    EXPECT_EQ(replies, (std::vector<std::string>{"first", "second"}));
}

TEST(ProviderCommunicationHandler, StateQueriesAndNotices) {
    HandlerFixture f;
    std::vector<bool> answers;
    // The replies are collected with no settle in this test, so each of these commands must answer
    // before it returns.
    auto keep = [&](bool b) { answers.push_back(b); };
    f.handler->initExtension(keep);
    f.handler->isProxyServiceRunning(keep);  // no provider
    f.withProvider();
    f.handler->isProxyServiceRunning(keep);  // stopped
    f.provider->running = true;
    f.handler->isProxyServiceRunning(keep);
    f.handler->enterWakeupToleranceMode(-1, keep);  // ignored, whatever the duration
    f.handler->exitWakeupToleranceMode(keep);
    // In order: initExtension true, no provider false, provider stopped false, provider running
    // true, then true for entering and for leaving tolerance mode.
    EXPECT_EQ(answers, (std::vector<bool>{true, false, false, true, true, true}));
    EXPECT_FALSE(f.service->healthState().toleranceMode.isActive);

    std::vector<std::pair<bool, bool>> health;
    auto keepHealth = [&](bool p, bool c) { health.emplace_back(p, c); };
    f.handler->getHealthStatus(keepHealth);
    f.tpProvider->store(nullptr);
    f.handler->getHealthStatus(keepHealth);
    f.service->stop();
    f.handler->getHealthStatus(keepHealth);
    // The first flag turns false when the provider is taken away, the second when the service
    // stops.
    EXPECT_EQ(health, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {false, false}}));
}

TEST(ProviderCommunicationHandler, RecoveryModeRequests) {
    HandlerFixture f;
    ExtensionLogCapture log;
    std::vector<bool> answers;
    auto keep = [&](bool b) { answers.push_back(b); };
    f.handler->exitRecoveryMode(keep);  // not in recovery mode: true, the monitor is not restarted
    f.handler->enterRecoveryMode(180, keep);
    EXPECT_TRUE(f.service->healthState().isInRecoveryMode);
    EXPECT_FALSE(f.service->healthState().isMonitoring);
    // The clock has not moved since the 180 second request, so it is this call that ends the mode
    // and brings monitoring back, not an expiry.
    f.handler->exitRecoveryMode(keep);
    EXPECT_FALSE(f.service->healthState().isInRecoveryMode);
    EXPECT_TRUE(f.service->healthState().isMonitoring);
    EXPECT_EQ(answers, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(log.contains("🛡️ [RecoveryMode] 进入恢复模式，持续时间: 180.0秒"));
}

TEST(ProviderCommunicationHandler, ForcedStartUsesTheProviderOrEndsTheProcess) {
    {
        HandlerFixture f;
        f.withProvider();
        std::optional<bool> answer;
        f.handler->forceStartProxyService([&](bool b) { answer = b; });
        f.settle();
        EXPECT_EQ(answer, true);
        EXPECT_EQ(f.provider->forceStarts, 1);
        // Well past the half second after which the other branch exits, to show that no exit was
        // scheduled here.
        f.scheduler.advance(5.0);
        EXPECT_TRUE(f.exits.empty());
    }
    {
        HandlerFixture f;
        std::optional<bool> answer;
        f.handler->forceStartProxyService([&](bool b) { answer = b; });
        EXPECT_EQ(answer, false);  // answered before the exit
        f.scheduler.advance(0.49);
        EXPECT_TRUE(f.exits.empty());
        // 0.49 + 0.01 makes 0.5 seconds, the moment of the exit. The delay leaves time for the
        // reply to go out first.
        f.scheduler.advance(0.01);
        EXPECT_EQ(f.exits, std::vector<int>{0});
    }
}

TEST(ProviderCommunicationHandler, DiagnosticsReplyWithJSONOrNoData) {
    HandlerFixture f;
    std::vector<std::optional<kv::ByteBuffer>> replies;
    auto keep = [&](std::optional<kv::ByteBuffer> d) { replies.push_back(std::move(d)); };
    auto request = kv::json::encode(kv::RemoteDNSRouteDiagnosticRequest{"a.test", 443, std::nullopt, false});
    f.handler->runDNSForwarderSelfCheck(keep);
    f.handler->runRemoteDNSRouteDiagnostic(request, keep);
    f.withProvider();
    // The hostname is a number where the request needs a string, so decoding fails and the reply
    // carries no data, although a provider is now present.
    f.handler->runRemoteDNSRouteDiagnostic(bytes("{\"hostname\":1}"), keep);
    f.handler->runDNSForwarderSelfCheck(keep);
    f.handler->runRemoteDNSRouteDiagnostic(request, keep);
    f.settle();
    // The first three replies are the refusals, in the order of the calls; the last two come from
    // the provider.
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_FALSE(replies[0]);
    EXPECT_FALSE(replies[1]);
    EXPECT_FALSE(replies[2]);
    EXPECT_EQ(f.provider->routeCalls, 1);  // neither the provider-less nor the bad request reached it
    ASSERT_TRUE(replies[3]);
    EXPECT_EQ(kv::json::decode<kv::DNSForwarderSelfCheckResult>(*replies[3]).summary, "fake check");
    ASSERT_TRUE(replies[4]);
    EXPECT_EQ(kv::json::decode<kv::RemoteDNSRouteDiagnosticResult>(*replies[4]).hostname, "a.test");
}

TEST(ProviderCommunicationHandler, HandshakeFailsOnceTheServiceIsGone) {
    auto f = std::make_unique<HandlerFixture>();
    // This copy keeps the handler alive after the fixture and its service are destroyed, so the
    // call below meets a handler without a service.
    auto handler = f->handler;
    ExtensionLogCapture log;
    f.reset();
    std::optional<bool> answer;
    handler->initExtension([&](bool b) { answer = b; });
    EXPECT_EQ(answer, false);
    EXPECT_TRUE(log.contains("initExtension failed: delegate is nil"));
}
