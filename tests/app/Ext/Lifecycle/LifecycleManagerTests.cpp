// The lifecycle manager against fakes on a manual clock: state transitions, the routing of a
// lost link, the switches and the journal facade.

#include "support/LifecycleFakes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::app::EventSeverity;
using kv::app::EventType;
using kv::app::ExtensionState;
using kv::app::LifecycleManager;
using kv::app::LifecycleNotices;
using kv::testing::Ms;

// Every TEST_F gets its own instance, so the manager, the journal, the fake link and the manual
// clock start fresh each time. The tests below that need several independent managers build the
// same LifecycleFixture as a plain local object instead.
class LifecycleManagerTest : public ::testing::Test, protected kv::testing::lifecycle::LifecycleFixture {
protected:
    // TearDown runs before the fixture is destroyed, so work still queued is settled while the
    // manager and its fakes exist.
    void TearDown() override { kv::testing::settle(); }
};

// Walks one manager through the table. Each row sets the origin state, then makes the transition
// under test and looks only at what that second step added to the journal.
TEST_F(LifecycleManagerTest, StateChangesAreJournaledByTheTable) {
    // An empty type means that the transition must journal nothing; the row's severity is then not
    // looked at.
    struct Row {
        ExtensionState from, to;
        std::optional<EventType> type;
        EventSeverity severity;
    };
    // The origin decides as much as the target: reaching disconnected is a warning from connected,
    // a notice from starting or failed, and a plain extensionStopped from stopping.
    const std::vector<Row> rows{
        {ExtensionState::unknown, ExtensionState::connected, EventType::connectionEstablished, EventSeverity::info},
        {ExtensionState::connected, ExtensionState::disconnected, EventType::connectionLost, EventSeverity::warning},
        {ExtensionState::starting, ExtensionState::disconnected, EventType::connectionLost, EventSeverity::notice},
        {ExtensionState::failed, ExtensionState::disconnected, EventType::connectionLost, EventSeverity::notice},
        {ExtensionState::stopping, ExtensionState::disconnected, EventType::extensionStopped, EventSeverity::info},
        {ExtensionState::connected, ExtensionState::failed, EventType::connectionLost, EventSeverity::warning},
        {ExtensionState::starting, ExtensionState::failed, EventType::errorOccurred, EventSeverity::error},
        {ExtensionState::failed, ExtensionState::reconnecting, EventType::reconnectionAttempt, EventSeverity::info},
        {ExtensionState::connected, ExtensionState::stopping, EventType::extensionStopped, EventSeverity::info},
        {ExtensionState::stopping, ExtensionState::crashed, EventType::configurationChanged, EventSeverity::notice},
        {ExtensionState::connected, ExtensionState::connected, std::nullopt, EventSeverity::info},
    };
    for (const auto& row : rows) {
        // Moving to the origin can journal an event of its own, so the count is taken after it.
        // Row two begins where row one ended, in connected, and adds nothing here; row three has
        // to go from disconnected to starting first.
        manager->core().updateState(row.from);
        const auto before = journal.events().size();
        manager->core().updateState(row.to);
        EXPECT_EQ(manager->core().extensionState, row.to);
        if (!row.type) {
            EXPECT_EQ(journal.events().size(), before);
            continue;
        }
        // An assertion, not an expectation: back() below needs an event, and it must be the one
        // that this transition added.
        ASSERT_EQ(journal.events().size(), before + 1);
        const auto& event = journal.events().back();
        EXPECT_EQ(event.type, *row.type) << kv::rawValue(row.from) << " → " << kv::rawValue(row.to);
        EXPECT_EQ(event.severity, row.severity);
        EXPECT_EQ(event.message,
                  "扩展状态变更: " + std::string(kv::rawValue(row.from)) + " → " + std::string(kv::rawValue(row.to)));
    }
}

// What the window's top says follows the lifecycle: nothing while the rules hold (or before
// anything is known), why they do not while they do not, and for a while that they are back.
TEST_F(LifecycleManagerTest, RulesNoticeSaysWhileTheRulesDoNotHoldAndWhenTheyAreBack) {
    // Collects the texts in the order a view would show them, with an empty string for no notice.
    std::vector<std::string> said;
    // Declared after the list that the slot writes to, so it is destroyed first and no late signal
    // can reach a list that is gone.
    const QObject listening;  // ends the connection with the test
    QObject::connect(&manager->notices(), &LifecycleNotices::publishedValuesChanged, &listening, [&] {
        const std::string now = manager->core().rulesNotice() ? manager->core().rulesNotice()->message : "";
        // The signal carries no value and may come with the text unchanged, so only a text that
        // differs from the last one is kept.
        if (said.empty() || said.back() != now) said.push_back(now);
    });
    EXPECT_FALSE(manager->core().rulesNotice());
    connect();
    run(70s);
    // The fake link has to be down before the manager is told of the loss.
    link.linked = false;
    manager->crashWatch().handleExtensionDisconnection();  // the log shows no crash: the reconnection
    ASSERT_TRUE(manager->core().rulesNotice());
    EXPECT_EQ(manager->core().rulesNotice()->level, kv::app::RulesNotice::Level::warning);
    run(3s);  // the reconnection's one second, then the start
    EXPECT_EQ(manager->core().extensionState, ExtensionState::connected);
    // Ten seconds after the loss, but the reconnection waits one second first, so the rules have
    // been back for nine at most and the notice still stands. The two seconds after that take it
    // past its end.
    run(7s);
    ASSERT_TRUE(manager->core().rulesNotice()) << "the notice that the rules are back stays ten seconds";
    run(2s);
    EXPECT_FALSE(manager->core().rulesNotice());
    run(10s);
    // Reports the crash directly, so this part does not depend on what the evidence in the log
    // says.
    manager->crashWatch().handleExtensionCrash("连接时间过短，疑似崩溃");
    // Long enough to recover, yet too short for the ten-second notice to run out. That is why the
    // expected list has no empty entry between the recovery text and the stopping text.
    run(10s);
    // A quit: the link's end is its step, not a loss.
    manager->core().spawn(
        [m = manager.get()]() -> kv::task::Async<void> { return m->termination().handleAppTermination(); }, "quit");
    run(1s);
    EXPECT_EQ(manager->core().extensionState, ExtensionState::disconnected);
    // The full sequence, so an extra or missing text fails as well. The first start ends in an
    // empty entry, not in a text saying that the rules are back, because nothing had been lost.
    // Nothing follows the stopping text, although the state has become disconnected by then.
    EXPECT_EQ(said, (std::vector<std::string>{
                        "正在启动网络扩展，规则尚未生效",
                        "",
                        "与网络扩展的连接已断开，正在恢复；恢复之前规则未生效",
                        "规则已恢复生效",
                        "",
                        "网络扩展崩溃（5 分钟内第 1 次），正在恢复；恢复之前规则未生效",
                        "规则已恢复生效（网络扩展崩溃后已重新连接）",
                        "正在停止网络扩展，规则即将失效",
                    }));
}

// An extension that identifies processes through /proc only (no cgroup v2, no BPF), or that
// captures every application's connections (the kernel refused the scope's programs), holds the
// rules with less: the window says so while they hold, behind what it says of an outage.
TEST_F(LifecycleManagerTest, AnIdentificationFallbackIsShownWhileTheRulesHold) {
    using Facts = kv::CaptureFacts;
    supervisorWatch = &supervisor;
    // Status line and capture facts describe the same fallback, and both are in place before
    // connect(), so the first connection already finds them.
    supervisor.current.extensionStatus = "转发方式: splice; 进程识别: /proc (no cgroup v2)";
    supervisor.current.extensionCapture =
        Facts{Facts::Identification::proc, "no cgroup v2", Facts::Scope::all, "no cgroup v2"};
    useCoordinator(coordinator);
    // Turns an absent notice into an empty string, so the checks can search it without testing for
    // a notice first.
    const auto shown = [&] {
        return manager->core().rulesNotice() ? manager->core().rulesNotice()->message : std::string();
    };
    connect();
    run(70s);  // a link this old that is lost is not taken for a crash
    ASSERT_TRUE(manager->core().rulesNotice());
    EXPECT_EQ(manager->core().rulesNotice()->level, kv::app::RulesNotice::Level::warning);
    // Only the reason and the method are looked for, which leaves the wording around them free to
    // change.
    EXPECT_NE(shown().find("no cgroup v2"), std::string::npos) << shown();
    EXPECT_NE(shown().find("/proc"), std::string::npos) << shown();

    // A lost link says so in its place; once the rules are back, that, then the fallback again.
    link.linked = false;
    manager->crashWatch().handleExtensionDisconnection();
    // Full equality shows that the outage text replaces the fallback text and is not added to it.
    // The clock has not moved since the loss, so the notice changes within the call itself.
    EXPECT_EQ(shown(), "与网络扩展的连接已断开，正在恢复；恢复之前规则未生效");
    run(3s);
    EXPECT_EQ(shown(), "规则已恢复生效");
    // The rules were back by the three-second mark, so their ten-second notice has ended by
    // thirteen; this check comes at fourteen.
    run(11s);
    EXPECT_NE(shown().find("no cgroup v2"), std::string::npos) << shown();

    // The next extension identifies in the kernel: nothing to say.
    run(60s);
    // The link has been up for at least 71 s here, so losing it is again not taken for a crash.
    // The new facts are set before the loss so that the next connection finds them.
    supervisor.current.extensionStatus = "转发方式: splice; 进程识别: BPF (cgroup /sys/fs/cgroup)";
    supervisor.current.extensionCapture = Facts{Facts::Identification::connectNotes, "", Facts::Scope::named, ""};
    link.linked = false;
    manager->crashWatch().handleExtensionDisconnection();
    // Covers the reconnection and the whole ten-second notice after it, so a text still shown
    // would have to be the fallback.
    run(15s);
    EXPECT_EQ(manager->core().extensionState, ExtensionState::connected);
    EXPECT_FALSE(manager->core().rulesNotice()) << shown();
}

// The clock never moves in this test, so the timer can only have gone through the change to
// connected, not by firing.
TEST_F(LifecycleManagerTest, ConnectedEndsAPendingReconnectionTimer) {
    manager->core().updateState(ExtensionState::failed);
    manager->automatic().startAutoReconnection();
    ASSERT_TRUE(manager->core().reconnectionTimer.has_value());
    manager->core().updateState(ExtensionState::connected);
    EXPECT_FALSE(manager->core().reconnectionTimer.has_value());
}

TEST_F(LifecycleManagerTest, StartAndFailedStart) {
    connect();
    EXPECT_EQ(manager->core().extensionState, ExtensionState::connected);
    EXPECT_EQ(manager->core().connectionAttempts, 0);
    EXPECT_TRUE(manager->crashWatch().isDataFlowMonitorRunning());

    // Queued after the first start has succeeded, so it is the second activation that fails.
    installer.outcomes.push_back(kv::Error{"KestrelvaneActivation", 3, "boom"});
    bool failed = false;
    // The failure is caught inside the task, since startExtension() throws it to whoever awaits
    // it. The flag turns true only if the installer's own description came through unchanged.
    manager->core().spawn(
        [&]() -> kv::task::Async<void> {
            try {
                auto start = manager->starts().startExtension();
                co_await start;
            } catch (const kv::app::StartFailure& failure) {
                failed = failure.error().description == "boom";
            }
        },
        "test");
    run();
    EXPECT_TRUE(failed);
    EXPECT_EQ(manager->core().extensionState, ExtensionState::failed);
    // The successful start left the count at zero, so this one attempt belongs to the failed
    // start.
    EXPECT_EQ(manager->core().connectionAttempts, 1);
    EXPECT_EQ(manager->core().connectionHealth->errorMessage, "boom");
}

TEST_F(LifecycleManagerTest, ViewsHearOfTheConnectionTimeSetAfterTheStateChange) {
    // The state turns connected before the time is stored; a view that redraws on each notice
    // must see the time on the last one.
    bool lastNoticeHadTheTime = false;
    // Each notice overwrites the flag. One sent before the time is stored does no harm as long as
    // another follows once it is there.
    QObject::connect(&manager->notices(), &LifecycleNotices::publishedValuesChanged,
                     [&] { lastNoticeHadTheTime = manager->core().lastConnectionTime.has_value(); });
    connect();
    ASSERT_EQ(manager->core().extensionState, ExtensionState::connected);
    EXPECT_TRUE(lastNoticeHadTheTime);
}

// Each block builds its own fixture, so no session, mark or timer carries over to the next case.
// The number of evidence queries tells whether crash detection ran: zero wherever another route
// took the loss.
TEST_F(LifecycleManagerTest, DisconnectionRouting) {
    // Terminating: nothing at all.
    {
        kv::testing::lifecycle::LifecycleFixture f;
        f.connect();
        f.manager->core().spawn(
            [m = f.manager.get()]() -> kv::task::Async<void> { return m->termination().handleAppTermination(); }, "t");
        f.run();
        // Counted after the termination has run, so the events of the quit itself are not held
        // against the lost link. The minute that follows would bring out a restart that was merely
        // delayed.
        const auto before = f.journal.events().size();
        f.manager->crashWatch().handleExtensionDisconnection();
        f.run(1min);
        EXPECT_EQ(f.journal.events().size(), before);
    }
    // Open wake session, coordinator running: only the log line.
    {
        kv::testing::lifecycle::LifecycleFixture f;
        // A pending result keeps the coordinator's run, and with it the wake session, open when
        // the link is lost.
        f.coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
        f.connect();
        f.manager->wake().handleSystemSleep();
        f.manager->wake().handleSystemWake();
        f.run(1s);
        // Taken once the wake has settled, so that any later connect call would be the work of the
        // disconnection handler.
        const auto connects = std::count(f.link.calls.begin(), f.link.calls.end(), "connect");
        f.manager->crashWatch().handleExtensionDisconnection();
        f.run(5s);
        EXPECT_EQ(f.lines.countExactly("⏸️ Coordinator正在运行(ExtHealthCheck)，跳过旧的强制重启"),
                  1u);
        EXPECT_EQ(std::count(f.link.calls.begin(), f.link.calls.end(), "connect"), connects);
        EXPECT_EQ(f.evidence.queries, 0);
    }
    // Open wake session, coordinator no longer running (its run was dropped): the forced
    // restart, no crash detection.
    {
        kv::testing::lifecycle::LifecycleFixture f;
        f.coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
        f.connect();
        f.manager->wake().handleSystemSleep();
        f.manager->wake().handleSystemWake();
        f.run(1s);
        // Only the run is dropped while the phase still reads as reconnecting. The forced restart
        // expected below shows that the run decides whether the coordinator counts as running, not
        // the phase.
        f.coordinator->run.reset();
        f.coordinator->phase = kv::app::RecoveryPhase::xpcReconnecting();  // left behind by a cancelled run
        f.link.linked = false;
        f.manager->crashWatch().handleExtensionDisconnection();
        f.run(5s);
        EXPECT_EQ(f.lines.countExactly("🚀 唤醒恢复期检测到扩展退出，使用强制重启策略"), 1u);
        EXPECT_EQ(f.manager->core().extensionState, ExtensionState::connected);
        // A forced restart that succeeds also closes the wake session.
        EXPECT_FALSE(f.manager->wake().session());
        EXPECT_EQ(f.evidence.queries, 0);
    }
    // Manual restart: quick restart even with automatic restart off.
    {
        kv::testing::lifecycle::LifecycleFixture f;
        f.connect();
        f.manager->settings().setAutoRestartEnabled(false);
        // The mark has to be set before the loss, because the handler reads it to choose the
        // route. It is used up by the restart, as the check on isManualRestart shows.
        f.manager->starts().markAsManualRestart();
        f.manager->crashWatch().handleExtensionDisconnection();
        f.run(2s);
        EXPECT_EQ(f.countMessage("手动重启快速恢复成功"), 1u);
        EXPECT_FALSE(f.manager->core().isManualRestart);
        EXPECT_EQ(f.evidence.queries, 0);
    }
    // A stop from outside after a stable link: marked as a manual restart, quick restart.
    {
        kv::testing::lifecycle::LifecycleFixture f;
        f.connect();
        // Half a second past the 120 s limit; the block further down tests the limit itself.
        f.run(Ms(120500));
        f.manager->crashWatch().handleExtensionDisconnection();
        // Checked before the clock moves: the handler journals the outside stop at once, and only
        // the restart takes time.
        EXPECT_EQ(f.countMessage("检测到用户在系统设置中手动停止扩展"), 1u);
        f.run(2s);
        EXPECT_EQ(f.countMessage("手动重启快速恢复成功"), 1u);
        EXPECT_EQ(f.evidence.queries, 0);
    }
    // The same stop as the real link reports it: its own notice of the loss comes first and
    // marks the link down; the stop is still judged on the state that the loss found.
    for (const auto& notice : std::vector<std::function<void(LifecycleManager&)>>{
             [](LifecycleManager& m) {
                 m.linkNotifications().handleXPCConnectionStateChange(
                     kv::app::XPCConnectionState::failed(kv::Error{"XPCConnectionError", -3, "连接被中断"}));
             },
             [](LifecycleManager& m) {
                 m.linkNotifications().handleXPCConnectionStateChange(kv::app::XPCConnectionState::disconnected());
             },
             [](LifecycleManager& m) {
                 kv::app::ConnectionHealth health;
                 health.errorMessage = "连接被无效化";
                 m.linkNotifications().handleConnectionHealthUpdate(health);
             }}) {
        kv::testing::lifecycle::LifecycleFixture f;
        f.connect();
        f.run(Ms(120500));
        notice(*f.manager);
        // Makes sure that the notice alone has already moved the state. Otherwise the handler
        // would still find connected, and this would merely repeat the block above.
        ASSERT_NE(f.manager->core().extensionState, ExtensionState::connected);
        f.manager->crashWatch().handleExtensionDisconnection();
        EXPECT_EQ(f.countMessage("检测到用户在系统设置中手动停止扩展"), 1u);
        f.run(2s);
        EXPECT_EQ(f.countMessage("手动重启快速恢复成功"), 1u);
        EXPECT_EQ(f.evidence.queries, 0);
    }
    // Exactly 120 s is not stable: crash detection asks the evidence, then the reconnection runs.
    {
        kv::testing::lifecycle::LifecycleFixture f;
        f.connect();
        f.run(120s);
        f.manager->crashWatch().handleExtensionDisconnection();
        EXPECT_EQ(f.countMessage("检测到用户在系统设置中手动停止扩展"), 0u);
        // The reconnection is already armed when the handler returns. The evidence is counted only
        // after the run() that follows, and two more seconds let the timer fire and reconnect.
        EXPECT_TRUE(f.manager->core().reconnectionTimer.has_value());
        f.run();
        EXPECT_EQ(f.evidence.queries, 1);
        f.run(2s);
        EXPECT_EQ(f.manager->core().extensionState, ExtensionState::connected);
    }
    // Automatic restart off: crash detection only.
    {
        kv::testing::lifecycle::LifecycleFixture f;
        f.connect();
        f.manager->settings().setAutoRestartEnabled(false);
        // Under the 120 s limit, so the loss is not read as a stop from outside and goes to crash
        // detection, which works without automatic restart.
        f.run(90s);
        f.manager->crashWatch().handleExtensionDisconnection();
        f.run(30s);
        EXPECT_EQ(f.evidence.queries, 1);
        EXPECT_FALSE(f.manager->core().reconnectionTimer.has_value());
        // Still disconnected after thirty seconds, so nothing restarted the extension by another
        // way.
        EXPECT_EQ(f.manager->core().extensionState, ExtensionState::disconnected);
    }
}

// Each switch and flag changes what it governs, and only that.
TEST(LifecycleSwitches, EachSwitchAndFlagGovernsItsBehaviour) {
    using Fixture = kv::testing::lifecycle::LifecycleFixture;
    // One scenario: act brings a fresh fixture into the situation, holds says whether the expected
    // result is there, and name identifies the row when it fails.
    struct Row {
        const char* name;
        std::function<void(Fixture&)> act;
        std::function<bool(Fixture&)> holds;
    };
    // Closed without a button: the flag stays set until the quit that follows stops the
    // extension in a later turn.
    const auto showFailureDialog = [](Fixture& f) {
        f.manager->prompts().showWakeupRecoveryFailedDialog();
        // A failed ASSERT leaves only this lambda, not the row that called it, and it compiles
        // only in a function returning void.
        ASSERT_TRUE(f.manager->core().isShowingUnrecoverableDialog);
    };
    // Some rows capture showFailureDialog by reference, so it has to stay declared ahead of the
    // table and outlive it.
    const Row rows[] = {
        {"crash detection on: the data-flow watch starts with the connection", [](Fixture& f) { f.connect(); },
         [](Fixture& f) { return f.manager->crashWatch().isDataFlowMonitorRunning(); }},
        {"crash detection off: the data-flow watch does not start with the connection",
         [](Fixture& f) {
             // Switched off before connecting, because the connection is what starts the watch.
             f.manager->settings().setCrashDetectionEnabled(false);
             f.connect();
         },
         [](Fixture& f) { return !f.manager->crashWatch().isDataFlowMonitorRunning(); }},
        {"crash detection off: a recovered wake starts no data-flow watch",
         [](Fixture& f) {
             f.connect();
             // Here the watch is already running when the switch goes off, so the row also fails
             // if it were simply left running through the wake.
             f.manager->settings().setCrashDetectionEnabled(false);
             f.wake();
             f.run(6s);
         },
         [](Fixture& f) {
             return f.manager->core().extensionState == ExtensionState::connected &&
                    !f.manager->crashWatch().isDataFlowMonitorRunning();
         }},
        {"crash detection switched on while connected: the watch starts",
         [](Fixture& f) {
             f.manager->settings().setCrashDetectionEnabled(false);
             f.connect();
             // The link is already up with no watch, so only the switch itself can start one.
             f.manager->settings().setCrashDetectionEnabled(true);
         },
         [](Fixture& f) { return f.manager->crashWatch().isDataFlowMonitorRunning(); }},
        {"automatic restart on: a lost link arms the reconnection", [](Fixture& f) { f.loseLinkAfter(70s); },
         [](Fixture& f) { return f.manager->core().reconnectionTimer.has_value(); }},
        {"automatic restart off: a lost link arms nothing",
         [](Fixture& f) {
             f.manager->settings().setAutoRestartEnabled(false);
             f.loseLinkAfter(70s);
         },
         [](Fixture& f) { return !f.manager->core().reconnectionTimer.has_value(); }},
        {"automatic restart switched off with a reconnection armed: it is cancelled",
         [](Fixture& f) {
             f.loseLinkAfter(70s);
             ASSERT_TRUE(f.manager->core().reconnectionTimer.has_value());
             f.manager->settings().setAutoRestartEnabled(false);
             f.run(1min);
         },
         [](Fixture& f) {
             // An empty timer alone would prove little, since a reconnection that succeeded clears
             // it too. The state shows that none took place during the minute.
             return !f.manager->core().reconnectionTimer.has_value() &&
                    f.manager->core().extensionState != ExtensionState::connected;
         }},
        {"a cancelled wake recovery clears the dialog flag",
         [&](Fixture& f) {
             // Keeps the recovery unfinished, so there is still a session for the cancel to end.
             f.coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
             f.manager->wake().handleSystemWake();
             showFailureDialog(f);
             f.manager->core().spawn(
                 [m = f.manager.get()]() -> kv::task::Async<void> {
                     return m->wake().cancelWakeupRecovery("用户主动停止");
                 },
                 "t");
             f.run();
         },
         [](Fixture& f) { return !f.manager->core().isShowingUnrecoverableDialog && !f.manager->wake().session(); }},
        {"a cancel without a session clears the dialog flag as well",
         [&](Fixture& f) {
             // No wake comes first, so the cancel finds no session and must clear the flag all the
             // same.
             showFailureDialog(f);
             f.manager->core().spawn(
                 [m = f.manager.get()]() -> kv::task::Async<void> {
                     return m->wake().cancelWakeupRecovery("用户主动停止");
                 },
                 "t");
             f.run();
         },
         [](Fixture& f) { return !f.manager->core().isShowingUnrecoverableDialog; }},
        {"the dialog flag keeps a second failure from opening a second dialog",
         [&](Fixture& f) {
             showFailureDialog(f);
             f.manager->prompts().showWakeupRecoveryFailedDialog();
         },
         [](Fixture& f) { return f.alerts.shown.size() == 1u; }},
        {"a manual restart: a lost link is restarted at once, not judged",
         [](Fixture& f) {
             f.connect();
             f.manager->starts().markAsManualRestart();
             f.link.linked = false;
             f.manager->crashWatch().handleExtensionDisconnection();
             f.run(2s);
         },
         [](Fixture& f) { return f.countMessage("手动重启快速恢复成功") == 1u && f.evidence.queries == 0; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new fixture for each row keeps switches, flags and timers from leaking into the next.
        Fixture f;
        row.act(f);
        EXPECT_TRUE(row.holds(f));
    }
}

// The journal the manager writes: without a filter its own filter applies, not "everything".
TEST_F(LifecycleManagerTest, JournalFacadeUsesTheJournalsFilter) {
    manager->start();
    connect();
    const auto all = journal.events().size();
    // Guards the comparison below: the filtered list can only be shown to be smaller if there are
    // other events to leave out.
    ASSERT_GT(all, 2u);
    kv::app::EventFilter started;
    started.types = std::set{EventType::appStarted};
    // From here on, getEvents() without an argument must return only the events of this type.
    journal.setEventFilter(started);
    const auto current = journal.getEvents();
    ASSERT_FALSE(current.empty());
    EXPECT_LT(current.size(), all);
    for (const auto& event : current) EXPECT_EQ(event.type, EventType::appStarted);
    // A filter passed in takes the place of the journal's own, which would have returned events
    // here. A set without types matches no event.
    kv::app::EventFilter nothing;
    nothing.types = std::set<EventType>{};
    EXPECT_TRUE(journal.getEvents(nothing).empty());
    // The statistics count the whole journal, whatever filter is set.
    EXPECT_EQ(journal.getStatistics().totalEvents, static_cast<std::int64_t>(all));
}

}  // namespace
