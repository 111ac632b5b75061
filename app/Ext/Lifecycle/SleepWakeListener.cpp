/*
 * Builds the two callbacks that report sleep and wake and pass them to the wake recovery. Both
 * hold it weakly, so neither keeps it alive, and share one output object that also serves the
 * posted wake task.
 */
#include "app/Ext/Lifecycle/SleepWakeListener.hpp"

#include "platform/base/Clock.hpp"

#include "app/Ext/Lifecycle/WakeRecovery.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "app/Models/Lifecycle/RetryHistory.hpp"
#include "platform/qt/Task.hpp"

#include <cstdio>

namespace kv::app {

namespace {

struct Output {
    const kv::Clock& clock;
    std::function<void(const std::string&)> write;

    // Read once per notification, so its log entry and output lines carry the same time.
    std::string now() const { return standardDateText(clock.wallNow()); }
    void line(const std::string& text) const {
        if (write) {
            write(text);
            return;
        }
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
};

}  // namespace

kv::logind::SleepHandlers sleepWakeListeners(std::weak_ptr<lifecycle::WakeRecovery> wake, kv::log::Logger& log,
                                             SleepWakeListenerOutput output) {
    // Shared ownership lets the writer outlive this call and the callbacks while a wake task is
    // still queued.
    const auto out = std::make_shared<const Output>(Output{output.clock, std::move(output.standardOutput)});
    auto willSleep = [wake, &log, out](std::function<void()> done) {
        const std::string date = out->now();
        KV_INFO(log, "🌙 SLEEP-LISTENER: 系统即将睡眠 - " + date);
        out->line("🌙🌙🌙 SLEEP-LISTENER: 系统即将睡眠!!! - " + date);
        if (auto w = wake.lock()) w->handleSystemSleep();
        // Called even when the recovery is gone, so the sleep does not wait for a missing object.
        done();
    };
    auto didWake = [wake, &log, out] {
        const std::string wakeTime = out->now();
        const auto fired = lifecycle_texts::wakeListenerFired(wakeTime);
        KV_LOG(log, fired.level, fired.text);
        out->line("🔥🔥🔥 WAKE-LISTENER: 系统唤醒监听器触发!!! - " + wakeTime);
        // The recovery is looked up when the task runs, as it may go in between; wakeTime stays
        // that of the notification.
        kv::task::postToMainThread([wake, out, wakeTime] {
            out->line("✅ WAKE-TASK: 进入MainActor任务 - " + wakeTime);
            out->line("✅ WAKE-TASK: 唤醒恢复会话已创建，唤醒时间: " + wakeTime);
            out->line("🔧 WAKE-TASK: 准备调用handleSystemWake - " + wakeTime);
            if (auto w = wake.lock()) w->handleSystemWake();
            out->line("✅ WAKE-TASK: handleSystemWake调用完成 - " + wakeTime);
        });
    };
    return {std::move(willSleep), std::move(didWake)};
}

}  // namespace kv::app
