#pragma once
// What the wake-up recovery shares with its owner: the phase it is in, the health of
// the extension as it probes it, its errors and the observers of its progress.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace kv::app {

class RecoveryPhase {
public:
    enum class Kind {
        failed,
        idle,
        sleepDetected,
        wakeDetected,
        extHealthCheck,
        xpcReconnecting,
        serviceRestarting,
        completed
    };

    static RecoveryPhase failed(std::string text) { return RecoveryPhase(Kind::failed, std::move(text)); }
    static RecoveryPhase idle() { return RecoveryPhase(Kind::idle); }
    static RecoveryPhase sleepDetected() { return RecoveryPhase(Kind::sleepDetected); }
    static RecoveryPhase wakeDetected() { return RecoveryPhase(Kind::wakeDetected); }
    static RecoveryPhase extHealthCheck() { return RecoveryPhase(Kind::extHealthCheck); }
    static RecoveryPhase xpcReconnecting() { return RecoveryPhase(Kind::xpcReconnecting); }
    static RecoveryPhase serviceRestarting() { return RecoveryPhase(Kind::serviceRestarting); }
    static RecoveryPhase completed() { return RecoveryPhase(Kind::completed); }

    Kind kind() const { return kind_; }
    /// The text of a failed phase; empty for the others.
    const std::string& failureText() const { return text_; }
    /// "Idle", "ExtHealthCheck", "Failed(<text>)", ...
    std::string description() const;
    /// wakeDetected, extHealthCheck, xpcReconnecting and serviceRestarting.
    bool isRunning() const;

    friend bool operator==(const RecoveryPhase&, const RecoveryPhase&) = default;

private:
    explicit RecoveryPhase(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

struct ExtensionHealthStatus {
    bool providerActive = false;
    bool xpcConnected = false;
    bool proxyServiceRunning = false;

    bool isHealthy() const { return providerActive && xpcConnected && proxyServiceRunning; }
    friend bool operator==(const ExtensionHealthStatus&, const ExtensionHealthStatus&) = default;
};

enum class RecoveryError {
    xpcClientUnavailable,
    dependencyUnavailable,
    healthCheckTimeout,
    healthCheckFailed,
    xpcReconnectionFailed,
    serviceRestartFailed,
};

/// "XPC客户端不可用", ...
std::string_view description(RecoveryError error);

/// A RecoveryError as a thrown error.
class RecoveryFailure final : public std::exception {
public:
    explicit RecoveryFailure(RecoveryError error) : error_(error) {}
    RecoveryError error() const { return error_; }
    const char* what() const noexcept override;

private:
    RecoveryError error_;
};

/// Follows a recovery; called on the GUI thread after the change happened.
class RecoveryObserver {
public:
    virtual ~RecoveryObserver() = default;
    virtual void recoveryPhaseDidChange(const RecoveryPhase& from, const RecoveryPhase& to) = 0;
    /// `duration`: the run's elapsed seconds.
    virtual void recoveryDidComplete(double duration) = 0;
};

}  // namespace kv::app
