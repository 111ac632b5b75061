// The lifecycle manager against fakes on a manual clock: state transitions, the routing of a
// lost link, crash detection, the restart schedule, the give-up decision, the reconnection and
// the bounded shutdown.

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
using kv::testing::Ms;

class LifecycleManagerTest : public ::testing::Test, protected kv::testing::lifecycle::LifecycleFixture {
protected:
    void TearDown() override { kv::testing::settle(); }
};

TEST_F(LifecycleManagerTest, StateChangesAreJournaledByTheTable) {
    struct Row {
        ExtensionState from, to;
        std::optional<EventType> type;
        EventSeverity severity;
    };
    const std::vector<Row> rows{
        {ExtensionState::unknown, ExtensionState::connected, EventType::connectionEstablished, EventSeverity::info},
        {ExtensionState::connected, ExtensionState::disconnected, EventType::connectionLost, EventSeverity::warning},
        {ExtensionState::starting, ExtensionState::disconnected, EventType::configurationChanged,
         EventSeverity::notice},
        {ExtensionState::connected, ExtensionState::failed, EventType::connectionLost, EventSeverity::warning},
        {ExtensionState::starting, ExtensionState::failed, EventType::connectionTimeout, EventSeverity::error},
        {ExtensionState::failed, ExtensionState::reconnecting, EventType::reconnectionAttempt, EventSeverity::info},
        {ExtensionState::connected, ExtensionState::stopping, EventType::extensionStopped, EventSeverity::info},
        {ExtensionState::stopping, ExtensionState::crashed, EventType::configurationChanged, EventSeverity::notice},
        {ExtensionState::connected, ExtensionState::connected, std::nullopt, EventSeverity::info},
    };
    for (const auto& row : rows) {
        manager->updateState(row.from);
        const auto before = journal.events().size();
        manager->updateState(row.to);
        EXPECT_EQ(manager->extensionState(), row.to);
        if (!row.type) {
            EXPECT_EQ(journal.events().size(), before);
            continue;
        }
        ASSERT_EQ(journal.events().size(), before + 1);
        const auto& event = journal.events().back();
        EXPECT_EQ(event.type, *row.type) << kv::rawValue(row.from) << " → " << kv::rawValue(row.to);
        EXPECT_EQ(event.severity, row.severity);
        EXPECT_EQ(event.message,
                  "扩展状态变更: " + std::string(kv::rawValue(row.from)) + " → " + std::string(kv::rawValue(row.to)));
    }
}

TEST_F(LifecycleManagerTest, ConnectedEndsAPendingReconnectionTimer) {
    manager->updateState(ExtensionState::failed);
    manager->startAutoReconnection();
    ASSERT_TRUE(manager->hasReconnectionTimer());
    manager->updateState(ExtensionState::connected);
    EXPECT_FALSE(manager->hasReconnectionTimer());
}

TEST_F(LifecycleManagerTest, StartAndFailedStart) {
    connect();
    EXPECT_EQ(manager->extensionState(), ExtensionState::connected);
    EXPECT_EQ(manager->connectionAttempts(), 0);
    EXPECT_TRUE(manager->isDataFlowMonitorRunning());

    installer.outcomes.push_back(kv::Error{"KestrelvaneActivation", 3, "boom"});
    bool failed = false;
    manager->spawn(
        [&]() -> kv::task::Async<void> {
            try {
                auto start = manager->startExtension();
                co_await start;
            } catch (const kv::app::StartFailure& failure) {
                failed = failure.error().description == "boom";
            }
        },
        "test");
    run();
    EXPECT_TRUE(failed);
    EXPECT_EQ(manager->extensionState(), ExtensionState::failed);
    EXPECT_EQ(manager->connectionAttempts(), 1);
    EXPECT_EQ(manager->connectionHealth()->errorMessage, "boom");
}

TEST_F(LifecycleManagerTest, ViewsHearOfTheConnectionTimeSetAfterTheStateChange) {
    // The state turns connected before the time is stored; a view that redraws on each notice
    // must see the time on the last one.
    bool lastNoticeHadTheTime = false;
    QObject::connect(manager.get(), &LifecycleManager::publishedValuesChanged,
                     [&] { lastNoticeHadTheTime = manager->lastConnectionTime().has_value(); });
    connect();
    ASSERT_EQ(manager->extensionState(), ExtensionState::connected);
    EXPECT_TRUE(lastNoticeHadTheTime);
}

TEST_F(LifecycleManagerTest, DisconnectionRouting) {
    // Terminating: nothing at all.
    {
        kv::testing::lifecycle::LifecycleFixture f;
        f.connect();
        f.manager->spawn([m = f.manager.get()]() -> kv::task::Async<void> { return m->handleAppTermination(); }, "t");
        f.run();
        const auto before = f.journal.events().size();
        f.manager->handleExtensionDisconnection();
        f.run(1min);
        EXPECT_EQ(f.journal.events().size(), before);
    }
    // Open wake session, coordinator running: only the log line.
    {
        kv::testing::lifecycle::LifecycleFixture f;
        f.coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
        f.connect();
        f.manager->handleSystemSleep();
        f.manager->handleSystemWake();
        f.run(1s);
        const auto connects = std::count(f.link.calls.begin(), f.link.calls.end(), "connect");
        f.manager->handleExtensionDisconnection();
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
        f.manager->handleSystemSleep();
        f.manager->handleSystemWake();
        f.run(1s);
        f.coordinator->run.reset();
        f.coordinator->phase = kv::app::RecoveryPhase::xpcReconnecting();  // left behind by a cancelled run
        f.link.linked = false;
        f.manager->handleExtensionDisconnection();
        f.run(5s);
        EXPECT_EQ(f.lines.countExactly("🚀 唤醒恢复期检测到扩展退出，使用强制重启策略"), 1u);
        EXPECT_EQ(f.manager->extensionState(), ExtensionState::connected);
        EXPECT_FALSE(f.manager->wakeupRecoverySession());
        EXPECT_EQ(f.evidence.queries, 0);
    }
    // Manual restart: quick restart even with automatic restart off.
    {
        kv::testing::lifecycle::LifecycleFixture f;
        f.connect();
        f.manager->setAutoRestartEnabled(false);
        f.manager->markAsManualRestart();
        f.manager->handleExtensionDisconnection();
        f.run(2s);
        EXPECT_EQ(f.countMessage("手动重启快速恢复成功"), 1u);
        EXPECT_FALSE(f.manager->isManualRestart());
        EXPECT_EQ(f.evidence.queries, 0);
    }
    // A stop from outside after a stable link: marked as a manual restart, quick restart.
    {
        kv::testing::lifecycle::LifecycleFixture f;
        f.connect();
        f.run(Ms(120500));
        f.manager->handleExtensionDisconnection();
        EXPECT_EQ(f.countMessage("检测到用户在系统设置中手动停止扩展"), 1u);
        f.run(2s);
        EXPECT_EQ(f.countMessage("手动重启快速恢复成功"), 1u);
        EXPECT_EQ(f.evidence.queries, 0);
    }
    // The same stop as the real link reports it: its own notice of the loss comes first and
    // marks the link down; the stop is still judged on the state that the loss found.
    for (const auto& notice : std::vector<std::function<void(LifecycleManager&)>>{
             [](LifecycleManager& m) {
                 m.handleXPCConnectionStateChange(
                     kv::app::XPCConnectionState::failed(kv::Error{"XPCConnectionError", -3, "连接被中断"}));
             },
             [](LifecycleManager& m) { m.handleXPCConnectionStateChange(kv::app::XPCConnectionState::disconnected()); },
             [](LifecycleManager& m) {
                 kv::app::ConnectionHealth health;
                 health.errorMessage = "连接被无效化";
                 m.handleConnectionHealthUpdate(health);
             }}) {
        kv::testing::lifecycle::LifecycleFixture f;
        f.connect();
        f.run(Ms(120500));
        notice(*f.manager);
        ASSERT_NE(f.manager->extensionState(), ExtensionState::connected);
        f.manager->handleExtensionDisconnection();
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
        f.manager->handleExtensionDisconnection();
        EXPECT_EQ(f.countMessage("检测到用户在系统设置中手动停止扩展"), 0u);
        EXPECT_TRUE(f.manager->hasReconnectionTimer());
        f.run();
        EXPECT_EQ(f.evidence.queries, 1);
        f.run(2s);
        EXPECT_EQ(f.manager->extensionState(), ExtensionState::connected);
    }
    // Automatic restart off: crash detection only.
    {
        kv::testing::lifecycle::LifecycleFixture f;
        f.connect();
        f.manager->setAutoRestartEnabled(false);
        f.run(90s);
        f.manager->handleExtensionDisconnection();
        f.run(30s);
        EXPECT_EQ(f.evidence.queries, 1);
        EXPECT_FALSE(f.manager->hasReconnectionTimer());
        EXPECT_EQ(f.manager->extensionState(), ExtensionState::disconnected);
    }
}

// What the crash detection decides on each road, and the lines it writes there (level and text).
TEST_F(LifecycleManagerTest, CrashDetectionTable) {
    struct Case {
        std::string name;
        double sleepSeconds;  // a recorded sleep period, 0 for none
        Ms linkTime;
        std::function<void(kv::testing::lifecycle::LifecycleFixture&)> setup;
        bool crash;
        int queries;
        std::vector<std::string> lines;  // "[CRASH-DETECT]" lines after the first, level letter first
    };
    // A sleep that began `sleeping` ago and has not ended.
    const auto asleepFor = [](Ms sleeping) {
        return [sleeping](kv::testing::lifecycle::LifecycleFixture& f) {
            f.manager->retryHistory().recordSystemSleep(f.wallNow());
            f.run(sleeping);
        };
    };
    const std::vector<Case> cases{
        {"30 s link",
         0,
         30s,
         {},
         true,
         0,
         {"D [CRASH-DETECT] 连接时长: 30.0s, 阈值: 60.0s (包含睡眠容忍: 0.0s)",
          "W [CRASH-DETECT] 扩展连接时间过短（30.0秒），可能发生崩溃"}},
        {"61 s link, log without crash",
         0,
         61s,
         {},
         false,
         1,
         {"D [CRASH-DETECT] 连接时长: 61.0s, 阈值: 60.0s (包含睡眠容忍: 0.0s)"}},
        {"500 s asleep: 105 s link is no crash (recent sleep)",
         500,
         105s,
         {},
         false,
         0,
         {"D [CRASH-DETECT] 检测到睡眠记录, 睡眠时长: 500.0s, 给予额外容忍时间: 50.0s",
          "D [CRASH-DETECT] 连接时长: 105.0s, 阈值: 110.0s (包含睡眠容忍: 50.0s)",
          "D [CRASH-DETECT] 发现睡眠历史记录, 数量: 1, 时间窗口: 300.0s",
          "I [CRASH-DETECT] 发现近期系统睡眠事件，跳过崩溃检测"}},
        {"500 s asleep: 115 s link asks the log",
         500,
         115s,
         {},
         false,
         1,
         {"D [CRASH-DETECT] 检测到睡眠记录, 睡眠时长: 500.0s, 给予额外容忍时间: 50.0s",
          "D [CRASH-DETECT] 连接时长: 115.0s, 阈值: 110.0s (包含睡眠容忍: 50.0s)"}},
        {"2000 s asleep: the allowance is capped at 120 s",
         2000,
         175s,
         {},
         false,
         0,
         {"D [CRASH-DETECT] 检测到睡眠记录, 睡眠时长: 2000.0s, 给予额外容忍时间: 120.0s",
          "D [CRASH-DETECT] 连接时长: 175.0s, 阈值: 180.0s (包含睡眠容忍: 120.0s)",
          "D [CRASH-DETECT] 发现睡眠历史记录, 数量: 1, 时间窗口: 300.0s",
          "I [CRASH-DETECT] 发现近期系统睡眠事件，跳过崩溃检测"}},
        {"stopping",
         0,
         30s,
         [](auto& f) { f.manager->updateState(ExtensionState::stopping); },
         false,
         0,
         {"D [CRASH-DETECT] 扩展正常停止，非崩溃, 状态: 停止中, 终止: false"}},
        {"manual restart",
         0,
         30s,
         [](auto& f) { f.manager->markAsManualRestart(); },
         false,
         0,
         {"D [CRASH-DETECT] 手动重启场景，跳过崩溃检测"}},
        {"manual restart just before, flag cleared",
         0,
         30s,
         [](auto& f) {
             f.manager->markAsManualRestart();
             f.manager->clearManualRestartFlag();
         },
         false,
         0,
         {"D [CRASH-DETECT] 连接时长: 30.0s, 阈值: 60.0s (包含睡眠容忍: 0.0s)",
          "I [CRASH-DETECT] 最近有手动重启操作，跳过短时间连接崩溃检测"}},
        {"terminating",
         0,
         30s,
         [](auto& f) {
             f.manager->spawn(
                 [m = f.manager.get()]() -> kv::task::Async<void> { return m->prepareForAppTermination(); }, "t");
             f.run();
         },
         false,
         0,
         {"D [CRASH-DETECT] 扩展正常停止，非崩溃, 状态: 已断开, 终止: true"}},
        {"still asleep",
         0,
         30s,
         asleepFor(40s),
         false,
         0,
         {"D [CRASH-DETECT] 确认系统在睡眠恢复期，睡眠时长: 40.0s",
          "D [CRASH-DETECT] 系统可能仍在睡眠恢复期，跳过崩溃检测"}},
        {"asleep for over an hour: the mark is stale",
         0,
         30s,
         asleepFor(3601s),
         false,
         1,
         {"W [CRASH-DETECT] 睡眠标记异常：标记显示睡眠但已超过3600.0秒，强制清除标记",
          "W [CRASH-DETECT] 这可能是因为 didWakeNotification 延迟或丢失",
          "D [CRASH-DETECT] 检测到睡眠记录, 睡眠时长: 3601.0s, 给予额外容忍时间: 120.0s",
          "D [CRASH-DETECT] 连接时长: 3631.0s, 阈值: 180.0s (包含睡眠容忍: 120.0s)"}},
        {"inside an open wake session",
         0,
         30s,
         [](auto& f) {
             f.coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
             f.manager->handleSystemWake();
             f.run(10s);
         },
         false,
         0,
         {"D [CRASH-DETECT] 唤醒恢复期间，跳过崩溃检测（会话剩余: 170秒）"}},
    };
    const auto letter = [](kv::log::Level level) {
        switch (level) {
            case kv::log::Level::debug: return "D ";
            case kv::log::Level::info: return "I ";
            case kv::log::Level::warning: return "W ";
            default: return "? ";
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv::testing::lifecycle::LifecycleFixture f;
        f.connect();
        if (c.sleepSeconds > 0) {
            f.manager->retryHistory().recordSystemSleep(f.wallNow());
            f.run(Ms(static_cast<std::int64_t>(c.sleepSeconds * 1000)));
            f.manager->retryHistory().recordSystemWake(f.wallNow());
            f.connect();
        }
        f.run(c.linkTime);
        if (c.setup) c.setup(f);
        const auto before = f.lines.records().size();
        const std::string firstLine = "D [CRASH-DETECT] 开始检测扩展崩溃, 手动重启标记: " +
                                      std::string(f.manager->isManualRestart() ? "true" : "false") +
                                      ", 扩展状态: " + std::string(kv::rawValue(f.manager->extensionState()));
        f.manager->detectExtensionCrash();
        f.run();
        EXPECT_EQ(f.eventsOf(EventType::extensionCrashed).size(), c.crash ? 1u : 0u);
        EXPECT_EQ(f.evidence.queries, c.queries);
        std::vector<std::string> written;
        const auto records = f.lines.records();
        for (auto i = before; i < records.size(); ++i)
            if (records[i].message.starts_with("[CRASH-DETECT]"))
                written.push_back(letter(records[i].level) + records[i].message);
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.front(), firstLine);
        written.erase(written.begin());
        EXPECT_EQ(written, c.lines);
    }
}

// Each switch and flag changes what it governs, and only that.
TEST(LifecycleSwitches, EachSwitchAndFlagGovernsItsBehaviour) {
    using Fixture = kv::testing::lifecycle::LifecycleFixture;
    struct Row {
        const char* name;
        std::function<void(Fixture&)> act;
        std::function<bool(Fixture&)> holds;
    };
    // Closed without a button: the flag stays set until the quit that follows stops the
    // extension in a later turn.
    const auto showFailureDialog = [](Fixture& f) {
        f.manager->showWakeupRecoveryFailedDialog();
        ASSERT_TRUE(f.manager->isShowingUnrecoverableDialog());
    };
    const Row rows[] = {
        {"crash detection on: the data-flow watch starts with the connection", [](Fixture& f) { f.connect(); },
         [](Fixture& f) { return f.manager->isDataFlowMonitorRunning(); }},
        {"crash detection off: the data-flow watch does not start with the connection",
         [](Fixture& f) {
             f.manager->setCrashDetectionEnabled(false);
             f.connect();
         },
         [](Fixture& f) { return !f.manager->isDataFlowMonitorRunning(); }},
        {"crash detection off: a recovered wake starts no data-flow watch",
         [](Fixture& f) {
             f.connect();
             f.manager->setCrashDetectionEnabled(false);
             f.wake();
             f.run(6s);
         },
         [](Fixture& f) {
             return f.manager->extensionState() == ExtensionState::connected && !f.manager->isDataFlowMonitorRunning();
         }},
        {"crash detection switched on while connected: the watch starts",
         [](Fixture& f) {
             f.manager->setCrashDetectionEnabled(false);
             f.connect();
             f.manager->setCrashDetectionEnabled(true);
         },
         [](Fixture& f) { return f.manager->isDataFlowMonitorRunning(); }},
        {"automatic restart on: a lost link arms the reconnection", [](Fixture& f) { f.loseLinkAfter(70s); },
         [](Fixture& f) { return f.manager->hasReconnectionTimer(); }},
        {"automatic restart off: a lost link arms nothing",
         [](Fixture& f) {
             f.manager->setAutoRestartEnabled(false);
             f.loseLinkAfter(70s);
         },
         [](Fixture& f) { return !f.manager->hasReconnectionTimer(); }},
        {"a cancelled wake recovery clears the dialog flag",
         [&](Fixture& f) {
             f.coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
             f.manager->handleSystemWake();
             showFailureDialog(f);
             f.manager->spawn(
                 [m = f.manager.get()]() -> kv::task::Async<void> { return m->cancelWakeupRecovery("用户主动停止"); },
                 "t");
             f.run();
         },
         [](Fixture& f) { return !f.manager->isShowingUnrecoverableDialog() && !f.manager->wakeupRecoverySession(); }},
        {"a cancel without a session clears the dialog flag as well",
         [&](Fixture& f) {
             showFailureDialog(f);
             f.manager->spawn(
                 [m = f.manager.get()]() -> kv::task::Async<void> { return m->cancelWakeupRecovery("用户主动停止"); },
                 "t");
             f.run();
         },
         [](Fixture& f) { return !f.manager->isShowingUnrecoverableDialog(); }},
        {"the dialog flag keeps a second failure from opening a second dialog",
         [&](Fixture& f) {
             showFailureDialog(f);
             f.manager->showWakeupRecoveryFailedDialog();
         },
         [](Fixture& f) { return f.alerts.shown.size() == 1u; }},
        {"a manual restart: a lost link is restarted at once, not judged",
         [](Fixture& f) {
             f.connect();
             f.manager->markAsManualRestart();
             f.link.linked = false;
             f.manager->handleExtensionDisconnection();
             f.run(2s);
         },
         [](Fixture& f) { return f.countMessage("手动重启快速恢复成功") == 1u && f.evidence.queries == 0; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        row.act(f);
        EXPECT_TRUE(row.holds(f));
    }
}

TEST_F(LifecycleManagerTest, CrashEvidenceFoundLaterIsHandledUnlessTheLinkIsBack) {
    evidence.crashed = true;
    connect();
    run(90s);
    manager->handleExtensionDisconnection();
    run();
    EXPECT_EQ(countMessage("扩展崩溃: 系统日志显示崩溃"), 1u);

    kv::testing::lifecycle::LifecycleFixture f;
    f.evidence.crashed = true;
    f.connect();
    f.run(90s);
    f.manager->detectExtensionCrash();  // the answer comes after the link is back
    EXPECT_EQ(f.manager->extensionState(), ExtensionState::connected);
    f.run();
    EXPECT_TRUE(f.eventsOf(EventType::extensionCrashed).empty());
}

TEST_F(LifecycleManagerTest, CrashesOneToThreeRestartTheFourthNotifiesTheFifthShowsTheDialog) {
    std::vector<std::string> notices;
    QObject::connect(manager.get(), &LifecycleManager::ExtensionManualRestartRequired,
                     [&](QString reason, qint64, QString, bool) { notices.push_back(reason.toStdString()); });
    connect();
    std::vector<std::int64_t> restarts;
    for (int crash = 1; crash <= 5; ++crash) {
        run(20s);
        manager->handleExtensionCrash("连接时间过短，疑似崩溃");
        restarts.push_back(static_cast<std::int64_t>(eventsOf(EventType::reconnectionAttempt).size()));
        EXPECT_EQ(manager->consecutiveFailures(), crash);
        if (crash <= 3) {
            EXPECT_EQ(manager->extensionState(), ExtensionState::reconnecting);
        }
        // No restart may clear the count: drop the scheduled restart.
        manager->updateState(ExtensionState::connected);
    }
    EXPECT_EQ(notices, std::vector<std::string>{"连接时间过短，疑似崩溃"});
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].messageText, "无法启动网络扩展");
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"确认退出", "导出诊断日志", "强制重试一次"}));
    run(5s);
    EXPECT_EQ(host.calls, std::vector<std::string>{"terminate"});  // closed without a button
}

TEST_F(LifecycleManagerTest, RestartAfterACrashRunsOnTheBackOffAndClearsTheCount) {
    connect();
    run(20s);
    manager->handleExtensionCrash("连接时间过短，疑似崩溃");
    ASSERT_TRUE(manager->hasReconnectionTimer());
    const auto due = time.nextDueTime();
    ASSERT_TRUE(due);
    const auto delay = *due - time.now();
    EXPECT_GE(delay, 1600ms);
    EXPECT_LE(delay, 2400ms);
    run(delay + 3s);
    EXPECT_EQ(manager->extensionState(), ExtensionState::connected);
    EXPECT_EQ(manager->consecutiveFailures(), 0);
    EXPECT_EQ(countMessage("恢复成功"), 1u);

    // A crash 4 s after that restart waits out the 10 s before it draws the back-off.
    run(1s);
    manager->handleExtensionCrash("连接时间过短，疑似崩溃");
    EXPECT_EQ(lines.countExactly("距离上次重启时间过短，等待 6.0 秒后重启"), 1u);
}

TEST_F(LifecycleManagerTest, SleepDuringTheTenSecondWaitCancelsTheRestart) {
    connect();
    run(20s);
    manager->handleExtensionCrash("连接时间过短，疑似崩溃");
    run(5s);  // the restart ran
    run(1s);
    manager->handleExtensionCrash("连接时间过短，疑似崩溃");
    ASSERT_TRUE(manager->hasReconnectionTimer());
    const auto installs = installer.installs;
    manager->handleSystemSleep();
    EXPECT_FALSE(manager->hasReconnectionTimer());
    run(1min);
    EXPECT_EQ(installer.installs, installs);
    EXPECT_EQ(lines.countExactly("执行扩展自动重启"), 1u);
}

TEST_F(LifecycleManagerTest, AutomaticRestartGivesUpAfterThreeFailedAttempts) {
    connect();
    run(20s);
    for (int i = 0; i < 2; ++i) {
        manager->handleExtensionCrash("连接时间过短，疑似崩溃");
        manager->updateState(ExtensionState::connected);  // drops the scheduled restart
    }
    bool notified = false;
    QObject::connect(manager.get(), &LifecycleManager::ExtensionManualRestartRequired,
                     [&](QString reason, qint64, QString, bool) { notified = reason == "自动重启失败"; });
    installer.outcomes = {kv::Error{"X", 3, "no"}};
    manager->handleExtensionCrash("连接时间过短，疑似崩溃");  // the third: a restart that fails
    run(30s);
    EXPECT_TRUE(notified);
    EXPECT_EQ(manager->extensionState(), ExtensionState::failed);
}

TEST_F(LifecycleManagerTest, ShutdownRaceWithAStopThatNeverReturns) {
    coordinator->exitNeverAnswers = true;
    coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
    connect();
    manager->handleSystemSleep();
    manager->handleSystemWake();
    run(1s);
    manager->handleUserConfirmedExit("扩展无法恢复");
    run(2900ms);
    EXPECT_TRUE(host.calls.empty());
    run(200ms);
    EXPECT_EQ(host.calls, std::vector<std::string>{"terminate"});
    EXPECT_EQ(lines.countExactly("优雅关闭超时或失败: TimeoutError"), 1u);
}

// The owner's shutdown ends a task in its wait: nothing after the wait reaches the services,
// and the manager goes once its owner lets it go.
TEST_F(LifecycleManagerTest, ShutdownEndsAWaitingTaskBeforeItReachesTheServices) {
    connect();
    const int installs = installer.installs;
    manager->spawn([m = manager.get()]() -> kv::task::Async<void> { return m->manualRestartExtension(); },
                   "test restart");
    run(1s);  // inside the 2 s pause between the stop and the start
    manager->shutdown();
    EXPECT_TRUE(manager->isTerminating());
    std::weak_ptr<LifecycleManager> weak = manager;
    manager.reset();
    run(10s);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(installer.installs, installs);
    EXPECT_TRUE(alerts.shown.empty());
}

// Every wait ends at the shutdown without the clock moving, also in a restart started from
// outside the manager and in a wake recovery that never ends by itself: the owner finds the
// manager idle before its services go.
TEST_F(LifecycleManagerTest, ShutdownLeavesNoWaitBehind) {
    coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
    connect();
    manager->handleSystemWake();
    run(1s);
    bool restartEnded = false;
    kv::task::detach([](LifecycleManager& m, bool& ended) -> kv::task::Async<void> {
        try {
            auto restart = m.manualRestartExtension();
            co_await restart;
        } catch (...) {
        }
        ended = true;
    }(*manager, restartEnded));
    manager->handleSystemWake();
    run(1s);  // the restart pauses 2 s between its stop and its start
    ASSERT_FALSE(manager->isIdle());
    ASSERT_FALSE(restartEnded);
    manager->shutdown();
    kv::testing::settle();
    EXPECT_TRUE(restartEnded);
    EXPECT_TRUE(manager->isIdle());
}

// The timers call into the manager's parts directly: a manager let go with every timer armed
// takes them all with it, and a later clock runs nothing.
TEST_F(LifecycleManagerTest, AReleasedManagerLeavesNoTimerBehind) {
    // Armed: the data-flow watch, the manual-restart mark's timeout and the reconnection slot.
    connect();
    manager->markAsManualRestart();
    manager->updateState(ExtensionState::failed);
    manager->startAutoReconnection();
    ASSERT_TRUE(manager->isDataFlowMonitorRunning());
    ASSERT_TRUE(manager->hasReconnectionTimer());
    ASSERT_EQ(time.pendingCount(), 3u);
    std::weak_ptr<LifecycleManager> weak = manager;
    manager.reset();
    ASSERT_TRUE(weak.expired());
    EXPECT_EQ(time.pendingCount(), 0u);
    run(1h);
}

// The journal facade: without a filter the journal's own filter applies, not "everything".
TEST_F(LifecycleManagerTest, JournalFacadeUsesTheJournalsFilter) {
    manager->start();
    connect();
    const auto all = manager->lifecycleEvents().size();
    ASSERT_GT(all, 2u);
    kv::app::EventFilter started;
    started.types = std::set{EventType::appStarted};
    journal.setEventFilter(started);
    const auto current = manager->getEvents();
    ASSERT_FALSE(current.empty());
    EXPECT_LT(current.size(), all);
    for (const auto& event : current) EXPECT_EQ(event.type, EventType::appStarted);
    kv::app::EventFilter nothing;
    nothing.types = std::set<EventType>{};
    EXPECT_TRUE(manager->getEvents(nothing).empty());
    EXPECT_EQ(manager->getEventStatistics().totalEvents, static_cast<std::int64_t>(all));
}

// A lost link runs the strategy's attempts, each one quietly (nobody is asked between them),
// and only when they are spent is the user told, with the last attempt's cause.
TEST_F(LifecycleManagerTest, ReconnectionRunsTheStrategysAttemptsThenSaysWhy) {
    std::vector<QString> notices;
    QObject::connect(manager.get(), &LifecycleManager::ExtensionManualRestartRequired,
                     [&](const QString& reason, qint64, const QString&, bool) { notices.push_back(reason); });
    connect();
    run(70s);
    const kv::Error refused{"KestrelvaneActivation", 7, "no extension listens on the control socket"};
    installer.outcomes = {refused, refused, refused};
    const int before = installer.installs;
    link.linked = false;
    manager->handleExtensionDisconnection();
    run(30s);
    EXPECT_EQ(installer.installs - before, 3);
    EXPECT_EQ(installer.quietInstalls, 3);
    EXPECT_EQ(lines.countExactly("重连已在进行中，跳过重复的重连请求"), 0u);
    EXPECT_EQ(lines.countExactly("达到最大重试次数，停止自动重连"), 1u);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].contains("no extension listens on the control socket")) << notices[0].toStdString();
    EXPECT_EQ(manager->extensionState(), ExtensionState::failed);

    // One failed attempt, then the next one connects: nobody is told.
    kv::testing::lifecycle::LifecycleFixture f;
    int told = 0;
    QObject::connect(f.manager.get(), &LifecycleManager::ExtensionManualRestartRequired, [&] { ++told; });
    f.connect();
    f.run(70s);
    f.installer.outcomes = {refused};
    f.link.linked = false;
    f.manager->handleExtensionDisconnection();
    f.run(10s);
    EXPECT_EQ(f.manager->extensionState(), ExtensionState::connected);
    EXPECT_EQ(told, 0);
    EXPECT_TRUE(f.alerts.shown.empty());
}

}  // namespace
