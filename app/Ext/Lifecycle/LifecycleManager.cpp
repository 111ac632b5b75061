#include "app/Ext/Lifecycle/LifecycleManager.hpp"

#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Ext/XPCClient.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

#include <QCoreApplication>

namespace kv::app {

using namespace lifecycle_output;
using kv::task::Async;
using namespace std::chrono_literals;

namespace {

std::optional<double> inSeconds(std::optional<std::chrono::nanoseconds> latency) {
    if (!latency) return std::nullopt;
    return std::chrono::duration<double>(*latency).count();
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
}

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

void LifecycleManager::armReconnectionTimer(double seconds, std::function<void()> fire) {
    reconnectionTimer_ = scheduler_.schedule(toMs(seconds), std::move(fire));
}

Async<void> LifecycleManager::pause(double seconds) {
    auto sleep = kv::task::sleep(toMs(seconds), lifetime_.token(), scheduler_);
    bool completed = false;
    {
        const PendingWait pending(pendingWaits_);
        completed = co_await sleep;
    }
    throwIfShutDown();
    // Only the manager's own lifetime cuts the pause short.
    if (!completed) throw kv::task::CancellationError();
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

}  // namespace kv::app
