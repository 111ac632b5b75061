// The application's quit: the end of every retry, the extension's stop, the bounded shutdown.

#include "app/Ext/Lifecycle/LifecycleManager.hpp"

#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

namespace kv::app {

using namespace lifecycle_output;
using kv::task::Async;
using namespace std::chrono_literals;

namespace {

kv::task::Task replyWhenJoined(kv::task::Job<void> job, kv::task::Replier<bool> replier) {
    try {
        auto joined = job.join();
        co_await joined;
    } catch (...) {
    }
    replier.reply(true);
}

}  // namespace

void LifecycleManager::beginTermination() {
    if (isTerminating_) return;
    isTerminating_ = true;
    KV_INFO(log_, "应用开始退出，停止所有重连、重启和恢复");
    // Nothing armed may start the extension again while the quit stops it.
    invalidateReconnectionTimer();
    stopExtensionProcessMonitoring();
    manualRestartTimeout_.reset();
    wakeupRecoverySession_.reset();
    if (services_.recoveryCoordinator) services_.recoveryCoordinator->cancelRecovery();
}

// ---------------------------------------------------------------- the stop at the quit

Async<void> LifecycleManager::handleAppTermination() {
    isTerminating_ = true;
    KV_INFO(log_, "应用即将终止，准备清理扩展");
    logJournal(EventType::appTerminating, EventSource::system, "应用即将终止，开始清理扩展资源",
               EventDetails{{"extensionState", raw(extensionState_)},
                            {"connectionAttempts", std::to_string(connectionAttempts_)},
                            {"consecutiveFailures", std::to_string(consecutiveFailures_)}},
               EventSeverity::info);
    auto prepare = prepareForAppTermination();
    co_await prepare;
}

Async<void> LifecycleManager::prepareForAppTermination() {
    isTerminating_ = true;
    KV_INFO(log_, "准备应用终止清理");
    invalidateReconnectionTimer();
    std::optional<std::string> failure;
    try {
        auto stop = stopExtension();
        co_await stop;
    } catch (const kv::task::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        const auto text = lifecycle_texts::stopOnTerminationFailed(*failure);
        KV_LOG(log_, text.level, text.text);
    }
    KV_INFO(log_, "应用终止清理完成");
}

Async<void> LifecycleManager::performGracefulShutdown(std::chrono::milliseconds timeout) {
    kv::task::CancellationSource cancellation;
    auto body = [](std::shared_ptr<LifecycleManager> self) -> Async<void> {
        try {
            auto stop = self->stopExtension();
            co_await stop;
        } catch (const kv::task::CancellationError&) {
            throw;
        } catch (...) {
        }
    };
    auto job = kv::task::start(body(shared_from_this()), cancellation);
    auto [wait, replier] = kv::task::expectReply<bool>(timeout, lifetime_.token(), scheduler_);
    replyWhenJoined(job, replier);
    std::optional<PendingWait> pending(std::in_place, pendingWaits_);
    const auto outcome = co_await wait;
    pending.reset();
    throwIfShutDown();
    if (!outcome.replied()) {
        KV_WARNING(log_, "优雅关闭超时或失败: TimeoutError");
        job.cancel();
    }
}

}  // namespace kv::app
