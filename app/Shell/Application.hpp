#pragma once
// The application's objects, built in order and handed to each other: settings, the
// log, the scheduler, the link and its models, the profile store, the main window's
// model, the menus, the window and the quit path. One exists per process, after the
// QApplication.

#include "app/Ext/XPCClient.hpp"
#include "app/Ext/XPCProfileSender.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Models/DNSRuntimeEventManager.hpp"
#include "app/Models/LogLevels.hpp"
#include "app/Models/ProfileEditor/ViewModelEditingStore.hpp"
#include "app/Models/Profiles/ProfileManager.hpp"
#include "app/Models/UserDefaults.hpp"
#include "app/Models/ViewModel.hpp"
#include "app/Shell/AppMenus.hpp"
#include "app/Shell/ApplicationRoot.hpp"
#include "app/Shell/Dialogs.hpp"
#include "app/Shell/InstallerBindings.hpp"
#include "app/Shell/LogArchive.hpp"
#include "app/Shell/MainWindow.hpp"
#include "app/Shell/NetworkDownloader.hpp"
#include "app/Shell/QuitController.hpp"
#include "app/Shell/QuitSignals.hpp"
#include "app/Shell/Updater.hpp"

#include <filesystem>
#include <memory>

namespace kv::app {

class Application {
public:
    struct Options {
        std::filesystem::path settingsFile = defaultSettingsFile();
        ProfileFolders profileFolders = ProfileFolders::standard();
        XPCClientSettings link{};
        ApplicationOptions::Activation activation{};
    };

    explicit Application(Options options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    /// What follows the end of launching: no window restoration, the window shown, the
    /// extension's installation and link started.
    void didFinishLaunching();
    /// Brings the window forward (a second launch asked for it).
    void raiseWindow();
    /// Opens the application-modal "Profile Setting" window on the active profile and
    /// returns at once; the window saves through the profile store.
    void openProfileSettings();

    ViewModel& viewModel() { return *viewModel_; }
    MainWindow& window() { return *window_; }
    QuitController& quit() { return *quit_; }

private:
    std::unique_ptr<UserDefaults> defaults_;
    // The composition root: scheduler, models and link; the shell objects use its instances.
    std::unique_ptr<ApplicationRoot> root_;
    kv::task::Scheduler& scheduler_;
    std::unique_ptr<XPCProfileSender> sender_;
    std::unique_ptr<ProfileManager> profiles_;
    std::unique_ptr<NetworkDownloader> downloader_;
    std::unique_ptr<LogArchiver> logArchive_;
    std::unique_ptr<DialogFilePanels> panels_;
    std::unique_ptr<MessageAlerts> alerts_;
    std::unique_ptr<ViewModel> viewModel_;
    std::unique_ptr<ViewModelEditingStore> editorStore_;
    std::unique_ptr<LogLevelViewModel> logLevels_;
    std::unique_ptr<Updater> updater_;
    std::unique_ptr<ShellInstallerHost> installerHost_;
    std::unique_ptr<MessageBoxAlertPresenter> lifecycleAlerts_;
    std::unique_ptr<InstallerExtensionControl> installer_;
    std::unique_ptr<LifecycleTermination> termination_;
    std::unique_ptr<QuitController> quit_;
    // The lifecycle manager as the main window reads it.
    std::unique_ptr<LifecycleStatus> lifecycle_;
    // The root's journal as the log viewer reads it.
    std::unique_ptr<LifecycleJournal> journal_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<AppMenus> menus_;
    std::unique_ptr<QuitSignals> signals_;
};

}  // namespace kv::app
