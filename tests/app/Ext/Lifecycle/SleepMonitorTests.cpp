// logind's PrepareForSleep on a private bus reaches the handlers in order; the relaunch
// starts a program without a shell.

#include "app/Ext/Lifecycle/Relaunch.hpp"
#include "app/Ext/Lifecycle/SleepMonitor.hpp"
#include "support/AppEventLoop.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Runs a dbus-daemon of its own, so the tests do not touch the machine's buses. If the program is
// missing or does not start, the address stays empty and ready() is false.
class PrivateBus {
public:
    PrivateBus() {
        if (!std::filesystem::exists("/usr/bin/dbus-daemon")) return;
        // With --nofork the daemon stays the direct child that kill() ends, and --print-address=1
        // writes its address to standard output, where the constructor reads it.
        daemon_.start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon_.waitForStarted(5000)) return;
        kv::testing::runUntil([&] { return daemon_.canReadLine(); }, std::chrono::seconds(5));
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    // Qt keeps connections by name, so these names must match the ones the tests pass to
    // connect(). They are dropped before the daemon goes.
    ~PrivateBus() {
        QDBusConnection::disconnectFromBus("kv-sleep-monitor");
        QDBusConnection::disconnectFromBus("kv-login1");
        daemon_.kill();
        daemon_.waitForFinished(2000);
    }
    bool ready() const { return !address_.isEmpty(); }
    QDBusConnection connect(const QString& name) const { return QDBusConnection::connectToBus(address_, name); }

private:
    QProcess daemon_;
    QString address_;
};

TEST(SleepMonitor, NoBusNoNotifications) {
    // No connection was ever opened under this name, so Qt returns one that is not connected.
    kv::app::SleepMonitor monitor({}, QDBusConnection(QStringLiteral("kv-no-such-bus")));
    EXPECT_FALSE(monitor.isListening());
}

TEST(SleepMonitor, PrepareForSleepReachesTheHandlersInOrder) {
    PrivateBus bus;
    if (!bus.ready()) GTEST_SKIP() << "dbus-daemon is not available";
    auto login1 = bus.connect("kv-login1");
    // Owning the well-known name lets the test's connection stand in for logind as the sender.
    ASSERT_TRUE(login1.registerService("org.freedesktop.login1"));
    std::vector<std::string> calls;
    kv::app::SleepMonitor monitor({[&] { calls.push_back("sleep"); }, [&] { calls.push_back("wake"); }},
                                  bus.connect("kv-sleep-monitor"));
    ASSERT_TRUE(monitor.isListening());
    for (bool start : {true, false, true}) {
        auto signal =
            QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
        signal << start;
        ASSERT_TRUE(login1.send(signal));
    }
    // The signals arrive through the event loop, so it has to run until all three are in.
    EXPECT_TRUE(kv::testing::runUntil([&] { return calls.size() == 3; }));
    EXPECT_EQ(calls, (std::vector<std::string>{"sleep", "wake", "sleep"}));
}

TEST(Relaunch, StartsTheProgramOrReportsTheFailure) {
    EXPECT_TRUE(kv::app::relaunchApplication("/bin/true"));
    EXPECT_FALSE(kv::app::relaunchApplication("/nonexistent/kestrelvane"));
}

}  // namespace
