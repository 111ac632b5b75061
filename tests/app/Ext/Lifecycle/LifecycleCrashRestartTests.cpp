// The lifecycle manager against fakes on a manual clock: crash detection, the restart schedule,
// the give-up decision and the reconnection.

#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "support/LifecycleFakes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::app::EventType;
using kv::app::ExtensionState;
using kv::app::LifecycleManager;
using kv::app::LifecycleNotices;
using kv::testing::Ms;

// The tests use the inherited fixture's manager, fakes and manual clock directly. Time moves in
// steps given to run(), so waits of minutes cost nothing. Where a test needs a second, independent
// scenario, it builds another LifecycleFixture as a local object.
class LifecycleCrashRestart : public ::testing::Test, protected kv::testing::lifecycle::LifecycleFixture {
protected:
    // GoogleTest calls this before it destroys the fixture, so the manager and the fakes still
    // exist while things settle.
    void TearDown() override { kv::testing::settle(); }
};

// What the crash detection decides on each road, and the lines it writes there (level and text).
TEST_F(LifecycleCrashRestart, CrashDetectionTable) {
    // The setup step runs after linkTime has passed, so any time it spends lengthens the link as
    // well: 30 s of link plus 3601 s asleep gives the 3631.0 s in the expected line.
    struct Case {
        std::string name;
        double sleepSeconds;  // a recorded sleep period, 0 for none
        Ms linkTime;
        std::function<void(kv::testing::lifecycle::LifecycleFixture&)> setup;
        bool crash;
        // How often the crash evidence is asked for. Zero means the decision fell before the
        // system log was needed.
        int queries;
        std::vector<std::string> lines;  // "[CRASH-DETECT]" lines after the first, level letter first
    };
    // A sleep that began `sleeping` ago and has not ended.
    const auto asleepFor = [](Ms sleeping) {
        // Records a sleep without a wake, unlike sleepSeconds, which records both ends.
        return [sleeping](kv::testing::lifecycle::LifecycleFixture& f) {
            f.manager->core().retryHistory.recordSystemSleep(f.wallNow());
            f.run(sleeping);
        };
    };
    // The threshold is 60 s plus a tenth of the recorded sleep, capped at 120 s: 500 s asleep
    // gives 60 + 50 = 110 s, and 2000 s gives 60 + 120 = 180 s instead of 260 s. A link shorter
    // than that is a crash unless a recent sleep or manual restart explains it; a longer one goes
    // to the system log. That is why 105 s ends with the sleep history and 115 s with a query.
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
         [](auto& f) { f.manager->core().updateState(ExtensionState::stopping); },
         false,
         0,
         {"D [CRASH-DETECT] 扩展正常停止，非崩溃, 状态: 停止中, 终止: false"}},
        {"manual restart",
         0,
         30s,
         [](auto& f) { f.manager->starts().markAsManualRestart(); },
         false,
         0,
         {"D [CRASH-DETECT] 手动重启场景，跳过崩溃检测"}},
        {"manual restart just before, flag cleared",
         0,
         30s,
         [](auto& f) {
             // The flag is already false when the detection starts, so the skip must come from the
             // remembered time of the restart.
             f.manager->starts().markAsManualRestart();
             f.manager->starts().clearManualRestartFlag();
         },
         false,
         0,
         {"D [CRASH-DETECT] 连接时长: 30.0s, 阈值: 60.0s (包含睡眠容忍: 0.0s)",
          "I [CRASH-DETECT] 最近有手动重启操作，跳过短时间连接崩溃检测"}},
        {"terminating",
         0,
         30s,
         [](auto& f) {
             // The preparation is a coroutine, so it has to be spawned and then driven by run()
             // before the check. The raw manager pointer stays valid because the fixture outlives
             // that run.
             f.manager->core().spawn(
                 [m = f.manager.get()]() -> kv::task::Async<void> {
                     return m->termination().prepareForAppTermination();
                 },
                 "t");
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
             // A pending result keeps the wake session open. After 10 s the expected line still
             // reports 170 s left, so the session lasts 180 s.
             f.coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
             f.manager->wake().handleSystemWake();
             f.run(10s);
         },
         false,
         0,
         {"D [CRASH-DETECT] 唤醒恢复期间，跳过崩溃检测（会话剩余: 170秒）"}},
    };
    // Other levels become a question mark, so an unexpected level shows up as a mismatch in the
    // comparison.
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
        // A fresh fixture for each row keeps sleep records, restart marks and crash counts from
        // leaking into the next one. The inherited fixture stays unused in this test.
        kv::testing::lifecycle::LifecycleFixture f;
        f.connect();
        if (c.sleepSeconds > 0) {
            f.manager->core().retryHistory.recordSystemSleep(f.wallNow());
            // The sleep gets both its start and its end here, and the connect() after it starts
            // the link time anew. Without that, the 500 s row would measure 605 s instead of 105
            // s.
            f.run(Ms(static_cast<std::int64_t>(c.sleepSeconds * 1000)));
            f.manager->core().retryHistory.recordSystemWake(f.wallNow());
            f.connect();
        }
        f.run(c.linkTime);
        if (c.setup) c.setup(f);
        // Taken after the setup, so that lines written by the setup are not compared. The first
        // line is also built here, before the detection runs, because the setup may have changed
        // the flag and the state it prints.
        const auto before = f.lines.records().size();
        const std::string firstLine = "D [CRASH-DETECT] 开始检测扩展崩溃, 手动重启标记: " +
                                      std::string(f.manager->core().isManualRestart ? "true" : "false") +
                                      ", 扩展状态: " + std::string(kv::rawValue(f.manager->core().extensionState));
        f.manager->crashWatch().detectExtensionCrash();
        // The log query answers later, so its result is handled only once the loop has run.
        f.run();
        EXPECT_EQ(f.eventsOf(EventType::extensionCrashed).size(), c.crash ? 1u : 0u);
        EXPECT_EQ(f.evidence.queries, c.queries);
        std::vector<std::string> written;
        const auto records = f.lines.records();
        for (auto i = before; i < records.size(); ++i)
            if (records[i].message.starts_with("[CRASH-DETECT]"))
                written.push_back(letter(records[i].level) + records[i].message);
        // Stops the test when nothing was written; front() and begin() below need at least one
        // line.
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.front(), firstLine);
        written.erase(written.begin());
        EXPECT_EQ(written, c.lines);
    }
}

// A link of 90 s is past the 60 s threshold, so the log's evidence decides. In the first half the
// link is gone and the crash is handled. In the second the extension is still connected when the
// answer arrives, and the finding is dropped.
TEST_F(LifecycleCrashRestart, CrashEvidenceFoundLaterIsHandledUnlessTheLinkIsBack) {
    evidence.crashed = true;
    connect();
    run(90s);
    manager->crashWatch().handleExtensionDisconnection();
    run();
    EXPECT_EQ(countMessage("扩展崩溃: 系统日志显示崩溃"), 1u);

    kv::testing::lifecycle::LifecycleFixture f;
    f.evidence.crashed = true;
    f.connect();
    f.run(90s);
    f.manager->crashWatch().detectExtensionCrash();  // the answer comes after the link is back
    EXPECT_EQ(f.manager->core().extensionState, ExtensionState::connected);
    f.run();
    EXPECT_TRUE(f.eventsOf(EventType::extensionCrashed).empty());
}

// Each crash's restart succeeds, and still the count grows: a crash loop is one. The journal's
// crash lines carry the count; the fourth crash brings the notice, the fifth the dialog.
TEST_F(LifecycleCrashRestart, CrashesOneToThreeRestartTheFourthNotifiesTheFifthShowsTheDialog) {
    std::vector<std::string> notices;
    QObject::connect(&manager->notices(), &LifecycleNotices::ExtensionManualRestartRequired,
                     [&](QString reason, qint64, QString, bool) { notices.push_back(reason.toStdString()); });
    connect();
    for (int crash = 1; crash <= 5; ++crash) {
        // Twenty seconds cover the restart's back-off and also exceed the ten-second minimum
        // between restarts, so no crash in this loop has to wait for the previous restart.
        run(20s);
        if (crash <= 4) {
            EXPECT_EQ(manager->core().extensionState, ExtensionState::connected);
        }
        manager->crashWatch().handleExtensionCrash("连接时间过短，疑似崩溃");
        // The count rises although the restarts in between succeeded; a successful restart does
        // not reset it.
        EXPECT_EQ(manager->core().consecutiveFailures(), crash);
        if (crash <= 3) {
            EXPECT_EQ(manager->core().extensionState, ExtensionState::reconnecting);
        }
    }
    std::vector<std::string> counts;
    for (const auto& event : eventsOf(EventType::extensionCrashed)) counts.push_back(event.details->at("连续失败次数"));
    EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(lines.countExactly("扩展崩溃后尝试自动重启（第 3 次失败）"), 1u);
    // Three successes for five crashes: the fourth and fifth did not start the extension again.
    EXPECT_EQ(lines.countExactly("扩展自动重启成功"), 3u);
    // The alert's reason says what the user can do.
    EXPECT_EQ(notices,
              std::vector<std::string>{kv::app::lifecycle_texts::manualRestartAdvice("连接时间过短，疑似崩溃")});
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].messageText, "无法启动网络扩展");
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"确认退出", "导出诊断日志", "强制重试一次"}));
    run(5s);
    EXPECT_EQ(host.calls, std::vector<std::string>{"terminate"});  // closed without a button
}

TEST_F(LifecycleCrashRestart, RestartAfterACrashRunsOnTheBackOffAndTheCountAgesOut) {
    connect();
    run(20s);
    manager->crashWatch().handleExtensionCrash("连接时间过短，疑似崩溃");
    ASSERT_TRUE(manager->core().reconnectionTimer.has_value());
    // The earliest timer on the manual clock is taken for the scheduled restart. Its base is 2 s
    // with 20% jitter either way, hence 1.6 s to 2.4 s.
    const auto due = time.nextDueTime();
    ASSERT_TRUE(due);
    const auto delay = *due - time.now();
    EXPECT_GE(delay, 1600ms);
    EXPECT_LE(delay, 2400ms);
    // Stops 3 s after the restart. The further second below makes 4 s, which leaves 10 - 4 = 6.0 s
    // for the second crash to wait.
    run(delay + 3s);
    EXPECT_EQ(manager->core().extensionState, ExtensionState::connected);
    EXPECT_EQ(manager->core().consecutiveFailures(), 1);
    EXPECT_EQ(countMessage("恢复成功"), 1u);

    // A crash 4 s after that restart waits out the 10 s, then draws the back-off of a second crash.
    run(1s);
    manager->crashWatch().handleExtensionCrash("连接时间过短，疑似崩溃");
    EXPECT_EQ(lines.countExactly("距离上次重启时间过短，等待 6.0 秒后重启"), 1u);
    run(6s);
    // The second crash's back-off: 3 s with its jitter.
    std::optional<double> delay2;
    // The delay is random, so it is read back from the log line: the fixed prefix is cut off and
    // stod stops at the first character after the number. A base of 3 s with 20% jitter gives 2.4
    // s to 3.6 s.
    for (const auto& line : lines.messages())
        if (line.starts_with("扩展崩溃后将在 ") && line.ends_with("（连续失败 2 次）"))
            delay2 = std::stod(line.substr(std::string("扩展崩溃后将在 ").size()));
    ASSERT_TRUE(delay2);
    EXPECT_GE(*delay2, 2.4);
    EXPECT_LE(*delay2, 3.6);
    run(10s);
    EXPECT_EQ(manager->core().consecutiveFailures(), 2);
    // Five minutes after a crash it no longer counts.
    run(5min);
    EXPECT_EQ(manager->core().consecutiveFailures(), 0);
    manager->crashWatch().handleExtensionCrash("连接时间过短，疑似崩溃");
    // With the old crashes aged out, the next one is numbered from 1 again.
    EXPECT_EQ(eventsOf(EventType::extensionCrashed).back().details->at("连续失败次数"), "1");
}

TEST_F(LifecycleCrashRestart, SleepDuringTheTenSecondWaitCancelsTheRestart) {
    connect();
    run(20s);
    manager->crashWatch().handleExtensionCrash("连接时间过短，疑似崩溃");
    // The first back-off is at most 2.4 s, so the restart is done by now, and the next crash falls
    // well within ten seconds of it.
    run(5s);  // the restart ran
    run(1s);
    manager->crashWatch().handleExtensionCrash("连接时间过短，疑似崩溃");
    ASSERT_TRUE(manager->core().reconnectionTimer.has_value());
    // Taken after the first restart, so any later increase would mean that the cancelled one ran
    // after all.
    const auto installs = installer.installs;
    manager->wake().handleSystemSleep();
    EXPECT_FALSE(manager->core().reconnectionTimer.has_value());
    run(1min);
    EXPECT_EQ(installer.installs, installs);
    EXPECT_EQ(lines.countExactly("执行扩展自动重启"), 1u);
}

TEST_F(LifecycleCrashRestart, AutomaticRestartGivesUpAfterThreeFailedAttempts) {
    connect();
    run(20s);
    for (int i = 0; i < 2; ++i) {
        manager->crashWatch().handleExtensionCrash("连接时间过短，疑似崩溃");
        // Leaving the reconnecting state this way raises the failure count to 2 without a restart
        // having run, so the crash below is the third.
        manager->core().updateState(ExtensionState::connected);  // drops the scheduled restart
    }
    bool notified = false;
    QObject::connect(&manager->notices(), &LifecycleNotices::ExtensionManualRestartRequired,
                     [&](QString reason, qint64, QString, bool) {
                         notified =
                             reason.toStdString() == kv::app::lifecycle_texts::manualRestartAdvice("自动重启失败");
                     });
    installer.outcomes = {kv::Error{"X", 3, "no"}};
    manager->crashWatch().handleExtensionCrash("连接时间过短，疑似崩溃");  // the third: a restart that fails
    run(30s);
    EXPECT_TRUE(notified);
    EXPECT_EQ(manager->core().extensionState, ExtensionState::failed);
}

// A link that comes back by itself (the link's own notice, no start of ours) ends the retry
// state as a start does: the attempts count from zero again and nothing more is tried.
TEST_F(LifecycleCrashRestart, ALinkThatComesBackWithoutAStartEndsTheRetryState) {
    // A link of 70 s is past the 60 s crash threshold, so its loss leads to a reconnection and is
    // not taken for a short-link crash.
    loseLinkAfter(70s);
    installer.outcomes = {kv::Error{"KestrelvaneActivation", 7, "no extension listens on the control socket"}};
    // Small steps stop the clock soon after the first failed attempt, before the next one can
    // connect. The bound of 300 steps, 30 s in all, keeps the loop finite if no attempt fails.
    for (int step = 0; step < 300 && manager->core().connectionAttempts == 0; ++step) run(100ms);
    ASSERT_EQ(manager->core().connectionAttempts, 1) << "no reconnection attempt failed";
    ASSERT_NE(manager->core().extensionState, ExtensionState::connected);
    const int installs = installer.installs;
    // The fake link is set before the notice is sent, so whoever looks at the link while handling
    // the notice finds it up.
    link.linked = true;
    manager->linkNotifications().handleXPCConnectionStateChange(kv::app::XPCConnectionState::connected());
    EXPECT_EQ(manager->core().extensionState, ExtensionState::connected);
    EXPECT_EQ(manager->core().connectionAttempts, 0);
    EXPECT_FALSE(manager->core().reconnectionTimer.has_value());
    // A minute without another install shows that no attempt was left scheduled.
    run(1min);
    EXPECT_EQ(installer.installs, installs);
    EXPECT_EQ(manager->core().extensionState, ExtensionState::connected);
}

// A lost link runs the strategy's attempts, each one quietly (nobody is asked between them),
// and only when they are spent is the user told, with the last attempt's cause.
TEST_F(LifecycleCrashRestart, ReconnectionRunsTheStrategysAttemptsThenSaysWhy) {
    std::vector<QString> notices;
    QObject::connect(&manager->notices(), &LifecycleNotices::ExtensionManualRestartRequired,
                     [&](const QString& reason, qint64, const QString&, bool) { notices.push_back(reason); });
    connect();
    run(70s);
    const kv::Error refused{"KestrelvaneActivation", 7, "no extension listens on the control socket"};
    // One refusal for each of the three attempts. A fourth attempt would find the list used up and
    // raise the install count checked below.
    installer.outcomes = {refused, refused, refused};
    const int before = installer.installs;
    link.linked = false;
    manager->crashWatch().handleExtensionDisconnection();
    run(30s);
    EXPECT_EQ(installer.installs - before, 3);
    EXPECT_EQ(installer.quietInstalls, 3);
    // No attempt was turned away as a duplicate of the one before it, which would have used it up
    // without an install.
    EXPECT_EQ(lines.countExactly("重连已在进行中，跳过重复的重连请求"), 0u);
    EXPECT_EQ(lines.countExactly("达到最大重试次数，停止自动重连"), 1u);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].contains("no extension listens on the control socket")) << notices[0].toStdString();
    EXPECT_EQ(manager->core().extensionState, ExtensionState::failed);

    // One failed attempt, then the next one connects: nobody is told.
    kv::testing::lifecycle::LifecycleFixture f;
    int told = 0;
    QObject::connect(&f.manager->notices(), &LifecycleNotices::ExtensionManualRestartRequired, [&] { ++told; });
    f.connect();
    f.run(70s);
    // A single refusal: the first attempt fails, and the next one finds no scripted error and
    // connects.
    f.installer.outcomes = {refused};
    f.link.linked = false;
    f.manager->crashWatch().handleExtensionDisconnection();
    f.run(10s);
    EXPECT_EQ(f.manager->core().extensionState, ExtensionState::connected);
    EXPECT_EQ(told, 0);
    EXPECT_TRUE(f.alerts.shown.empty());
}

}  // namespace
