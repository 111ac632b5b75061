// logind's PrepareForSleep on a private bus reaches the handlers in order through the GUI
// thread's loop; the manager's sleep and wake listeners say what came and hand it on; the
// relaunch starts a program without a shell.

#include "app/Ext/Lifecycle/Relaunch.hpp"
#include "app/Ext/Lifecycle/SleepWakeListener.hpp"
#include "app/Models/AppLog.hpp"
#include "platform/qt/QtSleepMonitor.hpp"
#include "support/AppEventLoop.hpp"
#include "support/Files.hpp"
#include "support/LifecycleFakes.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// Starts a separate dbus-daemon and reads its address from the daemon's standard output. The
// address is also given out as text, because the monitor here opens its own connection from it. An
// empty address means that no bus came up, and the test is skipped.
class PrivateBus {
public:
    PrivateBus() {
        if (!std::filesystem::exists("/usr/bin/dbus-daemon")) return;
        daemon_.start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon_.waitForStarted(5000)) return;
        kv::testing::runUntil([&] { return daemon_.canReadLine(); }, std::chrono::seconds(5));
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus() {
        // Only the test's own connection is named here; the monitor was given an address and not a
        // connection from connect().
        QDBusConnection::disconnectFromBus("kv-login1");
        daemon_.kill();
        daemon_.waitForFinished(2000);
    }
    bool ready() const { return !address_.isEmpty(); }
    std::string address() const { return address_.toStdString(); }
    QDBusConnection connect(const QString& name) const { return QDBusConnection::connectToBus(address_, name); }

private:
    QProcess daemon_;
    QString address_;
};

TEST(QtSleepMonitor, NoBusNoNotifications) {
    kv::testing::TempDir dir{"kv-no-bus"};
    // The path lies in a new temporary folder where no socket exists, so connecting must fail and
    // the monitor must say that it is not listening.
    kv::task::QtSleepMonitor monitor({}, {.busAddress = "unix:path=" + (dir.path() / "none").string()},
                                     kv::app::appLog());
    EXPECT_FALSE(monitor.isListening());
}

TEST(QtSleepMonitor, PrepareForSleepReachesTheHandlersInOrder) {
    PrivateBus bus;
    if (!bus.ready()) GTEST_SKIP() << "dbus-daemon is not available";
    auto login1 = bus.connect("kv-login1");
    ASSERT_TRUE(login1.registerService("org.freedesktop.login1"));
    std::vector<std::string> calls;
    // The sleep handler receives a callback to call when it has finished, while the wake handler
    // gets none. Here it reports completion at once.
    kv::task::QtSleepMonitor monitor({[&](std::function<void()> done) {
                                          calls.push_back("sleep");
                                          done();
                                      },
                                      [&] { calls.push_back("wake"); }},
                                     {.busAddress = bus.address()}, kv::app::appLog());
    ASSERT_TRUE(monitor.isListening());
    for (bool start : {true, false, true}) {
        auto signal =
            QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
        signal << start;
        ASSERT_TRUE(login1.send(signal));
    }
    // Sending only queues the signals; the handlers run once the loop turns, so the order is
    // compared after all three calls are in.
    EXPECT_TRUE(kv::testing::runUntil([&] { return calls.size() == 3; }));
    EXPECT_EQ(calls, (std::vector<std::string>{"sleep", "wake", "sleep"}));
}

// Puts the real listeners in front of the fixture's manager. What they print is collected in
// printed, and the dates come from the manual clock, so whole lines can be compared.
class SleepWakeListenerTest : public ::testing::Test, protected kv::testing::lifecycle::LifecycleFixture {
protected:
    std::vector<std::string> printed;
    // The shared pointer uses the aliasing form: it points at the manager's wake part but shares
    // ownership of the manager. The member is initialised after printed, which its print function
    // fills.
    kv::logind::SleepHandlers listeners = kv::app::sleepWakeListeners(
        std::shared_ptr<kv::app::lifecycle::WakeRecovery>(manager, &manager->wake()), kv::app::appLog(),
        {time.clock(), [this](const std::string& line) { printed.push_back(line); }});
};

TEST_F(SleepWakeListenerTest, SayWhatCameThenHandItToTheManager) {
    using kv::app::EventType;
    const std::string slept = kv::app::standardDateText(wallNow());
    bool done = false;
    // The check sits inside the callback because the order matters: the sleep event must already
    // be recorded when done is called, not just by the time willSleep returns.
    listeners.willSleep([&] {
        EXPECT_EQ(eventsOf(EventType::systemSleep).size(), 1u) << "done before the sleep was handled";
        done = true;
    });
    EXPECT_TRUE(done);
    EXPECT_TRUE(lines.has("🌙 SLEEP-LISTENER: 系统即将睡眠 - " + slept));
    EXPECT_EQ(printed, std::vector<std::string>{"🌙🌙🌙 SLEEP-LISTENER: 系统即将睡眠!!! - " + slept});
    EXPECT_EQ(eventsOf(EventType::systemSleep).size(), 1u);  // handled before the listener returned

    // Moves the clock so that the wake's date text differs from the sleep's, and a line with the
    // old time would fail the comparison.
    run(std::chrono::minutes(10));
    printed.clear();
    const std::string woke = kv::app::standardDateText(wallNow());
    listeners.didWake();
    EXPECT_TRUE(lines.has("🔥 WAKE-LISTENER: 系统唤醒监听器触发，启动恢复会话 - " + woke));
    EXPECT_EQ(printed, std::vector<std::string>{"🔥🔥🔥 WAKE-LISTENER: 系统唤醒监听器触发!!! - " + woke});
    // At this point only the listener's own line is out; drainPosted() then runs the turn that
    // holds the wake.
    EXPECT_TRUE(eventsOf(EventType::systemWake).empty());  // the wake runs in a later turn
    kv::testing::drainPosted();
    // The first line is the listener's and the other four come from the posted task. They share
    // one date because the manual clock does not move in between.
    EXPECT_EQ(printed, (std::vector<std::string>{
                           "🔥🔥🔥 WAKE-LISTENER: 系统唤醒监听器触发!!! - " + woke,
                           "✅ WAKE-TASK: 进入MainActor任务 - " + woke,
                           "✅ WAKE-TASK: 唤醒恢复会话已创建，唤醒时间: " + woke,
                           "🔧 WAKE-TASK: 准备调用handleSystemWake - " + woke,
                           "✅ WAKE-TASK: handleSystemWake调用完成 - " + woke,
                       }));
    EXPECT_EQ(eventsOf(EventType::systemWake).size(), 1u);
}

TEST_F(SleepWakeListenerTest, AWakeAfterTheManagerWentStillEndsItsLines) {
    // Posts the wake's task but does not run it, so the manager can be shut down and released
    // first. The task then still prints its four lines after the listener's one, five in all, but
    // no systemWake event is recorded.
    listeners.didWake();
    manager->shutdown();
    manager.reset();
    kv::testing::drainPosted();
    ASSERT_EQ(printed.size(), 5u);
    EXPECT_EQ(printed.back().rfind("✅ WAKE-TASK: handleSystemWake调用完成 - ", 0), 0u);
    EXPECT_TRUE(eventsOf(kv::app::EventType::systemWake).empty());
}

// The result tells whether the program could be started: /bin/true starts and ends at once, while
// a path that does not exist must give false and not pass unnoticed.
TEST(Relaunch, StartsTheProgramOrReportsTheFailure) {
    EXPECT_TRUE(kv::app::relaunchApplication("/bin/true"));
    EXPECT_FALSE(kv::app::relaunchApplication("/nonexistent/kestrelvane"));
}

}  // namespace
