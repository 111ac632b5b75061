/*
 * Joins the parts of the extension's supervision to each other and to the outside. The constructor
 * gives the shared core callbacks that become signals on notices_, and gives each part references
 * to the core and its peers. After create(), start() launches the first status check and
 * observeLink() routes the client's health and state changes to linkNotifications_. shutdown()
 * stops timers, monitoring and tasks and detaches the client; the destructor repeats only the
 * detaching and the supervisor part.
 */
#include "app/Ext/Lifecycle/LifecycleManager.hpp"

#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Ext/XPCClient.hpp"

namespace kv::app {

using namespace lifecycle_output;

// ---------------------------------------------------------------- construction

std::shared_ptr<LifecycleManager> LifecycleManager::create(Services services) {
    // The manager has to live in a shared pointer, since observeLink() and the keepAlive notice
    // take their pointers from it. Passkey's private constructor keeps outside code from using the
    // public constructor that make_shared needs.
    return std::make_shared<LifecycleManager>(Passkey{}, std::move(services));
}

// Some parts receive members that are built after them, as starts_ does with crashWatch_. Such a
// reference may be stored during construction but not used until the constructor has finished.
LifecycleManager::LifecycleManager(Passkey, Services services)
    : core_(std::move(services), ownerNotices()),
      starts_(core_, crashWatch_, automatic_, wake_),
      crashWatch_(core_, starts_, automatic_, wake_, prompts_),
      automatic_(core_, starts_, wake_, prompts_),
      wake_(core_, starts_, crashWatch_, prompts_),
      prompts_(core_, starts_, crashWatch_, wake_, termination_),
      termination_(core_, starts_, crashWatch_, wake_),
      settings_(core_, crashWatch_),
      linkNotifications_(core_, starts_, crashWatch_) {}

// The callbacks hold a plain this, because a shared pointer kept inside the manager's own core
// would stop the manager from ever being destroyed. shared_from_this() is called only when
// keepAlive runs; during construction no shared pointer exists yet and it would throw.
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
    // The client outlives the manager and would be left with a pointer to the destroyed
    // crashWatch_. After shutdown() the pointer is already null and this step is skipped.
    if (observedClient_) observedClient_->setLifecycle(nullptr);
    crashWatch_.stopFollowingSupervisor();
}

void LifecycleManager::shutdown() {
    // Raised before the steps below, so whatever runs during them already sees the termination.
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
    // The result is not awaited, so the entries below say nothing about the extension's status.
    core_.spawn([this]() -> kv::task::Async<void> { return starts_.checkCurrentExtensionStatus(); }, "启动状态检查");
    KV_INFO(core_.log, "LifecycleManager 初始化完成");
    standardOutput("🚀🚀🚀 LifecycleManager 初始化完成，监听器已注册 - " + dateText(core_.now()));
    core_.logJournal(EventType::appStarted, EventSource::lifecycleManager, "生命周期管理器初始化完成", std::nullopt,
                     EventSeverity::info);
}

// The notices end with the manager: so do the observations.
void LifecycleManager::observeLink(XPCClient& client) {
    // The client keeps these callbacks, and a weak pointer keeps them from prolonging the
    // manager's life. Once the manager is gone, lock() yields null and the update is dropped.
    std::weak_ptr<LifecycleManager> weak = weak_from_this();
    client.observeConnectionHealth(&notices_, [weak](const ConnectionHealth& health) {
        if (auto self = weak.lock()) self->linkNotifications_.handleConnectionHealthUpdate(health);
    });
    client.observeConnectionState(&notices_, [weak](const XPCConnectionState& state) {
        if (auto self = weak.lock()) self->linkNotifications_.handleXPCConnectionStateChange(state);
    });
    client.setLifecycle(&crashWatch_);
    observedClient_ = &client;
    KV_INFO(core_.log, "XPC 连接状态观察已设置");
}

}  // namespace kv::app
