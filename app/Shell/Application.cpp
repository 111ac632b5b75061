#include "app/Shell/Application.hpp"

#include "app/Ext/Lifecycle/Relaunch.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/ProfileEditor/EditorSettings.hpp"
#include "app/Views/ProfileEditor/ProfileSettingsView.hpp"
#include "platform/qt/Async.hpp"

#include <QGuiApplication>
#include <QMessageBox>

#ifndef KV_APP_VERSION
#define KV_APP_VERSION "0.0.0"
#endif

namespace kv::app {
namespace {

/// The lifecycle journal behind the views' reading interface.
class JournalReader final : public LifecycleJournal {
public:
    explicit JournalReader(LifecycleEventLogger& journal) : journal_(journal) {
        QObject::connect(&journal_, &LifecycleEventLogger::eventsChanged, this, &LifecycleJournal::eventsChanged);
    }
    const std::vector<LifecycleEvent>& events() const override { return journal_.events(); }

private:
    LifecycleEventLogger& journal_;
};

/// The lifecycle manager's published state and actions behind the views' interface.
class ManagerStatus final : public LifecycleStatus {
public:
    ManagerStatus(LifecycleManager& manager, LifecycleEventLogger& journal) : manager_(manager), journal_(journal) {
        connect(&manager_, &LifecycleManager::extensionStateChanged, this, &LifecycleStatus::extensionStateChanged);
        connect(&manager_, &LifecycleManager::publishedValuesChanged, this, &LifecycleStatus::extensionStateChanged);
        connect(&manager_, &LifecycleManager::ExtensionManualRestartRequired, this,
                [this](const QString& reason) { emit manualRestartRequired(reason); });
        connect(&manager_, &LifecycleManager::ExtensionManualRestartSucceeded, this,
                &LifecycleStatus::manualRestartSucceeded);
        connect(&manager_, &LifecycleManager::ExtensionManualRestartFailed, this,
                &LifecycleStatus::manualRestartFailed);
    }

    ExtensionState extensionState() const override { return manager_.extensionState(); }
    std::optional<kv::Date> lastConnectionTime() const override { return manager_.lastConnectionTime(); }
    int connectionAttempts() const override { return static_cast<int>(manager_.connectionAttempts()); }
    void markAsManualRestart() override { manager_.markAsManualRestart(); }
    kv::task::Async<void> manualRestartExtension() override { return manager_.manualRestartExtension(); }
    kv::task::Async<void> forceResetExtensionState() override { return manager_.forceResetExtensionState(); }
    kv::task::Async<void> refreshExtensionStatus() override { return manager_.refreshExtensionStatus(); }
    void recordSystemDiagnosis() override {
        journal_.logEvent(EventType::configurationChanged, EventSource::system, "用户触发系统诊断", std::nullopt,
                          EventSeverity::info);
    }
    std::optional<ConnectionHealth> connectionHealth() const override { return manager_.connectionHealth(); }
    std::optional<ExtensionInfo> extensionInfo() const override { return manager_.extensionInfo(); }
    RestartConfigurationSummary autoRestartConfiguration() const override {
        const auto configuration = manager_.autoRestartConfiguration();
        RestartConfigurationSummary summary;
        summary.autoRestartEnabled = configuration.autoRestartEnabled;
        summary.crashDetectionEnabled = configuration.crashDetectionEnabled;
        summary.autoRestartOnWakeEnabled = configuration.autoRestartOnWakeEnabled;
        summary.consecutiveFailures = configuration.consecutiveFailures;
        summary.maxConsecutiveFailures = configuration.maxConsecutiveFailures;
        return summary;
    }
    void setAutoRestartEnabled(bool enabled) override { manager_.setAutoRestartEnabled(enabled); }
    void setAutoRestartOnWakeEnabled(bool enabled) override { manager_.setAutoRestartOnWakeEnabled(enabled); }

private:
    LifecycleManager& manager_;
    LifecycleEventLogger& journal_;
};

}  // namespace

Application::Application(Options options)
    : defaults_(std::make_unique<UserDefaults>(options.settingsFile)),
      root_([&] {
          configureAppLog(storedLogLevel(*defaults_));
          return std::make_unique<ApplicationRoot>(
              ApplicationOptions{logDirectoryURL(), std::move(options.link), std::move(options.activation), {}});
      }()),
      scheduler_(root_->scheduler()) {
    sender_ = std::make_unique<XPCProfileSender>(root_->xpcClient());
    profiles_ = std::make_unique<ProfileManager>(options.profileFolders, *defaults_, *sender_);
    downloader_ = std::make_unique<NetworkDownloader>(scheduler_);
    logArchive_ = std::make_unique<LogArchiver>(*defaults_, logDirectoryURL());
    panels_ = std::make_unique<DialogFilePanels>(*defaults_);
    alerts_ = std::make_unique<MessageAlerts>();
    viewModel_ = std::make_unique<ViewModel>(*profiles_, *defaults_,
                                             ViewModel::Services{scheduler_, *panels_, *logArchive_, *downloader_});
    editorStore_ = std::make_unique<ViewModelEditingStore>(*viewModel_);
    logLevels_ = std::make_unique<LogLevelViewModel>(*defaults_);
    updater_ = std::make_unique<Updater>(*defaults_, *downloader_, *alerts_, KV_APP_VERSION);
    // The installer calls back into the quit sequence, which is built right after it.
    installerHost_ = std::make_unique<ShellInstallerHost>(*viewModel_, [this] { quit_->requestQuit(); });
    // One presenter for the installer's and the lifecycle manager's alerts.
    lifecycleAlerts_ = std::make_unique<MessageBoxAlertPresenter>();
    installer_ = std::make_unique<InstallerExtensionControl>(
        root_->createExtensionInstaller(*installerHost_, *lifecycleAlerts_), root_->xpcClient(), scheduler_);
    auto* viewModel = viewModel_.get();
    auto& manager = root_->createLifecycleManager(
        *installerHost_, *lifecycleAlerts_, [viewModel](std::function<void(bool)> completion) {
            auto resend = [](ViewModel& model, std::function<void(bool)> done) -> kv::task::Async<void> {
                bool sent = false;
                try {
                    auto reloaded = model.reloadOrResendActiveProfile();
                    sent = co_await reloaded;
                } catch (const std::exception& e) {
                    KV_ERROR(appLog(), std::string("re-sending the active profile failed: ") + e.what());
                }
                done(sent);
            };
            kv::task::detach(resend(*viewModel, std::move(completion)));
        });
    termination_ = std::make_unique<LifecycleTermination>(manager);
    // The quit sequence has stopped the extension and saved its configuration disabled before
    // its last step, which starts the new instance when the manager asked for one.
    quit_ = std::make_unique<QuitController>(*installer_, termination_.get(), *alerts_, scheduler_, [this] {
        if (installerHost_->relaunchRequested())
            relaunchApplication(QCoreApplication::applicationFilePath().toStdString());
        QCoreApplication::exit(0);
    });

    lifecycle_ = std::make_unique<ManagerStatus>(manager, root_->journal());
    journal_ = std::make_unique<JournalReader>(root_->journal());
    window_ = std::make_unique<MainWindow>(*viewModel_, root_->connections(), *lifecycle_, *journal_,
                                           [this] { openProfileSettings(); });
    panels_->setWindow(window_.get());
    alerts_->setWindow(window_.get());
    lifecycleAlerts_->setWindow(window_.get());
    auto* window = window_.get();
    menus_ = std::make_unique<AppMenus>(
        *window_->menuBar(), *logLevels_, *updater_,
        AppMenus::Actions{[window] {
                              QMessageBox::about(window, QStringLiteral("About Kestrelvane"),
                                                 QStringLiteral("Kestrelvane " KV_APP_VERSION
                                                                "\nRule-based per-application proxy router."));
                          },
                          [this] { quit_->requestQuit(); }});
    QObject::connect(window_.get(), &MainWindow::closeRequested, quit_.get(), &QuitController::requestQuit);
    signals_ = std::make_unique<QuitSignals>();
    QObject::connect(signals_.get(), &QuitSignals::quitRequested, quit_.get(), [this](int number) {
        KV_INFO(appLog(), "quit requested by signal " + std::to_string(number));
        quit_->requestQuit();
    });
    // The desktop's logout: the session manager asks the application to save its data.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        gui->setQuitOnLastWindowClosed(false);
        QObject::connect(gui, &QGuiApplication::commitDataRequest, quit_.get(), [this](QSessionManager&) {
            KV_INFO(appLog(), "quit requested by the session's end");
            quit_->requestQuit();
        });
    }
}

// The lifecycle manager and the installer live in the root and use the shell's host and
// alerts: they go first.
Application::~Application() {
    // The window and its views read the lifecycle manager: they go before it.
    signals_.reset();
    menus_.reset();
    window_.reset();
    lifecycle_.reset();
    root_->destroyExtensionInstaller();
}

void Application::didFinishLaunching() {
    defaults_->set("NSQuitAlwaysKeepsWindows", false);
    window_->fitToScreen();
    window_->show();
    installer_->installAndConnect(2);
    root_->lifecycleManager()->start();
}

void Application::raiseWindow() {
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void Application::openProfileSettings() {
    ProfileSettingsView::show({*editorStore_, scheduler_, clipboardPasteboard(), testCommandEchoHost(*defaults_),
                               ApplicationPickerPlaces::fromEnvironment()});
}

}  // namespace kv::app
