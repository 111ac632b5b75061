/*
 * Builds the whole program in one constructor, then starts it, shows its windows and takes it down
 * again. Free functions first turn the options into activation backends, crash evidence and a
 * supervisor watch, with one choice, systemd or local supervisor, running through all of them.
 * Work on the activation thread posts its answers back to the GUI thread, where the models and the
 * lifecycle code use them. The constructor ends by wiring the ways of quitting to one quit
 * controller. Teardown leans on member order: lifecycle tasks are ended while the link is up, and
 * queued turns are drained before the scheduler goes.
 */
#include "app/Shell/Application.hpp"

#include "app/Ext/Lifecycle/LifecycleStatusModel.hpp"
#include "app/Ext/Lifecycle/Relaunch.hpp"
#include "app/Ext/Lifecycle/SleepWakeListener.hpp"
#include "platform/base/SystemClock.hpp"
#include "app/Models/AppFolders.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Models/ApplicationIcons.hpp"
#include "app/Models/ProfileEditor/EditorSettings.hpp"
#include "app/Views/ProfileEditor/ProfileSettingsView.hpp"
#include "platform/activation/ExtensionBackends.hpp"
#include "platform/activation/ProviderControlClient.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/activation/SupervisorWatch.hpp"
#include "platform/qt/Async.hpp"
#include "platform/qt/Task.hpp"
#include "public/Identifiers.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <functional>

#include <unistd.h>

#ifndef KV_APP_VERSION
// Has to be a string literal: the About text joins it to its neighbours by literal concatenation,
// so a std::string or a function call would not compile there.
#define KV_APP_VERSION "0.0.0"
#endif
#ifndef KV_LIBEXEC_DIR
#define KV_LIBEXEC_DIR "/usr/libexec/kestrelvane"
#endif
#ifndef KV_LIBEXEC_FROM_BIN
// Relative to the folder of the running executable, not to the working directory.
#define KV_LIBEXEC_FROM_BIN "../libexec/kestrelvane"
#endif

namespace kv::app {
namespace {

/// The application's identifier; its extension's is this followed by ".ext".
constexpr std::string_view kApplicationIdentifier = "com.quorvalis.kestrelvane";

// A folder already set in the link's settings wins; the application's folder fills in when it is
// empty.
XPCClientSettings withLogsDirectory(XPCClientSettings settings, const std::filesystem::path& directory) {
    if (settings.logsDirectory.empty()) settings.logsDirectory = directory;
    return settings;
}

// Both arguments are evaluated before the call, so a fallback such as installedProgram() looks at
// the file system even when the option is set.
std::filesystem::path orDefault(std::filesystem::path path, std::filesystem::path fallback) {
    return path.empty() ? std::move(fallback) : std::move(path);
}

/// An installed helper program: in the install prefix the running application belongs to
/// (<prefix>/bin/kestrelvane beside <prefix>/libexec/kestrelvane/), wherever that prefix was
/// installed, else in the prefix the application was built for.
std::filesystem::path installedProgram(std::string_view name) {
    std::error_code ec;
    // The kernel's link names the real executable, however the program was started. The error-code
    // overload keeps a failure from throwing out of the constructor; the built-in prefix is used
    // then.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // For /opt/kv/bin/kestrelvane and the name "tool" the joined path is
        // /opt/kv/bin/../libexec/kestrelvane/tool, which normalizes to
        // /opt/kv/libexec/kestrelvane/tool. The ".." is removed as text, without following
        // symbolic links.
        auto beside = (self.parent_path() / KV_LIBEXEC_FROM_BIN / name).lexically_normal();
        if (std::filesystem::is_regular_file(beside, ec)) return beside;
    }
    // Returned without a check that the file exists, so a missing helper shows up when a backend
    // tries to use it.
    return std::filesystem::path(KV_LIBEXEC_DIR) / name;
}

// The backend works on the given executor, the activation thread's, and gets a queue that moves
// its callbacks to the GUI thread. Each branch moves the executor and the queue once and returns,
// so neither is used after the move.
std::shared_ptr<kv::activation::ExtensionManager> makeExtensionManager(const Application::Options::Activation& options,
                                                                       asio::any_io_executor executor) {
    const kv::activation::ExtensionIdentity identity{ExtensionInstaller::extensionIdentifierFor(kApplicationIdentifier),
                                                     KV_APP_VERSION};
    kv::activation::CallbackQueue onGuiThread = [](std::function<void()> f) {
        kv::task::postToMainThread(std::move(f));
    };
    // The same test as in runsUnderSystemd(). The two must agree, or the crash evidence and the
    // supervisor watch would be built for a different backend than the one that runs the
    // extension.
    if (options.systemd.value_or(kv::activation::systemdIsRunning())) {
        kv::activation::SystemdSettings settings;
        settings.identity = identity;
        settings.helperProgram = orDefault(options.helperProgram, installedProgram("kestrelvane-activation-helper"));
        KV_INFO(appLog(), "扩展激活程序: " + settings.helperProgram.string());
        return std::make_shared<kv::activation::SystemdBackend>(std::move(executor), std::move(onGuiThread),
                                                                std::move(settings));
    }
    kv::activation::LocalSupervisorSettings settings;
    settings.identity = identity;
    settings.supervisorProgram = orDefault(options.supervisorProgram, installedProgram("kestrelvane-supervisor"));
    settings.runDirectory = orDefault(options.runDirectory, std::filesystem::path(kv::runDirectory()));
    // The extension installed beside that supervisor (a supervisor started through pkexec
    // takes its own installed extension instead).
    settings.extensionProgram = options.extensionProgram.empty() && options.supervisorProgram.empty()
                                    ? installedProgram("kestrelvane-ext")
                                    : options.extensionProgram;
    KV_INFO(appLog(), "扩展监督程序: " + settings.supervisorProgram.string() +
                          (settings.extensionProgram.empty() ? "" : "，扩展: " + settings.extensionProgram.string()));
    settings.extraEnvironment = options.extensionEnvironment;
    return std::make_shared<kv::activation::LocalSupervisorBackend>(std::move(executor), std::move(onGuiThread),
                                                                    std::move(settings));
}

// A run folder of /tmp/run gives /tmp/run/provider-control.sock. The folder is the one the local
// supervisor gets from makeExtensionManager(), so overriding it moves both together.
kv::activation::LineEndpoint controlEndpoint(const Application::Options::Activation& options) {
    kv::activation::LineEndpoint endpoint;
    endpoint.socketPath = options.runDirectory.empty() ? kv::activation::defaultControlSocketPath()
                                                       : options.runDirectory / "provider-control.sock";
    return endpoint;
}

// Every wait of a shut-down manager or coordinator ends in a queued turn; only a crash-log
// query still running may take longer (it bounds itself).
constexpr std::chrono::seconds kTaskUnwindBound{10};

/// Runs the GUI thread's events (no user input) until `done` holds or `bound` has passed.
void runTurnsUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    // Only the GUI thread can run its own events; from another thread, or without an application
    // object, the function returns at once and `done` may still be false.
    auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) return;
    QDeadlineTimer deadline(bound);
    QTimer wake;  // ends the last wait for events at the deadline
    wake.setSingleShot(true);
    wake.start(bound);
    // The condition is tested before the deadline, so work that is already finished returns
    // without running an event, and work that finishes in the last turn is not reported as still
    // running.
    while (!done()) {
        if (deadline.hasExpired()) {
            KV_WARNING(appLog(), "lifecycle tasks still running at shutdown");
            return;
        }
        // Waiting for events avoids a busy loop. Leaving out user input keeps a click or key press
        // from starting new work in objects that are being torn down.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
    }
}

/// The log configured from the stored level, then the folder of the log files.
std::filesystem::path configuredLogsDirectory(UserDefaults& defaults, std::filesystem::path folder) {
    // Runs inside the initializer of logsDirectory_, after defaults_ exists and before the later
    // members are built. Some of those log while they are constructed, as makeExtensionManager()
    // does, so the stored level must be in force by then.
    configureAppLog(storedLogLevel(defaults));
    return folder.empty() ? logDirectoryURL() : std::move(folder);
}

bool runsUnderSystemd(const Application::Options::Activation& options) {
    return options.systemd.value_or(kv::activation::systemdIsRunning());
}

/// Where the local supervisor records the extension's exits; empty under systemd.
std::filesystem::path supervisorExitsFile(const Application::Options::Activation& options) {
    // The empty path doubles as the sign for systemd that makeCrashEvidence() and
    // makeSupervisorWatch() test. Otherwise they take its parent folder to find the command
    // socket, so the exits file has to lie directly in the run folder.
    if (runsUnderSystemd(options)) return {};
    return kv::activation::SupervisorPaths{orDefault(options.runDirectory, std::filesystem::path(kv::runDirectory()))}
        .exits();
}

/// One command on the supervisor's command socket, bounded by `bound`; the answer or the
/// exchange's error on the GUI thread.
SupervisorStatusWatch::Command supervisorCommand(const std::filesystem::path& supervisorExits,
                                                 asio::any_io_executor executor, std::chrono::milliseconds bound,
                                                 const kv::Clock& clock) {
    const kv::activation::LineEndpoint endpoint{
        kv::activation::SupervisorPaths{supervisorExits.parent_path()}.commandSocket(), {0, ::geteuid()}, bound};
    // The command can be called many times, so executor and endpoint are held by value. The clock
    // is held by reference and must outlive every copy of the command; the application's clock
    // does.
    return [executor, endpoint, &clock](
               nlohmann::json request,
               std::function<void(std::optional<nlohmann::json>, std::optional<kv::Error>)> done) {
        kv::activation::ProviderControlClient client(executor, endpoint, clock);
        client.send(std::move(request),
                    [done = std::move(done)](std::optional<kv::Error> error, nlohmann::json answer) {
                        // On an error the answer is dropped, so the receiver gets either a value
                        // or an error, not both.
                        std::optional<nlohmann::json> result;
                        if (!error) result = std::move(answer);
                        kv::task::postToMainThread(
                            [done, result = std::move(result), error = std::move(error)] { done(result, error); });
                    });
    };
}

std::unique_ptr<CrashEvidence> makeCrashEvidence(const std::filesystem::path& supervisorExits,
                                                 kv::task::Scheduler& scheduler, asio::any_io_executor executor) {
    // Under systemd there is no supervisor to ask, so the evidence comes from the journal and the
    // executor goes unused.
    if (supervisorExits.empty()) return std::make_unique<JournalCrashQuery>(JournalQuerySettings{}, scheduler);
    // The supervisor's "awaitReady" answers once its current or restarted extension is ready.
    auto exchange =
        supervisorCommand(supervisorExits, std::move(executor), std::chrono::seconds(30), scheduler.clock());
    // Reduces the two-argument completion to one: the error is discarded, and a failed or
    // timed-out exchange reaches the crash records as an empty answer.
    auto command = [exchange](nlohmann::json request, std::function<void(std::optional<nlohmann::json>)> done) {
        exchange(std::move(request), [done = std::move(done)](std::optional<nlohmann::json> answer,
                                                              std::optional<kv::Error>) { done(std::move(answer)); });
    };
    // The supervisor dates its records with the system's clock: they are compared with that.
    const kv::Clock& supervisorsClock = kv::systemClock();
    return std::make_unique<SupervisorCrashRecords>(SupervisorRecordSettings{supervisorExits}, supervisorsClock,
                                                    scheduler, std::move(command));
}

std::unique_ptr<SupervisorWatch> makeSupervisorWatch(const std::filesystem::path& supervisorExits,
                                                     kv::task::Scheduler& scheduler, asio::any_io_executor executor) {
    // The null pointer is passed on to the lifecycle manager's services as it is, and there means
    // that no supervisor is watched.
    if (supervisorExits.empty()) return nullptr;
    const kv::activation::LineEndpoint endpoint{
        kv::activation::SupervisorPaths{supervisorExits.parent_path()}.commandSocket(),
        {0, ::geteuid()},
        std::chrono::seconds(3)};
    // `heard` and `ended` are copied into the callbacks because they are called long after this
    // function has returned.
    SupervisorStatusWatch::Watch watch = [executor, endpoint](int, auto heard, auto ended) {
        // The supervisor's lines arrive on the activation thread; they are read on the GUI thread.
        return kv::activation::startSupervisorWatch(
            executor, endpoint, std::chrono::seconds(30),
            {[heard](const kv::activation::SupervisorState& state) {
                 // The state is copied into the posted call, since that call runs later and on
                 // another thread than the one that delivered the reference.
                 kv::task::postToMainThread([heard, state] { heard(state); });
             },
             [ended](bool, std::string) { kv::task::postToMainThread(ended); }});
    };
    return std::make_unique<SupervisorStatusWatch>(
        supervisorCommand(supervisorExits, executor, std::chrono::seconds(3), scheduler.clock()), scheduler,
        std::chrono::seconds(5), std::move(watch));
}

/// The lifecycle journal behind the views' reading interface.
class JournalReader final : public LifecycleJournal {
public:
    // Signal is connected to signal, so a change in the logger reaches the views with no slot
    // between. The logger is held by reference and must outlive the reader; journal_ is declared
    // well above journalReader_.
    explicit JournalReader(LifecycleEventLogger& journal) : journal_(journal) {
        QObject::connect(&journal_, &LifecycleEventLogger::eventsChanged, this, &LifecycleJournal::eventsChanged);
    }
    const std::vector<LifecycleEvent>& events() const override { return journal_.events(); }

private:
    LifecycleEventLogger& journal_;
};

}  // namespace

// Initializers run in the order of the member declarations, whatever order this list has. The
// folders and the link's settings are moved out of `options` once each, while `options.activation`
// is read by several initializers and must stay intact. Members absent from the list, such as the
// scheduler and the activation thread, are built from their declarations at their place in that
// order.
Application::Application(Options options, const kv::Clock& clock)
    : clock_(clock),
      defaults_(options.settingsFile),
      logsDirectory_(configuredLogsDirectory(defaults_, std::move(options.logsDirectory))),
      connections_(std::make_unique<ConnectionManager>(scheduler_)),
      xpcClient_(withLogsDirectory(std::move(options.link), logsDirectory_), scheduler_, *connections_, notifications_),
      dnsEvents_(xpcClient_),
      pushDelegate_(ExtensionPushDelegate::create(
          *connections_, dnsEvents_, nullptr, clock_,
          [icons = std::make_shared<ApplicationIcons>(ApplicationPickerPlaces::fromEnvironment())](
              const std::string& source) -> std::optional<std::string> { return icons->iconFor(source); })),
      journal_(logsDirectory_, appLog(), &notifications_, clock_),
      extensionManager_(makeExtensionManager(options.activation, activationThread_.executor())),
      control_(activationThread_.executor(), controlEndpoint(options.activation), clock_),
      proxyManager_(
          orDefault(options.activation.proxyConfigurationFile, appConfigDirectory() / "proxy-configurations.json"),
          control_),
      installerLink_(xpcClient_),
      profiles_(std::move(options.profileFolders), defaults_, xpcClient_, scheduler_),
      downloader_(scheduler_),
      logArchive_(defaults_, logsDirectory_, scheduler_),
      panels_(defaults_, scheduler_),
      alerts_(scheduler_),
      viewModel_(profiles_, defaults_, ViewModel::Services{scheduler_, panels_, logArchive_, downloader_, clock_}),
      editorStore_(viewModel_),
      logLevels_(defaults_),
      updater_(defaults_, downloader_, alerts_, KV_APP_VERSION),
      installerHost_(viewModel_, [this] { quit_.requestQuit(); }),
      installer_(ExtensionInstaller::Settings{ExtensionInstaller::extensionIdentifierFor(kApplicationIdentifier)},
                 ExtensionInstaller::Services{*extensionManager_, proxyManager_, installerLink_, installerHost_,
                                              lifecycleAlerts_, pushDelegate_, scheduler_, appLog(), &journal_}),
      extensionControl_(installer_, xpcClient_, scheduler_),
      supervisorExits_(supervisorExitsFile(options.activation)),
      lifecycleLink_(xpcClient_),
      lifecycleInstaller_(installer_),
      recoveryLink_(std::make_shared<XPCClientRecoveryLink>(xpcClient_)),
      coordinator_(WakeupRecoveryCoordinator::create(
          {recoveryLink_, pushDelegate_,
           [this](std::function<void(bool)> completion) {
               // A coroutine lambda without captures: the model reference and the completion are
               // parameters, which live in the coroutine's frame. Captures would live in the
               // lambda object, which is gone when this callback returns, while the coroutine may
               // still be suspended.
               auto resend = [](ViewModel& model, std::function<void(bool)> done) -> kv::task::Async<void> {
                   bool sent = false;
                   // A failure is logged and leaves `sent` false, so the completion is still
                   // called and the recovery that waits for it gets an answer.
                   try {
                       auto reloaded = model.reloadOrResendActiveProfile();
                       sent = co_await reloaded;
                   } catch (const std::exception& e) {
                       KV_ERROR(appLog(), std::string("re-sending the active profile failed: ") + e.what());
                   }
                   done(sent);
               };
               kv::task::detach(resend(viewModel_, std::move(completion)));
           }},
          scheduler_)),
      crashEvidence_(makeCrashEvidence(supervisorExits_, scheduler_, activationThread_.executor())),
      supervisorWatch_(makeSupervisorWatch(supervisorExits_, scheduler_, activationThread_.executor())),
      manager_([this] {
          // The remaining fields are assigned after the aggregate is built, hence the lambda
          // called on the spot. The references point to members declared above manager_, which
          // therefore outlive the application's hold on it.
          LifecycleManager::Services services{lifecycleLink_,
                                              lifecycleInstaller_,
                                              journal_,
                                              lifecycleAlerts_,
                                              installerHost_,
                                              *crashEvidence_,
                                              std::make_shared<CoordinatorRecovery>(coordinator_),
                                              scheduler_,
                                              appLog(),
                                              clock_};
          services.applicationIdentifier = std::string(kApplicationIdentifier);
          services.applicationVersion = KV_APP_VERSION;
          services.supervisor = supervisorWatch_.get();
          // The manager is shared: the sleep listeners below get a pointer to its wake part that
          // shares ownership of the whole manager, so that part cannot disappear under them.
          return LifecycleManager::create(std::move(services));
      }()),
      managerAttached_(*manager_, *coordinator_, *pushDelegate_, xpcClient_),
      sleepMonitor_(sleepWakeListeners(std::shared_ptr<lifecycle::WakeRecovery>(manager_, &manager_->wake()), appLog(),
                                       {clock_, {}}),
                    {.busAddress = options.sleepBusAddress, .inhibitorWhy = "保存扩展状态"}, appLog()),
      termination_(manager_->termination()),
      // The quit sequence has stopped the extension and saved its configuration disabled before
      // its last step, which starts the new instance when the manager asked for one.
      quit_(extensionControl_, &termination_, alerts_, scheduler_,
            [this] {
                // Tested in the last step and not when the quit was requested, so a relaunch asked
                // for while the sequence was running still counts.
                if (installerHost_.relaunchRequested()) {
                    std::vector<std::string> arguments;
                    const auto given = QCoreApplication::arguments();
                    // Starts at 1 because the first argument is the program's own name, which is
                    // passed separately: "kestrelvane --a b" hands on "--a" and "b".
                    for (qsizetype i = 1; i < given.size(); ++i) arguments.push_back(given[i].toStdString());
                    relaunchApplication(applicationProgramPath(), arguments);
                }
                // Ends the event loop and returns here; the members are destroyed afterwards, when
                // the application object goes, and the process's exit code is 0.
                QCoreApplication::exit(0);
            }),
      lifecycleStatus_(std::make_unique<LifecycleStatusModel>(manager_->core(), manager_->starts(),
                                                              manager_->settings(), manager_->notices(), journal_)),
      journalReader_(std::make_unique<JournalReader>(journal_)),
      window_(viewModel_, *connections_, *lifecycleStatus_, *journalReader_, [this] { openProfileSettings(); }),
      menus_(*window_.menuBar(), logLevels_, updater_,
             AppMenus::Actions{[this] {
                                   QMessageBox::about(&window_, QStringLiteral("About Kestrelvane"),
                                                      QStringLiteral("Kestrelvane " KV_APP_VERSION
                                                                     "\nRule-based per-application proxy router."));
                               },
                               [this] { quit_.requestQuit(); }}) {
    // The presenters are built before the window because the view model, updater and installer
    // need them, so they can learn of their window only now.
    panels_.setWindow(&window_);
    alerts_.setWindow(&window_);
    lifecycleAlerts_.setWindow(&window_);
    // Closing the window is a request to quit, which goes through the same controller as the menu,
    // the signals, the session's end and the installer host.
    QObject::connect(&window_, &MainWindow::closeRequested, &quit_, &QuitController::requestQuit);
    // With quit_ as the context object, Qt drops the connection when the controller is destroyed,
    // so the lambda is not called after that.
    QObject::connect(&signals_, &QuitSignals::quitRequested, &quit_, [this](int number) {
        KV_INFO(appLog(), "quit requested by signal " + std::to_string(number));
        quit_.requestQuit();
    });
    // The desktop's logout: the session manager asks the application to save its data.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // By default Qt ends the event loop when the last window closes, which would cut the quit
        // sequence short before the extension is stopped.
        gui->setQuitOnLastWindowClosed(false);
        QObject::connect(gui, &QGuiApplication::commitDataRequest, &quit_, [this](QSessionManager&) {
            KV_INFO(appLog(), "quit requested by the session's end");
            quit_.requestQuit();
        });
    }
}

// Defined here and not in the header because the connections are held through a pointer to a type
// the header only declares; deleting it needs the full definition.
Application::~Application() = default;

// Needs the fully built object and is called after launching. The window is fitted before it is
// shown, so it first appears at its final size, and it is on screen before the installation can
// raise an alert over it.
void Application::didFinishLaunching() {
    defaults_.set("NSQuitAlwaysKeepsWindows", false);
    window_.fitToScreen();
    window_.show();
    extensionControl_.installAndConnect(2);
    manager_->start();
}

void Application::raiseWindow() {
    // Un-minimizes the window first, as raising alone would leave it minimized. Raising changes
    // the stacking order, and activating asks the window system for the keyboard focus.
    window_.showNormal();
    window_.raise();
    window_.activateWindow();
}

void Application::openProfileSettings() {
    // The echo host and the picker's places are worked out at each opening, so a changed setting
    // takes effect the next time the window is opened.
    ProfileSettingsView::show({editorStore_, scheduler_, clipboardPasteboard(), testCommandEchoHost(defaults_),
                               ApplicationPickerPlaces::fromEnvironment()});
}

Application::LifecycleAttachment::LifecycleAttachment(LifecycleManager& manager, WakeupRecoveryCoordinator& coordinator,
                                                      ExtensionPushDelegate& pushes, XPCClient& link)
    : manager_(manager), coordinator_(coordinator), pushes_(pushes) {
    manager_.observeLink(link);
    // The delegate is shared and can outlive the manager, so this pointer has to be taken back in
    // the destructor.
    pushes_.setLifecycle(&manager_.crashWatch());
}

Application::LifecycleAttachment::~LifecycleAttachment() {
    // Pushes are cut off first, because the event turns run below could otherwise deliver one to a
    // crash watch that is shutting down. Both shutdowns come before the wait, which ends when
    // manager and coordinator are both idle or the bound has passed.
    pushes_.setLifecycle(nullptr);
    manager_.shutdown();
    coordinator_.shutdown();
    // The ended waits resume in later turns: they unwind here, while the link they were
    // started on is still up, so that nothing of theirs is left for after the link.
    runTurnsUntil([this] { return manager_.isIdle() && coordinator_.isIdle(); }, kTaskUnwindBound);
}

Application::QueuedTurnsDrain::~QueuedTurnsDrain() {
    auto* app = QCoreApplication::instance();
    // Delivers the queued calls addressed to the application object and does not wait for new
    // ones, unlike runTurnsUntil(). Events for other receivers stay queued, and the thread check
    // is there because Qt lets only the receiver's own thread send its posted events.
    if (app && QThread::currentThread() == app->thread()) QCoreApplication::sendPostedEvents(app, QEvent::MetaCall);
}

}  // namespace kv::app
