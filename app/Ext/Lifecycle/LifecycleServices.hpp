#pragma once
// What the lifecycle manager needs of the rest of the application: the link, the installer's
// install-and-connect, the wake-up recovery coordinator, the crash evidence, and the
// application's own operations. The root passes the real ones; tests pass fakes.

#include "app/Models/Recovery/RecoveryState.hpp"
#include "platform/async/Error.hpp"
#include "platform/base/CaptureFacts.hpp"
#include "platform/base/JsonDate.hpp"
#include "platform/qt/Async.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
    /// The process at the other end of the current link; none without one.
    virtual std::optional<int> peerProcessId() const { return std::nullopt; }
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
    std::optional<int> peerProcessId() const override;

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

/// How an extension process ended, as its supervisor recorded it.
struct ExtensionEnd {
    enum class Kind {
        crashed,        // ended by a signal nobody asked for, dumped core, or failed (status not 0)
        stopRequested,  // stopped on request: by its supervisor, or by a stop signal (SIGTERM, SIGINT)
        exited,         // ended by itself with status 0
    };
    Kind kind = Kind::crashed;
    std::string description;  // "信号 9", "信号 11，已生成核心转储", "退出码 1"
    bool restarted = false;   // its supervisor started it again (a restart, not a stop)
    int pid = 0;

    bool operator==(const ExtensionEnd&) const = default;
};

/// The record of a lost link's extension, or why none decides.
struct ExtensionEndLookup {
    std::optional<ExtensionEnd> end;
    std::string unavailable;  // for the log, when there is no record
};

/// One crash of the extension as its supervisor recorded it.
struct RecordedCrash {
    kv::Date at;
    int pid = 0;
};

/// Evidence of how the extension ended. Never blocks the GUI thread; every wait bounded;
/// nothing read means no evidence.
class CrashEvidence {
public:
    virtual ~CrashEvidence() = default;
    /// An abnormal end in the last minute.
    virtual kv::task::Async<bool> extensionCrashedRecently() = 0;
    /// The recorded end of the extension process `pid` (without one: the newest end recorded
    /// since shortly before `lostAt`), waiting a bounded time for the record to be written.
    virtual kv::task::Async<ExtensionEndLookup> endOfExtension(std::optional<int> pid, kv::Date lostAt);
    /// The process id of the extension that serves once its supervisor reports it ready
    /// (waiting, bounded, for one being restarted); none when no supervisor answers so.
    virtual kv::task::Async<std::optional<int>> readyExtension();
    /// A supervisor records each end of the extension and restarts it by itself.
    virtual bool fromSupervisor() const { return false; }
    /// The crashes recorded since `since`, also those of processes the application never
    /// linked to (a crash before the restarted extension became ready). One bounded read.
    virtual std::vector<RecordedCrash> recordedCrashes(kv::Date since) {
        (void)since;
        return {};
    }
    /// The end of process `pid` if it is recorded already; one bounded read, no wait.
    virtual std::optional<ExtensionEnd> recordedEnd(int pid) {
        (void)pid;
        return std::nullopt;
    }
};

/// What the extension's local supervisor says of itself on its command socket.
struct SupervisorReport {
    enum class State {
        running,  // it answers: it runs the extension or is restarting it
        givenUp,  // it answers, and it has stopped restarting the extension
        gone,     // nobody answers on its socket (no socket, nobody listening), or it ended
        unknown,  // no answer within the bound, or one that does not read
    };
    State state = State::unknown;
    std::optional<int> pid;  // the supervisor's process
    std::optional<int> extensionPid;
    bool extensionReady = false;
    std::string detail;           // for the log: the failure, or what the answer said
    std::string extensionStatus;  // the extension's status line, as the supervisor heard it (bounded)
    /// The facts beside that line; none from an extension (or a supervisor) that sends none.
    std::optional<kv::CaptureFacts> extensionCapture;
    /// gone: a signal the application did not send stopped it (its watch's last line said so),
    /// and whether it left the extension serving for the next supervisor.
    std::optional<int> stoppedBySignal;
    bool extensionLeft = false;

    bool lost() const { return state == State::givenUp || state == State::gone; }
};

/// The extension's supervisor, watched. Never blocks the GUI thread; every wait bounded.
class SupervisorWatch {
public:
    virtual ~SupervisorWatch() = default;
    /// One status query.
    virtual kv::task::Async<SupervisorReport> report() = 0;
    /// Follows the supervisor that answers now: `found` runs with its answer once it is seen
    /// running, `lost` once, on the GUI thread, when that supervisor ends (gone) or says it has
    /// given up. A supervisor that was never seen is not lost. Replaces an earlier follow.
    virtual void follow(std::function<void(const SupervisorReport&)> lost,
                        std::function<void(const SupervisorReport&)> found) = 0;
    virtual void stopFollowing() = 0;
    /// Since the last follow(), a supervisor was seen running (it may have ended since).
    virtual bool seenRunning() const = 0;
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
    /// The application's program file was replaced since it started (an upgrade): the
    /// running process is no longer the program installed at its path.
    virtual bool programReplaced() const { return false; }
};

}  // namespace kv::app
