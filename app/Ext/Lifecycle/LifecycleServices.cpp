/*
 * Adapters that let the lifecycle code drive the XPC client, the installer and the wake-up
 * recovery coordinator through narrow interfaces. Most calls pass straight through; the work lies
 * in narrowing results to what the interfaces promise, such as a usable process id or one optional
 * error. The link and installer adapters hold plain references, so their targets must outlive
 * them, while the recovery adapter shares ownership of its coordinator. The crash evidence
 * defaults at the centre answer that nothing is known.
 */
#include "app/Ext/Lifecycle/LifecycleServices.hpp"

#include "app/Ext/Lifecycle/ExtensionInstaller.hpp"
#include "app/Ext/Recovery/WakeupRecoveryCoordinator.hpp"
#include "app/Ext/XPCClient.hpp"
#include "platform/ipc/XPCConnection.hpp"

namespace kv::app {

bool XPCClientLifecycleLink::hasLink() const { return client_.hasLink(); }
void XPCClientLifecycleLink::startConnectionHealthCheck() { client_.startConnectionHealthCheck(); }
void XPCClientLifecycleLink::stopConnectionHealthCheck() { client_.stopConnectionHealthCheck(); }
void XPCClientLifecycleLink::gracefulDisconnect() { client_.gracefulDisconnect(); }
void XPCClientLifecycleLink::resetHeartbeatAfterWake() { client_.resetHeartbeatAfterWake(); }
void XPCClientLifecycleLink::connectExtension(std::weak_ptr<AppCommunicationDelegate> delegate,
                                              std::function<void(bool)> completion) {
    client_.connectExtension(std::move(delegate), std::move(completion));
}
void XPCClientLifecycleLink::forceStartProxyService(std::function<void(bool)> completion) {
    client_.forceStartProxyService(std::move(completion));
}
// Three things must hold before a pid is reported: a current connection, readable peer credentials
// and a pid above 0. A pid of 0 or -1 therefore comes back as none, and no caller looks up the end
// of a process that cannot exist.
std::optional<int> XPCClientLifecycleLink::peerProcessId() const {
    const auto& connection = client_.currentConnection();
    if (!connection) return std::nullopt;
    const auto peer = connection->peerCredentials();
    if (!peer || peer->pid <= 0) return std::nullopt;
    return static_cast<int>(peer->pid);
}

// The answer for evidence that overrides nothing: no record, plus a reason for the log. Both
// arguments are ignored and nothing is waited for.
kv::task::Async<ExtensionEndLookup> CrashEvidence::endOfExtension(std::optional<int>, kv::Date) {
    co_return ExtensionEndLookup{std::nullopt, "没有扩展退出记录可读"};
}

kv::task::Async<std::optional<int>> CrashEvidence::readyExtension() { co_return std::nullopt; }

void ExtensionInstallerLifecycle::installAndConnect(int maxRetries,
                                                    std::function<void(std::optional<kv::Error>)> completion,
                                                    bool askUser) {
    // The completion moves into the callback, which reduces the installer's result to the
    // interface's form: none for success, else one kv::Error.
    installer_.installAndConnect(
        maxRetries,
        [completion = std::move(completion)](const ExtensionInstaller::InstallationResult& result) {
            // Success must be ruled out first, because the lines below dereference the failure
            // without another check.
            if (result.succeeded()) return completion(std::nullopt);
            // The platform's error keeps its domain and code; an installer error is named by its case.
            if (const auto* error = std::get_if<kv::Error>(&*result.failure)) return completion(*error);
            // It keeps its cause, which the manager's log lines, journal and dialogs pass on.
            const auto code = std::get<ExtensionInstaller::InstallationError>(*result.failure);
            const std::string printed = printedForm(*result.failure);
            // With a cause, the message is the printed case, a colon and the cause, so "A" caused
            // by "B" reads "A: B"; without one the colon is left out. The code is the enum's
            // integer value, so reordering its cases changes the reported codes.
            completion(kv::Error{"InstallationError", static_cast<int>(code),
                                 result.cause.empty() ? printed : printed + ": " + result.cause});
        },
        askUser);
}

std::weak_ptr<AppCommunicationDelegate> ExtensionInstallerLifecycle::pushDelegate() const {
    return installer_.pushDelegate();
}

void CoordinatorRecovery::notifySleepDetected() { coordinator_->notifySleepDetected(); }
void CoordinatorRecovery::notifyWakeDetected() { coordinator_->notifyWakeDetected(); }
kv::task::Async<void> CoordinatorRecovery::startRecovery(std::chrono::milliseconds maxRecoveryDuration) {
    // The copy lives in the coroutine frame and keeps the coordinator alive until the run ends,
    // even if this adapter is destroyed while the run is suspended. It is declared before the run,
    // so it is also released after it.
    auto coordinator = coordinator_;
    auto run = coordinator->startRecovery(maxRecoveryDuration);
    co_await run;
}
void CoordinatorRecovery::cancelRecovery() { coordinator_->cancelRecovery(); }
RecoveryPhase CoordinatorRecovery::currentPhase() const { return coordinator_->currentPhase(); }
bool CoordinatorRecovery::hasSessionID() const { return coordinator_->sessionID().has_value(); }
bool CoordinatorRecovery::hasRecoveryTask() const { return coordinator_->hasRecoveryTask(); }
kv::task::Async<void> CoordinatorRecovery::notifyExtensionExitRecoveryMode() {
    // Held in the frame for the same reason as in startRecovery: the adapter may go away during
    // the wait.
    auto coordinator = coordinator_;
    auto exit = coordinator->notifyExtensionExitRecoveryMode();
    co_await exit;
}

}  // namespace kv::app
