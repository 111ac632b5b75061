// The provider's life: start, stop, sleep, wake, forced start and the self-monitor with its
// automatic restart, on a system end whose applies can be made to fail.

#include "extension/ProviderTestSupport.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;
using kv::ext::TransparentProxyProvider;
using kv::netext::NEProviderStopReason;

// One SOCKS5 proxy, p1, and one enabled rule that sends *.test on ports 80 and 443 to it. A test
// that skips setProfile with this text runs with no profile loaded.
const std::string kProfile =
    "<ProxyProfile><ProxyList><Proxy><id>p1</id><type>SOCKS5</type><Options/><Port>1080</Port>"
    "<Address>127.0.0.1</Address></Proxy></ProxyList><RuleList><Rule><enabled>true</enabled><Name>Web</Name>"
    "<Action><type>Proxy</type>p1</Action><Ports>80;443</Ports><Targets>*.test</Targets></Rule></RuleList>"
    "</ProxyProfile>";

/// The system's side of the provider: counts applies and fails the first `failures` of them.
class FakeHost final : public kv::netext::detail::ProviderHostLink {
public:
    // Calls the completion before it returns, on the caller's thread, so an apply here is never
    // still pending afterwards. A refused apply is counted and its settings are kept in `last`
    // too, so `applies` means attempts, not successes.
    void applySettings(std::optional<kv::netext::NETransparentProxyNetworkSettings> settings,
                       std::function<void(std::optional<kv::Error>)> completion) override {
        std::optional<kv::Error> error;
        {
            // The lock ends before the completion runs: a completion that came back to applyCount
            // would otherwise deadlock on this non-recursive mutex.
            std::lock_guard lock(mutex);
            ++applies;
            last = std::move(settings);
            // Counts down, so refusals come first and acceptance follows: with failures at 1, the
            // first apply gets the error and the second gets none.
            if (failures > 0) {
                --failures;
                error = kv::Error{"NftablesRules", 7, "rules refused"};
            }
        }
        completion(error);
    }
    int applyCount() {
        std::lock_guard lock(mutex);
        return applies;
    }

    // Guards the three fields below, because applies can arrive on the runner's side while the
    // test thread reads. Tests set `failures` before they start anything.
    std::mutex mutex;
    int applies = 0;
    int failures = 0;
    std::optional<kv::netext::NETransparentProxyNetworkSettings> last;
};

class ProviderLifecycle : public ::testing::Test {
protected:
    // The strand keeps the provider's handlers from running at the same time as each other.
    // Attaching comes before any helper, since the helpers post to the provider's executor.
    void SetUp() override {
        provider = std::make_shared<TransparentProxyProvider>(world.environment());
        kv::netext::detail::ProviderAccess::attach(*provider, asio::make_strand(world.runner.context()), host);
    }
    // Runs after tests that already stopped the provider as well, so a second stop has to call its
    // completion too; otherwise the wait in stop fails the test after 10 seconds.
    void TearDown() override {
        if (provider) stop(NEProviderStopReason::userInitiated);
        settle();
    }

    // Posts the call to the provider's executor and blocks the test thread until the completion
    // delivers its result. Never call it from that executor: the blocked handler would hold up the
    // very work it waits for.
    std::optional<kv::Error> start() {
        std::promise<std::optional<kv::Error>> done;
        asio::post(provider->executor(), [&] {
            provider->startProxy({}, [&](std::optional<kv::Error> e) { done.set_value(std::move(e)); });
        });
        auto f = done.get_future();
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    }
    void stop(NEProviderStopReason reason) {
        std::promise<void> done;
        asio::post(provider->executor(), [&] { provider->stopProxy(reason, [&] { done.set_value(); }); });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
    // The completion passed in is empty, so nothing here shows when the provider calls it. Tests
    // that depend on what follows a sleep call settle or wait for a log line.
    void sleep() {
        kv::testing::runOn(provider->executor(), [&] { provider->sleep([] {}); });
    }
    void wake() {
        kv::testing::runOn(provider->executor(), [&] { provider->wake(); });
    }
    // The coroutine starts on the runner's context, not on the provider's strand, as a caller from
    // outside the provider would. An exception it throws comes out of f.get() and fails the test.
    template <class T>
    T await(asio::awaitable<T> op) {
        auto f = asio::co_spawn(world.runner.context(), std::move(op), asio::use_future);
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    }
    // Returns nothing, so it can use ASSERT_EQ, which leaves the function on a time-out before
    // f.get() could block.
    void awaitVoid(asio::awaitable<void> op) {
        auto f = asio::co_spawn(world.runner.context(), std::move(op), asio::use_future);
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        f.get();
    }
    bool waitForLog(const std::string& text, int count = 1) { return logs.waitFor(text, count); }
    /// Lets the provider's queued work run, then the cancellations it made on the timers.
    void settle() {
        // The order matters: the provider's handlers are what cancel the timers, so running the
        // timers first would miss cancellations still queued here.
        kv::testing::runOn(provider->executor(), [] {});
        world.timers.runPending();
    }
    /// Moves the provider's time on by `by`; the waits that come due end on its executor.
    void advance(kv::Clock::Duration by) {
        // A wait still being set up must be registered before time moves; set afterwards, it would
        // count from the later time and come due too late.
        settle();
        world.timers.advance(by);
    }
    // The provider that the rest of the extension can reach through the world's shared slot; null
    // once a stop has withdrawn it.
    std::shared_ptr<kv::ext::TunnelProvider> published() { return world.tpProvider->load(); }

    // Members are destroyed in reverse order, so the log capture goes last, after the world and
    // the test's hold on the provider.
    kv::testing::ExtensionLogCapture logs;
    kv::testing::ProviderWorld world;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<TransparentProxyProvider> provider;
};

TEST_F(ProviderLifecycle, StartWithoutAProfileFailsButStaysReachableForAForcedStart) {
    auto error = start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, "TransparentProxyProvider");
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(error->description, "配置文件未加载，无法启动代理服务");
    EXPECT_EQ(published(), provider);
    EXPECT_FALSE(provider->isProxyRunning());
    EXPECT_TRUE(world.service->healthState().toleranceMode.isActive);
    // The missing profile is noticed before the system is asked for anything, so no settings need
    // undoing.
    EXPECT_EQ(host->applyCount(), 0);

    EXPECT_FALSE(await(provider->forceStartProxyService()));  // still no profile
    world.setProfile(kProfile);
    EXPECT_TRUE(await(provider->forceStartProxyService()));
    EXPECT_TRUE(provider->isProxyRunning());
    EXPECT_TRUE(provider->hasProxyServiceMonitor());
    // Answers true because the service already runs; the count of 1 below belongs to the forced
    // start before it.
    EXPECT_TRUE(await(provider->forceStartProxyService()));
    EXPECT_EQ(host->applyCount(), 1) << "a running service is not started again";
}

TEST_F(ProviderLifecycle, StartAppliesTheProfilesCaptureRulesAndStopUnpublishes) {
    world.setProfile(kProfile);
    EXPECT_EQ(start(), std::nullopt);
    EXPECT_TRUE(provider->isProxyRunning());
    EXPECT_EQ(published(), provider);
    {
        std::lock_guard lock(host->mutex);
        ASSERT_TRUE(host->last.has_value());
        EXPECT_EQ(*host->last, world.profile->makeProxySettings());
    }
    // The expected number comes from the profile itself, so the test follows whichever log line
    // fits: the warning for no rules, or the count.
    auto expected = world.profile->makeProxySettings().includedNetworkRules.size();
    EXPECT_TRUE(expected == 0 ? logs.contains("警告：没有生成任何网络规则！")
                              : logs.contains("生成的网络规则数量: " + std::to_string(expected)));

    stop(NEProviderStopReason::internalError);
    EXPECT_TRUE(logs.contains("Stopping proxy service: An unexpected internal system error occurred"));
    EXPECT_FALSE(provider->isProxyRunning());
    EXPECT_FALSE(provider->hasProxyServiceMonitor());
    EXPECT_EQ(published(), nullptr);
    // 42 matches no listed reason, so it exercises the fallback text for values the enumeration
    // does not name.
    EXPECT_EQ(TransparentProxyProvider::stopReasonText(static_cast<NEProviderStopReason>(42)),
              "An unknown or future stop reason not currently defined");
}

// The host's own error reaches the caller with its domain intact, and a start that failed leaves
// no monitor behind to restart it.
TEST_F(ProviderLifecycle, AFailedApplyFailsTheStart) {
    world.setProfile(kProfile);
    host->failures = 1;
    auto error = start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, "NftablesRules");
    EXPECT_FALSE(provider->isProxyRunning());
    EXPECT_FALSE(provider->hasProxyServiceMonitor());
}

TEST_F(ProviderLifecycle, SleepStopsTheServiceAndOnlyAForcedStartAfterWakeBringsItBack) {
    world.setProfile(kProfile);
    ASSERT_EQ(start(), std::nullopt);
    sleep();
    EXPECT_FALSE(provider->isProxyRunning());
    EXPECT_FALSE(provider->hasProxyServiceMonitor());
    EXPECT_TRUE(world.service->isSystemSleeping());
    settle();
    EXPECT_TRUE(waitForLog("🛑 代理服务自我监控已停止"));

    world.tpProvider->store(nullptr);  // as after a stop
    wake();
    EXPECT_TRUE(logs.contains("🔧 [Provider] wake 时 tpProvider 为 nil，已重新设置"));
    EXPECT_EQ(published(), provider);
    EXPECT_FALSE(world.service->isSystemSleeping());
    EXPECT_FALSE(provider->isProxyRunning()) << "a wake restarts nothing";

    // Read just before the forced start, so the check below measures that one apply, whatever the
    // start and the sleep asked of the host.
    int applies = host->applyCount();
    EXPECT_TRUE(await(provider->forceStartProxyService()));
    EXPECT_EQ(host->applyCount(), applies + 1);
    EXPECT_TRUE(provider->isProxyRunning());
    EXPECT_TRUE(provider->hasProxyServiceMonitor());
}

TEST_F(ProviderLifecycle, AForcedStartWhoseApplyFailsAnswersFalse) {
    world.setProfile(kProfile);
    host->failures = 1;
    EXPECT_FALSE(await(provider->forceStartProxyService()));
    EXPECT_TRUE(logs.contains("❌ 强制启动代理服务失败: rules refused"));
    EXPECT_FALSE(provider->hasProxyServiceMonitor());
}

// Both loops would write the same log lines, so the counts tell them apart: two stop lines mean
// one loop was replaced and one ended by sleep, and a single check line means only one loop was
// alive over the interval.
TEST_F(ProviderLifecycle, StartingTheMonitorTwiceLeavesOneLoop) {
    world.setProfile(kProfile);
    ASSERT_EQ(start(), std::nullopt);  // the first loop
    kv::testing::runOn(provider->executor(), [&] { provider->startProxyServiceMonitor(); });
    settle();
    EXPECT_TRUE(waitForLog("🛑 代理服务自我监控已停止", 1)) << "the first loop ended";
    advance(world.settings.proxyServiceMonitorInterval);
    EXPECT_TRUE(waitForLog("✅ 代理服务状态正常", 1));
    sleep();
    settle();
    EXPECT_TRUE(waitForLog("🛑 代理服务自我监控已停止", 2)) << "and sleep ended the second";
    settle();
    EXPECT_EQ(logs.count("🛑 代理服务自我监控已停止"), 2);
    EXPECT_EQ(logs.count("✅ 代理服务状态正常"), 1) << "one check for one interval, not one for each loop";
    EXPECT_EQ(world.timers.pendingTimers(), 0u);
}

TEST_F(ProviderLifecycle, TheSelfMonitorChecksOnceAnIntervalUntilStopped) {
    const auto interval = world.settings.proxyServiceMonitorInterval;
    world.setProfile(kProfile);
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_TRUE(logs.contains("🔍 启动代理服务自我监控（每30秒检查一次）"));
    advance(interval - 1ms);
    // Gives a check that came too early the chance to write its line before the count is read;
    // without this a zero would prove little.
    settle();
    EXPECT_EQ(logs.count("✅ 代理服务状态正常"), 0) << "no check before the interval";
    advance(1ms);
    EXPECT_TRUE(waitForLog("✅ 代理服务状态正常", 1));
    advance(interval);
    EXPECT_TRUE(waitForLog("✅ 代理服务状态正常", 2));
    // Stops 1 ms short of the third check: three intervals less 1 ms have passed since the start,
    // so the count stays at 2.
    advance(interval - 1ms);
    settle();
    EXPECT_EQ(logs.count("✅ 代理服务状态正常"), 2);

    stop(NEProviderStopReason::userInitiated);
    settle();
    EXPECT_TRUE(waitForLog("🛑 代理服务自我监控已停止"));
    // A loop that had survived the stop would add further checks over ten intervals.
    advance(10 * interval);
    settle();
    EXPECT_EQ(logs.count("✅ 代理服务状态正常"), 2) << "no check after the stop";
    EXPECT_EQ(world.timers.pendingTimers(), 0u);
}

TEST_F(ProviderLifecycle, AutomaticRestart) {
    // `profile`, `app` and `failures` set up a case; `applies`, `running` and `line` are what it
    // must lead to.
    struct Case {
        const char* name;
        bool profile;
        bool app;
        int failures;
        int applies;
        bool running;
        const char* line;
    };
    // The first two cases end before any apply. With failures at 1, the first apply is refused and
    // the second accepted; with 2, both are refused and the count of 2 shows there is no third
    // attempt.
    const Case cases[] = {
        {"no application connected", true, false, 0, 0, false, "⏸️ APP 侧 XPC 连接不存在，不自主重启代理服务"},
        {"no profile", false, true, 0, 0, false, "❌ 无法重启代理服务：配置文件未加载"},
        {"first apply succeeds", true, true, 0, 1, true, "✅ 代理服务自动重启成功"},
        {"second apply succeeds", true, true, 1, 2, true, "✅ 代理服务第二次重启成功"},
        {"both applies fail", true, true, 2, 2, false, "❌ 代理服务第二次重启也失败: rules refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These locals hide the fixture's members of the same names, so each case has its own
        // clock, profile and host. Only `logs` is shared, which is why it is cleared before the
        // coroutine starts.
        kv::testing::ProviderWorld world;
        auto host = std::make_shared<FakeHost>();
        host->failures = c.failures;
        if (c.profile) world.setProfile(kProfile);
        if (c.app) world.connectApp();
        auto provider = std::make_shared<TransparentProxyProvider>(world.environment());
        kv::netext::detail::ProviderAccess::attach(*provider, asio::make_strand(world.runner.context()), host);
        logs.clear();
        auto f = asio::co_spawn(world.runner.context(), provider->checkAndRestartProxyIfNeeded(), asio::use_future);
        if (c.failures > 0) {
            // The second attempt comes after the retry delay, not before.
            ASSERT_TRUE(logs.waitFor("❌ 代理服务自动重启失败: rules refused"));
            kv::testing::runOn(world.runner.context().get_executor(), [] {});  // the wait is set
            // Goes to 1 ms before the retry is due. The apply count must still be 1 and the
            // restart still marked as in progress; the last 1 ms then releases the second attempt.
            world.timers.advance(world.settings.proxyRestartRetryDelay - 1ms);
            kv::testing::runOn(world.runner.context().get_executor(), [] {});
            EXPECT_EQ(host->applyCount(), 1);
            EXPECT_TRUE(provider->isRestarting());
            world.timers.advance(1ms);
        }
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(host->applyCount(), c.applies);
        EXPECT_EQ(provider->isProxyRunning(), c.running);
        EXPECT_FALSE(provider->isRestarting());
        EXPECT_TRUE(logs.contains(c.line));
        EXPECT_EQ(logs.contains("🔄 尝试第二次重启代理服务..."), c.applies == 2);
        // Tolerance mode follows the attempt, not its outcome: it is active even when both applies
        // fail, and inactive when the restart gave up before any apply.
        EXPECT_EQ(world.service->healthState().toleranceMode.isActive, c.applies > 0);
    }
    // A running service is left alone.
    world.setProfile(kProfile);
    // Outside the loop the names mean the fixture's world, host and provider again.
    ASSERT_EQ(start(), std::nullopt);
    int applies = host->applyCount();
    awaitVoid(provider->checkAndRestartProxyIfNeeded());
    EXPECT_EQ(host->applyCount(), applies);
}

TEST_F(ProviderLifecycle, AppMessagesAreEchoed) {
    std::optional<kv::ByteBuffer> reply;
    kv::testing::runOn(provider->executor(), [&] {
        // The reply is the message's own bytes. The second message has no completion, which the
        // provider must accept, and it leaves the first reply untouched.
        provider->handleAppMessage({1, 2, 3}, [&](std::optional<kv::ByteBuffer> r) { reply = std::move(r); });
        provider->handleAppMessage({4}, nullptr);
    });
    EXPECT_EQ(reply, (kv::ByteBuffer{1, 2, 3}));
    EXPECT_TRUE(logs.contains("handleAppMessage: 3 bytes"));
}

}  // namespace
