#pragma once
// What the lifecycle manager needs of the rest of the application: the link, the installer's
// install-and-connect, the wake-up recovery coordinator, the crash evidence, and the
// application's own operations. The root passes the real ones; tests pass fakes.

#include "app/Models/Recovery/RecoveryState.hpp"
#include "platform/async/Error.hpp"
#include "platform/qt/Async.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kv::app {

class AppCommunicationDelegate;
class XPCClient;
class ExtensionInstaller;
class WakeupRecoveryCoordinator;

class LifecycleLink {
public:
    virtual ~LifecycleLink() = default;
    /// A connection and its proxy exist.
    virtual bool hasLink() const = 0;
    virtual void startConnectionHealthCheck() = 0;
    virtual void stopConnectionHealthCheck() = 0;
    /// Ends the link as a stop the application asked for (no loss is reported).
    virtual void gracefulDisconnect() = 0;
    virtual void resetHeartbeatAfterWake() = 0;
    /// Completes once, on the GUI thread, within the link's own bound.
    virtual void connectExtension(std::weak_ptr<AppCommunicationDelegate> delegate,
                                  std::function<void(bool)> completion) = 0;
    virtual void forceStartProxyService(std::function<void(bool)> completion) = 0;
};

class XPCClientLifecycleLink final : public LifecycleLink {
public:
    explicit XPCClientLifecycleLink(XPCClient& client) : client_(client) {}
    bool hasLink() const override;
    void startConnectionHealthCheck() override;
    void stopConnectionHealthCheck() override;
    void gracefulDisconnect() override;
    void resetHeartbeatAfterWake() override;
    void connectExtension(std::weak_ptr<AppCommunicationDelegate> delegate,
                          std::function<void(bool)> completion) override;
    void forceStartProxyService(std::function<void(bool)> completion) override;

private:
    XPCClient& client_;
};

class LifecycleInstaller {
public:
    virtual ~LifecycleInstaller() = default;
    /// The installation's outcome, once: none on success, else the error of the last attempt.
    /// `askUser` false: a failure is reported at once, without the retry dialog.
    virtual void installAndConnect(int maxRetries, std::function<void(std::optional<kv::Error>)> completion,
                                   bool askUser) = 0;
    /// The receiver of the extension's pushes, delegate of a link the manager rebuilds.
    virtual std::weak_ptr<AppCommunicationDelegate> pushDelegate() const = 0;
};

class ExtensionInstallerLifecycle final : public LifecycleInstaller {
public:
    explicit ExtensionInstallerLifecycle(ExtensionInstaller& installer) : installer_(installer) {}
    void installAndConnect(int maxRetries, std::function<void(std::optional<kv::Error>)> completion,
                           bool askUser) override;
    std::weak_ptr<AppCommunicationDelegate> pushDelegate() const override;

private:
    ExtensionInstaller& installer_;
};

/// The wake-up recovery as the manager drives it.
class RecoveryCoordination {
public:
    virtual ~RecoveryCoordination() = default;
    virtual void notifySleepDetected() = 0;
    virtual void notifyWakeDetected() = 0;
    /// Returns on success; throws kv::task::CancellationError when cancelled, another error
    /// when the run failed.
    virtual kv::task::Async<void> startRecovery(std::chrono::milliseconds maxRecoveryDuration) = 0;
    virtual void cancelRecovery() = 0;
    virtual RecoveryPhase currentPhase() const = 0;
    virtual bool hasSessionID() const = 0;
    virtual bool hasRecoveryTask() const = 0;
    virtual kv::task::Async<void> notifyExtensionExitRecoveryMode() = 0;
};

class CoordinatorRecovery final : public RecoveryCoordination {
public:
    explicit CoordinatorRecovery(std::shared_ptr<WakeupRecoveryCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}
    void notifySleepDetected() override;
    void notifyWakeDetected() override;
    kv::task::Async<void> startRecovery(std::chrono::milliseconds maxRecoveryDuration) override;
    void cancelRecovery() override;
    RecoveryPhase currentPhase() const override;
    bool hasSessionID() const override;
    bool hasRecoveryTask() const override;
    kv::task::Async<void> notifyExtensionExitRecoveryMode() override;

private:
    std::shared_ptr<WakeupRecoveryCoordinator> coordinator_;
};

/// Evidence of an abnormal end of the extension in the last minute. Never blocks the GUI
/// thread; bounded; false when nothing can be read.
class CrashEvidence {
public:
    virtual ~CrashEvidence() = default;
    virtual kv::task::Async<bool> extensionCrashedRecently() = 0;
};

/// The application's operations the manager's dialogs lead to.
class LifecycleHost {
public:
    using ExportResult = std::variant<std::string, kv::Error>;
    virtual ~LifecycleHost() = default;
    /// The log archive: its path, an empty text when the user cancelled, or the error.
    virtual void exportLogs(std::function<void(ExportResult)> completion) = 0;
    /// The application's normal quit sequence.
    virtual void terminate() = 0;
    /// Starts a new instance once the quit sequence has saved and disabled the configuration.
    virtual void relaunchAfterQuit() = 0;
};

}  // namespace kv::app
