/*
 * Probes the app over the link at a fixed interval and begins ending the process once enough
 * probes in a row have failed. A loop object for each monitoring run drives the probes through the
 * scheduler; the reply or the time-out settles a probe, whichever clears isPerformingHealthCheck_
 * first. Tolerance mode adjusts the time-out and the failure limit for a while; recovery mode
 * stops the loop and, if the system is awake, starts a new one when it ends. The shared state sits
 * behind mutex_, which is released before logging, cancelling timers or calling the link.
 */
#include "extension/service/AppHealthMonitor.hpp"

#include "extension/core/ExtensionLog.hpp"

#include <fmt/format.h>

#include <ctime>
#include <utility>
#include <vector>

namespace kv::ext {

namespace {

constexpr std::string_view kTimeoutReason = "健康检查超时";
constexpr std::string_view kFalseReplyReason = "健康检查返回失败";

// The literal "+0000" holds because gmtime_r breaks the time down in UTC: the epoch gives
// "1970-01-01 00:00:00 +0000", 25 characters, well within the buffer.
std::string formatUTC(std::chrono::system_clock::time_point date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

kv::ClockDuration timerDelay(ExtensionSettings::Duration duration) {
    return std::chrono::duration_cast<kv::ClockDuration>(duration);
}

}  // namespace

std::string_view caseName(ShutdownReason reason) {
    switch (reason) {
        case ShutdownReason::providerNil: return "providerNil";
        case ShutdownReason::appExited: return "appExited";
        case ShutdownReason::healthCheckTimeout: return "healthCheckTimeout";
    }
    // Reached by a value that matches no case above, such as one made by a cast; it is then named
    // like a time-out.
    return "healthCheckTimeout";
}

// The running health loop: probe, sleep the interval, repeat until cancelled.
struct AppHealthMonitor::HealthLoop {
    // Guards the two fields below. It is never held together with the monitor's mutex_, so the two
    // have no locking order to keep.
    std::mutex mutex;
    bool cancelled = false;
    std::shared_ptr<TimerScheduler::Timer> timer;

    // Sets the flag before touching the timer, so a step that is just arming its next timer sees
    // it and cancels that timer itself. A second call finds no timer and does nothing more.
    void cancel() {
        std::shared_ptr<TimerScheduler::Timer> t;
        {
            std::lock_guard lock(mutex);
            cancelled = true;
            t = std::move(timer);
        }
        if (t) t->cancel();
    }
    bool isCancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
};

AppHealthMonitor::AppHealthMonitor(TimerScheduler& scheduler, const ExtensionSettings& settings, Link link)
    : scheduler_(scheduler), settings_(settings), link_(std::move(link)) {
    // The normal limits stay here untouched; tolerance mode only sets adjusted values beside them
    // and resets those when it ends.
    toleranceMode_.originalTimeout = settings_.healthCheckTimeout;
    toleranceMode_.originalMaxFailures = settings_.maxHealthCheckFailures;
}

// The callbacks rely on weak_from_this() and shared_from_this(), which work only once a shared_ptr
// owns the monitor, so it has to be built through here.
std::shared_ptr<AppHealthMonitor> AppHealthMonitor::create(TimerScheduler& scheduler, const ExtensionSettings& settings,
                                                           Link link) {
    return std::shared_ptr<AppHealthMonitor>(new AppHealthMonitor(scheduler, settings, std::move(link)));
}

// Timers are moved out under the lock and cancelled after it. Callbacks that still run find their
// weak pointer expired and return.
AppHealthMonitor::~AppHealthMonitor() {
    std::shared_ptr<HealthLoop> loop;
    std::vector<std::shared_ptr<TimerScheduler::Timer>> timers;
    {
        std::lock_guard lock(mutex_);
        loop = std::move(appHealthTask_);
        timers.push_back(std::move(toleranceModeTask_));
        timers.push_back(std::move(recoveryModeTask_));
    }
    if (loop) loop->cancel();
    for (auto& t : timers)
        if (t) t->cancel();
}

// Only sets the flag: a loop that is running keeps its rhythm, and performAppHealthCheck skips its
// probes until the flag is cleared.
void AppHealthMonitor::setSystemSleeping(bool sleeping) {
    std::lock_guard lock(mutex_);
    isSystemSleeping_ = sleeping;
}

bool AppHealthMonitor::isSystemSleeping() const {
    std::lock_guard lock(mutex_);
    return isSystemSleeping_;
}

// Restarts from scratch: an earlier loop is cancelled and the failure count goes back to zero.
// While the system sleeps it returns before either, leaving a running loop as it is.
void AppHealthMonitor::startAppHealthMonitoring() {
    if (isSystemSleeping()) {
        KV_EXT_LOG(info, "startAppHealthMonitoring()", "系统正在睡眠，跳过启动App健康检查");
        return;
    }
    stopAppHealthMonitoring();
    KV_EXT_LOG(info, "startAppHealthMonitoring()",
               "启动App健康检查监控，检查间隔: " + formatSeconds(settings_.healthCheckInterval) + "秒");
    auto loop = std::make_shared<HealthLoop>();
    std::shared_ptr<HealthLoop> previous;
    {
        std::lock_guard lock(mutex_);
        appHealthFailureCount_ = 0;
        // The start stands in for a success, so the shutdown log has a date even if no probe was
        // ever answered.
        lastSuccessfulHealthCheck_ = scheduler_.wallNow();
        // Another thread may have installed a loop since the stop above; taking it out here and
        // cancelling it leaves a single loop running.
        previous = std::exchange(appHealthTask_, loop);
    }
    if (previous) previous->cancel();
    // The first probe runs on the scheduler without waiting an interval, and not inside the
    // caller's stack.
    scheduler_.post([weak = weak_from_this(), loop] {
        if (auto self = weak.lock()) self->healthLoopStep(loop);
    });
}

// Sends one probe and arms the timer for the next. The interval runs from the sending, not from
// the reply; a probe still open when the next step comes makes that step skip its own.
void AppHealthMonitor::healthLoopStep(const std::shared_ptr<HealthLoop>& loop) {
    if (loop->isCancelled()) return;
    performAppHealthCheck();
    // The timer holds the loop weakly: the loop owns the timer, the monitor owns the loop.
    auto timer = scheduler_.after(settings_.healthCheckInterval,
                                  [weak = weak_from_this(), weakLoop = std::weak_ptr(loop)](bool cancelled) {
                                      if (cancelled) return;
                                      auto self = weak.lock();
                                      auto loop = weakLoop.lock();
                                      if (self && loop) self->healthLoopStep(loop);
                                  });
    // cancel() may have run between arming the timer and this lock. It could not see the new timer
    // then, so the timer is cancelled here instead of being stored.
    bool cancelNow = false;
    {
        std::lock_guard lock(loop->mutex);
        if (loop->cancelled)
            cancelNow = true;
        else
            loop->timer = timer;
    }
    if (cancelNow) timer->cancel();
}

// Cancels the loop only; the time-out of a probe already sent stays armed. It takes mutex_ itself,
// so callers must not hold it.
void AppHealthMonitor::stopAppHealthMonitoring() {
    std::shared_ptr<HealthLoop> loop;
    {
        std::lock_guard lock(mutex_);
        loop = std::move(appHealthTask_);
    }
    if (loop) loop->cancel();
    KV_EXT_LOG(debug, "stopAppHealthMonitoring()", "App健康检查监控已停止");
}

void AppHealthMonitor::performAppHealthCheck() {
    const bool connected = link_.appProxy() != nullptr;
    ExtensionSettings::Duration timeout;
    {
        std::lock_guard lock(mutex_);
        // A skipped probe is not a failure: without a connection, asleep, in recovery or with a
        // probe still open, the count stays as it was.
        if (!connected || isSystemSleeping_ || isPerformingHealthCheck_ || isInRecoveryMode_) return;
        isPerformingHealthCheck_ = true;
        timeout = toleranceMode_.timeout();
    }
    auto start = scheduler_.now();
    KV_EXT_LOG(debug, "performAppHealthCheck()", "执行App健康检查...");
    // Armed before the request goes out, because the reply handler captures this timer to cancel
    // it.
    auto timeoutTask = scheduler_.after(timerDelay(timeout), [weak = weak_from_this()](bool cancelled) {
        if (cancelled) return;
        auto self = weak.lock();
        if (!self) return;
        bool wasSet;
        {
            std::lock_guard lock(self->mutex_);
            // Reply and time-out can race. The exchange lets the first one through with true; the
            // other gets false and returns, so the two do not both count for one probe.
            wasSet = std::exchange(self->isPerformingHealthCheck_, false);
        }
        if (!wasSet) return;
        KV_EXT_LOG(warning, "performAppHealthCheck()", "App健康检查超时");
        self->handleAppHealthCheckFailure(std::string(kTimeoutReason));
    });
    // Asked for again because the connection may have gone since the check at the top.
    auto proxy = link_.appProxy();
    if (!proxy) return;  // the time-out counts it
    proxy->healthCheck([weak = weak_from_this(), timeoutTask, start](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        timeoutTask->cancel();
        bool wasSet;
        {
            std::lock_guard lock(self->mutex_);
            wasSet = std::exchange(self->isPerformingHealthCheck_, false);
        }
        if (!wasSet) return;
        const auto elapsed = self->scheduler_.now() - start;
        if (!ok) {
            KV_EXT_LOG(warning, "performAppHealthCheck()",
                       fmt::format("App健康检查失败，用时: {:.2f}秒", std::chrono::duration<double>(elapsed).count()));
            self->handleAppHealthCheckFailure(std::string(kFalseReplyReason));
        } else {
            self->handleAppHealthCheckSuccess(elapsed);
        }
    });
}

// One success wipes out the earlier failures, so only an unbroken run of them reaches the limit.
void AppHealthMonitor::handleAppHealthCheckSuccess(kv::ClockDuration duration) {
    {
        std::lock_guard lock(mutex_);
        appHealthFailureCount_ = 0;
        lastSuccessfulHealthCheck_ = scheduler_.wallNow();
    }
    KV_EXT_LOG(debug, "handleAppHealthCheckSuccess(duration:)",
               fmt::format("App健康检查成功，用时: {:.2f}ms", std::chrono::duration<double, std::milli>(duration).count()));
}

// Counts one failure and, at the limit, begins the shutdown. The values are copied under the lock
// so that the log lines and the decision use the same numbers.
void AppHealthMonitor::handleAppHealthCheckFailure(const std::string& reason) {
    std::int64_t count, limit;
    bool tolerant;
    std::optional<std::chrono::system_clock::time_point> last;
    {
        std::lock_guard lock(mutex_);
        count = ++appHealthFailureCount_;
        limit = toleranceMode_.maxFailures();
        tolerant = toleranceMode_.isActive;
        last = lastSuccessfulHealthCheck_;
    }
    constexpr auto fn = "handleAppHealthCheckFailure(reason:)";
    KV_EXT_LOG(warning, fn,
               fmt::format("{} App健康检查失败 (第{}/{}次): {}", tolerant ? "[宽容模式]" : "[正常模式]", count, limit, reason));
    // With a limit of 3, failures 1 and 2 return here and wait for the next interval; the third
    // goes on to the shutdown.
    if (count < limit) {
        KV_EXT_LOG(info, fn, fmt::format("App健康检查失败，将在下个周期重试 (失败计数: {}/{})", count, limit));
        return;
    }
    KV_EXT_LOG(error, fn, fmt::format("App健康检查连续失败{}次，达到上限（{}次）", count, limit));
    KV_EXT_LOG(error, fn, "扩展因App无响应而退出 - 最后成功检查: " + (last ? formatUTC(*last) : std::string("无")));
    ShutdownReason shutdownReason;
    if (reason.find("XPC连接已断开") != std::string::npos || reason.find("appProxy 为 nil") != std::string::npos) {
        KV_EXT_LOG(info, fn, "判定为 APP 进程退出（XPC 连接失效），扩展将退出且不期望重启");
        shutdownReason = ShutdownReason::appExited;
    } else {
        KV_EXT_LOG(info, fn, "判定为健康检查超时，可能是临时网络问题或系统繁忙");
        shutdownReason = ShutdownReason::healthCheckTimeout;
    }
    initiateGracefulShutdown(shutdownReason);
}

// Stops the probes first, then statistics and link, and exits after shutdownDelay. The exit status
// carries the wish: 0 hopes for a restart by the system, 1 does not.
void AppHealthMonitor::initiateGracefulShutdown(ShutdownReason reason) {
    constexpr auto fn = "initiateGracefulShutdown(reason:)";
    KV_EXT_LOG(info, fn, "启动扩展优雅关闭流程，原因: " + std::string(caseName(reason)));
    stopAppHealthMonitoring();
    link_.stopStatistics();
    link_.stop();
    // The pending exit keeps the monitor alive; nothing cancels it.
    scheduler_.after(settings_.shutdownDelay, [self = shared_from_this(), reason](bool) {
        // The callback ignores its cancelled flag, so the exit goes ahead either way. Two reasons
        // exit at once; a time-out goes on to the retry count below.
        switch (reason) {
            case ShutdownReason::providerNil:
                KV_EXT_LOG(info, fn, "因 Provider=nil 退出，使用 exit(0) 期望系统重启扩展");
                KV_EXT_LOG(info, fn, "macOS 会自动重启扩展，确保 Provider 正确初始化");
                self->link_.exitProcess(0);
                return;
            case ShutdownReason::appExited:
                KV_EXT_LOG(info, fn, "因 APP 进程退出而退出，使用 exit(1) 不期望重启");
                KV_EXT_LOG(info, fn, "这是预期的退出，扩展与 APP 生命周期绑定");
                self->link_.exitProcess(1);
                return;
            case ShutdownReason::healthCheckTimeout: break;
        }
        std::int64_t c;
        {
            std::lock_guard lock(self->mutex_);
            c = ++self->appExitRetryCount_;
        }
        // Strictly greater: a count equal to maxAppExitRetries still gets the delayed exit with
        // status 0.
        if (c > maxAppExitRetries) {
            KV_EXT_LOG(info, fn, fmt::format("健康检查连续超时 {} 次，判定 APP 已退出", c));
            KV_EXT_LOG(info, fn, "使用 exit(1) 不期望重启");
            self->link_.exitProcess(1);
            return;
        }
        KV_EXT_LOG(warning, fn, fmt::format("健康检查超时，第 {}/{} 次", c, maxAppExitRetries));
        // The wait grows with the count: one unit for the first time-out, two for the second.
        auto delay = self->settings_.timeoutExitDelayUnit * c;
        KV_EXT_LOG(info, fn, fmt::format("延迟 {} 秒后退出，期望系统重启以恢复连接", toSeconds(delay)));
        self->scheduler_.after(delay, [self](bool) {
            KV_EXT_LOG(info, fn, "延迟结束，使用 exit(0) 期望系统重启");
            self->link_.exitProcess(0);
        });
    });
}

// ---- Tolerance and recovery modes ----------------------------------------------------

void AppHealthMonitor::enterWakeupToleranceMode(ExtensionSettings::Duration duration) {
    constexpr auto fn = "enterWakeupToleranceMode(duration:)";
    KV_EXT_LOG(info, fn, "🌅 进入唤醒宽容模式，持续时间: " + formatSeconds(duration) + "秒");
    // Converted once, so the timer's length and the elapsed-time test in its callback compare the
    // same value.
    auto length = timerDelay(duration);
    std::uint64_t generation;
    std::shared_ptr<TimerScheduler::Timer> previous;
    {
        std::lock_guard lock(mutex_);
        // Entering again while the mode is active restarts its full length. The new number makes
        // the earlier timer's callback fail its generation test even if it is already on its way.
        generation = ++toleranceModeGeneration_;
        previous = std::move(toleranceModeTask_);
        toleranceMode_.isActive = true;
        toleranceMode_.startTime = scheduler_.now();
        toleranceMode_.duration = duration;
        toleranceMode_.adjustedTimeout = settings_.toleranceHealthCheckTimeout;
        toleranceMode_.adjustedMaxFailures = settings_.toleranceMaxHealthCheckFailures;
    }
    if (previous) previous->cancel();
    auto timer = scheduler_.after(length, [weak = weak_from_this(), generation, length](bool cancelled) {
        if (cancelled) return;
        auto self = weak.lock();
        if (!self) return;
        bool ended = false;
        {
            std::lock_guard lock(self->mutex_);
            auto& mode = self->toleranceMode_;
            // Monotonic time: a wall-clock change cannot end or stretch the mode.
            if (self->toleranceModeGeneration_ == generation && mode.isActive && mode.startTime && mode.duration &&
                self->scheduler_.now() - *mode.startTime >= length) {
                mode.isActive = false;
                mode.startTime.reset();
                mode.duration.reset();
                // Without the adjusted values the original ones are the limits left.
                mode.adjustedTimeout.reset();
                mode.adjustedMaxFailures.reset();
                self->toleranceModeTask_.reset();
                ended = true;
            }
        }
        if (ended) KV_EXT_LOG(info, fn, "⏰ 宽容期自动结束，恢复正常检查标准");
    });
    bool keep;
    ExtensionSettings::Duration timeout;
    std::int64_t limit;
    {
        std::lock_guard lock(mutex_);
        // The lock was free while the timer was made, so another call may have entered the mode
        // anew; this timer is then stale and is cancelled below, leaving the newer one stored.
        keep = toleranceModeGeneration_ == generation && toleranceMode_.isActive;
        if (keep) toleranceModeTask_ = timer;
        timeout = toleranceMode_.timeout();
        limit = toleranceMode_.maxFailures();
    }
    if (!keep) timer->cancel();
    KV_EXT_LOG(info, fn, fmt::format("✅ 宽容模式已激活：超时={}秒，最大失败={}次", formatSeconds(timeout), limit));
}

// Suspends probing for the duration. Entering again extends the pause, as the new timer replaces
// the old one.
void AppHealthMonitor::enterRecoveryMode(ExtensionSettings::Duration duration) {
    KV_EXT_LOG(info, "enterRecoveryMode(duration:)",
               "🛡️ [XPCService] 进入恢复模式，持续时间: " + formatSeconds(duration) + "秒");
    std::uint64_t generation;
    std::shared_ptr<TimerScheduler::Timer> previous;
    {
        std::lock_guard lock(mutex_);
        // Raised before the old timer is cancelled: its callback runs on cancellation too, and
        // must find its number outdated or it would end the mode just entered.
        generation = ++recoveryModeGeneration_;
        isInRecoveryMode_ = true;
        previous = std::move(recoveryModeTask_);
    }
    if (previous) previous->cancel();
    stopAppHealthMonitoring();
    auto timer = scheduler_.after(timerDelay(duration), [weak = weak_from_this(), generation](bool) {
        // A cancelled timer goes on too: its generation is stale by then.
        if (auto self = weak.lock()) self->exitRecoveryModeIfCurrent(generation);
    });
    bool keep;
    {
        std::lock_guard lock(mutex_);
        // False if the mode was left or entered again while the timer was being made.
        keep = isInRecoveryMode_ && recoveryModeGeneration_ == generation;
        if (keep) recoveryModeTask_ = timer;
    }
    if (!keep) timer->cancel();
}

// Leaves recovery mode and returns true only if this call did so. Without a generation it leaves
// whichever period is current; with one, only that period: after a second entry raised 5 to 6, the
// timer holding 5 changes nothing.
bool AppHealthMonitor::exitRecoveryModeIfCurrent(std::optional<std::uint64_t> generation) {
    bool left = false;
    std::shared_ptr<TimerScheduler::Timer> task;
    {
        std::lock_guard lock(mutex_);
        if (generation && *generation != recoveryModeGeneration_) return false;
        if (isInRecoveryMode_) {
            // Outdates the period's own timer, whose callback also runs when it is cancelled
            // below.
            ++recoveryModeGeneration_;
            isInRecoveryMode_ = false;
            task = std::move(recoveryModeTask_);
            left = true;
        } else {
            recoveryModeTask_.reset();
        }
    }
    if (task) task->cancel();
    if (!left) return false;
    KV_EXT_LOG(info, "exitRecoveryModeIfCurrent(generation:)", "✅ [XPCService] 退出恢复模式");
    // Done after the lock is released, since both calls take mutex_. The new loop starts with a
    // failure count of zero.
    if (!isSystemSleeping()) startAppHealthMonitoring();
    return true;
}

// Copies everything under one lock, so the fields belong to the same moment.
AppHealthMonitor::State AppHealthMonitor::state() const {
    std::lock_guard lock(mutex_);
    State s;
    s.appHealthFailureCount = appHealthFailureCount_;
    s.isPerformingHealthCheck = isPerformingHealthCheck_;
    s.lastSuccessfulHealthCheck = lastSuccessfulHealthCheck_;
    s.toleranceMode = toleranceMode_;
    s.toleranceModeGeneration = toleranceModeGeneration_;
    s.isInRecoveryMode = isInRecoveryMode_;
    s.recoveryModeGeneration = recoveryModeGeneration_;
    s.appExitRetryCount = appExitRetryCount_;
    // Stopping moves the loop pointer out, which leaves it null, so the pointer itself tells
    // whether a loop is installed.
    s.isMonitoring = appHealthTask_ != nullptr;
    s.isSystemSleeping = isSystemSleeping_;
    return s;
}

}  // namespace kv::ext
