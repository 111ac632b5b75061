#include "app/Ext/Lifecycle/LifecycleManager.hpp"

#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Ext/XPCClient.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"

namespace kv::app {

using namespace lifecycle_output;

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
    : core_(std::move(services), ownerNotices()),
      starts_(core_, crashWatch_, automatic_, wake_),
      crashWatch_(core_, starts_, automatic_, wake_, prompts_),
      automatic_(core_, starts_, wake_, prompts_),
      wake_(core_, starts_, crashWatch_, prompts_),
      prompts_(core_, starts_, crashWatch_, wake_, termination_),
      termination_(core_, starts_, crashWatch_, wake_),
      settings_(core_, crashWatch_) {}

lifecycle::LifecycleCore::Owner LifecycleManager::ownerNotices() {
    return {
        .stateChanged = [this](ExtensionState state) { emit notices_.extensionStateChanged(state); },
        .publishedValuesChanged = [this] { emit notices_.publishedValuesChanged(); },
        .manualRestartRequired =
            [this](const std::string& reason, std::int64_t failures, const std::string& lastError) {
                emit notices_.ExtensionManualRestartRequired(QString::fromStdString(reason), failures,
                                                             QString::fromStdString(lastError), true);
            },
        .manualRestartSucceeded = [this] { emit notices_.ExtensionManualRestartSucceeded(); },
        .manualRestartFailed =
            [this](const std::string& error) {
                emit notices_.ExtensionManualRestartFailed(QString::fromStdString(error));
            },
        .reconnectionFailed =
            [this](std::int64_t attempts, std::int64_t maxRetries) {
                emit notices_.ExtensionReconnectionFailed(attempts, maxRetries);
            },
        .keepAlive = [this]() -> std::shared_ptr<void> { return shared_from_this(); },
    };
}

LifecycleManager::~LifecycleManager() {
    if (observedClient_) observedClient_->setLifecycle(nullptr);
    crashWatch_.stopFollowingSupervisor();
}

void LifecycleManager::shutdown() {
    core_.isTerminating = true;
    core_.invalidateReconnectionTimer();
    crashWatch_.stopExtensionProcessMonitoring();
    crashWatch_.stopFollowingSupervisor();
    starts_.cancelManualRestartTimeout();
    if (observedClient_) observedClient_->setLifecycle(nullptr);
    observedClient_ = nullptr;
    core_.cancelTasks();
    if (core_.services.recoveryCoordinator) core_.services.recoveryCoordinator->cancelRecovery();
}

void LifecycleManager::start() {
    core_.spawn([this]() -> kv::task::Async<void> { return starts_.checkCurrentExtensionStatus(); }, "启动状态检查");
    KV_INFO(core_.log, "LifecycleManager 初始化完成");
    standardOutput("🚀🚀🚀 LifecycleManager 初始化完成，监听器已注册 - " + dateText(core_.now()));
    core_.logJournal(EventType::appStarted, EventSource::lifecycleManager, "生命周期管理器初始化完成", std::nullopt,
                     EventSeverity::info);
}

// The notices end with the manager: so do the observations.
void LifecycleManager::observeLink(XPCClient& client) {
    std::weak_ptr<LifecycleManager> weak = weak_from_this();
    client.observeConnectionHealth(&notices_, [weak](const ConnectionHealth& health) {
        if (auto self = weak.lock()) self->handleConnectionHealthUpdate(health);
    });
    client.observeConnectionState(&notices_, [weak](const XPCConnectionState& state) {
        if (auto self = weak.lock()) self->handleXPCConnectionStateChange(state);
    });
    client.setLifecycle(&crashWatch_);
    observedClient_ = &client;
    KV_INFO(core_.log, "XPC 连接状态观察已设置");
}

// ---------------------------------------------------------------- link notifications

void LifecycleManager::handleConnectionHealthUpdate(const ConnectionHealth& health) {
    if (!health.isConnected && !core_.stateWhenLinkLost) core_.stateWhenLinkLost = core_.extensionState;
    const auto previous = core_.connectionHealth;
    core_.publish(core_.connectionHealth, health);
    if (health.isConnected && core_.extensionState != ExtensionState::connected) {
        core_.updateState(ExtensionState::connected);
        core_.publish(core_.lastConnectionTime, core_.now());
        crashWatch_.followSupervisor();
        core_.logJournal(EventType::connectionEstablished, EventSource::xpcClient, "XPC 连接健康检查通过",
                         health.statusDetails(), EventSeverity::info);
    }
    if (!health.isConnected && core_.extensionState == ExtensionState::connected) {
        core_.updateState(ExtensionState::disconnected);
        core_.logJournal(EventType::connectionLost, EventSource::xpcClient,
                         health.errorMessage.value_or("XPC 连接健康检查失败"), health.statusDetails(),
                         EventSeverity::warning);
    }
    if (previous && previous->isConnected != health.isConnected) {
        EventDetails details{{"之前状态", previous->isConnected ? "健康" : "不健康"},
                             {"当前状态", health.isConnected ? "健康" : "不健康"},
                             {"延迟变化", lifecycle_texts::describeLatencyChange(inSeconds(previous->latency),
                                                                                 inSeconds(health.latency))}};
        core_.logJournal(EventType::connectionEstablished, EventSource::xpcClient, "连接健康状态变化", details,
                         health.isConnected ? EventSeverity::info : EventSeverity::warning);
    }
}

XPCConnectionState LifecycleManager::currentXPCConnectionState() const {
    switch (core_.extensionState) {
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
    if (lost && !core_.stateWhenLinkLost) core_.stateWhenLinkLost = core_.extensionState;
    const auto previous = currentXPCConnectionState();
    switch (state.kind) {
        case XPCConnectionState::Kind::connecting:
            if (core_.extensionState != ExtensionState::starting &&
                core_.extensionState != ExtensionState::reconnecting)
                core_.updateState(ExtensionState::starting);
            break;
        case XPCConnectionState::Kind::connected:
            core_.updateState(ExtensionState::connected);
            core_.publish(core_.lastConnectionTime, core_.now());
            starts_.cleanupAllRetryStates();
            crashWatch_.followSupervisor();
            break;
        case XPCConnectionState::Kind::disconnected: core_.updateState(ExtensionState::disconnected); break;
        case XPCConnectionState::Kind::failed:
            core_.updateState(ExtensionState::failed);
            core_.publish(core_.connectionHealth,
                          core_.healthRecord(false, state.error ? state.error->description : std::string(),
                                             core_.connectionAttempts));
            break;
    }
    core_.eventLogger.logXPCConnectionEvent(state, previous, core_.connectionHealth, core_.connectionAttempts);
}

void LifecycleManager::monitorExtensionHealth() { KV_DEBUG(core_.log, "开始监控扩展健康状态"); }

}  // namespace kv::app
