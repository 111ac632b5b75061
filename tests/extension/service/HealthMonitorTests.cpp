/*
 * Checks how the service watches its linked application and when it gives up and ends the process,
 * on a hand-moved clock. The application is probed at once and then every 5 s; a false reply or 8
 * s of silence raises appHealthFailureCount, a true reply clears it, and at the limit of 3, or 10
 * in tolerance mode, a shutdown starts. That stops the statistics, drops the link and later yields
 * an exit status, collected in the fixture's exits. Sleep, recovery and tolerance alter this loop;
 * the last tests settle which of several connections holds the link.
 */
#include "extension/ExtensionTestSupport.hpp"

#include <gtest/gtest.h>

using namespace kv::testing;
using kv::ext::ShutdownReason;
using namespace std::chrono_literals;

namespace {

std::int64_t failures(ServiceFixture& f) { return f.service->healthState().appHealthFailureCount; }

// Answers the oldest unanswered probe.
void answer(FakeApp& app, bool ok) {
    // A failed ASSERT leaves only this helper, not the calling test, and it needs a function
    // returning void.
    ASSERT_FALSE(app.healthReplies.empty());
    // The callback is moved out and its slot erased before it runs, so that a probe started from
    // within the call can append to the list.
    auto reply = std::move(app.healthReplies.front());
    app.healthReplies.erase(app.healthReplies.begin());
    reply(ok);
}

}  // namespace

TEST(HealthMonitor, ProbesAtOnceThenEveryInterval) {
    ServiceFixture f;
    auto app = std::make_shared<FakeApp>();
    f.connect(app);
    f.scheduler.runPending();
    EXPECT_EQ(app->probes, 1);
    f.scheduler.advance(4.9);
    EXPECT_EQ(app->probes, 1);
    f.scheduler.advance(0.1);
    EXPECT_EQ(app->probes, 2);
    // Probes at 0 and 5 s are joined by those at 10 and 15 s, four in all.
    f.scheduler.advance(10.0);
    EXPECT_EQ(app->probes, 4);
    EXPECT_TRUE(f.exits.empty());
}

TEST(HealthMonitor, UnansweredProbesTimeOutAndEndTheProcessWithStatusZero) {
    ServiceFixture f;
    ExtensionLogCapture log;
    auto app = std::make_shared<FakeApp>();
    // Without a preset answer the fake only stores the callbacks, so nothing but the service's own
    // time-out can finish a probe.
    app->healthAnswer.reset();
    auto connection = f.connect(app);
    f.scheduler.runPending();
    // The probe at 0 s times out at 8 s; the loop's call at 5 s is skipped while it is in
    // flight, so the next probes start at 10 s and 20 s and fail at 18 s and 28 s.
    f.scheduler.advance(7.9);
    EXPECT_EQ(failures(f), 0);
    f.scheduler.advance(0.1);
    EXPECT_EQ(failures(f), 1);
    f.scheduler.advance(10.0);
    EXPECT_EQ(failures(f), 2);
    // At 18 s only the probes of 0 and 10 s have gone out; the call at 15 s was skipped like the
    // one at 5 s.
    EXPECT_EQ(app->probes, 2);
    f.scheduler.advance(9.9);
    EXPECT_EQ(f.statisticsStops, 0);
    f.scheduler.advance(0.1);
    EXPECT_EQ(failures(f), 3);
    EXPECT_TRUE(log.contains("App健康检查连续失败3次，达到上限（3次）"));
    EXPECT_TRUE(log.contains("判定为健康检查超时"));
    // The shutdown ends the link and the statistics at once, the process 1 s + 30 s later.
    EXPECT_EQ(f.statisticsStops, 1);
    EXPECT_EQ(connection->invalidated, 1);
    EXPECT_FALSE(f.service->hasCurrentConnection());
    // The shutdown began at 28 s, so the exit is due at 59 s and this stops just before it.
    f.scheduler.advance(30.9);
    EXPECT_TRUE(f.exits.empty());
    f.scheduler.advance(0.1);
    EXPECT_EQ(f.exits, std::vector<int>{0});
    auto line = log.find("App健康检查失败 (第3/3次)");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message, "[正常模式] App健康检查失败 (第3/3次): 健康检查超时");
    EXPECT_EQ(line->functionName, "handleAppHealthCheckFailure(reason:)");
}

TEST(HealthMonitor, ReplySequencesAndTheirOutcome) {
    struct Case {
        std::vector<bool> replies;
        std::int64_t finalCount;
        bool shutsDown;
    } cases[] = {
        {{false, false, false}, 3, true},
        {{false, false, true, false, false}, 2, false},  // a success resets the count
        {{true, true, true}, 0, false},
    };
    for (const auto& c : cases) {
        ServiceFixture f;
        auto app = std::make_shared<FakeApp>();
        app->healthAnswer.reset();
        f.connect(app);
        f.scheduler.runPending();
        // Each answer settles the open probe and the 5 s then let the next one start. That is
        // shorter than the 8 s time-out, so silence adds no failures here.
        for (bool ok : c.replies) {
            answer(*app, ok);
            f.scheduler.advance(5.0);
        }
        EXPECT_EQ(failures(f), c.finalCount);
        EXPECT_EQ(f.statisticsStops, c.shutsDown ? 1 : 0);
        // Where the monitor still runs, a probe is open now. It is answered, and later ones answer
        // themselves, so the final 60 s add no time-outs and are long enough for the 31 s exit
        // delay.
        app->healthAnswer = true;
        while (!app->healthReplies.empty()) answer(*app, true);
        f.scheduler.advance(60.0);
        EXPECT_EQ(f.exits, c.shutsDown ? std::vector<int>{0} : std::vector<int>{});
    }
}

TEST(HealthMonitor, ToleranceRaisesTheLimitWithoutResettingTheCount) {
    ServiceFixture f;
    ExtensionLogCapture log;
    auto app = std::make_shared<FakeApp>();
    app->healthAnswer = false;
    f.connect(app);
    f.scheduler.runPending();
    f.scheduler.advance(5.0);
    EXPECT_EQ(failures(f), 2);
    // The probes at 0 and 5 s have failed, one short of the normal limit. Tolerance keeps these 2
    // and lifts the limit to 10, so the eighth further failure, at 45 s, starts the shutdown.
    f.service->enterWakeupToleranceMode(180s);
    EXPECT_TRUE(log.contains("✅ 宽容模式已激活：超时=20.0秒，最大失败=10次"));
    EXPECT_EQ(failures(f), 2);
    f.scheduler.advance(35.0);  // seven more
    EXPECT_EQ(failures(f), 9);
    EXPECT_TRUE(log.contains("App健康检查失败，将在下个周期重试 (失败计数: 9/10)"));
    EXPECT_TRUE(log.contains("[宽容模式] App健康检查失败 (第9/10次): 健康检查返回失败"));
    EXPECT_EQ(f.statisticsStops, 0);
    f.scheduler.advance(5.0);
    EXPECT_EQ(f.statisticsStops, 1);
}

TEST(HealthMonitor, ToleranceLastsItsDurationFromTheLatestEntry) {
    ServiceFixture f;
    ExtensionLogCapture log;
    f.service->enterWakeupToleranceMode(180s);
    f.scheduler.advance(100.0);
    // Entered again at 100 s, the mode now lasts until 280 s; passing 180 s must not end it.
    f.service->enterWakeupToleranceMode(180s);
    f.scheduler.advance(100.0);  // the first entry's time has passed: its timer does nothing
    EXPECT_TRUE(f.service->healthState().toleranceMode.isActive);
    EXPECT_EQ(log.count("⏰ 宽容期自动结束"), 0);
    f.scheduler.advance(80.0);
    auto mode = f.service->healthState().toleranceMode;
    EXPECT_FALSE(mode.isActive);
    // Once inactive, the mode gives the normal limits again instead of 20 s and 10 failures.
    EXPECT_EQ(mode.timeout(), 8s);
    EXPECT_EQ(mode.maxFailures(), 3);
    EXPECT_EQ(log.count("⏰ 宽容期自动结束，恢复正常检查标准"), 1);
}

TEST(HealthMonitor, RecoveryModeSilencesProbesUntilItsCurrentGenerationEnds) {
    ServiceFixture f;
    ExtensionLogCapture log;
    auto app = std::make_shared<FakeApp>();
    f.connect(app);
    f.scheduler.runPending();
    ASSERT_EQ(app->probes, 1);
    f.service->enterRecoveryMode(60s);
    auto generation = f.service->healthState().recoveryModeGeneration;
    f.scheduler.advance(30.0);
    // A running monitor would have sent six more probes in these 30 s.
    EXPECT_EQ(app->probes, 1);
    // The generation tells one recovery period from another: an exit that carries an older number
    // is refused, so a leftover one cannot cut a newer period short.
    EXPECT_FALSE(f.service->exitRecoveryModeIfCurrent(generation - 1));
    EXPECT_TRUE(f.service->healthState().isInRecoveryMode);
    EXPECT_EQ(log.count("退出恢复模式"), 0);
    f.scheduler.advance(30.0);  // its own timer ends it and the monitor starts again
    EXPECT_FALSE(f.service->healthState().isInRecoveryMode);
    EXPECT_EQ(log.count("✅ [XPCService] 退出恢复模式"), 1);
    // The restarted monitor probes at once, without waiting for a 5 s period.
    EXPECT_EQ(app->probes, 2);
    // A forced exit while off changes nothing and says nothing.
    EXPECT_FALSE(f.service->exitRecoveryModeIfCurrent(std::nullopt));
    EXPECT_EQ(log.count("退出恢复模式"), 1);
}

TEST(HealthMonitor, SleepStopsTheMonitorAndWakeOnlyEntersTolerance) {
    ServiceFixture f;
    ExtensionLogCapture log;
    auto app = std::make_shared<FakeApp>();
    f.connect(app);
    f.scheduler.runPending();
    f.service->willSleep();
    EXPECT_FALSE(f.service->healthState().isMonitoring);
    f.service->startAppHealthMonitoring();
    EXPECT_TRUE(log.contains("系统正在睡眠，跳过启动App健康检查"));
    // Recovery ended during sleep does not start the monitor either.
    f.service->enterRecoveryMode(10s);
    f.scheduler.advance(10.0);
    EXPECT_FALSE(f.service->healthState().isInRecoveryMode);
    EXPECT_FALSE(f.service->healthState().isMonitoring);
    f.service->didWake();
    auto state = f.service->healthState();
    EXPECT_FALSE(state.isSystemSleeping);
    EXPECT_TRUE(state.toleranceMode.isActive);
    EXPECT_FALSE(state.isMonitoring);
    EXPECT_TRUE(log.contains("🛡️ [XPCService] 进入 180.0 秒宽容模式"));
    // Waking clears the sleep flag but leaves the monitor off, so the only probe is still the one
    // sent before sleep.
    f.scheduler.advance(30.0);
    EXPECT_EQ(app->probes, 1);
}

TEST(HealthMonitor, ProbeInFlightStillCountsAfterTheMonitorStops) {
    ServiceFixture f;
    auto app = std::make_shared<FakeApp>();
    app->healthAnswer.reset();
    f.connect(app);
    f.scheduler.runPending();
    // Stopping ends the loop, not the probe sent at 0 s: its time-out still runs, so the failure
    // count can rise while isMonitoring is false.
    f.service->willSleep();
    f.scheduler.advance(8.0);
    EXPECT_EQ(failures(f), 1);
}

TEST(HealthMonitor, WithoutAnApplicationProxyNothingCounts) {
    ServiceFixture f;
    // A missing proxy is not a failed probe: 120 s hold 24 periods, far beyond the limit of 3, yet
    // the count stays at 0.
    f.service->acceptConnection(std::make_shared<FakeConnection>(), nullptr);
    f.scheduler.advance(120.0);
    EXPECT_EQ(failures(f), 0);
    EXPECT_TRUE(f.exits.empty());
}

TEST(HealthMonitor, ShutdownExitStatusAndDelayByReason) {
    struct Step {
        ShutdownReason reason;
        double exitAfter;  // seconds after the shutdown starts
        int status;
    };
    // Time-out shutdowns in one process wait 30 s more each time; the fourth expects no restart.
    std::vector<Step> steps = {
        {ShutdownReason::providerNil, 1, 0},         {ShutdownReason::appExited, 1, 1},
        {ShutdownReason::healthCheckTimeout, 31, 0}, {ShutdownReason::healthCheckTimeout, 61, 0},
        {ShutdownReason::healthCheckTimeout, 91, 0}, {ShutdownReason::healthCheckTimeout, 1, 1},
    };
    // The steps share one fixture because the delay depends on earlier time-out shutdowns: 1 + 30
    // * n seconds gives 31, 61 and 91 for n = 1 to 3. The first two steps have other reasons and
    // do not raise n. Reordering or adding time-out steps shifts the expected values.
    ServiceFixture f;
    for (const auto& step : steps) {
        f.exits.clear();
        f.service->initiateGracefulShutdown(step.reason);
        // Looking 0.01 s before the due time and again at it bounds the delay from both sides.
        f.scheduler.advance(step.exitAfter - 0.01);
        EXPECT_TRUE(f.exits.empty()) << kv::ext::caseName(step.reason);
        f.scheduler.advance(0.01);
        EXPECT_EQ(f.exits, std::vector<int>{step.status}) << kv::ext::caseName(step.reason);
    }
}

TEST(XPCServiceLink, LateEndOfAReplacedConnectionKeepsTheCurrentOne) {
    ServiceFixture f;
    auto first = f.connect(std::make_shared<FakeApp>());
    auto secondApp = std::make_shared<FakeApp>();
    auto second = f.connect(secondApp);
    EXPECT_EQ(first->invalidated, 0);  // replaced, not ended
    // An end is matched against the current connection, so this late one leaves the second link
    // and its proxy alone.
    f.service->connectionDidEnd(first);
    EXPECT_TRUE(f.service->hasCurrentConnection());
    EXPECT_EQ(f.service->appProxy(), secondApp);
    f.service->connectionDidEnd(second);
    EXPECT_FALSE(f.service->hasCurrentConnection());
    EXPECT_EQ(f.service->appProxy(), nullptr);
}

TEST(XPCServiceLink, AReplacedConnectionsHandshakeIsRefusedSoItsApplicationLinksAgain) {
    ServiceFixture f;
    ExtensionLogCapture log;
    auto handshake = [](const std::shared_ptr<kv::ext::ProviderCommunicationHandler>& handler) {
        // The answer stays empty unless the handler replies within the call, so comparing it with
        // true or false also checks that the reply is immediate.
        std::optional<bool> answer;
        handler->initExtension([&](bool b) { answer = b; });
        return answer;
    };
    auto first = f.connect(std::make_shared<FakeApp>());
    // The next connect puts the new connection's handler in f.handler, so the first one has to be
    // kept here.
    auto firstHandler = f.handler;
    EXPECT_EQ(handshake(firstHandler), true);
    auto second = f.connect(std::make_shared<FakeApp>());
    EXPECT_EQ(handshake(firstHandler), false);
    EXPECT_EQ(handshake(f.handler), true);
    EXPECT_EQ(log.count("initExtension refused: another connection holds the application's link"), 1);
    // Its other commands are still answered.
    std::optional<std::pair<bool, bool>> health;
    firstHandler->getHealthStatus([&](bool p, bool c) { health.emplace(p, c); });
    EXPECT_EQ(health, std::make_pair(false, true));
    // Once the newer one has ended, the older one still holds nothing: it links anew.
    f.service->connectionDidEnd(second);
    EXPECT_EQ(handshake(firstHandler), false);
}

TEST(XPCServiceLink, StopEndsOnlyTheCurrentConnection) {
    ServiceFixture f;
    ExtensionLogCapture log;
    f.service->stop();  // nothing to end
    EXPECT_EQ(log.count("App健康检查监控已停止"), 1);
    auto connection = f.connect(std::make_shared<FakeApp>());
    f.service->stop();
    EXPECT_EQ(connection->invalidated, 1);
    EXPECT_FALSE(f.service->hasCurrentConnection());
    EXPECT_FALSE(f.service->healthState().isMonitoring);
    auto next = std::make_shared<FakeApp>();
    // A stop is not final: a connection accepted afterwards is linked and probed at once, as after
    // a fresh start.
    f.connect(next);
    f.scheduler.runPending();
    EXPECT_EQ(next->probes, 1);
}
