#pragma once
// The shell's side of the extension installer: the host operations it calls (profile
// loading, log export, quitting) and the shell's ExtensionControl in front of it.

#include "app/Ext/Lifecycle/InstallerServices.hpp"
#include "app/Ext/Lifecycle/LifecycleServices.hpp"
#include "app/Shell/ShellServices.hpp"
#include "platform/qt/Cancellation.hpp"
#include "platform/qt/Scheduler.hpp"

#include <chrono>
#include <functional>

namespace kv::app {

class ExtensionInstaller;
class ViewModel;
class XPCClient;

/// The installer's and the lifecycle manager's host: both export the logs and quit the same way.
class ShellInstallerHost final : public InstallerHost, public LifecycleHost {
public:
    using ExportResult = InstallerHost::ExportResult;
    /// `terminate` runs the application's quit sequence; `exitProcess` ends the process at
    /// once (default: std::exit).
    ShellInstallerHost(ViewModel& viewModel, std::function<void()> terminate,
                       std::function<void(int)> exitProcess = {});
    ~ShellInstallerHost() override;

    void loadAvailableConfigs() override;
    void exportLogs(std::function<void(ExportResult)> completion) override;
    void terminate() override { terminate_(); }
    void exitProcess(int status) override { exitProcess_(status); }
    void relaunchAfterQuit() override { relaunchRequested_ = true; }
    /// Asked for by the lifecycle manager: the quit sequence ends by starting a new instance.
    bool relaunchRequested() const { return relaunchRequested_; }
    bool programReplaced() const override;

private:
    ViewModel& viewModel_;
    std::function<void()> terminate_;
    std::function<void(int)> exitProcess_;
    bool relaunchRequested_ = false;
    kv::task::CancellationSource lifetime_;
};

namespace lifecycle {
class Termination;
}

/// The quit sequence's last step tells the lifecycle the application terminates.
class LifecycleTermination final : public TerminationHook {
public:
    explicit LifecycleTermination(lifecycle::Termination& termination) : termination_(termination) {}
    void beginTermination() override;
    kv::task::Async<void> endWakeRecovery() override;
    void prepareForTermination() override;

private:
    lifecycle::Termination& termination_;
};

/// The launch's installation and the quit's stop through the extension installer.
class InstallerExtensionControl final : public ExtensionControl {
public:
    InstallerExtensionControl(ExtensionInstaller& installer, XPCClient& client, kv::task::Scheduler& scheduler);
    ~InstallerExtensionControl() override;

    void installAndConnect(int maxRetries) override;
    /// Throws AppError with the stop's error, or when it did not end within kStopWait.
    kv::task::Async<void> stop() override;
    void beginQuit() override;

    /// Bound of the stop: the link's close and the configuration's save and tunnel stop.
    static constexpr std::chrono::milliseconds kStopWait{65000};

private:
    ExtensionInstaller& installer_;
    XPCClient& client_;
    kv::task::Scheduler& scheduler_;
    kv::task::CancellationSource lifetime_;
};

}  // namespace kv::app
