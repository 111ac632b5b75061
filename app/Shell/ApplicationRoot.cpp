/*
 * Builds the application's long-lived objects in the constructor's initializer list and takes them
 * apart in an order that leaves nothing pointing at a dead object. One decision, systemd or local
 * supervisor, picks both the backend that activates the extension and, later, the place crash
 * evidence is read from. The installer and the lifecycle manager come afterwards through their
 * create calls, installer first, because they need the shell's host and alerts. Teardown runs the
 * other way: the manager is shut down, the GUI thread's events run until its tasks have ended, and
 * then the installer goes.
 */
#include "app/Shell/ApplicationRoot.hpp"

#include "app/Ext/Lifecycle/SleepWakeListener.hpp"
#include "app/Models/AppFolders.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/ApplicationIcons.hpp"
#include "platform/activation/ExtensionBackends.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/qt/Task.hpp"
#include "public/Identifiers.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <functional>

#ifndef KV_APP_VERSION
// Fallback for builds that define no version. The value goes into the extension's expected
// identity and into the lifecycle manager's services.
#define KV_APP_VERSION "0.0.0"
#endif
#ifndef KV_LIBEXEC_DIR
#define KV_LIBEXEC_DIR "/usr/libexec/kestrelvane"
#endif
#ifndef KV_LIBEXEC_FROM_BIN
// Relative to the folder that holds the running executable, not to the working directory.
#define KV_LIBEXEC_FROM_BIN "../libexec/kestrelvane"
#endif

namespace kv::app {

namespace {

/// The application's identifier; its extension's is this followed by ".ext".
constexpr std::string_view kApplicationIdentifier = "com.quorvalis.kestrelvane";

// Fills in the folder when the link's settings name none, so a folder set explicitly for the link
// wins over the application's.
XPCClientSettings withLogsDirectory(XPCClientSettings settings, const std::filesystem::path& directory) {
    if (settings.logsDirectory.empty()) settings.logsDirectory = directory;
    return settings;
}

// Both arguments are evaluated before the call, so the fallback's work, such as the file checks in
// installedProgram(), happens even when `path` is set.
std::filesystem::path orDefault(std::filesystem::path path, std::filesystem::path fallback) {
    return path.empty() ? std::move(fallback) : std::move(path);
}

/// An installed helper program: in the install prefix the running application belongs to
/// (<prefix>/bin/kestrelvane beside <prefix>/libexec/kestrelvane/), wherever that prefix was
/// installed, else in the prefix the application was built for.
std::filesystem::path installedProgram(std::string_view name) {
    // The error_code overloads keep a failed lookup from throwing; a failure leads to the built-in
    // prefix below.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // With the default macros, /opt/kv/bin/kestrelvane and "kestrelvane-ext" give
        // /opt/kv/bin/../libexec/kestrelvane/kestrelvane-ext, normalized to
        // /opt/kv/libexec/kestrelvane/kestrelvane-ext. Just the parent folder of the link's target
        // is used, so the " (deleted)" that Linux appends once the binary has been replaced does
        // no harm.
        auto beside = (self.parent_path() / KV_LIBEXEC_FROM_BIN / name).lexically_normal();
        if (std::filesystem::is_regular_file(beside, ec)) return beside;
    }
    // Returned without checking that the file exists, so a missing helper shows up when the
    // backend tries to use it.
    return std::filesystem::path(KV_LIBEXEC_DIR) / name;
}

// Both backends get the same identity, executor and callback queue. The supervisor, extension and
// environment options have no effect in the systemd branch, and helperProgram has none in the
// local one.
std::shared_ptr<kv::activation::ExtensionManager> makeExtensionManager(const ApplicationOptions::Activation& options,
                                                                       asio::any_io_executor executor) {
    const kv::activation::ExtensionIdentity identity{ExtensionInstaller::extensionIdentifierFor(kApplicationIdentifier),
                                                     KV_APP_VERSION};
    // The executor passed in belongs to the activation thread. This queue is the way back: what a
    // backend puts on it is posted to the main thread, where the GUI objects live.
    kv::activation::CallbackQueue onGuiThread = [](std::function<void()> f) {
        kv::task::postToMainThread(std::move(f));
    };
    // An explicit option wins over detection. The constructor repeats this expression for
    // supervisorExits_, and the two must stay the same, or crash evidence would be sought where
    // the chosen backend leaves none.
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
    // The constructor builds the supervisor's exits path from this same option and default; change
    // them together.
    settings.runDirectory = orDefault(options.runDirectory, std::filesystem::path(kv::runDirectory()));
    // The extension installed beside that supervisor (a supervisor started through pkexec
    // takes its own installed extension instead).
    settings.extensionProgram = options.extensionProgram.empty() && options.supervisorProgram.empty()
                                    ? installedProgram("kestrelvane-ext")
                                    : options.extensionProgram;
    // The extension is empty here when the caller named a supervisor but no extension; the message
    // then leaves it out.
    KV_INFO(appLog(), "扩展监督程序: " + settings.supervisorProgram.string() +
                          (settings.extensionProgram.empty() ? "" : "，扩展: " + settings.extensionProgram.string()));
    settings.extraEnvironment = options.extensionEnvironment;
    return std::make_shared<kv::activation::LocalSupervisorBackend>(std::move(executor), std::move(onGuiThread),
                                                                    std::move(settings));
}

// Used under either backend. A run directory of /tmp/kv gives /tmp/kv/provider-control.sock.
kv::activation::LineEndpoint controlEndpoint(const ApplicationOptions::Activation& options) {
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
    // Without an application object, or on another thread, this returns at once without testing
    // `done`, and the caller's teardown goes on.
    auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) return;
    QDeadlineTimer deadline(bound);
    QTimer wake;  // ends the last wait for events at the deadline
    wake.setSingleShot(true);
    wake.start(bound);
    // Tested before the first wait, so work that is already finished runs no events. Passing the
    // bound logs a warning and returns normally; the caller cannot tell the two endings apart.
    while (!done()) {
        if (deadline.hasExpired()) {
            KV_WARNING(appLog(), "lifecycle tasks still running at shutdown");
            return;
        }
        // Waiting for events avoids a busy loop, and `done` is tested again after each round.
        // Clicks and key presses stay queued, so the user cannot start new work in the middle of a
        // teardown.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
    }
}

}  // namespace

// Members are initialized in the order the header declares them, whatever the order written here.
// `options` is moved from piece by piece: the logs folder, the link and the clock are moved, while
// `activation` is read several times and must stay intact. kv::app::logsDirectory() is qualified
// because the plain name would find the member accessor. The shared installations come last, so
// shared() does not hand out an object before it is built. The installer and the lifecycle objects
// stay null until their create calls.
ApplicationRoot::ApplicationRoot(ApplicationOptions options)
    : logsDirectory_(options.logsDirectory.empty() ? kv::app::logsDirectory() : std::move(options.logsDirectory)),
      connections_(scheduler_),
      xpcClient_(withLogsDirectory(std::move(options.link), logsDirectory_), scheduler_, connections_, notifications_),
      dnsEvents_(xpcClient_),
      pushDelegate_(InstallerPushDelegate::create(
          connections_, dnsEvents_, nullptr,
          [icons = std::make_shared<ApplicationIcons>(ApplicationPickerPlaces::fromEnvironment())](
              const std::string& source) -> std::optional<std::string> { return icons->iconFor(source); })),
      journal_(std::make_unique<LifecycleEventLogger>(logsDirectory_, appLog(), &notifications_)),
      extensionManager_(makeExtensionManager(options.activation, activationThread_.executor())),
      control_(activationThread_.executor(), controlEndpoint(options.activation)),
      proxyManager_(
          orDefault(options.activation.proxyConfigurationFile, appConfigDirectory() / "proxy-configurations.json"),
          control_),
      installerLink_(xpcClient_),
      supervisorExits_(options.activation.systemd.value_or(kv::activation::systemdIsRunning())
                           ? std::filesystem::path()
                           : kv::activation::SupervisorPaths{orDefault(options.activation.runDirectory,
                                                                       std::filesystem::path(kv::runDirectory()))}
                                 .exits()),
      lifecycleClock_(std::move(options.lifecycleClock)),
      lifecycleLink_(xpcClient_),
      connectionsInstalled_(connections_, "ConnectionManager"),
      xpcClientInstalled_(xpcClient_, "XPCClient"),
      dnsEventsInstalled_(dnsEvents_, "DNSRuntimeEventManager"),
      journalInstalled_(*journal_, "LifecycleEventLogger") {}

// The installations go first (reverse declaration order), so nothing reaches an
// object through shared() while it is being destroyed.
ApplicationRoot::~ApplicationRoot() { destroyExtensionInstaller(); }

// A repeated call returns the existing installer and ignores the new host and alerts; replacing
// them takes destroyExtensionInstaller() first.
ExtensionInstaller& ApplicationRoot::createExtensionInstaller(InstallerHost& host, AlertPresenter& alerts) {
    if (installer_) return *installer_;
    installer_ = std::make_unique<ExtensionInstaller>(
        ExtensionInstaller::Settings{ExtensionInstaller::extensionIdentifierFor(kApplicationIdentifier)},
        ExtensionInstaller::Services{*extensionManager_, proxyManager_, installerLink_, host, alerts, pushDelegate_,
                                     scheduler_, appLog(), journal_.get()});
    // Published once construction has succeeded, so a constructor that throws leaves nothing
    // installed.
    installerInstalled_ = SharedInstance<ExtensionInstaller>::Installation(*installer_, "ExtensionInstaller");
    return *installer_;
}

// The manager reaches the installer through lifecycleInstaller_, so it must go first. The shared
// installation is withdrawn before the object it refers to is deleted. Calling this again does
// nothing, which the destructor relies on after an explicit call.
void ApplicationRoot::destroyExtensionInstaller() {
    destroyLifecycleManager();
    installerInstalled_.reset();
    installer_.reset();
}

// A repeated call returns the existing manager and ignores its arguments. Otherwise the parts are
// built before the manager that refers to them, and the sources of events are connected after it
// exists.
LifecycleManager& ApplicationRoot::createLifecycleManager(LifecycleHost& host, AlertPresenter& alerts,
                                                          WakeupRecoveryCoordinator::ProfileResend resend,
                                                          QDBusConnection sleepBus) {
    if (manager_) return *manager_;
    // lifecycleInstaller_ below dereferences installer_, so a wrong call order ends in an
    // exception instead of a null dereference.
    if (!installer_) throw std::logic_error("the lifecycle manager needs the extension installer first");
    lifecycleInstaller_ = std::make_unique<ExtensionInstallerLifecycle>(*installer_);
    recoveryLink_ = std::make_shared<XPCClientRecoveryLink>(xpcClient_);
    coordinator_ = WakeupRecoveryCoordinator::create({recoveryLink_, pushDelegate_, std::move(resend)}, scheduler_);
    // An empty path means systemd was chosen, so crashes are looked up in the journal; otherwise
    // the local supervisor's exit records are read.
    if (supervisorExits_.empty())
        crashEvidence_ = std::make_unique<JournalCrashQuery>(JournalQuerySettings{}, scheduler_);
    else
        crashEvidence_ = std::make_unique<SupervisorCrashRecords>(supervisorExits_);
    // The clock is not moved from, because the sleep listeners below get the same one.
    LifecycleManager::Services services{lifecycleLink_,
                                        *lifecycleInstaller_,
                                        *journal_,
                                        alerts,
                                        host,
                                        *crashEvidence_,
                                        std::make_shared<CoordinatorRecovery>(coordinator_),
                                        scheduler_,
                                        appLog(),
                                        lifecycleClock_};
    services.applicationIdentifier = std::string(kApplicationIdentifier);
    services.applicationVersion = KV_APP_VERSION;
    manager_ = LifecycleManager::create(std::move(services));
    manager_->observeLink(xpcClient_);
    // A raw pointer, which destroyLifecycleManager() clears before the manager goes.
    pushDelegate_->setLifecycle(manager_.get());
    // Comes last because its listeners are built on manager_; teardown removes it first for the
    // same reason.
    sleepMonitor_ = std::make_unique<SleepMonitor>(sleepWakeListeners(manager_, appLog(), {lifecycleClock_, {}}),
                                                   std::move(sleepBus));
    return *manager_;
}

void ApplicationRoot::destroyLifecycleManager() {
    // Sleep and wake events and the extension's pushes are cut off before the shutdown, so neither
    // reaches a manager that is ending.
    sleepMonitor_.reset();
    if (!manager_) return;
    pushDelegate_->setLifecycle(nullptr);
    manager_->shutdown();
    coordinator_->shutdown();
    // The ended waits resume in later turns: they unwind here, while the link they were
    // started on is still up, so that nothing of theirs is left for after the link.
    runTurnsUntil([this] { return manager_->isIdle() && coordinator_->isIdle(); }, kTaskUnwindBound);
    // The manager was given references to crashEvidence_ and lifecycleInstaller_, and the
    // coordinator was given recoveryLink_, so the users are released before what they use.
    manager_.reset();
    coordinator_.reset();
    crashEvidence_.reset();
    recoveryLink_.reset();
    lifecycleInstaller_.reset();
}

// Delivers the queued calls addressed to the application object and nothing else: no timers, no
// input and no waiting. Posted events may be sent only from the receiver's own thread, hence the
// check.
ApplicationRoot::QueuedTurnsDrain::~QueuedTurnsDrain() {
    auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) QCoreApplication::sendPostedEvents(app, QEvent::MetaCall);
}

}  // namespace kv::app
