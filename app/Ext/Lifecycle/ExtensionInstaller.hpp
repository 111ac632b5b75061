#pragma once
// Brings the extension into service: activation (with the replacement decision by version and a
// time-out), then the saved transparent-proxy configuration and its tunnel, then the link. One
// installation runs at a time; later callers wait for its outcome; each failed attempt with
// retries left asks the user, and the last one offers a log export and ends the process.
//
// Everything runs on the GUI thread. Each activation run has a generation: request callbacks and
// time-outs of an earlier run never decide a later one, and a run's time-outs end with it.

#include "app/Ext/Lifecycle/AlertPresenter.hpp"
#include "app/Ext/Lifecycle/InstallerServices.hpp"
#include "platform/async/Error.hpp"
#include "platform/activation/ExtensionRequest.hpp"
#include "platform/activation/TransparentProxyManager.hpp"
#include "platform/log/Log.hpp"
#include "platform/qt/Cancellation.hpp"
#include "platform/qt/Scheduler.hpp"
#include "platform/qt/Task.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv::app {

class AppCommunicationDelegate;
class LifecycleEventLogger;

class ExtensionInstaller {
public:
    enum class InstallationError {
        installationFailed,
        connectionFailed,
        systemExtensionNotAllowed,
        userRejected,
        unknownError
    };
    /// An installer error, or the platform's error unchanged.
    using Failure = std::variant<InstallationError, kv::Error>;

    struct InstallationResult {
        std::optional<Failure> failure;  // none: success
        /// Why it failed, for people: which program or step, what it said. Explanation only:
        /// results compare by their failure.
        std::string cause;

        static InstallationResult success() { return {}; }
        static InstallationResult failed(Failure failure, std::string cause = {}) {
            return {std::move(failure), std::move(cause)};
        }
        bool succeeded() const { return !failure; }
        /// The cause, or the failure's printed form when there is none.
        std::string describedCause() const;
        bool operator==(const InstallationResult& other) const { return failure == other.failure; }
    };
    using InstallationCompletion = std::function<void(const InstallationResult&)>;

    struct Settings {
        /// The application's identifier followed by ".ext".
        std::string extensionIdentifier;
        std::chrono::milliseconds activationTimeout{30000};
        /// Bound of each step of the configuration start and stop (save, tunnel start).
        std::chrono::milliseconds configurationTimeout{30000};
    };

    struct Services {
        kv::activation::ExtensionManager& extensionManager;
        kv::activation::TransparentProxyManager& proxyManager;
        InstallerLink& link;
        InstallerHost& host;
        AlertPresenter& alerts;
        /// The receiver of the extension's pushes; the installer owns it.
        std::shared_ptr<AppCommunicationDelegate> pushDelegate;
        kv::task::Scheduler& scheduler;  // the GUI thread's
        kv::log::Logger& log;            // the application's "app" logger
        /// Hears of each failed attempt with its cause; may be null.
        LifecycleEventLogger* journal = nullptr;
    };

    ExtensionInstaller(Settings settings, Services services);
    ~ExtensionInstaller();
    ExtensionInstaller(const ExtensionInstaller&) = delete;
    ExtensionInstaller& operator=(const ExtensionInstaller&) = delete;


    /// The identifier of the extension of an application.
    static std::string extensionIdentifierFor(std::string_view applicationIdentifier);

    /// Starts an installation unless one runs; `completion` (when given) gets the outcome of the
    /// running or new installation, or of the retry the user starts after a failure. An
    /// installation started with `askUser` false shows no dialog: its failure goes to the
    /// completions at once. Once the quit began nothing starts: the completion gets the failure.
    void installAndConnect(int maxRetries, InstallationCompletion completion = {}, bool askUser = true);
    /// The quit has begun: no installation starts, and a running one never reaches start().
    void beginTermination() { isTerminating_ = true; }
    bool isTerminating() const { return isTerminating_; }
    void completePendingInstallations(const InstallationResult& result);
    /// The activation with its time-out, then start().
    void run(InstallationCompletion completion);
    /// Saves and enables the configuration for the extension and starts its tunnel.
    void start(std::function<void(std::optional<kv::Error>)> completion);
    /// Opens the link; on success the main window's model loads the profiles.
    void connectExtension(InstallationCompletion completion);
    /// The quit routine: begins the termination, closes the link and, once a start() in
    /// flight has ended, disables the configuration start() selected.
    void stop(std::function<void(std::optional<kv::Error>)> completion);
    /// After "exists but cannot activate": deactivates, with its own time-out.
    void reactivateExtension();
    void showInstallationFailedAlert(int maxRetries);
    void showRetryFailedDialog(const Failure& error);

    // ---- for the lifecycle manager and tests

    const std::shared_ptr<AppCommunicationDelegate>& pushDelegate() const { return services_.pushDelegate; }
    bool isInstalling() const { return isInstalling_; }
    std::size_t pendingCompletionCount() const { return pendingCompletionHandlers_.size(); }
    const Settings& settings() const { return settings_; }

private:
    class RequestDelegate;
    struct Run {
        std::uint64_t generation = 0;
        bool hasCompletedInstallation = false;
        bool extensionExists = false;
        bool retainedExistingExtension = false;
        std::optional<kv::task::Replier<InstallationResult>> installationCompletion;
        kv::task::ScheduledCall activationTimeout;
        kv::task::ScheduledCall reactivationTimeout;
    };

    kv::task::Task installationTask(int maxRetries, bool askUser);
    kv::task::Task runTask(InstallationCompletion completion);
    kv::task::Task startTask(std::function<void(std::optional<kv::Error>)> completion);
    kv::task::Task stopTask(std::function<void(std::optional<kv::Error>)> completion);
    /// Saves through the proxy manager and waits, bounded, for its completion.
    kv::task::ReplyWait<std::optional<kv::Error>> save(kv::activation::TransparentProxyConfiguration& configuration);
    void submit(const kv::activation::Request& request);
    /// Says why an attempt failed: the application log, the journal, the next dialog.
    void reportFailure(const InstallationResult& result, int maxRetries);

    /// The current run when `request` belongs to it.
    Run* runOf(const kv::activation::Request& request);
    /// Delivers unless the run's result was delivered already.
    void deliverByRule(Run& run, const InstallationResult& result);
    /// Ends the run with `result`: its time-outs go, its waiting run() resumes.
    void complete(Run& run, const InstallationResult& result);

    void requestNeedsUserApproval(const kv::activation::Request& request);
    void requestDidFinish(const kv::activation::Request& request, kv::activation::RequestResult result);
    void requestDidFail(const kv::activation::Request& request, const kv::Error& error);
    kv::activation::ReplacementAction actionForReplacing(const kv::activation::Request& request,
                                                         const kv::activation::ExtensionProperties& existing,
                                                         const kv::activation::ExtensionProperties& replacement);

    Settings settings_;
    Services services_;
    std::shared_ptr<RequestDelegate> requestDelegate_;
    kv::task::CancellationSource lifetime_;  // cancelled when the installer goes

    std::vector<InstallationCompletion> pendingCompletionHandlers_;
    bool isInstalling_ = false;
    bool isTerminating_ = false;
    bool startInFlight_ = false;
    std::vector<std::function<void()>> startEndWaiters_;  // told when the start in flight ends
    std::uint64_t nextGeneration_ = 1;
    std::optional<Run> run_;
    std::string lastFailureCause_;                               // of the last failed attempt, for its dialog
    std::map<std::uint64_t, std::uint64_t> requestGenerations_;  // request id -> run generation
};

/// The printed form of an installation failure: the case name, or the platform error's
/// domain, code and description.
std::string printedForm(const ExtensionInstaller::Failure& failure);
std::string_view caseName(ExtensionInstaller::InstallationError error);

}  // namespace kv::app
