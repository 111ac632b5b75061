/*
 * Drives a recovery as nested coroutines: startRecovery() launches recoveryTaskBody(), which wraps
 * performRecovery(), which puts the attempt loop between the enter and exit notices. Failures
 * travel as exceptions: the loop keeps the latest one to report when the window is spent, while a
 * cancellation passes straight through. Two tokens are in play: the run's token ends pauses and is
 * checked between steps, and the lifetime token, cancelled by shutdown(), ends requests. Phase
 * changes and completion reach observers through calls posted to the main thread, after the state
 * here has already changed.
 */
#include "app/Ext/Recovery/WakeupRecoveryCoordinator.hpp"

#include "app/Ext/Recovery/GuardedRequests.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/Lifecycle/Backoff.hpp"
#include "platform/qt/Task.hpp"
#include "platform/base/UUID.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kv::app {

using namespace std::chrono_literals;
using kv::task::Async;
using kv::task::CancellationError;
using kv::task::checkCancellation;

namespace {

constexpr auto kStabilizationWait = 2s;
// Tries inside one reconnection phase; a later recovery attempt that enters the phase again gets
// the full number anew.
constexpr int kReconnectionTries = 3;
constexpr auto kWaitBeforeConnect = 2s;
constexpr auto kConnectTimeout = 5s;
constexpr auto kForceStartTimeout = 5s;
constexpr auto kRecoveryModeTimeout = 2s;
constexpr auto kFirstAutoRestartWait = 15s;
constexpr int kAutoRestartChecks = 3;
constexpr auto kWaitBetweenChecks = 5s;
// The profile delivery bounds itself; this only keeps the wait bounded if it never answers.
constexpr auto kProfileResendBound = 10s;

/// Wait after attempt `attempt` before the next one.
std::chrono::milliseconds backoffAfter(int attempt) {
    // The table is in seconds, hence the factor of 1000: a delay of 2.0 becomes 2000 ms.
    const Backoff steps = Backoff::stepped({{2, 2.0}, {5, 5.0}, {10, 10.0}, {15, 15.0}, {20, 20.0}}, 30.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(steps.delay(attempt) * 1000.0));
}

// Keeps the fraction: 1500 ms gives 1.5.
double seconds(std::chrono::milliseconds duration) { return std::chrono::duration<double>(duration).count(); }

const char* text(bool value) { return value ? "true" : "false"; }

}  // namespace

// An exception_ptr does not show its type, so the error is rethrown and sorted by the catch
// clauses. The pointer must not be null. Errors not derived from std::exception get a fixed text.
std::string recoveryErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::shared_ptr<WakeupRecoveryCoordinator> WakeupRecoveryCoordinator::create(Dependencies dependencies,
                                                                             kv::task::Scheduler& scheduler) {
    // make_shared needs a public constructor; the Passkey, which only this class can create, keeps
    // callers on this path. Shared ownership is required because runs and posted calls use
    // shared_from_this() and weak_from_this().
    return std::make_shared<WakeupRecoveryCoordinator>(Passkey{}, std::move(dependencies), scheduler);
}

WakeupRecoveryCoordinator::WakeupRecoveryCoordinator(Passkey, Dependencies dependencies, kv::task::Scheduler& scheduler)
    : dependencies_(std::move(dependencies)), scheduler_(scheduler) {}

// ---- sessions

void WakeupRecoveryCoordinator::notifySleepDetected() {
    KV_INFO(appLog(), "🌙 [Coordinator] 收到睡眠通知");
    cancelRecovery();
    transitionPhase(RecoveryPhase::sleepDetected());
}

// Only records the phase; the recovery itself begins with a separate call to startRecovery().
void WakeupRecoveryCoordinator::notifyWakeDetected() {
    KV_INFO(appLog(), "🌅 [Coordinator] 收到唤醒通知");
    if (currentPhase_.isRunning()) {
        KV_WARNING(appLog(), "⚠️ [Coordinator] 检测到重复唤醒,取消旧的恢复任务");
        cancelRecovery();
    }
    transitionPhase(RecoveryPhase::wakeDetected());
}

Async<void> WakeupRecoveryCoordinator::startRecovery(Ms maxRecoveryDuration) {
    // Lives in the coroutine frame, so the coordinator survives the wait for the run even if its
    // owner lets go.
    const auto self = shared_from_this();
    // After shutdown() a start ends here, before it touches the session.
    checkCancellation(lifetime_.token());
    KV_INFO(appLog(), "🚀 [Coordinator] 启动恢复流程");
    // Must come before the new session is set, because cancelRecovery() also clears the session ID
    // and the start time.
    cancelRecovery();
    // Eight characters identify the session in the log and let an old run notice that it has been
    // replaced.
    sessionID_ = kv::UUID::random().uuidString().substr(0, 8);
    recoveryStartTime_ = scheduler_.wallNow();
    KV_INFO(appLog(), "📋 [Coordinator] 恢复会话ID: " + *sessionID_);
    // The same source goes to the job and, as a token, to the body; this ties the job's cancel()
    // to the pauses and checks inside the run.
    kv::task::CancellationSource cancellation;
    recoveryTask_ = kv::task::start(recoveryTaskBody(self, maxRecoveryDuration, cancellation.token()), cancellation);
    auto joined = recoveryTask_->join();
    co_await joined;
}

void WakeupRecoveryCoordinator::cancelRecovery() {
    // A job that has finished stays stored, with its session, until this function is called, so a
    // set recoveryTask_ does not prove that a run is still going.
    if (recoveryTask_) {
        KV_INFO(appLog(), "🛑 [Coordinator] 取消恢复任务");
        recoveryTask_->cancel();
        recoveryTask_.reset();
    }
    // Clearing the ID also makes a cancelled run skip its exit notice, since the ID it saved no
    // longer matches.
    sessionID_.reset();
    recoveryStartTime_.reset();
}

void WakeupRecoveryCoordinator::shutdown() {
    // Both calls are needed: requests wait on the lifetime token, while a run's pauses wait on the
    // run's own token.
    lifetime_.cancel();
    cancelRecovery();
}

// The run keeps the coordinator alive until it ends.
Async<void> WakeupRecoveryCoordinator::recoveryTaskBody(std::shared_ptr<WakeupRecoveryCoordinator> self, Ms window,
                                                        Token token) {
    // Declared first so that isIdle() stays false until the rest of the body has finished,
    // including the failure report.
    const Busy busy(self);
    std::exception_ptr failure;
    bool cancelled = false;
    // The outcome is only recorded here and judged below, so that a cancellation can override
    // either a success or a failure.
    try {
        auto run = self->performRecovery(window, token);
        co_await run;
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // A run cancelled during its last request (the exit from recovery mode included) ends
    // cancelled whatever that request brought: neither success nor failure is its to report.
    if (cancelled || token.isCancelled()) {
        KV_INFO(appLog(), "🛑 [Coordinator] 恢复任务被取消");
        throw CancellationError();
    }
    if (failure) {
        const auto description = recoveryErrorText(failure);
        KV_ERROR(appLog(), "❌ [Coordinator] 恢复任务失败: " + description);
        // Reached only by a run that was not cancelled, so a replaced run does not put its failure
        // over the phase of its successor.
        self->transitionPhase(RecoveryPhase::failed(description));
        std::rethrow_exception(failure);
    }
}

Async<void> WakeupRecoveryCoordinator::performRecovery(Ms window, Token token) {
    const auto startedAt = scheduler_.now();
    // Copied now because sessionID_ may be cleared or replaced during the waits below.
    const auto session = sessionID_;
    KV_INFO(appLog(), "⏱️ [Coordinator] 恢复流程开始");
    // The extension's answer does not decide whether the run goes on; a refusal or time-out is
    // only logged.
    auto enter = notifyExtensionEnterRecoveryMode(window);
    co_await enter;

    // The error is stored because co_await is not allowed inside a catch handler, and the exit
    // notice has to be attempted after a failure as well as after a success.
    std::exception_ptr failure;
    try {
        auto run = runRecoveryUntilHealthyOrTimedOut(window, token);
        co_await run;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Counts from before the enter notice, so the time spent waiting for that reply is
        // included; the exit notice is not.
        const double elapsed = seconds(std::chrono::duration_cast<Ms>(scheduler_.now() - startedAt));
        KV_INFO(appLog(), fmt::format("✅ [Coordinator] 恢复流程完成,耗时: {:.2f}秒", elapsed));
        transitionPhase(RecoveryPhase::completed());
        notifyCompletion(elapsed);
    }
    // This wait can last up to the 2 s guard, during which the run may be cancelled;
    // recoveryTaskBody() therefore looks at the token once more afterwards.
    auto exit = notifyExtensionExitRecoveryModeIfCurrentSession(session);
    co_await exit;
    if (failure) std::rethrow_exception(failure);
}

Async<void> WakeupRecoveryCoordinator::runRecoveryUntilHealthyOrTimedOut(Ms window, Token token) {
    // The window starts here, after the enter notice, and includes the settling pause: of a 60 s
    // window about 58 s are left for attempts.
    const auto deadline = scheduler_.now() + window;
    int attempt = 0;
    // Keeps the latest exception. An attempt that merely verifies as unhealthy throws nothing and
    // leaves an earlier error in place.
    std::exception_ptr lastError;

    auto stabilize = stabilizationPhase(token);
    co_await stabilize;
    checkCancellation(token);

    for (;;) {
        // Cancellation first: a cancelled run never ends with the window's error.
        checkCancellation(token);
        // With a window of 2 s or less the settling pause uses it up, and the run ends here with
        // serviceRestartFailed before a first attempt.
        if (scheduler_.now() >= deadline) {
            if (lastError) std::rethrow_exception(lastError);
            throw RecoveryFailure(RecoveryError::serviceRestartFailed);
        }
        ++attempt;
        const auto remaining = std::max(Ms{0}, std::chrono::duration_cast<Ms>(deadline - scheduler_.now()));
        KV_INFO(appLog(),
                fmt::format("🔁 [Coordinator] 唤醒恢复尝试 #{}，剩余窗口: {:.0f}秒", attempt, seconds(remaining)));

        try {
            // Probe and repair are separate so that the repair acts on what was found; with a
            // healthy status recoveryPhase() returns at once and only the verification follows.
            auto check = healthCheckPhase();
            const auto status = co_await check;
            auto repair = recoveryPhase(status, token);
            co_await repair;

            // A repair that reports success is not enough: health is asked for again. If the link
            // has gone, the status stays at its defaults and the attempt counts as unhealthy.
            ExtensionHealthStatus verified;
            if (auto link = dependencies_.xpcClient.lock()) {
                auto verify = requestHealthStatus(*link, scheduler_, lifetime_.token());
                verified = co_await verify;
            }
            // A run cancelled while the verification was in flight must not report success.
            checkCancellation(token);
            if (verified.isHealthy()) {
                KV_INFO(appLog(), fmt::format("✅ [Coordinator] 恢复验证通过 (尝试 #{})", attempt));
                co_return;
            }
            KV_WARNING(
                appLog(),
                fmt::format("⚠️ [Coordinator] 恢复尝试 #{} 后仍未健康: provider={}, xpc={}, service={}",
                            attempt, text(verified.providerActive), text(verified.xpcConnected),
                            text(verified.proxyServiceRunning)));
        } catch (const CancellationError&) {
            // This clause must stand before the catch-all, which would otherwise store the
            // cancellation as an ordinary error and carry on with the loop.
            throw CancellationError();
        } catch (...) {
            // A failed phase ends only this attempt; the next one starts again from a fresh probe.
            lastError = std::current_exception();
            KV_WARNING(appLog(), fmt::format("⚠️ [Coordinator] 恢复尝试 #{} 失败: {}", attempt,
                                             recoveryErrorText(lastError)));
        }

        // The attempt's last request may have ended after a cancellation: that comes before
        // the window's verdict.
        checkCancellation(token);
        const auto left = std::chrono::duration_cast<Ms>(deadline - scheduler_.now());
        // The wait is cut to what is left of the window. With a back-off of 10 s and 4 s left, it
        // sleeps 4 s and the deadline check at the top then ends the run; with nothing left it
        // ends below without sleeping.
        const auto wait = std::min(backoffAfter(attempt), std::max(Ms{0}, left));
        if (wait <= Ms{0}) {
            if (lastError) std::rethrow_exception(lastError);
            throw RecoveryFailure(RecoveryError::serviceRestartFailed);
        }
        KV_INFO(appLog(), fmt::format("⏳ [Coordinator] {:.0f}秒后继续恢复尝试", seconds(wait)));
        auto backoff = pause(wait, token);
        co_await backoff;
    }
}

Async<void> WakeupRecoveryCoordinator::stabilizationPhase(Token token) {
    KV_INFO(appLog(), "⏳ [Coordinator] Phase 1: 等待系统稳定 (2.0秒)");
    auto settle = pause(kStabilizationWait, token);
    co_await settle;
}

Async<void> WakeupRecoveryCoordinator::recoveryPhase(ExtensionHealthStatus healthStatus, Token token) {
    if (healthStatus.isHealthy()) co_return;
    KV_INFO(appLog(), "🔧 [Coordinator] Phase 3: 执行恢复操作");
    // Both tests use the status from before the reconnection. requestHealthStatus() leaves
    // proxyServiceRunning false unless provider and link are both up, so a reconnection is
    // followed by a service restart: {true, false, false} takes both steps, {true, true, false}
    // only the second.
    if (!healthStatus.providerActive || !healthStatus.xpcConnected) {
        auto reconnect = xpcReconnectionPhase(token);
        co_await reconnect;
    }
    if (!healthStatus.providerActive || !healthStatus.proxyServiceRunning) {
        auto restart = serviceRestartPhase(token);
        co_await restart;
    }
}

// ---- phases

Async<ExtensionHealthStatus> WakeupRecoveryCoordinator::healthCheckPhase() {
    KV_INFO(appLog(), "🔍 [Coordinator] Phase 2: 检查扩展健康状态");
    transitionPhase(RecoveryPhase::extHealthCheck());
    const auto link = dependencies_.xpcClient.lock();
    // The attempt loop catches this as a failed attempt, so the run goes on until the window is
    // spent.
    if (!link) throw RecoveryFailure(RecoveryError::xpcClientUnavailable);
    // No proxy is a state that can be repaired, so it is returned as all false, which leads
    // recoveryPhase() to the reconnection, instead of being thrown.
    if (!link->providerProxy()) {
        KV_WARNING(appLog(), "⚠️ [Coordinator] providerProxy 为 nil，XPC 连接不存在，需要恢复");
        co_return ExtensionHealthStatus{};
    }
    auto request = requestHealthStatus(*link, scheduler_, lifetime_.token());
    const auto status = co_await request;
    KV_INFO(appLog(),
            fmt::format("📊 [Coordinator] 健康状态: provider={}, xpc={}, service={}", text(status.providerActive),
                        text(status.xpcConnected), text(status.proxyServiceRunning)));
    co_return status;
}

Async<void> WakeupRecoveryCoordinator::xpcReconnectionPhase(Token token) {
    KV_INFO(appLog(), "🔌 [Coordinator] XPC重连阶段");
    transitionPhase(RecoveryPhase::xpcReconnecting());
    const auto link = dependencies_.xpcClient.lock();
    // Only checked for expiry and then handed on as a weak pointer, so the recovery does not keep
    // the installer alive.
    const auto installer = dependencies_.extensionInstaller;
    if (!link || installer.expired()) throw RecoveryFailure(RecoveryError::dependencyUnavailable);

    // Each try pauses 2 s and then waits up to 5 s for the connection, so a phase that fails can
    // take 3 × 7 = 21 s of the window.
    for (int attempt = 1; attempt <= kReconnectionTries; ++attempt) {
        KV_INFO(appLog(), fmt::format("🔄 [Coordinator] XPC重连尝试 {}/{}", attempt, kReconnectionTries));
        // The old link is taken down once, before the first try; later tries only pause and
        // connect again.
        if (attempt == 1) {
            KV_INFO(appLog(), "📡 [Coordinator] 断开旧的XPC连接");
            link->gracefulDisconnect();
        }
        auto settle = pause(kWaitBeforeConnect, token);
        co_await settle;
        KV_INFO(appLog(), fmt::format("🔗 [Coordinator] 重新建立XPC连接 (尝试 {})", attempt));
        auto connect = awaitXPCResponse<bool>(
            kConnectTimeout, false, "⚠️ [Coordinator] connectExtension 调用超时",
            [link, installer](std::function<void(bool)> reply) { link->connectExtension(installer, std::move(reply)); },
            scheduler_, lifetime_.token());
        // A refusal and a time-out both arrive as false and lead to the next try.
        if (co_await connect) {
            KV_INFO(appLog(), fmt::format("✅ [Coordinator] XPC重连成功 (尝试 {})", attempt));
            // Awaited before the phase ends, so the delivery over the new link has succeeded,
            // failed or timed out before the service restart begins. A failed delivery does not
            // undo the reconnection.
            auto resend = resendActiveProfileToExtension();
            co_await resend;
            co_return;
        }
        KV_WARNING(appLog(),
                   fmt::format("⚠️ [Coordinator] XPC重连失败 (尝试 {}/{})", attempt, kReconnectionTries));
    }
    KV_ERROR(appLog(), fmt::format("❌ [Coordinator] XPC重连失败，已尝试 {} 次", kReconnectionTries));
    throw RecoveryFailure(RecoveryError::xpcReconnectionFailed);
}

Async<void> WakeupRecoveryCoordinator::serviceRestartPhase(Token token) {
    KV_INFO(appLog(), "🚀 [Coordinator] 服务重启阶段");
    transitionPhase(RecoveryPhase::serviceRestarting());
    const auto link = dependencies_.xpcClient.lock();
    if (!link) throw RecoveryFailure(RecoveryError::xpcClientUnavailable);
    // Fetched here and not passed in, because a reconnection just before may have replaced the
    // proxy.
    const auto proxy = link->providerProxy();
    if (!proxy) {
        KV_ERROR(appLog(), "❌ [Coordinator] providerProxy 为 nil，无法启动代理服务");
        throw RecoveryFailure(RecoveryError::xpcReconnectionFailed);
    }
    // The profile goes first so that the forced start has a configuration to work with. The start
    // is tried even if the delivery fails.
    auto resend = resendActiveProfileToExtension();
    co_await resend;
    auto start = awaitXPCResponse<bool>(
        kForceStartTimeout, false, "⚠️ [Coordinator] forceStartProxyService 调用超时",
        [proxy](std::function<void(bool)> reply) { proxy->forceStartProxyService(std::move(reply)); }, scheduler_,
        lifetime_.token());
    if (co_await start) {
        KV_INFO(appLog(), "✅ [Coordinator] 服务重启成功");
        co_return;
    }
    KV_WARNING(appLog(), "⚠️ [Coordinator] 服务重启失败，扩展可能正在自动重启");
    // A false from the forced start is not final: the extension may be restarting by itself, so it
    // gets time to come back before the phase fails.
    auto verify = verifyExtensionAutoRestart(token);
    if (co_await verify) {
        KV_INFO(appLog(), "✅ [Coordinator] 扩展自动重启成功，Provider 已恢复");
        co_return;
    }
    KV_ERROR(appLog(), "❌ [Coordinator] 扩展重启后 Provider 仍未初始化");
    throw RecoveryFailure(RecoveryError::serviceRestartFailed);
}

// Returns true as soon as a probe is healthy or a repeated start succeeds, and false after the
// last check. Its pauses alone can take 15 + 2 × 5 = 25 s, so it may run past the end of the
// recovery window, which is looked at only between attempts.
Async<bool> WakeupRecoveryCoordinator::verifyExtensionAutoRestart(Token token) {
    KV_INFO(appLog(),
            fmt::format("⏳ [Coordinator] 等待扩展自动重启，首次等待: {:.1f}秒", seconds(kFirstAutoRestartWait)));
    auto firstWait = pause(kFirstAutoRestartWait, token);
    co_await firstWait;
    // Locked after the long pause, so a link that went away meanwhile is noticed here; from then
    // on the local pointer keeps it alive through the checks.
    const auto link = dependencies_.xpcClient.lock();
    if (!link) throw RecoveryFailure(RecoveryError::xpcClientUnavailable);

    for (int check = 1; check <= kAutoRestartChecks; ++check) {
        KV_INFO(appLog(), fmt::format("🔍 [Coordinator] 验证扩展重启 (尝试 {}/{})", check, kAutoRestartChecks));
        // Each probe asks the link for its current proxy, so a proxy replaced since the last check
        // is picked up.
        auto probe = requestHealthStatus(*link, scheduler_, lifetime_.token());
        const auto status = co_await probe;
        if (status.isHealthy()) {
            KV_INFO(appLog(), fmt::format("✅ [Coordinator] Provider和代理服务均已恢复 (尝试 {})", check));
            co_return true;
        }
        // Provider and link are back and only the service is missing, so waiting longer is
        // replaced by another delivery and another start.
        if (status.providerActive && status.xpcConnected) {
            KV_WARNING(appLog(),
                       "⚠️ [Coordinator] Provider已恢复但代理服务未运行，补发配置后再次启动");
            auto resend = resendActiveProfileToExtension();
            co_await resend;
            // Asked for after the delivery's wait, during which the link may have broken; without
            // a proxy the start is skipped and the next check follows.
            if (auto proxy = link->providerProxy()) {
                auto start = awaitXPCResponse<bool>(
                    kForceStartTimeout, false, "⚠️ [Coordinator] forceStartProxyService 调用超时",
                    [proxy](std::function<void(bool)> reply) { proxy->forceStartProxyService(std::move(reply)); },
                    scheduler_, lifetime_.token());
                if (co_await start) {
                    KV_INFO(appLog(), fmt::format("✅ [Coordinator] 代理服务补启动成功 (尝试 {})", check));
                    // No probe follows here; the attempt loop verifies health after the phase
                    // returns.
                    co_return true;
                }
            }
        }
        // No pause after the last check, since nothing would follow it. If probes answer at once
        // and no start is tried, the checks fall at about 15, 20 and 25 s.
        if (check < kAutoRestartChecks) {
            KV_WARNING(appLog(),
                       fmt::format("⚠️ [Coordinator] Provider仍未初始化，{:.1f}秒后重试 (尝试 {}/{})",
                                   seconds(kWaitBetweenChecks), check, kAutoRestartChecks));
            auto between = pause(kWaitBetweenChecks, token);
            co_await between;
        }
    }
    KV_ERROR(appLog(), fmt::format("❌ [Coordinator] Provider验证失败，已尝试 {} 次", kAutoRestartChecks));
    co_return false;
}

// ---- guarded requests around a run

Async<void> WakeupRecoveryCoordinator::notifyExtensionEnterRecoveryMode(Ms duration) {
    const auto link = dependencies_.xpcClient.lock();
    if (!link) co_return;
    KV_INFO(appLog(), "📡 [Coordinator] 通知EXT进入恢复模式");
    const auto proxy = link->providerProxy();
    if (!proxy) {
        KV_WARNING(appLog(), "⚠️ [Coordinator] providerProxy 为 nil，跳过恢复模式通知");
        co_return;
    }
    // The extension takes the window in seconds, as a fraction where needed.
    const double window = seconds(duration);
    auto enter = awaitXPCResponse<bool>(
        kRecoveryModeTimeout, false, "⚠️ [Coordinator] enterRecoveryMode 调用超时",
        [proxy, window](std::function<void(bool)> reply) { proxy->enterRecoveryMode(window, std::move(reply)); },
        scheduler_, lifetime_.token());
    if (co_await enter)
        KV_INFO(appLog(), "✅ [Coordinator] EXT已进入恢复模式");
    else
        KV_WARNING(appLog(), "⚠️ [Coordinator] EXT进入恢复模式失败（可能已断开）");
}

Async<void> WakeupRecoveryCoordinator::notifyExtensionExitRecoveryMode() {
    // Once the lifetime is cancelled awaitXPCResponse() would throw at once, so a late call
    // returns quietly instead.
    if (lifetime_.isCancelled()) co_return;
    // Counted separately because this method is public and can run outside a recovery; inside one,
    // the two counts simply nest. It also keeps the coordinator alive during the wait.
    const Busy busy(shared_from_this());
    const auto link = dependencies_.xpcClient.lock();
    if (!link) co_return;
    KV_INFO(appLog(), "📡 [Coordinator] 通知EXT退出恢复模式");
    const auto proxy = link->providerProxy();
    if (!proxy) {
        KV_WARNING(appLog(), "⚠️ [Coordinator] providerProxy 为 nil，跳过退出恢复模式通知");
        co_return;
    }
    auto exit = awaitXPCResponse<bool>(
        kRecoveryModeTimeout, false, "⚠️ [Coordinator] exitRecoveryMode 调用超时",
        [proxy](std::function<void(bool)> reply) { proxy->exitRecoveryMode(std::move(reply)); }, scheduler_,
        lifetime_.token());
    if (co_await exit)
        KV_INFO(appLog(), "✅ [Coordinator] EXT已退出恢复模式");
    else
        KV_WARNING(appLog(), "⚠️ [Coordinator] EXT退出恢复模式失败");
}

Async<void> WakeupRecoveryCoordinator::notifyExtensionExitRecoveryModeIfCurrentSession(
    std::optional<std::string> session) {
    // If a newer session is open, the old run must not take the extension out of the recovery mode
    // that session relies on. After a plain cancel the current ID is empty and differs as well, so
    // no notice goes out then either.
    if (sessionID_ != session) {
        KV_INFO(appLog(), "⏭️ [Coordinator] 跳过旧恢复会话的退出通知");
        co_return;
    }
    auto exit = notifyExtensionExitRecoveryMode();
    co_await exit;
}

Async<void> WakeupRecoveryCoordinator::resendActiveProfileToExtension() {
    KV_INFO(appLog(), "📄 [Coordinator] 重新下发当前配置到EXT");
    bool delivered = false;
    // Without a resend function the delivery counts as failed, which is only logged.
    if (dependencies_.reloadOrResendActiveProfile) {
        auto [wait, replier] = kv::task::expectReply<bool>(kProfileResendBound, lifetime_.token(), scheduler_);
        dependencies_.reloadOrResendActiveProfile([replier = replier](bool ok) { replier.reply(ok); });
        const auto outcome = co_await wait;
        // Separates a shutdown, which must end the caller, from a time-out, which only leaves the
        // profile undelivered.
        checkCancellation(lifetime_.token());
        // The value is read only after replied() confirms that there is one; a time-out counts as
        // not delivered.
        delivered = outcome.replied() && *outcome.value;
    }
    if (delivered)
        KV_INFO(appLog(), "✅ [Coordinator] 当前配置已重新下发到EXT");
    else
        KV_WARNING(appLog(), "⚠️ [Coordinator] 当前配置下发失败，后续服务启动可能失败");
}

Async<void> WakeupRecoveryCoordinator::pause(Ms delay, Token token) {
    auto sleep = kv::task::sleep(delay, token, scheduler_);
    const bool elapsed = co_await sleep;
    // The sleep reports a cancellation as false; turning it into an exception lets the callers
    // unwind without testing a result after each pause.
    if (!elapsed) throw CancellationError();
    // Catches a cancellation that arrives after the sleep has elapsed but before this coroutine
    // goes on.
    checkCancellation(token);
}

// ---- phase changes and observers

void WakeupRecoveryCoordinator::transitionPhase(RecoveryPhase to) {
    // The phase changes at once, while observers hear of it in a later posted call; by then
    // currentPhase() may already have moved on, so they should rely on the from and to they are
    // given.
    auto from = std::exchange(currentPhase_, to);
    KV_INFO(appLog(), "🔄 [Coordinator] 状态转换: " + from.description() + " → " + to.description());
    // The weak pointer keeps a queued notice from extending the coordinator's life; if it is gone
    // by then, the notice is dropped.
    kv::task::postToMainThread([weak = weak_from_this(), from = std::move(from), to = std::move(to)] {
        const auto self = weak.lock();
        if (!self) return;
        self->cleanupObservers();
        // Iterates over a copy because an observer may call addObserver() from its callback, which
        // could reallocate the vector during the loop.
        const auto observers = self->observers_;
        for (const auto& entry : observers)
            if (auto observer = entry.observer.lock()) observer->recoveryPhaseDidChange(from, to);
    });
}

void WakeupRecoveryCoordinator::notifyCompletion(double seconds) {
    // performRecovery() calls this after the change to the completed phase, so that notice is
    // posted first. The parameter hides the seconds() helper within this function.
    kv::task::postToMainThread([weak = weak_from_this(), seconds] {
        const auto self = weak.lock();
        if (!self) return;
        const auto observers = self->observers_;
        for (const auto& entry : observers)
            if (auto observer = entry.observer.lock()) observer->recoveryDidComplete(seconds);
    });
}

void WakeupRecoveryCoordinator::cleanupObservers() {
    // Runs before each phase notice; the completion notice does not remove expired entries but
    // skips them when lock() returns null.
    std::erase_if(observers_, [](const WeakObserver& entry) { return entry.observer.expired(); });
}

void WakeupRecoveryCoordinator::addObserver(std::weak_ptr<RecoveryObserver> observer) {
    // Duplicates are not filtered: an observer added twice is called twice for each notice.
    observers_.push_back(WeakObserver{std::move(observer)});
}

}  // namespace kv::app
