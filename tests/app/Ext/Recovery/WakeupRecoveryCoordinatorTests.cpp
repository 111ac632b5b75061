/*
 * Runs the recovery on a manual clock against a scripted link and extension, and checks which
 * requests go out, when they go out and how the run ends. The link and the profile callback write
 * into one event list, so the order of events across both can be compared. A test scripts the
 * answers, calls start, moves the clock and then reads the outcome, the events, the phase and the
 * log. Expected times count from the start of the clock; a run first waits 2 s to settle, which is
 * why first attempts appear at 2 s.
 */
#include "app/Ext/Recovery/WakeupRecoveryCoordinator.hpp"

#include "support/AppLogCapture.hpp"
#include "support/RecoveryFakes.hpp"
#include "app/Models/AppLog.hpp"
#include "platform/qt/Async.hpp"
#include "tests/support/ManualScheduler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using kv::app::RecoveryError;
using kv::app::RecoveryPhase;
using kv::app::WakeupRecoveryCoordinator;
using kv::testing::Answer;
using kv::testing::RecordedEvent;
using kv::testing::runFor;
using Ms = std::chrono::milliseconds;

namespace {

/// How one startRecovery call ended.
struct RunOutcome {
    // Set after one of succeeded, error or cancelled has been filled in, so a test checks it first
    // and then reads which of the three ended the run.
    bool finished = false;
    bool succeeded = false;
    bool cancelled = false;
    std::optional<RecoveryError> error;
    Ms at{0};
};

// The clock and the event list must stay declared before the link, which is constructed with them,
// and the link before ext, which is a plain reference obtained through it and keeps nothing alive.
class CoordinatorTest : public ::testing::Test {
protected:
    kv::task::ManualScheduler time;
    std::vector<RecordedEvent> events;
    std::shared_ptr<kv::testing::ScriptedLink> link = std::make_shared<kv::testing::ScriptedLink>(time, events);
    kv::testing::ScriptedExtension& ext = *link->extension;
    std::shared_ptr<kv::testing::NoPushes> installer = std::make_shared<kv::testing::NoPushes>();
    // Read when the profile is sent, not when the coordinator is created, so a test may change it
    // between two attempts.
    bool resendSucceeds = true;
    kv::testing::CapturedLog lines{kv::app::appLog()};
    std::shared_ptr<WakeupRecoveryCoordinator> coordinator =
        WakeupRecoveryCoordinator::create({link, installer,
                                           [this](std::function<void(bool)> done) {
                                               // The event is recorded at the moment of the call,
                                               // while the answer is posted, so done never runs
                                               // inside the coordinator's own call.
                                               events.push_back({"resend", time.now()});
                                               kv::task::postToMainThread([done, ok = resendSucceeds] { done(ok); });
                                           }},
                                          time);

    void TearDown() override { kv::testing::settle(); }

    // Returns while the run is still waiting. The outcome is shared with the coroutine, so a
    // caller may drop it and the run can still write to it.
    std::shared_ptr<RunOutcome> start(Ms window) {
        auto outcome = std::make_shared<RunOutcome>();
        run(coordinator, window, outcome, time);
        return outcome;
    }

    // A static function with everything passed as arguments: the coroutine frame holds its own
    // references to the coordinator and the outcome until the run ends.
    static kv::task::Task run(std::shared_ptr<WakeupRecoveryCoordinator> coordinator, Ms window,
                              std::shared_ptr<RunOutcome> outcome, kv::task::ManualScheduler& time) {
        try {
            auto recovery = coordinator->startRecovery(window);
            co_await recovery;
            outcome->succeeded = true;
        } catch (const kv::app::RecoveryFailure& failure) {
            // A failure and a cancellation are kept apart, because several tests require that a
            // cancelled run carries no error.
            outcome->error = failure.error();
        } catch (const kv::task::CancellationError&) {
            outcome->cancelled = true;
        }
        outcome->finished = true;
        outcome->at = time.now();
    }

    // Keeps repeated times, so two requests in the same second give two entries and the size is
    // the number of calls.
    std::vector<Ms> timesOf(std::string_view name) const {
        std::vector<Ms> out;
        for (const auto& event : events)
            if (event.name == name) out.push_back(event.at);
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& event : events) out.push_back(event.name);
        return out;
    }
};

std::vector<Ms> seconds(std::initializer_list<int> values) {
    std::vector<Ms> out;
    for (int v : values) out.push_back(std::chrono::seconds(v));
    return out;
}

}  // namespace

// The first pair of health requests is the check, which finds nothing to repair, and the second
// pair is the verification. All of it happens at 2 s, since the fake answers without delay.
TEST_F(CoordinatorTest, HealthyExtensionCompletesAfterOneAttempt) {
    coordinator->notifyWakeDetected();
    auto outcome = start(180s);
    runFor(time, 10s);
    ASSERT_TRUE(outcome->finished);
    EXPECT_TRUE(outcome->succeeded);
    EXPECT_EQ(outcome->at, 2s);
    EXPECT_EQ(coordinator->currentPhase(), RecoveryPhase::completed());
    EXPECT_EQ(names(), (std::vector<std::string>{"enterRecoveryMode", "getHealthStatus", "isProxyServiceRunning",
                                                 "getHealthStatus", "isProxyServiceRunning", "exitRecoveryMode"}));
    // The extension is told the length of the recovery window in seconds.
    EXPECT_EQ(ext.recoveryModeDurations, std::vector<double>{180.0});
    EXPECT_EQ(lines.countExactly("🔧 [Coordinator] Phase 3: 执行恢复操作"), 0u);
    EXPECT_EQ(lines.countExactly("✅ [Coordinator] 恢复流程完成,耗时: 2.00秒"), 1u);
    EXPECT_EQ(lines.countExactly("🔄 [Coordinator] 状态转换: ExtHealthCheck → Completed"), 1u);
    EXPECT_TRUE(coordinator->sessionID().has_value()) << "a run that ends by itself keeps its session";
    EXPECT_EQ(coordinator->sessionID()->size(), 8u);
    EXPECT_TRUE(coordinator->hasRecoveryTask());
}

// The service never comes up although every forced start is accepted: each attempt takes
// no time, so the attempts fall on the back-off schedule until the window is spent.
TEST_F(CoordinatorTest, UnhealthyForTheWholeWindowFollowsTheBackOffAndFails) {
    ext.serviceRunning = false;
    // The start is accepted, but serviceRunning stays false, so each verification reads unhealthy
    // and another attempt follows.
    ext.onForceStart = [](kv::testing::ScriptedExtension&) { return true; };
    auto outcome = start(180s);
    runFor(time, 200s);
    ASSERT_TRUE(outcome->finished);
    EXPECT_EQ(outcome->error, RecoveryError::serviceRestartFailed);
    EXPECT_EQ(outcome->at, 180s);
    // The gaps are 2 s twice, 5 s three times, 10 s five times, 15 s five times and then 20 s.
    // After attempt 17 at 166 s only 180 - 166 = 14 s are left, so the last wait is cut to 14 s
    // and no attempt follows at 180 s.
    EXPECT_EQ(timesOf("forceStartProxyService"),
              seconds({2, 4, 6, 11, 16, 21, 31, 41, 51, 61, 71, 86, 101, 116, 131, 146, 166}));
    EXPECT_EQ(lines.countExactly("⏳ [Coordinator] 14秒后继续恢复尝试"), 1u);
    EXPECT_EQ(lines.countExactly("🔁 [Coordinator] 唤醒恢复尝试 #17，剩余窗口: 14秒"), 1u);
    EXPECT_EQ(lines.countExactly(
                  "⚠️ [Coordinator] 恢复尝试 #17 后仍未健康: provider=true, xpc=true, service=false"),
              1u);
    EXPECT_EQ(lines.countExactly("❌ [Coordinator] 恢复任务失败: 服务重启失败"), 1u);
    EXPECT_EQ(coordinator->currentPhase(), RecoveryPhase::failed("服务重启失败"));
    EXPECT_EQ(names().back(), "exitRecoveryMode") << "a failed run still ends the recovery mode";
}

// The window equals the 2 s settling wait, so no time is left for a health request. The run still
// reports serviceRestartFailed, the error used when no attempt left one of its own.
TEST_F(CoordinatorTest, WindowSpentBySettlingFailsWithoutAnAttempt) {
    auto outcome = start(2s);
    runFor(time, 5s);
    ASSERT_TRUE(outcome->finished);
    EXPECT_EQ(outcome->error, RecoveryError::serviceRestartFailed);
    EXPECT_EQ(names(), (std::vector<std::string>{"enterRecoveryMode", "exitRecoveryMode"}));
    EXPECT_EQ(coordinator->currentPhase(), RecoveryPhase::failed("服务重启失败"));
}

TEST_F(CoordinatorTest, LinkBackOnTheSecondTry) {
    link->linked = false;
    ext.appConnected = false;
    ext.serviceRunning = false;
    // One entry for each connect call, in order: false is a refused connection, true a made one,
    // and an empty entry is a call that never completes.
    link->connectOutcomes = {false, true};
    auto outcome = start(180s);
    runFor(time, 20s);
    ASSERT_TRUE(outcome->finished);
    EXPECT_TRUE(outcome->succeeded);
    // No link at the start: no enter message. Try 1 disconnects and connects after 2 s;
    // try 2 connects 2 s later and re-sends the profile once; the service restart follows.
    const std::vector<RecordedEvent> expected{{"disconnect", 2s},      {"connect", 4s},
                                              {"connect", 6s},         {"resend", 6s},
                                              {"resend", 6s},          {"forceStartProxyService", 6s},
                                              {"getHealthStatus", 6s}, {"isProxyServiceRunning", 6s},
                                              {"exitRecoveryMode", 6s}};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(lines.countExactly("⚠️ [Coordinator] providerProxy 为 nil，跳过恢复模式通知"), 1u);
    EXPECT_EQ(lines.countExactly("⚠️ [Coordinator] XPC重连失败 (尝试 1/3)"), 1u);
    EXPECT_EQ(lines.countExactly("✅ [Coordinator] XPC重连成功 (尝试 2)"), 1u);
}

// The window ends at 10 s but does not interrupt an attempt under way. The connects go out at 4 s,
// 11 s and 18 s, each 2 s after the previous try ended, and the last guard ends at 23 s.
TEST_F(CoordinatorTest, ConnectThatNeverCompletesFailsAfterItsBound) {
    link->linked = false;
    link->connectOutcomes = {std::nullopt, std::nullopt, std::nullopt};
    auto outcome = start(10s);
    runFor(time, 40s);
    ASSERT_TRUE(outcome->finished);
    EXPECT_EQ(outcome->error, RecoveryError::xpcReconnectionFailed);
    EXPECT_EQ(timesOf("connect"), seconds({4, 11, 18}));
    EXPECT_EQ(outcome->at, 23s) << "three tries of 2 s wait and 5 s guard, then the window is spent";
    EXPECT_EQ(lines.countExactly("⚠️ [Coordinator] connectExtension 调用超时"), 3u);
    EXPECT_EQ(lines.countExactly("❌ [Coordinator] XPC重连失败，已尝试 3 次"), 1u);
    EXPECT_EQ(lines.countExactly("⚠️ [Coordinator] 恢复尝试 #1 失败: XPC重连失败"), 1u);
    EXPECT_EQ(timesOf("forceStartProxyService").size(), 0u) << "a failed reconnection ends the attempt";
    EXPECT_EQ(coordinator->currentPhase(), RecoveryPhase::failed("XPC重连失败"));
}

// An error of an early attempt is what the run fails with, even when later attempts
// are only unhealthy.
TEST_F(CoordinatorTest, EarlierAttemptErrorOutlivesLaterUnhealthyAttempts) {
    link->linked = false;
    // Three refusals use up the three tries of the first attempt. Connects after them succeed,
    // which lets the later attempts get as far as the forced start.
    link->connectOutcomes = {false, false, false};
    ext.serviceRunning = false;
    ext.onForceStart = [](kv::testing::ScriptedExtension&) { return true; };
    auto outcome = start(30s);
    runFor(time, 60s);
    ASSERT_TRUE(outcome->finished);
    EXPECT_EQ(outcome->error, RecoveryError::xpcReconnectionFailed);
    EXPECT_GE(timesOf("forceStartProxyService").size(), 2u) << "later attempts reached the service restart";
}

// A refused start means that the extension restarts itself, so the coordinator waits 15 s before
// it looks again: 2 + 15 = 17 s.
TEST_F(CoordinatorTest, ForcedStartRefusedThenProviderBackAtFirstCheck) {
    ext.serviceRunning = false;
    ext.onForceStart = [](kv::testing::ScriptedExtension& e) {
        e.serviceRunning = true;  // the extension restarts itself and comes back with its service
        return false;
    };
    auto outcome = start(180s);
    runFor(time, 30s);
    ASSERT_TRUE(outcome->finished);
    EXPECT_TRUE(outcome->succeeded);
    EXPECT_EQ(outcome->at, 17s);
    // The request at 2 s is the first check, the first one at 17 s looks for the restarted
    // provider, and the second one at 17 s is the verification.
    EXPECT_EQ(timesOf("getHealthStatus"), seconds({2, 17, 17}));
    EXPECT_EQ(lines.countExactly("⏳ [Coordinator] 等待扩展自动重启，首次等待: 15.0秒"), 1u);
    EXPECT_EQ(lines.countExactly("✅ [Coordinator] Provider和代理服务均已恢复 (尝试 1)"), 1u);
    EXPECT_EQ(lines.countExactly("✅ [Coordinator] 扩展自动重启成功，Provider 已恢复"), 1u);
}

TEST_F(CoordinatorTest, ProviderUpButServiceDownAfterRestartIsStartedAgain) {
    ext.serviceRunning = false;
    int starts = 0;
    ext.onForceStart = [&starts](kv::testing::ScriptedExtension& e) {
        // The counter is raised before the comparison: the first call gives 1 > 1, which is false
        // and refuses, and the second gives 2 > 1, which starts the service.
        e.serviceRunning = ++starts > 1;  // refused once, started on the second request
        return e.serviceRunning;
    };
    auto outcome = start(180s);
    runFor(time, 30s);
    ASSERT_TRUE(outcome->finished);
    EXPECT_TRUE(outcome->succeeded);
    // The check at 17 s finds the provider up and the service down, so the profile is sent and the
    // service started once more within the same attempt.
    EXPECT_EQ(timesOf("forceStartProxyService"), seconds({2, 17}));
    EXPECT_EQ(timesOf("resend"), seconds({2, 17}));
    EXPECT_EQ(lines.countExactly("✅ [Coordinator] 代理服务补启动成功 (尝试 1)"), 1u);
}

// The checks after the restart come 15 s, 20 s and 25 s after the refusal at 2 s. The 10 s window
// is long over by 27 s, so no further attempt follows.
TEST_F(CoordinatorTest, ExtensionDownAtAllThreeChecksFailsTheRestart) {
    ext.serviceRunning = false;
    ext.onForceStart = [](kv::testing::ScriptedExtension& e) {
        e.providerActive = false;
        e.appConnected = false;
        return false;
    };
    auto outcome = start(10s);
    runFor(time, 40s);
    ASSERT_TRUE(outcome->finished);
    EXPECT_EQ(outcome->error, RecoveryError::serviceRestartFailed);
    EXPECT_EQ(timesOf("getHealthStatus"), seconds({2, 17, 22, 27})) << "a failed restart skips the verification";
    EXPECT_EQ(lines.countExactly("⚠️ [Coordinator] Provider仍未初始化，5.0秒后重试 (尝试 2/3)"), 1u);
    const auto verifyFailed = lines.indexOf("❌ [Coordinator] Provider验证失败，已尝试 3 次");
    const auto restartFailed = lines.indexOf("❌ [Coordinator] 扩展重启后 Provider 仍未初始化");
    // Both positions are optional and must be present before the next line compares them. The
    // cause has to be logged ahead of its consequence.
    ASSERT_TRUE(verifyFailed && restartFailed);
    EXPECT_LT(*verifyFailed, *restartFailed);
}

// A sleep while a health request is in flight: the request still ends with its reply,
// and the extension reads healthy afterwards, but the cancelled run must not succeed.
TEST_F(CoordinatorTest, SleepDuringPendingHealthRequestCancelsWithoutSuccess) {
    coordinator->notifyWakeDetected();
    // The request goes out at 2 s and is answered at 5 s, so the sleep at 3 s falls between the
    // two.
    ext.script["getHealthStatus"] = {Answer::later(3s)};
    auto outcome = start(180s);
    runFor(time, 3s);
    ASSERT_EQ(timesOf("getHealthStatus"), seconds({2}));
    coordinator->notifySleepDetected();
    // The session ends at once with the sleep, although the run itself goes on until the reply at
    // 5 s.
    EXPECT_FALSE(coordinator->sessionID());
    runFor(time, 10s);
    ASSERT_TRUE(outcome->finished);
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_EQ(outcome->at, 5s) << "the in-flight request ran to its reply";
    EXPECT_EQ(coordinator->currentPhase(), RecoveryPhase::sleepDetected());
    EXPECT_EQ(lines.countExactly("✅ [Coordinator] 恢复验证通过 (尝试 #1)"), 0u);
    // The run no longer owns the current session when it ends, so it logs that it skips the exit
    // message instead of sending it.
    EXPECT_EQ(timesOf("exitRecoveryMode").size(), 0u);
    const auto skipped = lines.indexOf("⏭️ [Coordinator] 跳过旧恢复会话的退出通知");
    const auto cancelled = lines.indexOf("🛑 [Coordinator] 恢复任务被取消");
    ASSERT_TRUE(skipped && cancelled);
    EXPECT_LT(*skipped, *cancelled);
}

// The window is spent while the attempt's last connect is in flight, and a sleep comes before
// that connect ends: the run ends cancelled, not with the window's error, and the sleep's phase
// stays.
TEST_F(CoordinatorTest, CancelledWhileTheLastRequestOfASpentWindowIsInFlight) {
    link->linked = false;
    link->connectOutcomes = {std::nullopt, std::nullopt, std::nullopt};
    auto outcome = start(10s);
    runFor(time, 20s);  // the third connect went out at 18 s; its guard ends at 23 s
    ASSERT_EQ(timesOf("connect"), seconds({4, 11, 18}));
    ASSERT_FALSE(outcome->finished);
    coordinator->notifySleepDetected();
    // Moves the clock to 30 s, past the guard at 23 s at which the pending connect gives up and
    // the run can see its cancellation.
    runFor(time, 10s);
    ASSERT_TRUE(outcome->finished);
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(coordinator->currentPhase(), RecoveryPhase::sleepDetected());
    // The failure line carries its reason after this text, so an exact match on the text alone
    // would not find it.
    EXPECT_EQ(lines.count("❌ [Coordinator] 恢复任务失败"), 0u);
    EXPECT_EQ(lines.countExactly("🛑 [Coordinator] 恢复任务被取消"), 1u);
}

// A run that was verified healthy but is cancelled during its exit-from-recovery-mode request
// does not report success.
TEST_F(CoordinatorTest, CancelledDuringTheExitRequestNeverReportsSuccess) {
    coordinator->notifyWakeDetected();
    ext.script["exitRecoveryMode"] = {Answer::later(1s)};
    auto outcome = start(180s);
    runFor(time, 2s);  // healthy at 2 s; the exit request is answered at 3 s
    ASSERT_EQ(timesOf("exitRecoveryMode"), seconds({2}));
    ASSERT_FALSE(outcome->finished);
    coordinator->notifySleepDetected();
    runFor(time, 5s);
    ASSERT_TRUE(outcome->finished);
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_FALSE(outcome->succeeded);
    // The phase set by the sleep must not be overwritten with completed when the exit request is
    // answered at 3 s.
    EXPECT_EQ(coordinator->currentPhase(), RecoveryPhase::sleepDetected());
}

TEST_F(CoordinatorTest, SleepDuringBackOffWaitEndsTheRunAtOnce) {
    ext.serviceRunning = false;
    ext.onForceStart = [](kv::testing::ScriptedExtension&) { return true; };
    auto outcome = start(180s);
    runFor(time, 3s);  // attempt 1 at 2 s, waiting until 4 s
    coordinator->notifySleepDetected();
    // The clock is not moved: unlike a request in flight, a back-off wait is ended by the
    // cancellation itself, so the run finishes at 3 s and not at 4 s.
    kv::testing::settle();
    ASSERT_TRUE(outcome->finished);
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_EQ(outcome->at, 3s);
    EXPECT_EQ(timesOf("forceStartProxyService"), seconds({2}));
    EXPECT_EQ(time.pendingCount(), 0u) << "no timer outlives the cancelled run";
}

TEST_F(CoordinatorTest, NewerStartCancelsTheOlderOneAndKeepsItsRecoveryMode) {
    coordinator->notifyWakeDetected();
    auto first = start(180s);
    runFor(time, 1s);
    const auto firstSession = coordinator->sessionID();

    // The first run is still in its settling wait at 1 s, so this second wake cancels it. The
    // second run starts at 1 s and completes after its own 2 s, at 3 s.
    coordinator->notifyWakeDetected();
    EXPECT_EQ(lines.countExactly("⚠️ [Coordinator] 检测到重复唤醒,取消旧的恢复任务"), 1u);
    auto second = start(300s);
    runFor(time, 1s);
    ASSERT_TRUE(first->finished);
    EXPECT_TRUE(first->cancelled);
    EXPECT_NE(coordinator->sessionID(), firstSession);

    runFor(time, 5s);
    ASSERT_TRUE(second->finished);
    EXPECT_TRUE(second->succeeded);
    // Both runs told the extension to enter recovery mode, each with its own window. If the older
    // one also sent its exit, it would end the mode that the newer one still relies on.
    EXPECT_EQ(ext.recoveryModeDurations, (std::vector<double>{180.0, 300.0}));
    EXPECT_EQ(timesOf("exitRecoveryMode").size(), 1u) << "only the newer session ends the recovery mode";
    EXPECT_EQ(lines.countExactly("⏭️ [Coordinator] 跳过旧恢复会话的退出通知"), 1u);
}

// The rows share one coordinator and run in order. Only the first row meets the initial idle
// phase; each later one starts from the sleep phase left by the row before.
TEST_F(CoordinatorTest, DuplicateWakeWarningOnlyInRunningPhases) {
    struct Row {
        std::function<void()> reach;
        bool warns;
    };
    auto failedRun = [this] {
        // A 1 s window is too short for an attempt after settling, so the run has failed before
        // the 3 s are over. The returned outcome can be dropped, as the coroutine keeps its own
        // reference.
        start(1s);
        runFor(time, 3s);
    };
    auto completedRun = [this] {
        start(180s);
        runFor(time, 3s);
    };
    const std::vector<Row> rows{
        {[] {}, false},                                           // idle
        {[this] { coordinator->notifySleepDetected(); }, false},  // sleepDetected
        {failedRun, false},                                       // failed
        {completedRun, false},                                    // completed
        {[this] { coordinator->notifyWakeDetected(); }, true},    // wakeDetected
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].reach();
        // The log collects lines over all rows, so each row is judged by the difference and not by
        // the total.
        const auto before = lines.countExactly("⚠️ [Coordinator] 检测到重复唤醒,取消旧的恢复任务");
        coordinator->notifyWakeDetected();
        EXPECT_EQ(lines.countExactly("⚠️ [Coordinator] 检测到重复唤醒,取消旧的恢复任务") - before,
                  rows[i].warns ? 1u : 0u)
            << "row " << i;
        EXPECT_EQ(coordinator->currentPhase(), RecoveryPhase::wakeDetected());
        // Leaves the wakeDetected phase again; otherwise the next row would begin in a phase that
        // warns.
        coordinator->notifySleepDetected();
    }
}

TEST_F(CoordinatorTest, CancelRecoveryEndsTheSessionAndTheExitIsSentByTheCaller) {
    auto outcome = start(180s);
    runFor(time, 1s);
    // Session and task are cleared within the call, and the cancelled run sends no exit of its
    // own. The one exit counted below is therefore the one that the test requests.
    coordinator->cancelRecovery();
    EXPECT_FALSE(coordinator->sessionID());
    EXPECT_FALSE(coordinator->hasRecoveryTask());
    // The coordinator is a parameter and not a capture: parameters are copied into the coroutine
    // frame, while captures live in the lambda object.
    auto exit = [](std::shared_ptr<WakeupRecoveryCoordinator> c) -> kv::task::Task {
        auto leave = c->notifyExtensionExitRecoveryMode();
        co_await leave;
    };
    exit(coordinator);
    runFor(time, 3s);
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_EQ(timesOf("exitRecoveryMode").size(), 1u);
    EXPECT_EQ(lines.countExactly("✅ [Coordinator] EXT已退出恢复模式"), 1u);
}

// The owner's shutdown does not wait for requests in flight: the run and an exit request end
// at once, nothing is left waiting, and later starts and requests never reach the extension.
TEST_F(CoordinatorTest, ShutdownEndsRequestsInFlightAtOnce) {
    coordinator->notifyWakeDetected();
    // With no answers scripted, only a guard could end these requests. The health request of 2 s
    // would be held until 7 s, well after the shutdown at 3 s.
    ext.script["getHealthStatus"] = {Answer::never()};
    ext.script["exitRecoveryMode"] = {Answer::never()};
    auto outcome = start(180s);
    runFor(time, 3s);  // the health request asked at 2 s is unanswered
    ASSERT_EQ(timesOf("getHealthStatus"), seconds({2}));
    int exitsEnded = 0;
    auto exit = [](std::shared_ptr<WakeupRecoveryCoordinator> c, int& ended) -> kv::task::Task {
        try {
            auto leave = c->notifyExtensionExitRecoveryMode();
            co_await leave;
        } catch (const kv::task::CancellationError&) {
        }
        // Counts an exit request that was cancelled as well as one that completed, since the test
        // only needs to know that it no longer waits.
        ++ended;
    };
    exit(coordinator, exitsEnded);
    kv::testing::settle();
    ASSERT_EQ(timesOf("exitRecoveryMode").size(), 1u);
    // Both the run and the separate exit request are pending here, and isIdle must not read true
    // before they have ended.
    EXPECT_FALSE(coordinator->isIdle());

    coordinator->shutdown();
    // Settling without moving the clock shows that the shutdown itself ends the requests. After a
    // sleep the run would have waited for the reply or the guard.
    kv::testing::settle();
    ASSERT_TRUE(outcome->finished);
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_EQ(outcome->at, 3s);
    EXPECT_EQ(exitsEnded, 1);
    EXPECT_TRUE(coordinator->isIdle());
    EXPECT_EQ(time.pendingCount(), 0u) << "no time-out outlives the shutdown";

    // The shutdown is final: a later start ends as cancelled, a later exit request ends too, and
    // the event count must not change.
    const auto sent = events.size();
    auto late = start(180s);
    exit(coordinator, exitsEnded);
    kv::testing::settle();
    EXPECT_TRUE(late->cancelled);
    EXPECT_EQ(exitsEnded, 2);
    EXPECT_EQ(events.size(), sent);
    EXPECT_TRUE(coordinator->isIdle());
}

// The first attempt at 2 s finds the link gone and fails. The 3 s window then runs out, and the
// run ends with that attempt's error.
TEST_F(CoordinatorTest, GoneLinkFailsTheHealthCheck) {
    auto outcome = start(3s);
    link.reset();  // the coordinator holds it weakly
    runFor(time, 10s);
    ASSERT_TRUE(outcome->finished);
    EXPECT_EQ(outcome->error, RecoveryError::xpcClientUnavailable);
    EXPECT_EQ(coordinator->currentPhase(), RecoveryPhase::failed("XPC客户端不可用"));
}

TEST_F(CoordinatorTest, ObserversHearEveryChangeInOrder) {
    struct Recorder final : kv::app::RecoveryObserver {
        std::vector<std::string> heard;
        void recoveryPhaseDidChange(const RecoveryPhase& from, const RecoveryPhase& to) override {
            heard.push_back(from.description() + ">" + to.description());
        }
        void recoveryDidComplete(double duration) override { heard.push_back("done " + std::to_string(duration)); }
    };
    auto recorder = std::make_shared<Recorder>();
    auto gone = std::make_shared<Recorder>();
    coordinator->addObserver(gone);
    coordinator->addObserver(recorder);
    // Dropped before the first change, so the notifications that follow must pass over this
    // observer and still reach the recorder.
    gone.reset();
    coordinator->notifyWakeDetected();
    auto outcome = start(180s);
    runFor(time, 5s);
    ASSERT_TRUE(outcome->succeeded);
    // The duration is the 2 s of settling, printed with the six decimals of std::to_string. A
    // healthy extension goes from the check straight to completed.
    EXPECT_EQ(recorder->heard, (std::vector<std::string>{"Idle>WakeDetected", "WakeDetected>ExtHealthCheck",
                                                         "ExtHealthCheck>Completed", "done 2.000000"}));
}
