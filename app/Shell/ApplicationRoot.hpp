#pragma once
// The application's composition root: builds its long-lived objects in dependency
// order, hands each one what it uses, and installs the instances that others reach
// as `shared` (XPCClient, ConnectionManager, DNSRuntimeEventManager,
// LifecycleEventLogger, ExtensionInstaller, LifecycleManager) for as long as the root lives. One root at
// a time, built and destroyed on the GUI thread once the QCoreApplication exists.

#include "app/Ext/InstallerPushDelegate.hpp"
#include "app/Ext/Lifecycle/ExtensionInstaller.hpp"
#include "app/Ext/Lifecycle/InstallerServices.hpp"
#include "app/Ext/Lifecycle/CrashEvidence.hpp"
#include "app/Ext/Lifecycle/LifecycleEventLogger.hpp"
#include "app/Ext/Lifecycle/LifecycleManager.hpp"
#include "app/Ext/Lifecycle/LifecycleServices.hpp"
#include "app/Ext/Lifecycle/SleepMonitor.hpp"
#include "app/Ext/Recovery/RecoveryLink.hpp"
#include "app/Ext/Recovery/WakeupRecoveryCoordinator.hpp"
#include "app/Ext/XPCClient.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Models/DNSRuntimeEventManager.hpp"
#include "app/Models/NotificationCenter.hpp"
#include "app/Models/SharedInstance.hpp"
#include "platform/activation/ExtensionRequest.hpp"
#include "platform/activation/ProviderControlClient.hpp"
#include "platform/activation/TransparentProxyManager.hpp"
#include "platform/qt/Scheduler.hpp"
#include "platform/xpc/IpcThread.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::app {

struct ApplicationOptions {
    /// Folder of the log files; empty: logsDirectory() (read from the environment once).
    std::filesystem::path logsDirectory;
    /// The link's settings; an empty socket path takes the service's, an empty logs
    /// folder the one above.
    XPCClientSettings link;
    /// How the extension is brought into service.
    struct Activation {
        /// None: systemd when it runs this machine, else the local supervisor.
        std::optional<bool> systemd;
        /// Empty: the installed programs.
        std::filesystem::path supervisorProgram;
        std::filesystem::path helperProgram;
        /// The local supervisor's run folder; empty: kv::runDirectory().
        std::filesystem::path runDirectory;
        /// For a supervisor started by root directly (tests): the extension and its extra
        /// environment ("NAME=value"); empty: the supervisor's installed extension.
        std::filesystem::path extensionProgram;
        std::vector<std::string> extensionEnvironment;
        /// The saved proxy configurations; empty: proxy-configurations.json in appConfigDirectory().
        std::filesystem::path proxyConfigurationFile;
    } activation;
    /// The lifecycle manager's wall clock; empty: the system clock.
    LifecycleManager::Clock lifecycleClock;
};

class ApplicationRoot {
public:
    explicit ApplicationRoot(ApplicationOptions options = {});
    ~ApplicationRoot();
    ApplicationRoot(const ApplicationRoot&) = delete;
    ApplicationRoot& operator=(const ApplicationRoot&) = delete;

    const std::filesystem::path& logsDirectory() const { return logsDirectory_; }
    kv::task::Scheduler& scheduler() { return scheduler_; }
    NotificationCenter& notifications() { return notifications_; }
    ConnectionManager& connections() { return connections_; }
    XPCClient& xpcClient() { return xpcClient_; }
    DNSRuntimeEventManager& dnsEvents() { return dnsEvents_; }
    /// What the link hands the extension's pushes to (the installer's handling).
    const std::shared_ptr<InstallerPushDelegate>& pushDelegate() const { return pushDelegate_; }
    LifecycleEventLogger& journal() { return *journal_; }
    kv::activation::ExtensionManager& extensionManager() { return *extensionManager_; }
    kv::activation::TransparentProxyManager& proxyManager() { return proxyManager_; }

    /// Builds the extension installer, which needs the shell's host and alerts, and installs
    /// it as ExtensionInstaller::shared(). Once per root; `host` and `alerts` must live until
    /// destroyExtensionInstaller() or the root's end.
    ExtensionInstaller& createExtensionInstaller(InstallerHost& host, AlertPresenter& alerts);
    /// The installer, once created.
    ExtensionInstaller* extensionInstaller() { return installer_.get(); }
    /// Ends the installer before its host and alerts go (and the lifecycle manager first).
    void destroyExtensionInstaller();

    /// Builds the wake-up recovery coordinator and the lifecycle manager over the root's link,
    /// journal and installer (created first) and has it follow the link and, when `sleepBus` is
    /// connected, the machine's sleep and wake.
    /// The launch calls its start(). Once per root; `host` and `alerts` must live until destroyLifecycleManager() or the root's end.
    LifecycleManager& createLifecycleManager(LifecycleHost& host, AlertPresenter& alerts,
                                             WakeupRecoveryCoordinator::ProfileResend resend,
                                             QDBusConnection sleepBus = QDBusConnection::systemBus());
    /// The manager, once created.
    LifecycleManager* lifecycleManager() { return manager_.get(); }
    const std::shared_ptr<WakeupRecoveryCoordinator>& recoveryCoordinator() const { return coordinator_; }
    SleepMonitor* sleepMonitor() { return sleepMonitor_.get(); }
    /// Ends the manager, its coordinator and the sleep monitor. Their cancelled tasks unwind
    /// first (the GUI thread's events run until then, bounded), while the link is still up.
    void destroyLifecycleManager();

private:
    // Destroyed after everything declared below it and before the scheduler: runs the
    // GUI thread's queued turns, which end the waits that those objects cancelled when
    // they went (such waits still hold the scheduler's timers).
    struct QueuedTurnsDrain {
        QueuedTurnsDrain() = default;
        QueuedTurnsDrain(const QueuedTurnsDrain&) = delete;
        QueuedTurnsDrain& operator=(const QueuedTurnsDrain&) = delete;
        ~QueuedTurnsDrain();
    };

    // Declaration order is construction order; each object uses only those above it.
    std::filesystem::path logsDirectory_;
    kv::task::QtScheduler scheduler_;
    QueuedTurnsDrain drainBeforeScheduler_;
    NotificationCenter notifications_;
    ConnectionManager connections_;
    XPCClient xpcClient_;
    DNSRuntimeEventManager dnsEvents_;
    std::shared_ptr<InstallerPushDelegate> pushDelegate_;
    std::unique_ptr<LifecycleEventLogger> journal_;
    // Activation: its requests and the control socket's exchanges run on their own thread.
    kv::xpc::IpcThread activationThread_{"activation"};
    std::shared_ptr<kv::activation::ExtensionManager> extensionManager_;
    kv::activation::ProviderControlClient control_;
    kv::activation::TransparentProxyManager proxyManager_;
    XPCClientInstallerLink installerLink_;
    std::unique_ptr<ExtensionInstaller> installer_;
    // Lifecycle: built by createLifecycleManager() after the installer.
    std::filesystem::path supervisorExits_;  // empty: the extension runs under systemd
    LifecycleManager::Clock lifecycleClock_;
    XPCClientLifecycleLink lifecycleLink_;
    std::unique_ptr<ExtensionInstallerLifecycle> lifecycleInstaller_;
    std::shared_ptr<XPCClientRecoveryLink> recoveryLink_;
    std::shared_ptr<WakeupRecoveryCoordinator> coordinator_;
    std::unique_ptr<CrashEvidence> crashEvidence_;
    std::shared_ptr<LifecycleManager> manager_;
    std::unique_ptr<SleepMonitor> sleepMonitor_;

    SharedInstance<ConnectionManager>::Installation connectionsInstalled_;
    SharedInstance<XPCClient>::Installation xpcClientInstalled_;
    SharedInstance<DNSRuntimeEventManager>::Installation dnsEventsInstalled_;
    SharedInstance<LifecycleEventLogger>::Installation journalInstalled_;
    SharedInstance<ExtensionInstaller>::Installation installerInstalled_;
};

}  // namespace kv::app
