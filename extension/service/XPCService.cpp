#include "extension/service/XPCService.hpp"

#include "extension/service/XPCAppBinding.hpp"
#include "extension/core/ExtensionLog.hpp"
#include "extension/core/SharedInstance.hpp"
#include "extension/service/ProviderCommunicationHandler.hpp"
#include "extension/service/SystemLog.hpp"

#include <fmt/format.h>

#include "platform/xpc/IpcThread.hpp"
#include "platform/xpc/Listener.hpp"
#include "public/Identifiers.hpp"
#include "public/XPCInterfaces.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <ctime>

#define XLOG(level, fn, ...) KV_LOG_FN(::kv::ext::extensionLog(), ::kv::log::Level::level, fn, __VA_ARGS__)

namespace kv::ext {

namespace {

constexpr std::string_view kTimeoutReason = "健康检查超时";
constexpr std::string_view kFalseReplyReason = "健康检查返回失败";

std::string formatUTC(std::chrono::system_clock::time_point date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}


}  // namespace

std::string_view caseName(ShutdownReason reason) {
    switch (reason) {
        case ShutdownReason::providerNil: return "providerNil";
        case ShutdownReason::appExited: return "appExited";
        case ShutdownReason::healthCheckTimeout: return "healthCheckTimeout";
    }
    return "healthCheckTimeout";
}

// The running health loop: probe, sleep the interval, repeat until cancelled.
struct XPCService::HealthLoop {
    std::mutex mutex;
    bool cancelled = false;
    std::shared_ptr<TimerScheduler::Timer> timer;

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

XPCService::XPCService(TimerScheduler& scheduler, asio::any_io_executor executor, ExtensionSettings settings, Hooks hooks,
                       ProviderCommunicationHandler::Environment commands, std::shared_ptr<SystemLog> systemLog)
    : scheduler_(scheduler),
      executor_(std::move(executor)),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      commands_(std::move(commands)),
      systemLog_(std::move(systemLog)) {
    if (!hooks_.exitProcess || !hooks_.stopStatistics)
        throw std::invalid_argument("XPCService needs its exit and statistics hooks");
    toleranceMode_.originalTimeout = toSeconds(settings_.healthCheckTimeout);
    toleranceMode_.originalMaxFailures = settings_.maxHealthCheckFailures;
}

std::shared_ptr<XPCService> XPCService::create(TimerScheduler& scheduler, asio::any_io_executor executor,
                                               ExtensionSettings settings, Hooks hooks,
                                               ProviderCommunicationHandler::Environment commands,
                                               std::shared_ptr<SystemLog> systemLog) {
    return std::shared_ptr<XPCService>(new XPCService(scheduler, std::move(executor), std::move(settings),
                                                      std::move(hooks), std::move(commands), std::move(systemLog)));
}

std::shared_ptr<XPCService> XPCService::shared() { return SharedInstance<XPCService>::get(); }

XPCService::~XPCService() {
    std::shared_ptr<HealthLoop> loop;
    {
        std::lock_guard lock(linkLock_);
        loop = std::move(appHealthTask_);
    }
    if (loop) loop->cancel();
    std::vector<std::shared_ptr<TimerScheduler::Timer>> timers;
    {
        std::lock_guard lock(healthCheckQueue_);
        timers.push_back(std::move(toleranceModeTask_));
        timers.push_back(std::move(recoveryModeTask_));
    }
    {
        std::lock_guard lock(dnsRuntimeEventQueue_);
        timers.push_back(std::move(dnsRuntimeEventFlushTask_));
    }
    for (auto& t : timers)
        if (t) t->cancel();
}

// ---- Link ----------------------------------------------------------------------------

bool XPCService::start() {
    auto path = xpc::socketPathForService(std::filesystem::path(std::string(runDirectory())), kMachServiceName);
    XLOG(debug, "start()", "start XPC listener for mach service " + std::string(kMachServiceName));
    xpc::ListenerOptions options;
    options.socketPath = path;
    if (auto user = settings_.applicationUser) {
        if (std::find(options.allowedUids.begin(), options.allowedUids.end(), *user) == options.allowedUids.end())
            options.allowedUids.push_back(*user);
    } else if (settings_.applicationUserUnknown) {
        XLOG(warning, "start()", "KESTRELVANE_APP_USER names no user; only root and this process's user may connect");
    }
    ipcThread_ = std::make_unique<xpc::IpcThread>("xpc");
    listener_ = xpc::Listener::create(ipcThread_->executor(), options);
    listener_->setDelegate([weak = weak_from_this()](const std::shared_ptr<xpc::Connection>& connection) {
        auto self = weak.lock();
        return self && self->listener(connection);
    });
    listener_->setRejectionHandler([](const xpc::PeerCredentials& peer) {
        XLOG(warning, "listener(_:shouldAcceptNewConnection:)",
             fmt::format("rejected XPC connection from pid {} (uid {}): not the application's user", peer.pid, peer.uid));
    });
    if (auto error = listener_->resume()) {
        XLOG(error, "start()", "XPC listener failed: " + error->text());
        return false;
    }
    return true;
}

void XPCService::stopListening() {
    if (listener_) listener_->invalidate();
}

void XPCService::shutdown() {
    stopListening();
    listener_.reset();
    stop();
    // Joins the IPC thread, so that nothing of the link runs while the process unwinds.
    ipcThread_.reset();
}

bool XPCService::listener(const std::shared_ptr<xpc::Connection>& newConnection) {
    // The peer's user was checked by the listener (SO_PEERCRED) before this point.
    auto handle = std::make_shared<XPCAppConnection>(newConnection);
    auto endAction = [weak = weak_from_this(), weakHandle = std::weak_ptr<XPCAppConnection>(handle)] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<AppConnection> ended = weakHandle.lock();
        self->connectionDidEnd(ended);
    };
    acceptConnection(
        handle, makeAppCommunicationProxy(newConnection),
        [&](const std::shared_ptr<ProviderCommunicationHandler>& handler) {
            newConnection->setExportedObject(makeProviderCommunicationObject(handler));
            newConnection->setRemoteObjectInterface(appCommunicationInterface());
            newConnection->setInvalidationHandler(endAction);
            newConnection->setInterruptionHandler(endAction);
        },
        [&] { newConnection->resume(); });
    return true;
}

std::shared_ptr<ProviderCommunicationHandler> XPCService::acceptConnection(
    std::shared_ptr<AppConnection> connection, std::shared_ptr<AppCommunication> proxy,
    const std::function<void(const std::shared_ptr<ProviderCommunicationHandler>&)>& exportHandler,
    const std::function<void()>& resume) {
    auto handler = std::make_shared<ProviderCommunicationHandler>(weak_from_this(), commands_);
    if (exportHandler) exportHandler(handler);
    {
        std::lock_guard lock(linkLock_);
        communicationHandler_ = handler;
        currentConnection_ = std::move(connection);
        appProxy_ = std::move(proxy);
    }
    if (resume) resume();
    XLOG(info, "listener(_:shouldAcceptNewConnection:)", "accepted new XPC connection");
    startAppHealthMonitoring();
    return handler;
}

void XPCService::connectionDidEnd(const std::shared_ptr<AppConnection>& connection) {
    bool clearEvents = false;
    {
        std::lock_guard lock(linkLock_);
        // A late end of a replaced connection leaves the newer one alone.
        if (currentConnection_ == connection) {
            currentConnection_.reset();
            appProxy_.reset();
            communicationHandler_.reset();
            clearEvents = true;
        } else {
            clearEvents = !currentConnection_;
        }
    }
    if (clearEvents) clearPendingDNSRuntimeEvents();
}

void XPCService::stop() {
    flushDNSRuntimeEvents();
    stopAppHealthMonitoring();
    std::shared_ptr<AppConnection> connection;
    std::shared_ptr<ProviderCommunicationHandler> handler;
    {
        std::lock_guard lock(linkLock_);
        connection = std::move(currentConnection_);
        handler = std::move(communicationHandler_);
        appProxy_.reset();
    }
    if (connection) connection->invalidate();
}

void XPCService::willSleep() {
    XLOG(info, "willSleep()", "🌙 System is going to sleep");
    {
        std::lock_guard lock(linkLock_);
        isSystemSleeping_ = true;
    }
    stopAppHealthMonitoring();
}

void XPCService::didWake() {
    XLOG(info, "didWake()", "🌞 [XPCService] 系统已唤醒");
    {
        std::lock_guard lock(linkLock_);
        isSystemSleeping_ = false;
    }
    double duration = toSeconds(settings_.wakeupToleranceDuration);
    XLOG(info, "didWake()", "🛡️ [XPCService] 进入 " + formatSeconds(duration) + " 秒宽容模式");
    enterWakeupToleranceMode(duration);
    XLOG(info, "didWake()", "✅ [XPCService] 唤醒处理完成，等待APP协调器指令");
}

void XPCService::forwardLog(Data record) {
    if (systemLog_) systemLog_->info("forwardLog");
    if (auto proxy = appProxy()) proxy->receiveLog(std::move(record));
}

std::shared_ptr<AppCommunication> XPCService::appProxy() const {
    std::lock_guard lock(linkLock_);
    return appProxy_;
}

bool XPCService::hasCurrentConnection() const {
    std::lock_guard lock(linkLock_);
    return currentConnection_ != nullptr;
}

bool XPCService::isSystemSleeping() const {
    std::lock_guard lock(linkLock_);
    return isSystemSleeping_;
}

void XPCService::didReceiveInitRequest(std::function<void(bool)> completion) {
    XLOG(verbose, "didReceiveInitRequest(completion:)", "didReceiveInitRequest");
    completion(true);
}

// ---- Health monitor ------------------------------------------------------------------

void XPCService::startAppHealthMonitoring() {
    if (isSystemSleeping()) {
        XLOG(info, "startAppHealthMonitoring()", "系统正在睡眠，跳过启动App健康检查");
        return;
    }
    stopAppHealthMonitoring();
    XLOG(info, "startAppHealthMonitoring()",
         "启动App健康检查监控，检查间隔: " + formatSeconds(toSeconds(settings_.healthCheckInterval)) + "秒");
    {
        std::lock_guard lock(healthCheckQueue_);
        appHealthFailureCount_ = 0;
        lastSuccessfulHealthCheck_ = scheduler_.wallNow();
    }
    auto loop = std::make_shared<HealthLoop>();
    std::shared_ptr<HealthLoop> previous;
    {
        std::lock_guard lock(linkLock_);
        previous = std::exchange(appHealthTask_, loop);
    }
    if (previous) previous->cancel();
    scheduler_.post([weak = weak_from_this(), loop] {
        if (auto self = weak.lock()) self->healthLoopStep(loop);
    });
}

void XPCService::healthLoopStep(const std::shared_ptr<HealthLoop>& loop) {
    if (loop->isCancelled()) return;
    performAppHealthCheck();
    // The timer holds the loop weakly: the loop owns the timer, the service owns the loop.
    auto timer = scheduler_.after(settings_.healthCheckInterval,
                                  [weak = weak_from_this(), weakLoop = std::weak_ptr(loop)](bool cancelled) {
                                      if (cancelled) return;
                                      auto self = weak.lock();
                                      auto loop = weakLoop.lock();
                                      if (self && loop) self->healthLoopStep(loop);
                                  });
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

void XPCService::stopAppHealthMonitoring() {
    std::shared_ptr<HealthLoop> loop;
    {
        std::lock_guard lock(linkLock_);
        loop = std::move(appHealthTask_);
    }
    if (loop) loop->cancel();
    XLOG(debug, "stopAppHealthMonitoring()", "App健康检查监控已停止");
}

TimerScheduler::Clock::duration XPCService::probeTimeoutFor(double seconds) const {
    return std::chrono::duration_cast<TimerScheduler::Clock::duration>(durationFromSeconds(seconds));
}

void XPCService::performAppHealthCheck() {
    {
        std::lock_guard queue(healthCheckQueue_);
        bool open;
        {
            std::lock_guard link(linkLock_);
            open = appProxy_ && !isSystemSleeping_;
        }
        if (!open || isPerformingHealthCheck_ || isInRecoveryMode_) return;
        isPerformingHealthCheck_ = true;
    }
    auto start = scheduler_.now();
    XLOG(debug, "performAppHealthCheck()", "执行App健康检查...");
    double timeout;
    {
        std::lock_guard lock(healthCheckQueue_);
        timeout = toleranceMode_.timeout();
    }
    auto timeoutTask = scheduler_.after(probeTimeoutFor(timeout), [weak = weak_from_this()](bool cancelled) {
        if (cancelled) return;
        auto self = weak.lock();
        if (!self) return;
        bool wasSet;
        {
            std::lock_guard lock(self->healthCheckQueue_);
            wasSet = std::exchange(self->isPerformingHealthCheck_, false);
        }
        if (!wasSet) return;
        XLOG(warning, "performAppHealthCheck()", "App健康检查超时");
        self->handleAppHealthCheckFailure(std::string(kTimeoutReason));
    });
    auto proxy = appProxy();
    if (!proxy) return;  // the time-out counts it
    proxy->healthCheck([weak = weak_from_this(), timeoutTask, start](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        timeoutTask->cancel();
        bool wasSet;
        {
            std::lock_guard lock(self->healthCheckQueue_);
            wasSet = std::exchange(self->isPerformingHealthCheck_, false);
        }
        if (!wasSet) return;
        double elapsed = std::chrono::duration<double>(self->scheduler_.now() - start).count();
        if (!ok) {
            XLOG(warning, "performAppHealthCheck()", fmt::format("App健康检查失败，用时: {:.2f}秒", elapsed));
            self->handleAppHealthCheckFailure(std::string(kFalseReplyReason));
        } else {
            self->handleAppHealthCheckSuccess(elapsed);
        }
    });
}

void XPCService::handleAppHealthCheckSuccess(double duration) {
    {
        std::lock_guard lock(healthCheckQueue_);
        appHealthFailureCount_ = 0;
        lastSuccessfulHealthCheck_ = scheduler_.wallNow();
    }
    XLOG(debug, "handleAppHealthCheckSuccess(duration:)", fmt::format("App健康检查成功，用时: {:.2f}ms", duration * 1000));
}

void XPCService::handleAppHealthCheckFailure(const std::string& reason) {
    std::int64_t count, limit;
    bool tolerant;
    {
        std::lock_guard lock(healthCheckQueue_);
        count = ++appHealthFailureCount_;
        limit = toleranceMode_.maxFailures();
        tolerant = toleranceMode_.isActive;
    }
    constexpr auto fn = "handleAppHealthCheckFailure(reason:)";
    XLOG(warning, fn,
         fmt::format("{} App健康检查失败 (第{}/{}次): {}", tolerant ? "[宽容模式]" : "[正常模式]", count, limit, reason));
    if (count < limit) {
        XLOG(info, fn, fmt::format("App健康检查失败，将在下个周期重试 (失败计数: {}/{})", count, limit));
        return;
    }
    XLOG(error, fn, fmt::format("App健康检查连续失败{}次，达到上限（{}次）", count, limit));
    std::optional<std::chrono::system_clock::time_point> last;
    {
        std::lock_guard lock(healthCheckQueue_);
        last = lastSuccessfulHealthCheck_;
    }
    XLOG(error, fn, "扩展因App无响应而退出 - 最后成功检查: " + (last ? formatUTC(*last) : std::string("无")));
    ShutdownReason shutdownReason;
    if (reason.find("XPC连接已断开") != std::string::npos || reason.find("appProxy 为 nil") != std::string::npos) {
        XLOG(info, fn, "判定为 APP 进程退出（XPC 连接失效），扩展将退出且不期望重启");
        shutdownReason = ShutdownReason::appExited;
    } else {
        XLOG(info, fn, "判定为健康检查超时，可能是临时网络问题或系统繁忙");
        shutdownReason = ShutdownReason::healthCheckTimeout;
    }
    initiateGracefulShutdown(shutdownReason);
}

void XPCService::initiateGracefulShutdown(ShutdownReason reason) {
    constexpr auto fn = "initiateGracefulShutdown(reason:)";
    XLOG(info, fn, "启动扩展优雅关闭流程，原因: " + std::string(caseName(reason)));
    stopAppHealthMonitoring();
    hooks_.stopStatistics();
    stop();
    // The pending exit keeps the service alive; nothing cancels it.
    scheduler_.after(settings_.shutdownDelay, [self = shared_from_this(), reason](bool) {
        switch (reason) {
            case ShutdownReason::providerNil:
                XLOG(info, fn, "因 Provider=nil 退出，使用 exit(0) 期望系统重启扩展");
                XLOG(info, fn, "macOS 会自动重启扩展，确保 Provider 正确初始化");
                self->hooks_.exitProcess(0);
                return;
            case ShutdownReason::appExited:
                XLOG(info, fn, "因 APP 进程退出而退出，使用 exit(1) 不期望重启");
                XLOG(info, fn, "这是预期的退出，扩展与 APP 生命周期绑定");
                self->hooks_.exitProcess(1);
                return;
            case ShutdownReason::healthCheckTimeout: break;
        }
        std::int64_t c;
        {
            std::lock_guard lock(self->healthCheckQueue_);
            c = ++self->appExitRetryCount_;
        }
        if (c > maxAppExitRetries) {
            XLOG(info, fn, fmt::format("健康检查连续超时 {} 次，判定 APP 已退出", c));
            XLOG(info, fn, "使用 exit(1) 不期望重启");
            self->hooks_.exitProcess(1);
            return;
        }
        XLOG(warning, fn, fmt::format("健康检查超时，第 {}/{} 次", c, maxAppExitRetries));
        auto delay = self->settings_.timeoutExitDelayUnit * c;
        XLOG(info, fn, fmt::format("延迟 {} 秒后退出，期望系统重启以恢复连接", toSeconds(delay)));
        self->scheduler_.after(delay, [self](bool) {
            XLOG(info, fn, "延迟结束，使用 exit(0) 期望系统重启");
            self->hooks_.exitProcess(0);
        });
    });
}

// ---- Tolerance and recovery modes ----------------------------------------------------

void XPCService::enterWakeupToleranceMode() {
    enterWakeupToleranceMode(toSeconds(settings_.wakeupToleranceDuration));
}

void XPCService::enterWakeupToleranceMode(double duration) {
    constexpr auto fn = "enterWakeupToleranceMode(duration:)";
    XLOG(info, fn, "🌅 进入唤醒宽容模式，持续时间: " + formatSeconds(duration) + "秒");
    auto length = probeTimeoutFor(duration);
    std::uint64_t generation;
    std::shared_ptr<TimerScheduler::Timer> previous;
    {
        std::lock_guard lock(healthCheckQueue_);
        generation = ++toleranceModeGeneration_;
        previous = std::move(toleranceModeTask_);
        toleranceMode_.isActive = true;
        toleranceMode_.startTime = scheduler_.now();
        toleranceMode_.duration = duration;
        toleranceMode_.adjustedTimeout = toSeconds(settings_.toleranceHealthCheckTimeout);
        toleranceMode_.adjustedMaxFailures = settings_.toleranceMaxHealthCheckFailures;
    }
    if (previous) previous->cancel();
    auto timer = scheduler_.after(length, [weak = weak_from_this(), generation, length](bool cancelled) {
        if (cancelled) return;
        auto self = weak.lock();
        if (!self) return;
        bool ended = false;
        {
            std::lock_guard lock(self->healthCheckQueue_);
            auto& mode = self->toleranceMode_;
            // Monotonic time: a wall-clock change cannot end or stretch the mode.
            if (self->toleranceModeGeneration_ == generation && mode.isActive && mode.startTime && mode.duration &&
                self->scheduler_.now() - *mode.startTime >= length) {
                mode.isActive = false;
                mode.startTime.reset();
                mode.duration.reset();
                mode.adjustedTimeout.reset();
                mode.adjustedMaxFailures.reset();
                self->toleranceModeTask_.reset();
                ended = true;
            }
        }
        if (ended) XLOG(info, fn, "⏰ 宽容期自动结束，恢复正常检查标准");
    });
    bool keep;
    double timeout;
    std::int64_t limit;
    {
        std::lock_guard lock(healthCheckQueue_);
        keep = toleranceModeGeneration_ == generation && toleranceMode_.isActive;
        if (keep) toleranceModeTask_ = timer;
        timeout = toleranceMode_.timeout();
        limit = toleranceMode_.maxFailures();
    }
    if (!keep) timer->cancel();
    XLOG(info, fn, fmt::format("✅ 宽容模式已激活：超时={}秒，最大失败={}次", formatSeconds(timeout), limit));
}

void XPCService::enterRecoveryMode(double duration) {
    XLOG(info, "enterRecoveryMode(duration:)", "🛡️ [XPCService] 进入恢复模式，持续时间: " + formatSeconds(duration) + "秒");
    std::uint64_t generation;
    std::shared_ptr<TimerScheduler::Timer> previous;
    {
        std::lock_guard lock(healthCheckQueue_);
        generation = ++recoveryModeGeneration_;
        isInRecoveryMode_ = true;
        previous = std::move(recoveryModeTask_);
    }
    if (previous) previous->cancel();
    stopAppHealthMonitoring();
    auto timer = scheduler_.after(probeTimeoutFor(duration), [weak = weak_from_this(), generation](bool) {
        // A cancelled timer goes on too: its generation is stale by then.
        if (auto self = weak.lock()) self->exitRecoveryModeIfCurrent(generation);
    });
    bool keep;
    {
        std::lock_guard lock(healthCheckQueue_);
        keep = isInRecoveryMode_ && recoveryModeGeneration_ == generation;
        if (keep) recoveryModeTask_ = timer;
    }
    if (!keep) timer->cancel();
}

bool XPCService::exitRecoveryModeIfCurrent(std::optional<std::uint64_t> generation) {
    bool left = false;
    std::shared_ptr<TimerScheduler::Timer> task;
    {
        std::lock_guard lock(healthCheckQueue_);
        if (generation && *generation != recoveryModeGeneration_) return false;
        if (isInRecoveryMode_) {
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
    XLOG(info, "exitRecoveryModeIfCurrent(generation:)", "✅ [XPCService] 退出恢复模式");
    if (!isSystemSleeping()) startAppHealthMonitoring();
    return true;
}

XPCService::HealthState XPCService::healthState() const {
    HealthState s;
    {
        std::lock_guard lock(healthCheckQueue_);
        s.appHealthFailureCount = appHealthFailureCount_;
        s.isPerformingHealthCheck = isPerformingHealthCheck_;
        s.lastSuccessfulHealthCheck = lastSuccessfulHealthCheck_;
        s.toleranceMode = toleranceMode_;
        s.toleranceModeGeneration = toleranceModeGeneration_;
        s.isInRecoveryMode = isInRecoveryMode_;
        s.recoveryModeGeneration = recoveryModeGeneration_;
        s.appExitRetryCount = appExitRetryCount_;
        std::lock_guard link(linkLock_);
        s.isMonitoring = appHealthTask_ != nullptr;
        s.isSystemSleeping = isSystemSleeping_;
    }
    return s;
}

// ---- DNS runtime events --------------------------------------------------------------

bool XPCService::enqueueDNSRuntimeEvent(DNSRuntimeEvent event) {
    std::shared_ptr<TimerScheduler::Timer> armed;
    bool due;
    {
        std::lock_guard lock(dnsRuntimeEventQueue_);
        pendingDNSRuntimeEvents_.push_back(std::move(event));
        if (pendingDNSRuntimeEvents_.size() > maxPendingDNSRuntimeEvents) trimPendingDNSRuntimeEventsLocked();
        due = pendingDNSRuntimeEvents_.size() >= maxDNSRuntimeEventBatchSize;
        if (!due && !dnsRuntimeEventFlushTask_) {
            // The delay counts from the first event after the last flush.
            dnsRuntimeEventFlushTask_ =
                scheduler_.after(settings_.dnsRuntimeEventFlushDelay, [weak = weak_from_this()](bool) {
                    if (auto self = weak.lock()) self->flushDNSRuntimeEvents();
                });
        }
    }
    return due;
}

void XPCService::trimPendingDNSRuntimeEventsLocked() {
    auto& events = pendingDNSRuntimeEvents_;
    while (events.size() > maxPendingDNSRuntimeEvents) {
        auto it = std::find_if(events.begin(), events.end(), [](const DNSRuntimeEvent& e) {
            return e.kind == DNSRuntimeEventKind::forwarded || e.kind == DNSRuntimeEventKind::skipped;
        });
        events.erase(it != events.end() ? it : events.begin());
    }
}

void XPCService::flushDNSRuntimeEvents() {
    std::vector<DNSRuntimeEvent> batch;
    std::shared_ptr<TimerScheduler::Timer> armed;
    {
        std::lock_guard lock(dnsRuntimeEventQueue_);
        armed = std::move(dnsRuntimeEventFlushTask_);
        batch.swap(pendingDNSRuntimeEvents_);
    }
    if (armed) armed->cancel();
    if (batch.empty()) return;
    constexpr auto fn = "flushDNSRuntimeEvents()";
    auto proxy = appProxy();
    if (!proxy) {
        XLOG(debug, fn, fmt::format("XPC连接不可用，丢弃 DNS runtime 事件批次: {} 条", batch.size()));
        return;
    }
    Data payload;
    try {
        payload = json::encode(batch);
    } catch (const std::exception& e) {
        XLOG(error, fn, std::string("编码 DNS runtime 事件批次失败: ") + e.what());
        return;
    }
    proxy->receiveDNSRuntimeEvents(std::move(payload), [count = batch.size()](bool ok) {
        if (!ok) XLOG(warning, fn, fmt::format("App 未能接收 DNS runtime 事件批次: {} 条", count));
    });
}

void XPCService::recordDNSRuntimeEvent(DNSRuntimeEvent event) {
    if (enqueueDNSRuntimeEvent(std::move(event))) flushDNSRuntimeEvents();
}

void XPCService::clearPendingDNSRuntimeEvents() {
    std::shared_ptr<TimerScheduler::Timer> armed;
    std::vector<DNSRuntimeEvent> dropped;
    {
        std::lock_guard lock(dnsRuntimeEventQueue_);
        armed = std::move(dnsRuntimeEventFlushTask_);
        dropped.swap(pendingDNSRuntimeEvents_);
    }
    if (armed) armed->cancel();
}

std::vector<DNSRuntimeEvent> XPCService::pendingDNSRuntimeEvents() const {
    std::lock_guard lock(dnsRuntimeEventQueue_);
    return pendingDNSRuntimeEvents_;
}

}  // namespace kv::ext
