#include "app/Ext/Lifecycle/LifecycleManager.hpp"

#include "app/Ext/Recovery/WakeupRecoveryCoordinator.hpp"
#include "app/Ext/XPCClient.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

#include <QCoreApplication>

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kv::app {

namespace {

std::optional<double> inSeconds(std::optional<std::chrono::nanoseconds> latency) {
    if (!latency) return std::nullopt;
    return std::chrono::duration<double>(*latency).count();
}

using namespace std::chrono_literals;
using kv::task::Async;

LifecycleManager* installedManager = nullptr;

std::chrono::milliseconds toMs(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 1000.0)));
}

std::string boolText(bool value) { return value ? "true" : "false"; }

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string raw(ExtensionState state) { return std::string(kv::rawValue(state)); }

std::string dateText(kv::Date date) { return standardDateText(date); }

void standardOutput(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

/// The symbols of this thread's call stack, innermost first (glibc's backtrace).
std::vector<std::string> callStackSymbols() {
    std::array<void*, 16> frames{};
    const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    std::vector<std::string> symbols;
    if (count <= 0) return symbols;
    const std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames.data(), count), &std::free);
    if (!names) return symbols;
    for (int i = 0; i < count; ++i) symbols.emplace_back(names.get()[i]);
    return symbols;
}

kv::task::Task replyWhenJoined(kv::task::Job<void> job, kv::task::Replier<bool> replier) {
    try {
        auto joined = job.join();
        co_await joined;
    } catch (...) {
    }
    replier.reply(true);
}

}  // namespace

// ---------------------------------------------------------------- construction

std::shared_ptr<LifecycleManager> LifecycleManager::create(Services services) {
    return std::make_shared<LifecycleManager>(Passkey{}, std::move(services));
}

LifecycleManager::LifecycleManager(Passkey, Services services)
    : services_(std::move(services)),
      scheduler_(services_.scheduler),
      log_(services_.log),
      eventLogger_(services_.eventLogger),
      jitter_(services_.jitterSeed),
      currentRecoveryStrategy_(RecoveryStrategy::immediateRetry()),
      retryHistory_(services_.clock) {
    setupExtensionInfo();
}

LifecycleManager::~LifecycleManager() {
    if (observedClient_) observedClient_->setLifecycle(nullptr);
    if (installedManager == this) installedManager = nullptr;
}

LifecycleManager& LifecycleManager::shared() {
    if (!installedManager) throw std::logic_error("LifecycleManager::shared() before the application installed one");
    return *installedManager;
}

void LifecycleManager::installShared(LifecycleManager* manager) { installedManager = manager; }

void LifecycleManager::shutdown() {
    isTerminating_ = true;
    reconnectionTimer_.reset();
    dataFlowMonitor_.reset();
    manualRestartTimeout_.reset();
    if (observedClient_) observedClient_->setLifecycle(nullptr);
    observedClient_ = nullptr;
    lifetime_.cancel();
    if (services_.recoveryCoordinator) services_.recoveryCoordinator->cancelRecovery();
}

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

void LifecycleManager::throwIfShutDown() const {
    if (lifetime_.token().isCancelled()) throw kv::task::CancellationError();
}

void LifecycleManager::start() {
    spawn([this]() -> Async<void> { return checkCurrentExtensionStatus(); }, "启动状态检查");
    KV_INFO(log_, "LifecycleManager 初始化完成");
    standardOutput("🚀🚀🚀 LifecycleManager 初始化完成，监听器已注册 - " + dateText(now()));
    logJournal(EventType::appStarted, EventSource::lifecycleManager, "生命周期管理器初始化完成", std::nullopt,
               EventSeverity::info);
}

void LifecycleManager::observeLink(XPCClient& client) {
    std::weak_ptr<LifecycleManager> weak = weak_from_this();
    client.observeConnectionHealth(this, [weak](const ConnectionHealth& health) {
        if (auto self = weak.lock()) self->handleConnectionHealthUpdate(health);
    });
    client.observeConnectionState(this, [weak](const XPCConnectionState& state) {
        if (auto self = weak.lock()) self->handleXPCConnectionStateChange(state);
    });
    client.setLifecycle(this);
    observedClient_ = &client;
    KV_INFO(log_, "XPC 连接状态观察已设置");
}

void LifecycleManager::setupExtensionInfo() {
    ExtensionInfo info;
    const std::string identifier = services_.applicationIdentifier.empty()
                                       ? QCoreApplication::organizationDomain().toStdString()
                                       : services_.applicationIdentifier;
    const std::string version = services_.applicationVersion.empty()
                                    ? QCoreApplication::applicationVersion().toStdString()
                                    : services_.applicationVersion;
    info.bundleIdentifier = identifier.empty() ? "unknown" : identifier;
    info.version = version.empty() ? "unknown" : version;
    info.startTime = now();
    publish(extensionInfo_, info);
    publish(connectionHealth_, healthRecord(false, std::nullopt, 0));
}

kv::Date LifecycleManager::now() const {
    return services_.clock ? services_.clock() : std::chrono::system_clock::now();
}

void LifecycleManager::logJournal(EventType type, EventSource source, std::string message,
                                  std::optional<EventDetails> details, EventSeverity severity) {
    eventLogger_.logEvent(LifecycleEvent(now(), type, source, std::move(message), std::move(details), severity));
}

ConnectionHealth LifecycleManager::healthRecord(bool isConnected, std::optional<std::string> errorMessage,
                                                std::int64_t attempts) const {
    ConnectionHealth health;
    health.timestamp = now();
    health.isConnected = isConnected;
    health.errorMessage = std::move(errorMessage);
    health.connectionAttempts = attempts;
    health.quality = ConnectionQuality::unknown;
    return health;
}

void LifecycleManager::spawn(std::function<Async<void>()> body, std::string label) {
    runDetached(shared_from_this(), std::move(body), std::move(label));
}

kv::task::Task LifecycleManager::runDetached(std::shared_ptr<LifecycleManager> self, std::function<Async<void>()> body,
                                             std::string label) {
    const PendingWait running(self->runningTasks_);
    // A task starts in a later turn of the GUI thread, after its starter has returned.
    co_await kv::task::resumeOnMainThread();
    if (self->lifetime_.isCancelled()) co_return;
    std::string failure;
    try {
        auto work = body();
        co_await work;
    } catch (const kv::task::CancellationError&) {
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) KV_ERROR(self->log_, label + ": " + failure);
}

AutoRestartConfiguration LifecycleManager::autoRestartConfiguration() const {
    return makeConfiguration(settings_, consecutiveFailures_);
}

bool LifecycleManager::isInWakeupRecovery() const {
    if (!wakeupRecoverySession_) return false;
    const double elapsed = std::chrono::duration<double>(now() - wakeupRecoverySession_->startTime).count();
    return elapsed < wakeupRecoverySession_->maxRecoveryDuration;
}

double LifecycleManager::sessionRemaining() const {
    if (!wakeupRecoverySession_) return 0;
    const double elapsed = std::chrono::duration<double>(now() - wakeupRecoverySession_->startTime).count();
    return std::max(0.0, wakeupRecoverySession_->maxRecoveryDuration - elapsed);
}

void LifecycleManager::armReconnectionTimer(double seconds, std::function<void()> fire) {
    reconnectionTimer_ = scheduler_.schedule(toMs(seconds), std::move(fire));
}

Async<void> LifecycleManager::sleepFor(double seconds, bool& completed) {
    auto pause = kv::task::sleep(toMs(seconds), lifetime_.token(), scheduler_);
    {
        const PendingWait pending(pendingWaits_);
        completed = co_await pause;
    }
    throwIfShutDown();
}

// ---------------------------------------------------------------- link notifications

void LifecycleManager::handleConnectionHealthUpdate(const ConnectionHealth& health) {
    if (!health.isConnected && !stateWhenLinkLost_) stateWhenLinkLost_ = extensionState_;
    const auto previous = connectionHealth_;
    publish(connectionHealth_, health);
    if (health.isConnected && extensionState_ != ExtensionState::connected) {
        updateState(ExtensionState::connected);
        publish(lastConnectionTime_, now());
        logJournal(EventType::connectionEstablished, EventSource::xpcClient, "XPC 连接健康检查通过",
                   health.statusDetails(), EventSeverity::info);
    }
    if (!health.isConnected && extensionState_ == ExtensionState::connected) {
        updateState(ExtensionState::disconnected);
        logJournal(EventType::connectionLost, EventSource::xpcClient,
                   health.errorMessage.value_or("XPC 连接健康检查失败"), health.statusDetails(),
                   EventSeverity::warning);
    }
    if (previous && previous->isConnected != health.isConnected) {
        EventDetails details{{"之前状态", previous->isConnected ? "健康" : "不健康"},
                             {"当前状态", health.isConnected ? "健康" : "不健康"},
                             {"延迟变化", lifecycle_texts::describeLatencyChange(inSeconds(previous->latency),
                                                                                 inSeconds(health.latency))}};
        logJournal(EventType::connectionEstablished, EventSource::xpcClient, "连接健康状态变化", details,
                   health.isConnected ? EventSeverity::info : EventSeverity::warning);
    }
}

XPCConnectionState LifecycleManager::currentXPCConnectionState() const {
    switch (extensionState_) {
        case ExtensionState::starting:
        case ExtensionState::reconnecting: return XPCConnectionState::connecting();
        case ExtensionState::connected: return XPCConnectionState::connected();
        case ExtensionState::failed: return XPCConnectionState::failed(kv::Error{"LifecycleManager", -1, "连接失败"});
        case ExtensionState::crashed: return XPCConnectionState::failed(kv::Error{"LifecycleManager", -2, "扩展崩溃"});
        default: return XPCConnectionState::disconnected();
    }
}

void LifecycleManager::handleXPCConnectionStateChange(const XPCConnectionState& state) {
    const bool lost =
        state.kind == XPCConnectionState::Kind::disconnected || state.kind == XPCConnectionState::Kind::failed;
    if (lost && !stateWhenLinkLost_) stateWhenLinkLost_ = extensionState_;
    const auto previous = currentXPCConnectionState();
    switch (state.kind) {
        case XPCConnectionState::Kind::connecting:
            if (extensionState_ != ExtensionState::starting && extensionState_ != ExtensionState::reconnecting)
                updateState(ExtensionState::starting);
            break;
        case XPCConnectionState::Kind::connected:
            updateState(ExtensionState::connected);
            publish(lastConnectionTime_, now());
            cleanupAllRetryStates();
            break;
        case XPCConnectionState::Kind::disconnected: updateState(ExtensionState::disconnected); break;
        case XPCConnectionState::Kind::failed:
            updateState(ExtensionState::failed);
            publish(connectionHealth_,
                    healthRecord(false, state.error ? state.error->description : std::string(), connectionAttempts_));
            break;
    }
    eventLogger_.logXPCConnectionEvent(state, previous, connectionHealth_, connectionAttempts_);
}

// ---------------------------------------------------------------- start-up

Async<void> LifecycleManager::checkCurrentExtensionStatus() {
    KV_INFO(log_, "检查当前扩展状态");
    std::string linkState;
    if (services_.link.hasLink()) {
        updateState(ExtensionState::connected);
        publish(lastConnectionTime_, now());
        KV_INFO(log_, "XPC连接已建立，扩展运行正常");
        linkState = "connected";
    } else {
        KV_INFO(log_, "XPC连接断开，尝试主动连接现有扩展");
        updateState(ExtensionState::starting);
        spawn(
            [this]() -> Async<void> {
                std::optional<std::string> failure;
                try {
                    auto started = startExtension();
                    co_await started;
                } catch (const kv::task::CancellationError&) {
                    throw;
                } catch (const std::exception& error) {
                    failure = error.what();
                }
                if (failure) {
                    const auto text = lifecycle_texts::connectExistingExtensionFailed(*failure);
                    KV_LOG(log_, text.level, text.text);
                    updateState(ExtensionState::disconnected);
                } else {
                    KV_INFO(log_, "成功连接到现有扩展");
                }
            },
            "连接现有扩展");
        linkState = "disconnected";
    }
    logJournal(EventType::appStarted, EventSource::lifecycleManager,
               "启动状态检查完成，当前状态: " + raw(extensionState_), EventDetails{{"XPC连接状态", linkState}},
               EventSeverity::info);
    co_return;
}

Async<bool> LifecycleManager::connectLink() {
    auto [wait, replier] = kv::task::expectReply<bool>(10s, lifetime_.token(), scheduler_);
    services_.link.connectExtension(services_.installer.pushDelegate(), [replier](bool ok) { replier.reply(ok); });
    const PendingWait pending(pendingWaits_);
    const auto outcome = co_await wait;
    throwIfShutDown();
    co_return outcome.replied() && *outcome.value;
}

Async<bool> LifecycleManager::forceStartService() {
    auto [wait, replier] = kv::task::expectReply<bool>(10s, lifetime_.token(), scheduler_);
    services_.link.forceStartProxyService([replier](bool ok) { replier.reply(ok); });
    const PendingWait pending(pendingWaits_);
    const auto outcome = co_await wait;
    throwIfShutDown();
    co_return outcome.replied() && *outcome.value;
}

Async<bool> LifecycleManager::attemptDirectConnection() {
    KV_INFO(log_, "尝试直接连接现有扩展");
    auto connect = connectLink();
    const bool ok = co_await connect;
    if (ok) {
        updateState(ExtensionState::connected);
        publish(lastConnectionTime_, now());
        KV_INFO(log_, "成功连接到现有扩展");
        services_.link.startConnectionHealthCheck();
    } else {
        KV_WARNING(log_, "无法连接到现有扩展");
        updateState(ExtensionState::disconnected);
    }
    co_return ok;
}

// ---------------------------------------------------------------- start, stop, state

Async<void> LifecycleManager::startExtension(StartOrigin origin) {
    if (isTerminating_) {
        const std::string bundle = extensionInfo_ ? extensionInfo_->bundleIdentifier : "unknown";
        LifecycleError error{LifecycleError::ExtensionNotFound{bundle}};
        throw StartFailure(kv::Error{"LifecycleError", 0, error.errorDescription()});
    }
    KV_INFO(log_, "开始启动网络扩展");
    logJournal(EventType::extensionStarted, EventSource::app, "开始启动网络扩展", std::nullopt, EventSeverity::info);
    updateState(ExtensionState::starting);
    publish(connectionAttempts_, connectionAttempts_ + 1);
    const kv::Date startTime = now();
    // The installer bounds its own steps; only its dialogs wait for the user.
    auto [wait, replier] =
        kv::task::expectReply<std::optional<kv::Error>>(std::chrono::hours(24), lifetime_.token(), scheduler_);
    services_.installer.installAndConnect(
        2, [replier](std::optional<kv::Error> error) { replier.reply(std::move(error)); }, origin == StartOrigin::user);
    std::optional<PendingWait> pending(std::in_place, pendingWaits_);
    auto outcome = co_await wait;
    pending.reset();
    throwIfShutDown();
    std::optional<kv::Error> failure;
    if (!outcome.replied())
        failure = kv::Error{"LifecycleError", 0, "安装未完成"};
    else
        failure = *outcome.value;
    if (!failure) {
        updateState(ExtensionState::connected);
        publish(lastConnectionTime_, now());
        publish(connectionHealth_, healthRecord(true, std::nullopt, connectionAttempts_));
        services_.link.startConnectionHealthCheck();
        startExtensionProcessMonitoring();
        cleanupAllRetryStates();
        KV_INFO(log_, "网络扩展启动成功");
        eventLogger_.logExtensionStart(extensionInfo_, std::chrono::duration<double>(now() - startTime).count(), true);
        co_return;
    }
    updateState(ExtensionState::failed);
    publish(connectionHealth_, healthRecord(false, failure->description, connectionAttempts_));
    const auto text = lifecycle_texts::startExtensionFailed(failure->description);
    KV_LOG(log_, text.level, text.text);
    eventLogger_.logException(*failure, "扩展启动过程", std::nullopt,
                              std::map<std::string, nlohmann::json>{{"connectionAttempts", connectionAttempts_},
                                                                    {"extensionState", raw(extensionState_)}});
    throw StartFailure(*failure);
}

Async<void> LifecycleManager::stopExtension() {
    KV_INFO(log_, "开始停止网络扩展");
    logJournal(EventType::extensionStopped, EventSource::app, "开始停止网络扩展", std::nullopt, EventSeverity::info);
    auto cancel = cancelWakeupRecovery("用户主动停止");
    co_await cancel;
    throwIfShutDown();
    updateState(ExtensionState::stopping);
    invalidateReconnectionTimer();
    stopExtensionProcessMonitoring();
    services_.link.stopConnectionHealthCheck();
    services_.link.gracefulDisconnect();
    updateState(ExtensionState::disconnected);
    publish(connectionHealth_, healthRecord(false, std::nullopt, 0));
    KV_INFO(log_, "网络扩展已停止");
    eventLogger_.logExtensionExit("用户主动停止", std::nullopt, std::nullopt, true);
}

Async<void> LifecycleManager::restartExtension() {
    KV_INFO(log_, "开始重启网络扩展");
    logJournal(EventType::extensionRestarted, EventSource::app, "开始重启网络扩展", std::nullopt,
               EventSeverity::notice);
    auto stop = stopExtension();
    co_await stop;
    bool completed = false;
    auto pause = sleepFor(1.0, completed);
    co_await pause;
    if (!completed) throw kv::task::CancellationError();
    auto startStep = startExtension();
    co_await startStep;
}

void LifecycleManager::updateState(ExtensionState state) {
    if (state == ExtensionState::connected || state == ExtensionState::starting ||
        state == ExtensionState::reconnecting || state == ExtensionState::stopping)
        stateWhenLinkLost_.reset();
    const ExtensionState old = extensionState_;
    extensionState_ = state;
    emit extensionStateChanged(state);
    KV_DEBUG(log_, "扩展状态从 " + raw(old) + " 变更为 " + raw(state));
    if (state == old) return;
    EventType type = EventType::configurationChanged;
    EventSeverity severity = EventSeverity::notice;
    switch (state) {
        case ExtensionState::connected:
            type = EventType::connectionEstablished;
            severity = EventSeverity::info;
            invalidateReconnectionTimer();
            break;
        case ExtensionState::disconnected:
            if (old == ExtensionState::connected) {
                type = EventType::connectionLost;
                severity = EventSeverity::warning;
            }
            break;
        case ExtensionState::failed:
            if (old == ExtensionState::connected) {
                type = EventType::connectionLost;
                severity = EventSeverity::warning;
            } else {
                type = EventType::connectionTimeout;
                severity = EventSeverity::error;
            }
            break;
        case ExtensionState::starting:
        case ExtensionState::reconnecting:
            type = EventType::reconnectionAttempt;
            severity = EventSeverity::info;
            break;
        case ExtensionState::stopping:
            type = EventType::extensionStopped;
            severity = EventSeverity::info;
            break;
        default: break;
    }
    EventDetails details{{"之前状态", raw(old)},
                         {"当前状态", raw(state)},
                         {"状态转换", raw(old) + " → " + raw(state)},
                         {"连接尝试次数", std::to_string(connectionAttempts_)},
                         {"连续失败次数", std::to_string(consecutiveFailures_)}};
    logJournal(type, EventSource::lifecycleManager, "扩展状态变更: " + raw(old) + " → " + raw(state), details,
               severity);
}

void LifecycleManager::monitorExtensionHealth() { KV_DEBUG(log_, "开始监控扩展健康状态"); }

// ---------------------------------------------------------------- manual and quick restart

void LifecycleManager::markAsManualRestart() {
    isManualRestart_ = true;
    lastManualRestartTime_ = now();
    KV_INFO(log_, "标记为手动重启场景");
    manualRestartTimeout_.reset();
    std::weak_ptr<LifecycleManager> weak = weak_from_this();
    manualRestartTimeout_ = scheduler_.schedule(300s, [weak] {
        if (auto self = weak.lock()) self->clearManualRestartFlag();
    });
}

void LifecycleManager::clearManualRestartFlag() {
    if (!isManualRestart_) return;
    KV_INFO(log_, "清除手动重启标记");
    isManualRestart_ = false;
    manualRestartTimeout_.reset();
}

void LifecycleManager::cleanupAllRetryStates() {
    KV_INFO(log_, "清理所有重连和重试状态");
    invalidateReconnectionTimer();
    consecutiveFailures_ = 0;
    publish(connectionAttempts_, 0);
    clearManualRestartFlag();
    lastStartFailure_.reset();
    // An established link ends the retry span: a later failure starts a new one.
    retryHistory_.endRetrySpan();
    KV_INFO(log_, "清理唤醒相关状态，连接恢复成功");
    KV_INFO(log_, "所有重连和重试状态已清理");
}

bool LifecycleManager::detectExternalManualStop(ExtensionState stateAtLoss) {
    if (isManualRestart_) return true;
    if (isTerminating_) return false;
    if (stateAtLoss != ExtensionState::connected) return false;
    if (!lastConnectionTime_) return false;
    if (std::chrono::duration<double>(now() - *lastConnectionTime_).count() > 120.0) {
        KV_INFO(log_, "检测到稳定连接后的外部断开，可能是用户在系统设置中停止扩展");
        return true;
    }
    return false;
}

void LifecycleManager::handleExternalManualStop() {
    KV_INFO(log_, "检测到外部手动停止，标记为手动重启场景");
    isManualRestart_ = true;
    lastManualRestartTime_ = now();
    logJournal(EventType::configurationChanged, EventSource::system, "检测到用户在系统设置中手动停止扩展", std::nullopt,
               EventSeverity::info);
}

Async<void> LifecycleManager::performQuickRestart() {
    KV_INFO(log_, "执行快速重启");
    std::optional<std::string> failure;
    bool completed = false;
    auto pause = sleepFor(1.0, completed);
    co_await pause;
    if (!completed) {
        failure = "cancelled";
    } else {
        try {
            auto started = startExtension(StartOrigin::automatic);
            co_await started;
        } catch (const kv::task::CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (!failure) {
        cleanupAllRetryStates();
        KV_INFO(log_, "快速重启成功");
        logJournal(EventType::extensionRestarted, EventSource::lifecycleManager, "手动重启快速恢复成功", std::nullopt,
                   EventSeverity::notice);
        co_return;
    }
    const auto text = lifecycle_texts::quickRestartFailed(*failure);
    KV_LOG(log_, text.level, text.text);
    lastStartFailure_ = *failure;
    clearManualRestartFlag();
    logJournal(EventType::reconnectionFailed, EventSource::lifecycleManager, "快速重启失败，回退到普通重连",
               EventDetails{{"error", *failure}}, EventSeverity::error);
    if (settings_.autoRestartEnabled) startAutoReconnection();
}

Async<void> LifecycleManager::manualRestartExtension() {
    KV_INFO(log_, "用户手动重启扩展");
    const kv::Date startTime = now();
    logJournal(EventType::reconnectionAttempt, EventSource::app, "用户手动重启扩展",
               EventDetails{{"previousConsecutiveFailures", std::to_string(consecutiveFailures_)},
                            {"previousConnectionAttempts", std::to_string(connectionAttempts_)},
                            {"extensionState", raw(extensionState_)}},
               EventSeverity::warning);
    consecutiveFailures_ = 0;
    publish(connectionAttempts_, 0);
    lastRestartTime_ = now();
    invalidateReconnectionTimer();
    stopExtensionProcessMonitoring();
    updateState(ExtensionState::starting);
    std::optional<kv::Error> failure;
    try {
        auto stop = stopExtension();
        co_await stop;
        bool completed = false;
        auto pause = sleepFor(2.0, completed);
        co_await pause;
        if (!completed) throw kv::task::CancellationError();
        auto started = startExtension();
        co_await started;
    } catch (const StartFailure& error) {
        failure = error.error();
    } catch (const kv::task::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failure = kv::Error{"LifecycleManager", 0, error.what()};
    }
    const double duration = std::chrono::duration<double>(now() - startTime).count();
    if (!failure) {
        KV_INFO(log_, "用户手动重启扩展成功");
        eventLogger_.logRecoveryAttempt("用户手动重启", 1, true, duration);
        emit ExtensionManualRestartSucceeded();
        co_return;
    }
    KV_ERROR(log_, "用户手动重启扩展失败: " + failure->description);
    eventLogger_.logRecoveryAttempt("用户手动重启", 1, false, duration);
    eventLogger_.logException(*failure, "用户手动重启扩展过程", std::nullopt,
                              std::map<std::string, nlohmann::json>{{"manualRestartDuration", duration},
                                                                    {"extensionState", raw(extensionState_)},
                                                                    {"error", failure->description}});
    updateState(ExtensionState::failed);
    emit ExtensionManualRestartFailed(QString::fromStdString(failure->description));
    throw StartFailure(*failure);
}

Async<void> LifecycleManager::refreshExtensionStatus() {
    KV_INFO(log_, "手动刷新扩展状态");
    auto check = checkCurrentExtensionStatus();
    co_await check;
}

Async<void> LifecycleManager::forceResetExtensionState() {
    KV_WARNING(log_, "强制重置扩展状态");
    logJournal(EventType::extensionStopped, EventSource::app, "强制重置扩展状态", std::nullopt, EventSeverity::warning);
    isTerminating_ = false;
    consecutiveFailures_ = 0;
    publish(connectionAttempts_, 0);
    lastRestartTime_.reset();
    invalidateReconnectionTimer();
    stopExtensionProcessMonitoring();
    services_.link.gracefulDisconnect();
    updateState(ExtensionState::unknown);
    publish(connectionHealth_, healthRecord(false, std::nullopt, 0));
    KV_INFO(log_, "扩展状态强制重置完成");
    logJournal(EventType::recoverySuccess, EventSource::app, "扩展状态强制重置完成", std::nullopt, EventSeverity::info);
    co_return;
}

// ---------------------------------------------------------------- disconnection and monitoring

void LifecycleManager::handleExtensionDisconnection() {
    if (isTerminating_) return;
    stopExtensionProcessMonitoring();
    KV_WARNING(log_, "检测到扩展断开连接");
    // The journal gets the state found here; the outside-stop test judges the state that the
    // loss found, before the link's own notice of it marked the link down.
    const ExtensionState stateAtEntry = extensionState_;
    const ExtensionState stateAtLoss = std::exchange(stateWhenLinkLost_, std::nullopt).value_or(stateAtEntry);
    const bool inWakeRecovery = isInWakeupRecovery();
    EventDetails details{{"extensionState", raw(stateAtEntry)},
                         {"connectionAttempts", std::to_string(connectionAttempts_)},
                         {"lastConnectionTime", lastConnectionTime_ ? dateText(*lastConnectionTime_) : "无"},
                         {"autoRestartEnabled", boolText(settings_.autoRestartEnabled)},
                         {"consecutiveFailures", std::to_string(consecutiveFailures_)},
                         {"isManualRestart", boolText(isManualRestart_)},
                         {"inWakeupRecovery", boolText(inWakeRecovery)}};
    logJournal(EventType::connectionLost, EventSource::networkExtensionSource, "扩展连接断开", details,
               EventSeverity::warning);
    updateState(ExtensionState::disconnected);
    publish(connectionHealth_, healthRecord(false, "连接断开", connectionAttempts_));

    if (inWakeRecovery) {
        if (auto coordinator = services_.recoveryCoordinator) {
            spawn(
                [this, coordinator]() -> Async<void> {
                    const RecoveryPhase phase = coordinator->currentPhase();
                    // A cancelled run may leave a running phase behind: only a run that is
                    // still there counts as in progress.
                    if (phase.isRunning() && coordinator->hasRecoveryTask()) {
                        KV_INFO(log_, "⏸️ Coordinator正在运行(" + phase.description() + ")，跳过旧的强制重启");
                        co_return;
                    }
                    KV_INFO(log_, "🚀 唤醒恢复期检测到扩展退出，使用强制重启策略");
                    auto restart = forceRestartExtensionAfterWake();
                    co_await restart;
                },
                "唤醒恢复期强制重启");
        } else {
            KV_INFO(log_, "🚀 唤醒恢复期检测到扩展退出，使用强制重启策略");
            spawn([this]() -> Async<void> { return forceRestartExtensionAfterWake(); }, "唤醒恢复期强制重启");
        }
        return;
    }
    if (!isManualRestart_ && detectExternalManualStop(stateAtLoss)) handleExternalManualStop();
    if (isManualRestart_)
        KV_INFO(log_, "手动重启场景，跳过崩溃检测");
    else
        detectExtensionCrash();
    if (isManualRestart_) {
        KV_INFO(log_, "手动重启场景，启动快速重启");
        spawn([this]() -> Async<void> { return performQuickRestart(); }, "快速重启");
    } else if (settings_.autoRestartEnabled) {
        startAutoReconnection();
    }
}

void LifecycleManager::startExtensionProcessMonitoring() {
    if (!settings_.crashDetectionEnabled) return;
    if (isInWakeupRecovery()) {
        KV_INFO(log_, "⏸️ 唤醒恢复期（剩余 " +
                          std::to_string(static_cast<std::int64_t>(sessionRemaining())) + "秒），延迟启动监控");
        return;
    }
    stopExtensionProcessMonitoring();
    KV_DEBUG(log_, "启动扩展数据流监控（心跳检测作为主要机制）");
    armDataFlowTick();
    lastDataFlowTime_ = now();
}

void LifecycleManager::stopExtensionProcessMonitoring() {
    dataFlowMonitor_.reset();
    KV_DEBUG(log_, "停止增强扩展进程监控");
}

void LifecycleManager::armDataFlowTick() {
    std::weak_ptr<LifecycleManager> weak = weak_from_this();
    dataFlowMonitor_ = scheduler_.schedule(10s, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->checkExtensionDataFlow();
        self->armDataFlowTick();
    });
}

void LifecycleManager::checkExtensionDataFlow() {
    if (extensionState_ == ExtensionState::connected) lastDataFlowTime_ = now();
}

void LifecycleManager::recordDataFlow() { lastDataFlowTime_ = now(); }

// ---------------------------------------------------------------- crash detection

void LifecycleManager::detectExtensionCrash() {
    KV_DEBUG(log_, "[CRASH-DETECT] 开始检测扩展崩溃, 手动重启标记: " + boolText(isManualRestart_) +
                       ", 扩展状态: " + raw(extensionState_));
    if (isInWakeupRecovery()) {
        KV_DEBUG(log_, "[CRASH-DETECT] 唤醒恢复期间，跳过崩溃检测（会话剩余: " + fixed(sessionRemaining(), 0) + "秒）");
        return;
    }
    if (extensionState_ == ExtensionState::stopping || isTerminating_) {
        KV_DEBUG(log_, "[CRASH-DETECT] 扩展正常停止，非崩溃, 状态: " + raw(extensionState_) +
                           ", 终止: " + boolText(isTerminating_));
        return;
    }
    if (isManualRestart_) {
        KV_DEBUG(log_, "[CRASH-DETECT] 手动重启场景，跳过崩溃检测");
        return;
    }
    if (isStillInSleepState()) {
        KV_DEBUG(log_, "[CRASH-DETECT] 系统可能仍在睡眠恢复期，跳过崩溃检测");
        return;
    }
    const double tolerance = getRecentSleepTolerance();
    if (!lastConnectionTime_) {
        checkSystemLogsForCrash();
        return;
    }
    const double duration = std::chrono::duration<double>(now() - *lastConnectionTime_).count();
    const double threshold = 60.0 + tolerance;
    KV_DEBUG(log_, "[CRASH-DETECT] 连接时长: " + fixed(duration, 1) + "s, 阈值: " + fixed(threshold, 1) +
                       "s (包含睡眠容忍: " + fixed(tolerance, 1) + "s)");
    if (duration >= threshold) {
        checkSystemLogsForCrash();
        return;
    }
    if (lastManualRestartTime_ && std::chrono::duration<double>(now() - *lastManualRestartTime_).count() < 120.0) {
        KV_INFO(log_, "[CRASH-DETECT] 最近有手动重启操作，跳过短时间连接崩溃检测");
        return;
    }
    if (hasRecentSleepEvent(300.0)) {
        KV_INFO(log_, "[CRASH-DETECT] 发现近期系统睡眠事件，跳过崩溃检测");
        return;
    }
    KV_WARNING(log_, "[CRASH-DETECT] 扩展连接时间过短（" + fixed(duration, 1) + "秒），可能发生崩溃");
    handleExtensionCrash("连接时间过短，疑似崩溃");
}

double LifecycleManager::getRecentSleepTolerance() {
    const auto summary = retryHistory_.debugSummary();
    if (summary.sleepPeriodsCount > 0 || summary.totalSleepTime > 0) {
        const double tolerance = std::min(summary.totalSleepTime * 0.1, 120.0);
        KV_DEBUG(log_, "[CRASH-DETECT] 检测到睡眠记录, 睡眠时长: " + shortestDoubleText(summary.totalSleepTime) +
                           "s, 给予额外容忍时间: " + shortestDoubleText(tolerance) + "s");
        return tolerance;
    }
    return 0;
}

bool LifecycleManager::isStillInSleepState() {
    const auto summary = retryHistory_.debugSummary();
    if (!summary.isCurrentlySleeping) return false;
    if (summary.totalSleepTime > 3600.0) {
        KV_WARNING(log_, "[CRASH-DETECT] 睡眠标记异常：标记显示睡眠但已超过3600.0秒，强制清除标记");
        KV_WARNING(log_, "[CRASH-DETECT] 这可能是因为 didWakeNotification 延迟或丢失");
        retryHistory_.forceClearSleepState();
        return false;
    }
    KV_DEBUG(log_,
             "[CRASH-DETECT] 确认系统在睡眠恢复期，睡眠时长: " + shortestDoubleText(summary.totalSleepTime) + "s");
    return true;
}

bool LifecycleManager::hasRecentSleepEvent(double within) {
    const auto count = retryHistory_.debugSummary().sleepPeriodsCount;
    if (count >= 1) {
        KV_DEBUG(log_, "[CRASH-DETECT] 发现睡眠历史记录, 数量: " + std::to_string(count) +
                           ", 时间窗口: " + shortestDoubleText(within) + "s");
        return true;
    }
    return false;
}

void LifecycleManager::checkSystemLogsForCrash() {
    spawn([this]() -> Async<void> { return crashEvidenceTask(); }, "系统日志崩溃检查");
}

Async<void> LifecycleManager::crashEvidenceTask() {
    bool crashed = false;
    std::optional<std::string> failure;
    try {
        auto query = services_.crashEvidence.extensionCrashedRecently();
        const PendingWait pending(pendingWaits_);
        crashed = co_await query;
    } catch (const kv::task::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    throwIfShutDown();
    if (failure) {
        const auto text = lifecycle_texts::systemLogCheckFailed(*failure);
        KV_LOG(log_, text.level, text.text);
        co_return;
    }
    if (!crashed) co_return;
    // The answer comes later than the loss: it applies only while nothing has taken over.
    if (isTerminating_ || isManualRestart_ || isInWakeupRecovery() || extensionState_ == ExtensionState::connected ||
        extensionState_ == ExtensionState::stopping) {
        KV_INFO(log_, "[CRASH-DETECT] 崩溃记录到达时已由其他流程接管，跳过");
        co_return;
    }
    KV_ERROR(log_, "在系统日志中发现扩展崩溃记录");
    handleExtensionCrash("系统日志显示崩溃");
}

void LifecycleManager::handleExtensionCrash(const std::string& reason) {
    const auto start = lifecycle_texts::crashHandlerStarted(reason, isManualRestart_);
    KV_LOG(log_, start.level, start.text);
    const kv::Error crashError{"ExtensionCrash", -1, reason};
    retryHistory_.recordFailure(crashError, now());
    logJournal(EventType::extensionCrashed, EventSource::networkExtensionSource, "扩展崩溃: " + reason,
               EventDetails{{"崩溃原因", reason},
                            {"连续失败次数", std::to_string(consecutiveFailures_ + 1)},
                            {"最后连接时间", lastConnectionTime_ ? dateText(*lastConnectionTime_) : "无"},
                            {"扩展状态", raw(extensionState_)},
                            {"自动重启启用", boolText(settings_.autoRestartEnabled)},
                            {"最大失败次数", "3"}},
               EventSeverity::error);
    updateState(ExtensionState::failed);
    publish(connectionHealth_, healthRecord(false, "扩展崩溃: " + reason, connectionAttempts_));
    ++consecutiveFailures_;
    if (shouldShowUnrecoverableDialog()) {
        showUnrecoverableExtensionDialog(crashError);
        return;
    }
    if (settings_.autoRestartEnabled && consecutiveFailures_ <= RestartSettings::maxConsecutiveFailures) {
        KV_INFO(log_, "扩展崩溃后尝试自动重启（第 " + std::to_string(consecutiveFailures_) + " 次失败）");
        eventLogger_.logRecoveryAttempt("自动重启", consecutiveFailures_, false, std::nullopt);
        startAutoRestartAfterCrash();
        return;
    }
    KV_ERROR(log_, "扩展连续崩溃次数过多或自动重启已禁用，停止自动重启");
    logJournal(EventType::recoveryFailed, EventSource::app, "扩展连续崩溃，停止自动重启",
               EventDetails{{"连续失败次数", std::to_string(consecutiveFailures_)},
                            {"最大允许次数", "3"},
                            {"自动重启启用", boolText(settings_.autoRestartEnabled)}},
               EventSeverity::error);
    KV_WARNING(log_, "[CRASH-HANDLER] 通知用户手动重启");
    notifyUserManualRestartRequired(reason);
}

bool LifecycleManager::shouldShowUnrecoverableDialog() {
    return kv::app::shouldShowUnrecoverableDialog(
        UnrecoverableCheck{isShowingUnrecoverableDialog_, isManualRestart_, isInWakeupRecovery(), consecutiveFailures_},
        retryHistory_);
}

void LifecycleManager::showUnrecoverableExtensionDialog(const kv::Error& finalError) {
    if (isShowingUnrecoverableDialog_) return;
    isShowingUnrecoverableDialog_ = true;
    const auto shown = lifecycle_texts::unrecoverableDialogShown(finalError.description);
    KV_LOG(log_, shown.level, shown.text);
    logJournal(EventType::errorOccurred, EventSource::app, "扩展无法恢复，显示退出对话框",
               EventDetails{{"finalError", finalError.description},
                            {"totalAttempts", std::to_string(retryHistory_.totalAttempts())},
                            {"consecutiveFailures", std::to_string(consecutiveFailures_)},
                            {"retryDuration", shortestDoubleText(retryHistory_.totalRetryDuration()) + "秒"}},
               EventSeverity::critical);
    Alert alert;
    alert.style = AlertStyle::critical;
    alert.messageText = "无法启动网络扩展";
    alert.informativeText =
        "Kestrelvane无法启动必要的网络扩展组件。\n\n可能的原因：\n• 系统扩展权限被禁用\n• 系统安全策略限制\n• "
        "应用程序文件损坏\n\n最后错误：" +
        describeUnrecoverableError(finalError) +
        "\n\n建议解决方案：\n1. 检查系统偏好设置 → 安全性与隐私 → 常规\n2. 重新安装应用程序\n3. "
        "联系技术支持\n\n应用程序将在您确认后退出。";
    alert.buttons = {"确认退出", "导出诊断日志", "强制重试一次"};
    const int response = services_.alerts.runModal(alert);
    standardOutput("🖱️ DIALOG-RESPONSE: 用户点击了按钮，response = " + std::to_string(response) + " - " +
                   dateText(now()));
    switch (response) {
        case kAlertFirstButtonReturn:
            standardOutput("🖱️ DIALOG-RESPONSE: 用户选择确认退出");
            handleUserConfirmedExit("扩展无法恢复");
            break;
        case kAlertFirstButtonReturn + 1:
            standardOutput("🖱️ DIALOG-RESPONSE: 用户选择导出诊断日志");
            spawn(
                [this]() -> Async<void> {
                    auto exported = handleExportDiagnosticLogs();
                    co_await exported;
                    handleUserConfirmedExit("导出日志后退出");
                },
                "导出诊断日志");
            break;
        case kAlertFirstButtonReturn + 2:
            standardOutput("🖱️ DIALOG-RESPONSE: 用户选择强制重试一次");
            handleForceRetry();
            break;
        default:
            standardOutput("🖱️ DIALOG-RESPONSE: 默认选择");
            handleUserConfirmedExit("对话框默认选择");
            break;
    }
}

void LifecycleManager::notifyUserManualRestartRequired(const std::string& reason) {
    const auto called = lifecycle_texts::notifyUserCalled(reason, isManualRestart_);
    KV_LOG(log_, called.level, called.text);
    standardOutput("🚨🚨🚨 NOTIFY-USER-CALLED: 原因=" + reason + ", 手动重启=" + boolText(isManualRestart_) + " - " +
                   dateText(now()));
    KV_WARNING(log_, "[NOTIFY-USER] 非唤醒场景，将显示用户手动重启对话框, 原因: " + reason);
    const std::string lastError =
        connectionHealth_ && connectionHealth_->errorMessage ? *connectionHealth_->errorMessage : "未知错误";
    KV_ERROR(log_, "[NOTIFY-USER] 发送ExtensionManualRestartRequired通知，将显示对话框");
    standardOutput("🚨🚨🚨 NOTIFY-USER: 将显示对话框!!! 原因: " + reason + " - " + dateText(now()));
    standardOutput("📍 CALL-STACK: 对话框调用栈:");
    for (const auto& line : lifecycle_texts::callStackLines(callStackSymbols())) standardOutput(line);
    emit ExtensionManualRestartRequired(QString::fromStdString(reason), consecutiveFailures_,
                                        QString::fromStdString(lastError), true);
    logJournal(EventType::warningIssued, EventSource::app, "需要用户手动重启扩展",
               EventDetails{{"触发原因", reason},
                            {"连续失败次数", std::to_string(consecutiveFailures_)},
                            {"最大允许失败次数", "3"},
                            {"最后错误", lastError},
                            {"自动重启状态", settings_.autoRestartEnabled ? "已启用" : "已禁用"},
                            {"唤醒自动重启状态", settings_.autoRestartOnWakeEnabled ? "已启用" : "已禁用"},
                            {"最后重启时间", lastRestartTime_ ? dateText(*lastRestartTime_) : "无"}},
               EventSeverity::warning);
}

// ---------------------------------------------------------------- automatic restart and reconnection

double LifecycleManager::calculateBackoffDelay() {
    return backoffDelay(settings_, consecutiveFailures_, drawJitter(jitter_));
}

void LifecycleManager::startAutoRestartAfterCrash() {
    if (isTerminating_ || !settings_.autoRestartEnabled) return;
    std::weak_ptr<LifecycleManager> weak = weak_from_this();
    if (lastRestartTime_) {
        const double elapsed = std::chrono::duration<double>(now() - *lastRestartTime_).count();
        if (elapsed < RestartSettings::minRestartInterval) {
            const double wait = RestartSettings::minRestartInterval - elapsed;
            KV_INFO(log_, "距离上次重启时间过短，等待 " + shortestDoubleText(wait) + " 秒后重启");
            // Held in the reconnection slot, so that sleep, stop, termination and a wake
            // cancel it like the other retry timers.
            armReconnectionTimer(wait, [weak] {
                if (auto self = weak.lock()) {
                    self->reconnectionTimer_.reset();
                    self->startAutoRestartAfterCrash();
                }
            });
            return;
        }
    }
    invalidateReconnectionTimer();
    updateState(ExtensionState::reconnecting);
    const double delay = calculateBackoffDelay();
    KV_INFO(log_, "扩展崩溃后将在 " + shortestDoubleText(delay) + " 秒后自动重启（连续失败 " +
                      std::to_string(consecutiveFailures_) + " 次）");
    logJournal(EventType::reconnectionAttempt, EventSource::app, "扩展崩溃后自动重启",
               EventDetails{{"consecutiveFailures", std::to_string(consecutiveFailures_)},
                            {"delay", shortestDoubleText(delay) + "秒"},
                            {"strategy", "退避算法"},
                            {"baseDelay", shortestDoubleText(settings_.baseRetryDelay) + "秒"},
                            {"backoffMultiplier", shortestDoubleText(settings_.backoffMultiplier)}},
               EventSeverity::warning);
    armReconnectionTimer(delay, [weak] {
        if (auto self = weak.lock()) {
            self->reconnectionTimer_.reset();
            self->spawn([manager = self.get()]() -> Async<void> { return manager->attemptAutoRestart(); }, "自动重启");
        }
    });
}

void LifecycleManager::startAutoReconnection() {
    if (isTerminating_) return;
    if (reconnectionTimer_) {
        KV_DEBUG(log_, "重连已在进行中，跳过重复的重连请求");
        return;
    }
    updateState(ExtensionState::reconnecting);
    const double delay = currentRecoveryStrategy_.retryDelay * std::pow(currentRecoveryStrategy_.backoffMultiplier,
                                                                        static_cast<double>(connectionAttempts_ - 1));
    KV_INFO(log_, "将在 " + shortestDoubleText(delay) + " 秒后尝试重新连接（第 " + std::to_string(connectionAttempts_) +
                      " 次尝试）");
    std::weak_ptr<LifecycleManager> weak = weak_from_this();
    armReconnectionTimer(delay, [weak] {
        if (auto self = weak.lock()) {
            // A fired timer no longer holds the slot: the attempt's follow-up may arm the next.
            self->reconnectionTimer_.reset();
            self->spawn([manager = self.get()]() -> Async<void> { return manager->attemptReconnection(); }, "自动重连");
        }
    });
}

Async<void> LifecycleManager::attemptAutoRestart() {
    if (isTerminating_ || !settings_.autoRestartEnabled) co_return;
    if (isManualRestart_) {
        KV_INFO(log_, "跳过自动重启，当前为手动重启场景");
        co_return;
    }
    if (isInWakeupRecovery()) {
        KV_INFO(log_, "跳过自动重启，当前在唤醒恢复期");
        co_return;
    }
    KV_INFO(log_, "执行扩展自动重启");
    lastRestartTime_ = now();
    const kv::Date startTime = now();
    std::optional<kv::Error> failure;
    try {
        auto stop = stopExtension();
        co_await stop;
        bool completed = false;
        auto pause = sleepFor(2.0, completed);
        co_await pause;
        if (!completed) throw kv::task::CancellationError();
        auto started = startExtension(StartOrigin::automatic);
        co_await started;
    } catch (const StartFailure& error) {
        failure = error.error();
    } catch (const kv::task::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failure = kv::Error{"LifecycleManager", 0, error.what()};
    }
    const double duration = std::chrono::duration<double>(now() - startTime).count();
    if (!failure) {
        cleanupAllRetryStates();
        KV_INFO(log_, "扩展自动重启成功");
        eventLogger_.logRecoveryAttempt("自动重启", consecutiveFailures_ + 1, true, duration);
        co_return;
    }
    const auto text = lifecycle_texts::autoRestartFailed(failure->description);
    KV_LOG(log_, text.level, text.text);
    eventLogger_.logRecoveryAttempt("自动重启", consecutiveFailures_, false, duration);
    eventLogger_.logException(*failure, "扩展自动重启过程", std::nullopt,
                              std::map<std::string, nlohmann::json>{{"consecutiveFailures", consecutiveFailures_},
                                                                    {"maxConsecutiveFailures", 3},
                                                                    {"restartDuration", duration}});
    if (consecutiveFailures_ < RestartSettings::maxConsecutiveFailures) {
        startAutoRestartAfterCrash();
    } else {
        KV_ERROR(log_, "[AUTO-RESTART] 扩展自动重启达到最大尝试次数");
        KV_WARNING(log_, "[AUTO-RESTART] 通知用户手动重启");
        notifyUserManualRestartRequired("自动重启失败");
    }
}

Async<void> LifecycleManager::attemptReconnection() {
    if (isTerminating_) co_return;
    if (isManualRestart_) {
        KV_INFO(log_, "跳过自动重连，当前为手动重启场景");
        co_return;
    }
    if (isInWakeupRecovery()) {
        KV_INFO(log_, "🚀 检测到在唤醒恢复期，使用强制重启策略而非重新安装扩展");
        auto restart = forceRestartExtensionAfterWake();
        co_await restart;
        co_return;
    }
    if (connectionAttempts_ < currentRecoveryStrategy_.maxRetries) {
        std::optional<std::string> failure;
        try {
            auto started = startExtension(StartOrigin::automatic);
            co_await started;
        } catch (const kv::task::CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure) {
            const auto text = lifecycle_texts::reconnectionAttemptFailed(*failure);
            KV_LOG(log_, text.level, text.text);
            lastStartFailure_ = *failure;
            startAutoReconnection();
        }
        co_return;
    }
    KV_ERROR(log_, "达到最大重试次数，停止自动重连");
    logJournal(EventType::reconnectionFailed, EventSource::app, "达到最大重试次数，停止自动重连",
               EventDetails{{"maxRetries", std::to_string(currentRecoveryStrategy_.maxRetries)},
                            {"connectionAttempts", std::to_string(connectionAttempts_)}},
               EventSeverity::error);
    updateState(ExtensionState::failed);
    publish(connectionHealth_, healthRecord(false, "超过最大重试次数", connectionAttempts_));
    if (currentRecoveryStrategy_.shouldShowUserPrompt)
        emit ExtensionReconnectionFailed(connectionAttempts_, currentRecoveryStrategy_.maxRetries);
    // The automatic attempts ask nobody; once they are spent the user is told why.
    notifyUserManualRestartRequired("自动重连失败（已尝试 " + std::to_string(connectionAttempts_) +
                                    " 次）: " + lastStartFailure_.value_or("未知错误"));
}

void LifecycleManager::updateRetryStrategy(std::optional<std::int64_t> maxRetries, std::optional<double> baseDelay,
                                           std::optional<double> backoffMultiplier, std::optional<double> maxDelay) {
    if (maxRetries) {
        currentRecoveryStrategy_ = RecoveryStrategy::make(
            "Updated Strategy", *maxRetries, currentRecoveryStrategy_.retryDelay,
            currentRecoveryStrategy_.backoffMultiplier, 60.0, currentRecoveryStrategy_.shouldShowUserPrompt, true, 30.0,
            {ErrorCategory::extensionType, ErrorCategory::connection, ErrorCategory::permission,
             ErrorCategory::recovery, ErrorCategory::configuration, ErrorCategory::resource, ErrorCategory::network},
            {RecoveryAction::reconnect}, 5);
    }
    if (baseDelay) settings_.baseRetryDelay = *baseDelay;
    if (backoffMultiplier) settings_.backoffMultiplier = *backoffMultiplier;
    if (maxDelay) settings_.maxBackoffDelay = *maxDelay;
    KV_INFO(log_, "重试策略已更新: 最大重试=" + std::to_string(currentRecoveryStrategy_.maxRetries) +
                      ", 基础延迟=" + shortestDoubleText(settings_.baseRetryDelay) +
                      "s, 退避倍数=" + shortestDoubleText(settings_.backoffMultiplier) +
                      ", 最大延迟=" + shortestDoubleText(settings_.maxBackoffDelay) + "s");
}

void LifecycleManager::resetRetryState() {
    consecutiveFailures_ = 0;
    publish(connectionAttempts_, 0);
    lastRestartTime_.reset();
    KV_INFO(log_, "重试状态已重置");
    logJournal(EventType::recoverySuccess, EventSource::app, "重试状态重置", std::nullopt, EventSeverity::info);
}

// ---------------------------------------------------------------- settings

void LifecycleManager::setAutoRestartEnabled(bool enabled) {
    settings_.autoRestartEnabled = enabled;
    KV_INFO(log_, std::string("自动重启已") + (enabled ? "启用" : "禁用"));
    if (!enabled) invalidateReconnectionTimer();
    logJournal(EventType::configurationChanged, EventSource::app, "自动重启设置变更",
               EventDetails{{"enabled", boolText(enabled)}}, EventSeverity::info);
}

void LifecycleManager::setAutoRestartOnWakeEnabled(bool enabled) {
    settings_.autoRestartOnWakeEnabled = enabled;
    KV_INFO(log_, std::string("系统唤醒后自动重启已") + (enabled ? "启用" : "禁用"));
    logJournal(EventType::configurationChanged, EventSource::app, "系统唤醒后自动重启设置变更",
               EventDetails{{"enabled", boolText(enabled)}}, EventSeverity::info);
}

void LifecycleManager::setCrashDetectionEnabled(bool enabled) {
    settings_.crashDetectionEnabled = enabled;
    KV_INFO(log_, std::string("崩溃检测已") + (enabled ? "启用" : "禁用"));
    if (enabled && extensionState_ == ExtensionState::connected)
        startExtensionProcessMonitoring();
    else
        stopExtensionProcessMonitoring();
    logJournal(EventType::configurationChanged, EventSource::app, "崩溃检测设置变更",
               EventDetails{{"enabled", boolText(enabled)}}, EventSeverity::info);
}

void LifecycleManager::setVerboseLogging(bool enabled) {
    eventLogger_.setVerboseLoggingEnabled(enabled);
    const auto text = lifecycle_texts::verboseLoggingChanged(enabled);
    KV_LOG(log_, text.level, text.text);
}

std::vector<LifecycleEvent> LifecycleManager::getEvents(const std::optional<EventFilter>& filter) const {
    const EventFilter& applied = filter ? *filter : eventLogger_.eventFilter();
    std::vector<LifecycleEvent> out;
    for (const auto& event : eventLogger_.events())
        if (applied.matches(event)) out.push_back(event);
    return out;
}

// ---------------------------------------------------------------- sleep and wake

void LifecycleManager::handleSystemSleep() {
    const kv::Date t = now();
    KV_INFO(log_, "🌙 [LifecycleManager] 系统即将睡眠");
    standardOutput("🌙 SLEEP: 系统即将睡眠，清理状态 - " + dateText(t));
    EventDetails details{{"extensionState", raw(extensionState_)},
                         {"hasReconnectionTimer", boolText(reconnectionTimer_.has_value())},
                         {"retryHistoryDebug", retryHistory_.debugSummary().text()}};
    logJournal(EventType::systemSleep, EventSource::system, "系统即将睡眠，通知协调器并清理状态", details,
               EventSeverity::info);
    retryHistory_.recordSystemSleep(t);
    if (auto coordinator = services_.recoveryCoordinator) {
        spawn(
            [coordinator]() -> Async<void> {
                coordinator->notifySleepDetected();
                co_return;
            },
            "睡眠通知");
    }
    invalidateReconnectionTimer();
    services_.link.stopConnectionHealthCheck();
    stopExtensionProcessMonitoring();
    consecutiveFailures_ = 0;
    wakeupRecoverySession_.reset();
    standardOutput("🌙 SLEEP: 已清理状态并通知协调器 - " + dateText(t));
}

void LifecycleManager::handleSystemWake() {
    const kv::Date t = now();
    KV_INFO(log_, "🌅 [LifecycleManager] 系统已唤醒");
    standardOutput("🌅 系统已唤醒，启动协调恢复流程 - " + dateText(t));
    services_.link.resetHeartbeatAfterWake();
    retryHistory_.recordSystemWake(t);
    if (retryHistory_.shouldResetAfterWake()) {
        KV_INFO(log_, "🔄 睡眠时间较长，重置重试历史");
        retryHistory_.partialResetAfterWake();
        isShowingUnrecoverableDialog_ = false;
    }
    // The wake recovery owns the extension now: a pending restart or reconnection goes.
    invalidateReconnectionTimer();
    WakeupRecoverySession session{kv::UUID::random(), now(), 180.0};
    KV_INFO(log_, "🌅 创建唤醒恢复会话 " + session.id.uuidString() + "，最大恢复时长: 180.0秒");
    wakeupRecoverySession_ = session;
    logJournal(EventType::systemWake, EventSource::system, "系统已唤醒，启动协调恢复流程",
               EventDetails{{"extensionState", raw(extensionState_)},
                            {"strategy", "协调器统一管理"},
                            {"retryHistoryDebug", retryHistory_.debugSummary().text()}},
               EventSeverity::info);
    const kv::UUID id = session.id;
    spawn([this, id]() -> Async<void> { return wakeRecoveryTask(id); }, "唤醒恢复");
}

Async<void> LifecycleManager::wakeRecoveryTask(kv::UUID session) {
    auto coordinator = services_.recoveryCoordinator;
    if (!coordinator) {
        KV_ERROR(log_, "❌ [LifecycleManager] 恢复协调器未初始化");
        co_return;
    }
    coordinator->notifyWakeDetected();
    bool cancelled = false;
    std::optional<std::string> failure;
    try {
        auto run = coordinator->startRecovery(180s);
        const PendingWait pending(pendingWaits_);
        co_await run;
    } catch (const kv::task::CancellationError&) {
        cancelled = true;
    } catch (...) {
        failure = recoveryErrorText(std::current_exception());
    }
    throwIfShutDown();
    if (cancelled) {
        if (isCurrentWakeupRecoverySession(session)) wakeupRecoverySession_.reset();
        KV_INFO(log_,
                "🛑 [LifecycleManager] "
                "恢复流程已取消（通常是系统再次睡眠），不显示失败对话框");
        co_return;
    }
    if (failure) {
        const auto text = lifecycle_texts::wakeRecoveryFailed(*failure);
        KV_LOG(log_, text.level, text.text);
        auto finish = finishWakeupRecoveryFailure(session, *failure);
        co_await finish;
        co_return;
    }
    finishWakeupRecoverySuccess(session, "系统唤醒后恢复成功");
}

bool LifecycleManager::isCurrentWakeupRecoverySession(const std::optional<kv::UUID>& sessionID) const {
    if (!sessionID) return !wakeupRecoverySession_.has_value();
    return wakeupRecoverySession_ && wakeupRecoverySession_->id == *sessionID;
}

void LifecycleManager::finishWakeupRecoverySuccess(const std::optional<kv::UUID>& sessionID,
                                                   const std::string& message) {
    if (!isCurrentWakeupRecoverySession(sessionID)) {
        KV_INFO(log_, "⏭️ 跳过旧唤醒恢复会话的成功收尾");
        return;
    }
    const double elapsed =
        wakeupRecoverySession_ ? std::chrono::duration<double>(now() - wakeupRecoverySession_->startTime).count() : 0.0;
    wakeupRecoverySession_.reset();
    isShowingUnrecoverableDialog_ = false;
    KV_INFO(log_, "✅ " + message + "，恢复耗时: " + fixed(elapsed, 1) + "秒");
    updateState(ExtensionState::connected);
    services_.link.startConnectionHealthCheck();
    startExtensionProcessMonitoring();
    logJournal(EventType::recoverySuccess, EventSource::lifecycleManager, message,
               EventDetails{{"duration", fixed(elapsed, 1) + "秒"}}, EventSeverity::info);
}

Async<void> LifecycleManager::finishWakeupRecoveryFailure(std::optional<kv::UUID> sessionID, std::string error) {
    if (!isCurrentWakeupRecoverySession(sessionID)) {
        KV_INFO(log_, "⏭️ 跳过旧唤醒恢复会话的失败收尾");
        co_return;
    }
    const auto session = wakeupRecoverySession_;
    wakeupRecoverySession_.reset();
    const double elapsed = session ? std::chrono::duration<double>(now() - session->startTime).count() : 0.0;
    logJournal(EventType::recoveryFailed, EventSource::lifecycleManager, "系统唤醒后恢复失败",
               EventDetails{{"duration", shortestDoubleText(elapsed) + "秒"}, {"error", error}}, EventSeverity::error);
    showWakeupRecoveryFailedDialog();
}

void LifecycleManager::showWakeupRecoveryFailedDialog() {
    if (isShowingUnrecoverableDialog_) return;
    isShowingUnrecoverableDialog_ = true;
    const auto text = lifecycle_texts::wakeRecoveryFailedDialogShown();
    KV_LOG(log_, text.level, text.text);
    Alert alert;
    alert.style = AlertStyle::warning;
    alert.messageText = "系统唤醒后连接恢复失败";
    alert.informativeText =
        "Kestrelvane 在系统唤醒后尝试了多次仍无法恢复网络扩展连接。\n\n可能的原因：\n• 系统扩展在唤醒后未能正常启动\n"
        "• macOS 系统服务响应延迟\n• 网络配置在休眠期间发生变化\n\n建议操作：\n1. 重启应用（通常可以解决问题）\n"
        "2. 如果问题持续，尝试重启 Mac\n3. 检查系统偏好设置中的扩展权限";
    alert.buttons = {"重启应用", "导出日志后退出", "强制重试一次"};
    const int response = services_.alerts.runModal(alert);
    switch (response) {
        case kAlertFirstButtonReturn: handleRestartApplication(); break;
        case kAlertFirstButtonReturn + 1:
            spawn(
                [this]() -> Async<void> {
                    auto exported = handleExportDiagnosticLogs();
                    co_await exported;
                    handleUserConfirmedExit("唤醒恢复失败，用户选择退出");
                },
                "导出日志后退出");
            break;
        case kAlertFirstButtonReturn + 2:
            isShowingUnrecoverableDialog_ = false;
            spawn([this]() -> Async<void> { return forceRetryWakeupRecovery(); }, "强制重试唤醒恢复");
            break;
        default: handleUserConfirmedExit("唤醒恢复失败"); break;
    }
}

Async<void> LifecycleManager::forceRestartExtensionAfterWake() {
    KV_INFO(log_, "🔧 开始系统唤醒后的强制重启流程...");
    const kv::Date begin = now();
    std::optional<kv::UUID> session;
    if (isInWakeupRecovery()) session = wakeupRecoverySession_->id;
    stopExtensionProcessMonitoring();
    services_.link.stopConnectionHealthCheck();
    KV_INFO(log_, "📡 断开旧的 XPC 连接...");
    services_.link.gracefulDisconnect();
    bool completed = false;
    auto pause = sleepFor(2.0, completed);
    co_await pause;
    if (isTerminating_) co_return;
    KV_INFO(log_, "🔌 重新建立 XPC 连接...");
    auto connect = connectLink();
    const bool linked = co_await connect;
    if (linked) {
        KV_INFO(log_, "✅ 系统唤醒后 XPC 重连成功，耗时: " +
                          fixed(std::chrono::duration<double>(now() - begin).count(), 1) + "秒");
        KV_INFO(log_, "🚀 通过XPC启动扩展代理服务...");
        auto forceStart = forceStartService();
        const bool started = co_await forceStart;
        if (started) {
            KV_INFO(log_, "✅ 扩展代理服务启动成功");
            finishWakeupRecoverySuccess(session, "系统唤醒后强制重试成功");
        } else {
            KV_ERROR(log_, "❌ 扩展代理服务启动失败，但XPC连接正常");
            auto finish =
                finishWakeupRecoveryFailure(session, std::string(description(RecoveryError::serviceRestartFailed)));
            co_await finish;
        }
        co_return;
    }
    KV_ERROR(log_, "❌ 系统唤醒后 XPC 重连失败");
    logJournal(EventType::recoveryFailed, EventSource::lifecycleManager, "系统唤醒后 XPC 重连失败",
               EventDetails{{"duration", fixed(std::chrono::duration<double>(now() - begin).count(), 1) + "秒"}},
               EventSeverity::error);
    auto finish = finishWakeupRecoveryFailure(session, std::string(description(RecoveryError::xpcReconnectionFailed)));
    co_await finish;
}

Async<void> LifecycleManager::forceRetryWakeupRecovery() {
    KV_INFO(log_, "🔁 用户选择强制重试唤醒恢复，创建 5 分钟恢复会话");
    WakeupRecoverySession session{kv::UUID::random(), now(), 300.0};
    KV_INFO(log_, "🌅 创建唤醒恢复会话 " + session.id.uuidString() + "，最大恢复时长: 300.0秒");
    wakeupRecoverySession_ = session;
    auto coordinator = services_.recoveryCoordinator;
    if (!coordinator) {
        KV_ERROR(log_, "❌ [LifecycleManager] 恢复协调器未初始化，回退到强制重启流程");
        auto restart = forceRestartExtensionAfterWake();
        co_await restart;
        co_return;
    }
    coordinator->notifyWakeDetected();
    bool cancelled = false;
    std::optional<std::string> failure;
    try {
        auto run = coordinator->startRecovery(300s);
        const PendingWait pending(pendingWaits_);
        co_await run;
    } catch (const kv::task::CancellationError&) {
        cancelled = true;
    } catch (...) {
        failure = recoveryErrorText(std::current_exception());
    }
    throwIfShutDown();
    if (cancelled) {
        if (isCurrentWakeupRecoverySession(session.id)) wakeupRecoverySession_.reset();
        KV_INFO(log_, "🛑 强制重试恢复已取消");
        co_return;
    }
    if (failure) {
        const auto text = lifecycle_texts::forcedRetryRecoveryFailed(*failure);
        KV_LOG(log_, text.level, text.text);
        // A stop, a sleep or a newer session has taken over: the forced restart is not ours.
        if (isTerminating_ || !isCurrentWakeupRecoverySession(session.id)) {
            KV_INFO(log_, "⏭️ 强制重试会话已结束，跳过强制重启");
            co_return;
        }
        auto restart = forceRestartExtensionAfterWake();
        co_await restart;
        co_return;
    }
    finishWakeupRecoverySuccess(session.id, "系统唤醒后强制重试恢复成功");
}

Async<void> LifecycleManager::cancelWakeupRecovery(std::string reason) {
    if (isInWakeupRecovery()) {
        const auto text = lifecycle_texts::wakeRecoveryCancelled(reason);
        KV_LOG(log_, text.level, text.text);
    }
    wakeupRecoverySession_.reset();
    isShowingUnrecoverableDialog_ = false;
    if (auto coordinator = services_.recoveryCoordinator) {
        const bool hadRun = coordinator->hasSessionID() || coordinator->hasRecoveryTask();
        coordinator->cancelRecovery();
        if (hadRun) {
            auto exit = coordinator->notifyExtensionExitRecoveryMode();
            const PendingWait pending(pendingWaits_);
            co_await exit;
        }
    }
}

// ---------------------------------------------------------------- termination and dialog answers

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

void LifecycleManager::handleUserConfirmedExit(const std::string& reason) {
    KV_INFO(log_, "用户确认退出应用，原因: " + reason);
    standardOutput("🚪 EXIT: 用户确认退出应用，原因: " + reason + " - " + dateText(now()));
    logJournal(EventType::appTerminating, EventSource::app, "用户确认退出应用", EventDetails{{"reason", reason}},
               EventSeverity::info);
    spawn(
        [this]() -> Async<void> {
            invalidateReconnectionTimer();
            stopExtensionProcessMonitoring();
            auto shutdown = performGracefulShutdown(3s);
            co_await shutdown;
            services_.host.terminate();
        },
        "确认退出");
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

void LifecycleManager::handleRestartApplication() {
    KV_INFO(log_, "用户选择重启应用");
    spawn(
        [this]() -> Async<void> {
            try {
                auto stop = stopExtension();
                co_await stop;
            } catch (const kv::task::CancellationError&) {
                throw;
            } catch (...) {
            }
            // The new instance starts once this one's quit sequence has saved and disabled
            // the configuration.
            services_.host.relaunchAfterQuit();
            services_.host.terminate();
        },
        "重启应用");
}

void LifecycleManager::handleForceRetry() {
    KV_INFO(log_, "用户选择强制重试");
    standardOutput("🔄 FORCE-RETRY: 用户选择强制重试，开始处理 - " + dateText(now()));
    consecutiveFailures_ = 0;
    retryHistory_.reset();
    isShowingUnrecoverableDialog_ = false;
    logJournal(EventType::reconnectionAttempt, EventSource::app, "用户触发强制重试", std::nullopt, EventSeverity::info);
    spawn(
        [this]() -> Async<void> {
            auto reset = forceResetExtensionState();
            co_await reset;
            std::optional<std::string> failure;
            try {
                auto started = startExtension();
                co_await started;
            } catch (const kv::task::CancellationError&) {
                throw;
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (!failure) {
                KV_INFO(log_, "强制重试成功");
                co_return;
            }
            KV_ERROR(log_, "强制重试失败: " + *failure);
            Alert alert{"强制重试失败",
                        "很抱歉，即使强制重试也无法启动网络扩展。应用程序将立即退出。",
                        AlertStyle::critical,
                        {"确定"}};
            services_.alerts.runModal(alert);
            handleUserConfirmedExit("强制重试失败");
        },
        "强制重试");
}

Async<void> LifecycleManager::handleExportDiagnosticLogs() {
    // The save panel waits for the user.
    auto [wait, replier] =
        kv::task::expectReply<LifecycleHost::ExportResult>(std::chrono::hours(24), lifetime_.token(), scheduler_);
    services_.host.exportLogs([replier](LifecycleHost::ExportResult result) { replier.reply(std::move(result)); });
    std::optional<PendingWait> pending(std::in_place, pendingWaits_);
    auto outcome = co_await wait;
    pending.reset();
    throwIfShutDown();
    if (!outcome.replied()) co_return;
    if (const auto* path = std::get_if<std::string>(&*outcome.value)) {
        if (path->empty()) co_return;
        KV_INFO(log_, "诊断日志已导出: " + *path);
        services_.alerts.runModal(
            Alert{"日志导出成功", "诊断日志已保存到：" + *path, AlertStyle::informational, {"确定"}});
        co_return;
    }
    const auto& error = std::get<kv::Error>(*outcome.value);
    KV_ERROR(log_, "导出日志失败: " + error.description);
    services_.alerts.runModal(
        Alert{"日志导出失败", "无法导出诊断日志：" + error.description, AlertStyle::warning, {"确定"}});
}

}  // namespace kv::app
