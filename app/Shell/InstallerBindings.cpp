/*
 * Adapts the shell and the extension installer to each other. In one direction the host passes the
 * installer's requests to the view model and to the callbacks for quitting; in the other the
 * control starts and stops the extension, turning the installer's completion callback into
 * something the quit sequence can await. The host and the control each cancel a lifetime token on
 * destruction, so an answer that comes late is dropped.
 */
#include "app/Shell/InstallerBindings.hpp"

#include "app/Ext/Lifecycle/ExtensionInstaller.hpp"
#include "app/Ext/Lifecycle/Termination.hpp"
#include "app/Ext/Lifecycle/Relaunch.hpp"
#include "app/Ext/XPCClient.hpp"
#include "app/Models/AppError.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/ViewModel.hpp"
#include "platform/qt/Task.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

namespace kv::app {

// ---- host

ShellInstallerHost::ShellInstallerHost(ViewModel& viewModel, std::function<void()> terminate,
                                       std::function<void(int)> exitProcess)
    : viewModel_(viewModel),
      terminate_(std::move(terminate)),
      exitProcess_(exitProcess ? std::move(exitProcess) : [](int status) { std::exit(status); }) {}

// Cancelling does not stop an export under way; it keeps the export's completion from being called
// after the host is gone.
ShellInstallerHost::~ShellInstallerHost() { lifetime_.cancel(); }

void ShellInstallerHost::loadAvailableConfigs() { viewModel_.loadAvailableConfigs(); }

void ShellInstallerHost::exportLogs(std::function<void(ExportResult)> completion) {
    // The lambda captures nothing on purpose: it is destroyed when exportLogs() returns, while the
    // coroutine may still be suspended. What the coroutine needs is passed as parameters, which
    // live in its own frame. The model is passed by reference and must outlive the export.
    auto run = [](ViewModel& model, kv::task::CancellationToken alive,
                  std::function<void(ExportResult)> done) -> kv::task::Async<void> {
        ExportResult result;
        try {
            auto exported = model.exportLogs();
            result = co_await exported;
        } catch (const AppError& e) {
            result = e.error();
        } catch (const std::exception& e) {
            // Other exceptions become an error with code -1, so the completion still hears of the
            // failure.
            result = kv::Error{std::string(kAppErrorDomain), -1, e.what()};
        }
        // Outside the try block, so an exception from the completion itself is not reported to it
        // as a failed export; it goes to the log handler below.
        if (!alive.isCancelled()) done(std::move(result));
    };
    kv::task::detach(run(viewModel_, lifetime_.token(), std::move(completion)), [](const std::string& error) {
        KV_ERROR(appLog(), "log export for the installer failed: " + error);
    });
}

// ---- termination

void LifecycleTermination::beginTermination() { termination_.beginTermination(); }

kv::task::Async<void> LifecycleTermination::endWakeRecovery() { return termination_.endWakeRecovery(); }

// Returns without waiting for the cleanup, whose errors reach the log and not the caller.
void LifecycleTermination::prepareForTermination() {
    // The stop already ran in the quit sequence; the manager's own cleanup is bounded by it.
    kv::task::detach(termination_.handleAppTermination(),
                     [](const std::string& error) { KV_ERROR(appLog(), "termination cleanup failed: " + error); });
}

// ---- control

InstallerExtensionControl::InstallerExtensionControl(ExtensionInstaller& installer, XPCClient& client,
                                                     kv::task::Scheduler& scheduler)
    : installer_(installer), client_(client), scheduler_(scheduler) {}

// The same token guards the installation's callback and the wait in stop().
InstallerExtensionControl::~InstallerExtensionControl() { lifetime_.cancel(); }

void InstallerExtensionControl::installAndConnect(int maxRetries) {
    // Captured by value beside `this`: the installer may answer after this object is gone, and the
    // token must be checked before client_ is touched.
    const auto alive = lifetime_.token();
    // The heartbeat starts with the link until the lifecycle manager takes that over.
    installer_.installAndConnect(maxRetries, [this, alive](const ExtensionInstaller::InstallationResult& result) {
        if (!alive.isCancelled() && result.succeeded()) client_.startConnectionHealthCheck();
    });
}

void InstallerExtensionControl::beginQuit() { installer_.beginTermination(); }

// Reports success by returning normally.
kv::task::Async<void> InstallerExtensionControl::stop() {
    auto [wait, replier] = kv::task::expectReply<std::optional<kv::Error>>(kStopWait, lifetime_.token(), scheduler_);
    // The init-capture gives the callback its own replier, which does not depend on this
    // coroutine's local variables.
    installer_.stop([replier = replier](std::optional<kv::Error> error) { replier.reply(std::move(error)); });
    auto outcome = co_await wait;
    // There are two layers to unpack: whether a reply came within the 65 seconds, then the reply
    // itself, an optional error that is empty on success. The first must be tested before the
    // value is dereferenced.
    if (!outcome.replied()) throw AppError::domainError("stopping the extension did not end in time");
    if (*outcome.value) throw AppError(**outcome.value);
}

bool ShellInstallerHost::programReplaced() const { return applicationProgramReplaced(); }

}  // namespace kv::app
