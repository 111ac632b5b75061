/*
 * Takes the application through its quit, over the core state and the start, crash-watch and wake
 * parts. beginTermination() disarms whatever could start the extension again and notes whether a
 * wake recovery was cut short; endWakeRecovery() then spends that note while the link is still
 * open. beginTermination() has to come first: it returns at once when isTerminating is already
 * set, and the later stages set that flag themselves. The stop itself goes through
 * StartAndRestart::stopFailure(), either awaited to its end or bounded by
 * performGracefulShutdown().
 */
#include "app/Ext/Lifecycle/Termination.hpp"

#include "app/Ext/Lifecycle/CrashWatch.hpp"
#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Ext/Lifecycle/StartAndRestart.hpp"
#include "app/Ext/Lifecycle/WakeRecovery.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

namespace kv::app::lifecycle {

using namespace lifecycle_output;
using kv::task::Async;

namespace {

// Replies true however the job ends, since an exception from the join is swallowed. The reply says
// that the stop is over, not that it succeeded.
kv::task::Task replyWhenJoined(kv::task::Job<void> job, kv::task::Replier<bool> replier) {
    try {
        auto joined = job.join();
        co_await joined;
    } catch (...) {
    }
    replier.reply(true);
}

}  // namespace

void Termination::beginTermination() {
    if (core_.isTerminating) return;
    core_.isTerminating = true;
    KV_INFO(core_.log, "应用开始退出，停止所有重连、重启和恢复");
    core_.eventLogger.setLinkEndExpected(true);
    // Nothing armed may start the extension again while the quit stops it.
    core_.invalidateReconnectionTimer();
    crashWatch_.stopExtensionProcessMonitoring();
    crashWatch_.stopFollowingSupervisor();
    starts_.cancelManualRestartTimeout();
    // With the session gone, a coordinator run that ends later no longer matches it, so its result
    // opens no dialog and restarts no monitoring.
    wake_.dropSession();
    // A wake recovery in progress has put the extension in recovery mode: it is told to leave
    // it before the stop closes the link (endWakeRecovery()).
    exitRecoveryModeDue_ = wake_.cancelCoordinatorRun() || exitRecoveryModeDue_;
}

Async<void> Termination::endWakeRecovery() {
    if (!exitRecoveryModeDue_) co_return;
    // Cleared before the wait, so a second call returns at once even while the first is suspended.
    exitRecoveryModeDue_ = false;
    auto exit = wake_.notifyExtensionExitRecoveryMode();
    co_await exit;
}

Async<void> Termination::handleAppTermination() {
    core_.isTerminating = true;
    KV_INFO(core_.log, "应用即将终止，准备清理扩展");
    core_.logJournal(EventType::appTerminating, EventSource::system, "应用即将终止，开始清理扩展资源",
                     EventDetails{{"extensionState", raw(core_.extensionState)},
                                  {"connectionAttempts", std::to_string(core_.connectionAttempts)},
                                  {"consecutiveFailures", std::to_string(core_.consecutiveFailures())}},
                     EventSeverity::info);
    auto prepare = prepareForAppTermination();
    co_await prepare;
}

Async<void> Termination::prepareForAppTermination() {
    core_.isTerminating = true;
    KV_INFO(core_.log, "准备应用终止清理");
    core_.invalidateReconnectionTimer();
    auto stop = starts_.stopFailure();
    const std::optional<std::string> failure = co_await stop;
    // A failed stop is only logged; the quit goes on.
    if (failure) {
        const auto text = lifecycle_texts::stopOnTerminationFailed(*failure);
        KV_LOG(core_.log, text.level, text.text);
    }
    KV_INFO(core_.log, "应用终止清理完成");
}

Async<void> Termination::performGracefulShutdown(std::chrono::milliseconds timeout) {
    kv::task::CancellationSource cancellation;
    // The job holds the owner, and with it this object, until it ends.
    auto body = []([[maybe_unused]] std::shared_ptr<void> keepAlive, StartAndRestart& starts) -> Async<void> {
        auto stop = starts.stopFailure();
        co_await stop;
    };
    auto job = kv::task::start(body(core_.owner.keepAlive(), starts_), cancellation);
    auto [wait, replier] = kv::task::expectReply<bool>(timeout, core_.lifetime(), core_.scheduler());
    replyWhenJoined(job, replier);
    // Held in an optional so that it can be released as soon as the wait is over, before
    // throwIfShutDown() may leave.
    std::optional<LifecycleCore::PendingWait> pending(std::in_place, core_);
    const auto outcome = co_await wait;
    pending.reset();
    core_.throwIfShutDown();
    if (!outcome.replied()) {
        KV_WARNING(core_.log, "优雅关闭超时或失败: TimeoutError");
        job.cancel();
    }
}

}  // namespace kv::app::lifecycle
