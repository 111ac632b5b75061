// The lifecycle manager against fakes on a manual clock: the bounded shutdown, and a manager let
// go with waits and timers armed.

#include "support/LifecycleFakes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::app::EventType;
using kv::app::ExtensionState;
using kv::app::LifecycleManager;

class LifecycleShutdown : public ::testing::Test, protected kv::testing::lifecycle::LifecycleFixture {
protected:
    void TearDown() override { kv::testing::settle(); }
};

TEST_F(LifecycleShutdown, ShutdownRaceWithAStopThatNeverReturns) {
    coordinator->exitNeverAnswers = true;
    coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
    connect();
    manager->wake().handleSystemSleep();
    manager->wake().handleSystemWake();
    run(1s);
    manager->prompts().handleUserConfirmedExit("扩展无法恢复");
    run(2900ms);
    EXPECT_TRUE(host.calls.empty());
    run(200ms);
    EXPECT_EQ(host.calls, std::vector<std::string>{"terminate"});
    EXPECT_EQ(lines.countExactly("优雅关闭超时或失败: TimeoutError"), 1u);
}

// The owner's shutdown ends a task in its wait: nothing after the wait reaches the services,
// and the manager goes once its owner lets it go.
TEST_F(LifecycleShutdown, ShutdownEndsAWaitingTaskBeforeItReachesTheServices) {
    connect();
    const int installs = installer.installs;
    manager->core().spawn(
        [m = manager.get()]() -> kv::task::Async<void> { return m->starts().manualRestartExtension(); },
        "test restart");
    run(1s);  // inside the 2 s pause between the stop and the start
    manager->shutdown();
    EXPECT_TRUE(manager->core().isTerminating);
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
TEST_F(LifecycleShutdown, ShutdownLeavesNoWaitBehind) {
    coordinator->result = kv::testing::lifecycle::FakeCoordinator::Result::pending;
    connect();
    manager->wake().handleSystemWake();
    run(1s);
    bool restartEnded = false;
    kv::task::detach([](LifecycleManager& m, bool& ended) -> kv::task::Async<void> {
        try {
            auto restart = m.starts().manualRestartExtension();
            co_await restart;
        } catch (...) {
        }
        ended = true;
    }(*manager, restartEnded));
    manager->wake().handleSystemWake();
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
TEST_F(LifecycleShutdown, AReleasedManagerLeavesNoTimerBehind) {
    // Armed: the data-flow watch, the manual-restart mark's timeout and the reconnection slot.
    connect();
    manager->starts().markAsManualRestart();
    manager->core().updateState(ExtensionState::failed);
    manager->automatic().startAutoReconnection();
    ASSERT_TRUE(manager->crashWatch().isDataFlowMonitorRunning());
    ASSERT_TRUE(manager->core().reconnectionTimer.has_value());
    ASSERT_EQ(time.pendingCount(), 3u);
    std::weak_ptr<LifecycleManager> weak = manager;
    manager.reset();
    ASSERT_TRUE(weak.expired());
    EXPECT_EQ(time.pendingCount(), 0u);
    run(1h);
}

}  // namespace
