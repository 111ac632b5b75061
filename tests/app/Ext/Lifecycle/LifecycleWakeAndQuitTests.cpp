// The lifecycle manager against fakes on a manual clock: sleep and wake with the wake-up
// recovery, the quit, and the answers to its dialogs.

#include "app/Ext/Recovery/WakeupRecoveryCoordinator.hpp"
#include "support/LifecycleFakes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::app::EventType;
using kv::app::ExtensionState;
using kv::testing::Ms;

// Protected inheritance lets the test bodies use manager, coordinator, alerts, link and lines as
// their own members, while each test still gets a fresh set of them.
class LifecycleWakeAndQuit : public ::testing::Test, protected kv::testing::lifecycle::LifecycleFixture {
protected:
    // This runs before any destructor, so whatever settle() lets finish still finds the fixture's
    // members alive.
    void TearDown() override { kv::testing::settle(); }
};

// All the sections work on one manager, so counts of dialogs and messages carry over from one
// section to the next.
TEST_F(LifecycleWakeAndQuit, WakeRecoveryOutcomes) {
    // Success closes the session and connects.
    connect();
    wake();
    EXPECT_TRUE(manager->wake().isInWakeupRecovery());
    run(6s);
    EXPECT_FALSE(manager->wake().session());
    EXPECT_EQ(countMessage("系统唤醒后恢复成功"), 1u);

    // Failure shows the dialog; "强制重试一次" opens a 300 s session.
    coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::failure;
    // Answers count from the first button, so + 2 picks the third one, here the forced retry. It
    // has to be queued before the failure shows the dialog.
    alerts.answers = {kv::app::kAlertFirstButtonReturn + 2};
    wake();
    run(6s);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].messageText, "系统唤醒后连接恢复失败");
    EXPECT_EQ(countMessage("系统唤醒后恢复失败"), 1u);
    run();
    ASSERT_TRUE(manager->wake().session());
    // 300 tells the forced retry's session from a plain wake's, whose window is 180 s in the table
    // further down.
    EXPECT_EQ(manager->wake().session()->maxRecoveryDuration, 300.0);
    EXPECT_FALSE(manager->core().isShowingUnrecoverableDialog);

    // A sleep during a run: cancelled, no dialog, and a late run never touches the new session.
    coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
    // A pending result leaves the run unfinished, so the sleep 1 s later finds it still under way.
    wake();
    run(1s);
    manager->wake().handleSystemSleep();
    run(1s);
    EXPECT_EQ(lines.countExactly("🛑 [LifecycleManager] "
                                 "恢复流程已取消（通常是系统再次睡眠），不显示失败对话框"),
              1u);
    // Still the one dialog from the failure above.
    EXPECT_EQ(alerts.shown.size(), 1u);

    // Two wakes: the first run ends cancelled, only the second applies.
    coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::success;
    manager->wake().handleSystemWake();
    run(1s);
    // This wake comes 1 s into the first run. The id of its session is kept, so the check 1 s
    // later shows that the first run's end neither closed nor replaced the new session; 6 s after
    // that the second run has closed it.
    manager->wake().handleSystemWake();
    const auto second = manager->wake().session()->id;
    run(1s);
    EXPECT_EQ(manager->wake().session()->id, second);
    run(6s);
    EXPECT_FALSE(manager->wake().session());
}

// Each window is still open 100 ms before its end and closed at it.
TEST(LifecycleWindows, EachWindowEndsAtItsLength) {
    using kv::app::LifecycleManager;
    // One window to measure: how to open it on a fresh fixture, how long it should last, and the
    // query that tells whether it is still open. The name only labels a failing row.
    struct Row {
        const char* name;
        Ms length;
        std::function<void(kv::testing::lifecycle::LifecycleFixture&)> open;
        std::function<bool(LifecycleManager&)> isOpen;
    };
    // Shared by the first two rows, because a plain wake and a forced retry are both seen through
    // the same query and differ only in length.
    const auto inWakeRecovery = [](LifecycleManager& m) { return m.wake().isInWakeupRecovery(); };
    const Row rows[] = {
        {"wake", 180s, [](auto& f) { f.manager->wake().handleSystemWake(); }, inWakeRecovery},
        {"forced retry", 300s,
         [](auto& f) {
             // The forced retry is a coroutine, so it is spawned on the core and not just called
             // like the openers of the other rows.
             f.manager->core().spawn(
                 [m = f.manager.get()]() -> kv::task::Async<void> { return m->wake().forceRetryWakeupRecovery(); },
                 "t");
         },
         inWakeRecovery},
        {"manual restart", 300s, [](auto& f) { f.manager->starts().markAsManualRestart(); },
         [](LifecycleManager& m) { return m.core().isManualRestart; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fixture for each row keeps the session, the flags and the clock of one row out of the
        // next.
        kv::testing::lifecycle::LifecycleFixture f;
        // With the run left pending, its outcome cannot close the session early, so time is what
        // ends the window.
        f.coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
        row.open(f);
        // For the 180 s row the two looks fall at 179.9 s and at 180 s, for the others at 299.9 s
        // and 300 s. The second look expects the window closed, so its end is not part of it.
        f.run(row.length - 100ms);
        EXPECT_TRUE(row.isOpen(*f.manager));
        f.run(100ms);
        EXPECT_FALSE(row.isOpen(*f.manager));
    }
}

TEST_F(LifecycleWakeAndQuit, OneCrashLongAfterAWakeDoesNotGiveUp) {
    connect();
    wake();
    run(6s);
    // Together with the 6 s before it, this puts the crash 366 s after the wake, far beyond the
    // 180 s window. A single crash then leads to a reconnection and to no dialog.
    run(360s);
    manager->crashWatch().handleExtensionCrash("连接时间过短，疑似崩溃");
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(manager->core().extensionState, ExtensionState::reconnecting);
}

TEST_F(LifecycleWakeAndQuit, ForcedRestartAfterWakeReportsReconnectionFailureTwice) {
    // The link refuses the connection, which is the failure the forced restart has to report.
    link.connectOutcomes = {false};
    manager->wake().handleSystemWake();
    // Ends the run that the wake started, so that the failure counted below is the forced
    // restart's own.
    coordinator->cancelRecovery();
    manager->core().spawn(
        [m = manager.get()]() -> kv::task::Async<void> { return m->wake().forceRestartExtensionAfterWake(); }, "t");
    run(5s);
    // One failed reconnection is counted under two messages, the specific one and the general one,
    // and the recoveryFailed event carries the cause.
    EXPECT_EQ(countMessage("系统唤醒后 XPC 重连失败"), 1u);
    EXPECT_EQ(countMessage("系统唤醒后恢复失败"), 1u);
    EXPECT_EQ(eventsOf(EventType::recoveryFailed).back().details->at("error"), "XPC重连失败");
}

// The quit's first step: terminating, and nothing armed starts the extension again.
TEST_F(LifecycleWakeAndQuit, TerminationBeginsBeforeTheStopAndEndsWhatIsArmed) {
    loseLinkAfter(70s);
    // Without an armed timer here, the checks after beginTermination() would pass without showing
    // anything.
    ASSERT_TRUE(manager->core().reconnectionTimer.has_value());
    const int before = installer.installs;
    manager->termination().beginTermination();
    EXPECT_TRUE(manager->core().isTerminating);
    EXPECT_FALSE(manager->core().reconnectionTimer.has_value());
    // Gives anything still armed a minute of the manual clock to fire; an unchanged count of
    // installs shows that nothing did.
    run(60s);
    EXPECT_EQ(installer.installs, before);
}

// A forced retry whose run fails after the user's stop closed its session restarts nothing.
TEST_F(LifecycleWakeAndQuit, AForcedRetryThatFailsAfterAStopRestartsNothing) {
    connect();
    coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::failure;
    // The run goes on after the stop cancels it, so its failure arrives when there is no session
    // left to restart for.
    coordinator->runOutlivesCancel = true;
    manager->core().spawn(
        [m = manager.get()]() -> kv::task::Async<void> { return m->wake().forceRetryWakeupRecovery(); }, "t");
    run(1s);
    manager->core().spawn([m = manager.get()]() -> kv::task::Async<void> { return m->starts().stopExtension(); },
                          "stop");
    run(1s);
    ASSERT_FALSE(manager->wake().session());
    // Taken after the stop, so the link calls the stop made are already counted and a later one
    // can only come from the failed retry.
    const auto calls = link.calls.size();
    run(10s);
    EXPECT_EQ(lines.countExactly("❌ 强制重试恢复失败: 健康检查失败"), 1u);
    EXPECT_EQ(lines.countExactly("🔧 开始系统唤醒后的强制重启流程..."), 0u);
    EXPECT_EQ(link.calls.size(), calls) << "no disconnect, no connect";
    EXPECT_EQ(manager->core().extensionState, ExtensionState::disconnected);
}

// A wake recovery in progress when the quit begins: the extension is told to leave its
// recovery mode, and only then may the stop close the link.
TEST_F(LifecycleWakeAndQuit, AQuitDuringAWakeRecoveryTellsTheExtensionToLeaveRecoveryMode) {
    connect();
    coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
    wake();
    run(1s);
    ASSERT_TRUE(coordinator->hasRecoveryTask());
    // No run() follows before the next checks: closing the session and dropping the recovery task
    // must both happen inside this call. Telling the extension is left to endWakeRecovery().
    manager->termination().beginTermination();
    EXPECT_FALSE(manager->wake().session());
    EXPECT_FALSE(coordinator->hasRecoveryTask());
    bool ended = false;
    manager->core().spawn(
        [&]() -> kv::task::Async<void> {
            auto end = manager->termination().endWakeRecovery();
            // The flag is set only after the await, so it proves that endWakeRecovery() completes,
            // not merely that it was started.
            co_await end;
            ended = true;
        },
        "t");
    run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(std::count(coordinator->calls.begin(), coordinator->calls.end(), "exitRecoveryMode"), 1);

    // Once told, a second end and the termination's own stop tell it nothing more.
    manager->core().spawn([m = manager.get()]() -> kv::task::Async<void> { return m->termination().endWakeRecovery(); },
                          "t");
    manager->core().spawn(
        [m = manager.get()]() -> kv::task::Async<void> { return m->termination().handleAppTermination(); }, "t");
    run(5s);
    EXPECT_EQ(std::count(coordinator->calls.begin(), coordinator->calls.end(), "exitRecoveryMode"), 1);
}

// The counterpart of the test above: the recovery is over before the quit, so beginTermination()
// has none to end and endWakeRecovery() must stay silent.
TEST_F(LifecycleWakeAndQuit, AQuitWithoutAWakeRecoveryTellsTheExtensionNothing) {
    connect();
    wake();
    run(6s);  // the recovery succeeded and ended
    manager->termination().beginTermination();
    manager->core().spawn([m = manager.get()]() -> kv::task::Async<void> { return m->termination().endWakeRecovery(); },
                          "t");
    run();
    EXPECT_EQ(std::count(coordinator->calls.begin(), coordinator->calls.end(), "exitRecoveryMode"), 0);
}

// The real coordinator in front of an extension whose provider never comes back: a forced
// retry's run fails only when its 300 s window is spent, and the forced restart that follows
// reports against that spent session.
class ForcedRetryAtTheWindowEnd : public ::testing::TestWithParam<bool>,
                                  protected kv::testing::lifecycle::LifecycleFixture {
protected:
    // Members are built in the order of declaration: the events come before the link that is given
    // them, and the link and pushes before the coordinator that uses them.
    std::vector<kv::testing::RecordedEvent> recoveryEvents;
    // Separate from the fixture's own link, so calls made by the recovery run do not mix with
    // those that linkCallsAfterLast() counts.
    std::shared_ptr<kv::testing::ScriptedLink> recoveryLink =
        std::make_shared<kv::testing::ScriptedLink>(time, recoveryEvents);
    std::shared_ptr<kv::testing::NoPushes> pushes = std::make_shared<kv::testing::NoPushes>();
    std::shared_ptr<kv::app::WakeupRecoveryCoordinator> realCoordinator = kv::app::WakeupRecoveryCoordinator::create(
        {recoveryLink, pushes,
         [](std::function<void(bool)> done) { kv::task::postToMainThread([done] { done(true); }); }},
        time);

    // The inactive provider is set before the test body runs, so no recovery run ever sees an
    // active one, and the fixture's fake gives way to the real coordinator behind its adapter.
    ForcedRetryAtTheWindowEnd() {
        recoveryLink->extension->providerActive = false;
        useCoordinator(std::make_shared<kv::app::CoordinatorRecovery>(realCoordinator));
    }
    // Both shutdowns come first, then an hour of the manual clock lets what is left run out. A
    // destructor's body runs before members and bases are destroyed, so that work still finds
    // them.
    ~ForcedRetryAtTheWindowEnd() override {
        manager->shutdown();
        realCoordinator->shutdown();
        run(std::chrono::hours(1));
    }
    void TearDown() override { kv::testing::settle(); }

    // Counts a call after the last occurrence of a mark by walking back from the end. With start,
    // stop, start and the mark stop, the result is 1. If the mark never occurred, the search ends
    // at rend() and the whole list is counted.
    std::size_t linkCallsAfterLast(const std::string& call, const std::string& mark) const {
        const auto last = std::find(link.calls.rbegin(), link.calls.rend(), mark);
        return static_cast<std::size_t>(std::count(link.calls.rbegin(), last, call));
    }
};

TEST_P(ForcedRetryAtTheWindowEnd, TheForcedRestartReportsAgainstTheSpentSession) {
    const bool serviceStarts = GetParam();
    connect();
    // Establishes that the monitor was running, so that finding it stopped later says something
    // about the forced restart.
    ASSERT_TRUE(manager->crashWatch().isDataFlowMonitorRunning());
    manager->core().spawn(
        [m = manager.get()]() -> kv::task::Async<void> { return m->wake().forceRetryWakeupRecovery(); }, "t");
    run();
    ASSERT_TRUE(manager->wake().session());
    const auto session = manager->wake().session()->id;
    EXPECT_EQ(manager->wake().session()->maxRecoveryDuration, 300.0);

    run(299s);
    EXPECT_EQ(lines.count("❌ 强制重试恢复失败: "), 0u) << "the run goes on while its window is open";
    // Has to be set before the next second passes, because the forced restart begins within it.
    link.forceStartOutcome = serviceStarts;
    // The run fails at its window's end; the forced restart begins against the session still
    // in the field, whose window is spent.
    run(1s);
    ASSERT_EQ(lines.count("❌ 强制重试恢复失败: "), 1u);
    EXPECT_EQ(lines.countExactly("🔧 开始系统唤醒后的强制重启流程..."), 1u);
    // The case under test: the session object is still there, with the same id, although its
    // window no longer counts as open.
    EXPECT_FALSE(manager->wake().isInWakeupRecovery());
    ASSERT_TRUE(manager->wake().session());
    EXPECT_EQ(manager->wake().session()->id, session);
    EXPECT_FALSE(manager->crashWatch().isDataFlowMonitorRunning()) << "stopped by the forced restart";

    run(5s);  // the settling pause, the reconnection and the force-start
    // This line would mean that the restart's report was dropped as belonging to an old session.
    EXPECT_EQ(lines.count("⏭️ 跳过旧唤醒恢复会话"), 0u);
    EXPECT_FALSE(manager->wake().session());
    if (serviceStarts) {
        EXPECT_EQ(countMessage("系统唤醒后强制重试成功"), 1u);
        EXPECT_EQ(manager->core().extensionState, ExtensionState::connected);
        // Counted from the last stop, so the heartbeat started by the first connect() does not
        // satisfy it.
        EXPECT_EQ(linkCallsAfterLast("startHeartbeat", "stopHeartbeat"), 1u) << "the heartbeat runs again";
        EXPECT_TRUE(manager->crashWatch().isDataFlowMonitorRunning());
        EXPECT_TRUE(alerts.shown.empty());
    } else {
        EXPECT_EQ(countMessage("系统唤醒后强制重试成功"), 0u);
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].messageText, "系统唤醒后连接恢复失败");
        const auto failures = eventsOf(EventType::recoveryFailed);
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(failures.back().details->at("error"), "服务重启失败");
    }
}

// Bool() yields false and true, so the test runs once with a service that fails to start and once
// with one that starts.
INSTANTIATE_TEST_SUITE_P(ServiceStartsOrNot, ForcedRetryAtTheWindowEnd, ::testing::Bool());

// These tests queue the user's answers in alerts.answers, show a dialog and then read from
// host.calls what the application was told to do.
class DialogAnswers : public ::testing::Test, protected kv::testing::lifecycle::LifecycleFixture {
protected:
    void TearDown() override { kv::testing::settle(); }
};

TEST_F(DialogAnswers, ExportThenExit) {
    host.exportResult = std::string("/tmp/Kestrelvane-Logs.zip");
    // The answers are used in order: the second button of the first dialog exports the logs, the
    // first button of the success dialog that follows confirms the exit.
    alerts.answers = {kv::app::kAlertFirstButtonReturn + 1, kv::app::kAlertFirstButtonReturn};
    manager->prompts().showUnrecoverableExtensionDialog(kv::Error{"KestrelvaneActivation", 2, "x"});
    run(5s);
    ASSERT_EQ(alerts.shown.size(), 2u);
    // The dialog gives the error as a sentence chosen for its domain and code, not the raw text
    // "x".
    EXPECT_NE(alerts.shown[0].informativeText.find("最后错误：系统不允许安装此扩展"), std::string::npos);
    EXPECT_EQ(alerts.shown[1].messageText, "日志导出成功");
    EXPECT_EQ(host.calls, (std::vector<std::string>{"export", "terminate"}));
    EXPECT_EQ(countMessage("用户确认退出应用"), 1u);
}

TEST_F(DialogAnswers, FailedForceRetryAnnouncesAndExits) {
    installer.outcomes = {kv::Error{"KestrelvaneActivation", 3, "no"}};
    alerts.answers = {kv::app::kAlertFirstButtonReturn + 2, kv::app::kAlertFirstButtonReturn};
    manager->prompts().showUnrecoverableExtensionDialog(kv::Error{"ExtensionCrash", -1, "c"});
    // Looked at before the clock moves, so the flag must not stay set until the retry has failed.
    EXPECT_FALSE(manager->core().isShowingUnrecoverableDialog);
    run(5s);
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].messageText, "强制重试失败");
    EXPECT_EQ(host.calls, std::vector<std::string>{"terminate"});
}

TEST_F(DialogAnswers, WakeFailureRestartRelaunchesAfterTheStop) {
    coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::failure;
    alerts.answers = {kv::app::kAlertFirstButtonReturn};
    manager->wake().handleSystemWake();
    run(6s);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"relaunch", "terminate"}));
    // Nothing follows the disconnect, so the link is not opened again on the way out.
    EXPECT_EQ(link.calls.back(), "disconnect");
}

}  // namespace
