#pragma once
// The application's composition root: every long-lived object of the program, built in
// dependency order and handed what it uses. Declaration order is construction order (each
// member uses only those above it) and destruction runs in reverse. One exists per process,
// built and destroyed on the GUI thread after the QApplication.

#include "app/Ext/ExtensionPushDelegate.hpp"
#include "app/Ext/Lifecycle/CrashEvidence.hpp"
#include "app/Ext/Lifecycle/ExtensionInstaller.hpp"
#include "app/Ext/Lifecycle/InstallerServices.hpp"
#include "app/Ext/Lifecycle/LifecycleEventLogger.hpp"
#include "app/Ext/Lifecycle/LifecycleManager.hpp"
#include "app/Ext/Lifecycle/LifecycleServices.hpp"
#include "app/Ext/Lifecycle/SupervisorStatusWatch.hpp"
#include "app/Ext/Recovery/RecoveryLink.hpp"
#include "app/Ext/Recovery/WakeupRecoveryCoordinator.hpp"
#include "app/Ext/XPCClient.hpp"
#include "app/Models/DNSRuntimeEventManager.hpp"
#include "app/Models/LogLevels.hpp"
#include "app/Models/NotificationCenter.hpp"
#include "app/Models/ProfileEditor/ViewModelEditingStore.hpp"
#include "app/Models/Profiles/ProfileManager.hpp"
#include "app/Models/UserDefaults.hpp"
#include "app/Models/ViewModel.hpp"
#include "app/Shell/AppMenus.hpp"
#include "app/Shell/Dialogs.hpp"
#include "app/Shell/InstallerBindings.hpp"
#include "app/Shell/LogArchive.hpp"
#include "app/Shell/MainWindow.hpp"
#include "app/Shell/NetworkDownloader.hpp"
#include "app/Shell/QuitController.hpp"
#include "app/Shell/QuitSignals.hpp"
#include "app/Shell/Updater.hpp"
#include "platform/activation/ExtensionRequest.hpp"
#include "platform/activation/ProviderControlClient.hpp"
#include "platform/activation/TransparentProxyManager.hpp"
#include "platform/qt/QtSleepMonitor.hpp"
#include "platform/qt/Scheduler.hpp"
#include "platform/async/EventLoopThread.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::app {

class ConnectionManager;

class Application {
public:
    struct Options {
        std::filesystem::path settingsFile = defaultSettingsFile();
        ProfileFolders profileFolders = ProfileFolders::standard();
        /// Folder of the log files; empty: logDirectoryURL().
        std::filesystem::path logsDirectory;
        /// The link's settings; an empty socket path takes the service's, an empty logs
        /// folder the one above.
        XPCClientSettings link{};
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
        } activation{};
        /// The D-Bus address where the machine's sleep and wake are heard; none: the system bus.
        std::optional<std::string> sleepBusAddress;
    };

    /// `clock` is the program's one clock (the system's, from main); it outlives the application.
    Application(Options options, const kv::Clock& clock);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    /// What follows the end of launching: no window restoration, the window shown, the
    /// extension's installation and link started, the lifecycle manager started.
    void didFinishLaunching();
    /// Brings the window forward (a second launch asked for it).
    void raiseWindow();
    /// Opens the application-modal "Profile Setting" window on the active profile and
    /// returns at once; the window saves through the profile store.
    void openProfileSettings();

    const std::filesystem::path& logsDirectory() const { return logsDirectory_; }
    kv::task::Scheduler& scheduler() { return scheduler_; }
    NotificationCenter& notifications() { return notifications_; }
    ConnectionManager& connections() { return *connections_; }
    XPCClient& xpcClient() { return xpcClient_; }
    DNSRuntimeEventManager& dnsEvents() { return dnsEvents_; }
    /// What the link hands the extension's pushes to.
    const std::shared_ptr<ExtensionPushDelegate>& pushDelegate() const { return pushDelegate_; }
    LifecycleEventLogger& journal() { return journal_; }
    kv::activation::TransparentProxyManager& proxyManager() { return proxyManager_; }
    ExtensionInstaller& extensionInstaller() { return installer_; }
    ExtensionControl& extensionControl() { return extensionControl_; }
    LifecycleManager& lifecycleManager() { return *manager_; }
    const std::shared_ptr<WakeupRecoveryCoordinator>& recoveryCoordinator() const { return coordinator_; }
    kv::task::QtSleepMonitor& sleepMonitor() { return sleepMonitor_; }
    ShellInstallerHost& installerHost() { return installerHost_; }
    ViewModel& viewModel() { return viewModel_; }
    MainWindow& window() { return window_; }
    QuitController& quit() { return quit_; }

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

    // Hands the lifecycle manager the link and the pushes while it lives; on the way out
    // ends the manager's and the coordinator's tasks, whose cancelled waits unwind then
    // (the GUI thread's events run until they did, bounded) while the link is still up.
    class LifecycleAttachment {
    public:
        LifecycleAttachment(LifecycleManager& manager, WakeupRecoveryCoordinator& coordinator,
                            ExtensionPushDelegate& pushes, XPCClient& link);
        ~LifecycleAttachment();
        LifecycleAttachment(const LifecycleAttachment&) = delete;
        LifecycleAttachment& operator=(const LifecycleAttachment&) = delete;

    private:
        LifecycleManager& manager_;
        WakeupRecoveryCoordinator& coordinator_;
        ExtensionPushDelegate& pushes_;
    };

    // The clock, the settings, the log and the scheduler.
    const kv::Clock& clock_;
    UserDefaults defaults_;
    std::filesystem::path logsDirectory_;  // the log is configured from the settings first
    kv::task::QtScheduler scheduler_{clock_};
    QueuedTurnsDrain drainBeforeScheduler_;
    // The link and the models it feeds.
    NotificationCenter notifications_;
    std::unique_ptr<ConnectionManager> connections_;  // held by pointer: its header stays out of the includers
    XPCClient xpcClient_;
    DNSRuntimeEventManager dnsEvents_;
    std::shared_ptr<ExtensionPushDelegate> pushDelegate_;
    LifecycleEventLogger journal_;
    // Activation: its requests and the control socket's exchanges run on their own thread.
    kv::async::EventLoopThread activationThread_{"activation"};
    std::shared_ptr<kv::activation::ExtensionManager> extensionManager_;
    kv::activation::ProviderControlClient control_;
    kv::activation::TransparentProxyManager proxyManager_;
    XPCClientInstallerLink installerLink_;
    // The profile store (its bytes go straight to the link) and the window's model.
    ProfileManager profiles_;
    NetworkDownloader downloader_;
    LogArchiver logArchive_;
    DialogFilePanels panels_;
    MessageAlerts alerts_;
    ViewModel viewModel_;
    ViewModelEditingStore editorStore_;
    LogLevelViewModel logLevels_;
    Updater updater_;
    // The extension's installation; the host calls back into the quit sequence below.
    ShellInstallerHost installerHost_;
    // One presenter for the installer's and the lifecycle manager's alerts.
    MessageBoxAlertPresenter lifecycleAlerts_;
    ExtensionInstaller installer_;
    InstallerExtensionControl extensionControl_;
    // The lifecycle: crash watch, restarts and wake-up recovery over the link.
    std::filesystem::path supervisorExits_;  // empty: the extension runs under systemd
    XPCClientLifecycleLink lifecycleLink_;
    ExtensionInstallerLifecycle lifecycleInstaller_;
    std::shared_ptr<XPCClientRecoveryLink> recoveryLink_;
    std::shared_ptr<WakeupRecoveryCoordinator> coordinator_;
    std::unique_ptr<CrashEvidence> crashEvidence_;
    std::unique_ptr<SupervisorWatch> supervisorWatch_;  // none under systemd
    std::shared_ptr<LifecycleManager> manager_;
    LifecycleAttachment managerAttached_;
    kv::task::QtSleepMonitor sleepMonitor_;
    // The quit sequence: the extension stopped, its configuration saved disabled, then the
    // lifecycle manager told and the process ended.
    LifecycleTermination termination_;
    QuitController quit_;
    // The window and what its views read.
    std::unique_ptr<LifecycleStatus> lifecycleStatus_;
    std::unique_ptr<LifecycleJournal> journalReader_;
    MainWindow window_;
    AppMenus menus_;
    QuitSignals signals_;
};

}  // namespace kv::app
