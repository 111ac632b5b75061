#pragma once
// The two ways the extension is activated on Linux, behind ExtensionManager:
// - SystemdBackend, where systemd runs: the unit is installed, started and removed by the root
//   helper, through pkexec unless the application runs as root;
// - LocalSupervisorBackend otherwise: the local supervisor runs the extension, started directly
//   when the application runs as root, else through pkexec; it is stopped on its command socket.
// A polkit prompt that a request waits for is reported as "needs user approval".

#include "platform/activation/ExtensionRequest.hpp"
#include "platform/activation/SupervisorFiles.hpp"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kv::activation {

/// How a privileged program is run when the application is not root.
struct PrivilegeSettings {
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    std::filesystem::path pkcheck = "/usr/bin/pkcheck";
    /// Bound of one privileged run (it may include the user's password entry).
    std::chrono::milliseconds timeout{120000};
    /// Tests: behave as though the application were not root.
    bool forcePkexec = false;
};

struct ExtensionIdentity {
    std::string bundleIdentifier;  // the extension's identifier
    std::string bundleVersion;     // the version this application ships
};

struct LocalSupervisorSettings {
    ExtensionIdentity identity;
    std::filesystem::path supervisorProgram;
    std::filesystem::path runDirectory;         // through pkexec the supervisor uses /run/kestrelvane
    std::filesystem::path extensionProgram;     // empty: the supervisor's own (installed) one; root only
    std::vector<std::string> extraEnvironment;  // for the extension, "NAME=value"; root only
    std::string polkitAction = "com.quorvalis.kestrelvane.supervisor";
    PrivilegeSettings privilege;
    std::chrono::milliseconds commandTimeout{3000};
    std::chrono::milliseconds stopTimeout{30000};
    /// Bound of the wait for a kept supervisor that is restarting its extension.
    std::chrono::milliseconds readyTimeout{25000};
};

struct SystemdSettings {
    ExtensionIdentity identity;
    std::filesystem::path helperProgram;
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    std::filesystem::path dropIn = "/etc/systemd/system/kestrelvane-ext.service.d/50-kestrelvane-app.conf";
    std::string unit = "kestrelvane-ext.service";
    std::string polkitAction = "com.quorvalis.kestrelvane.activation";
    PrivilegeSettings privilege;
};

class LocalSupervisorBackend final : public ExtensionManager,
                                     public std::enable_shared_from_this<LocalSupervisorBackend> {
public:
    LocalSupervisorBackend(asio::any_io_executor executor, CallbackQueue queue, LocalSupervisorSettings settings);
    void submitRequest(const Request& request, std::weak_ptr<RequestDelegate> delegate) override;
    const LocalSupervisorSettings& settings() const { return settings_; }

private:
    asio::any_io_executor executor_;
    CallbackQueue queue_;
    LocalSupervisorSettings settings_;
};

class SystemdBackend final : public ExtensionManager, public std::enable_shared_from_this<SystemdBackend> {
public:
    SystemdBackend(asio::any_io_executor executor, CallbackQueue queue, SystemdSettings settings);
    void submitRequest(const Request& request, std::weak_ptr<RequestDelegate> delegate) override;

private:
    asio::any_io_executor executor_;
    CallbackQueue queue_;
    SystemdSettings settings_;
};

/// Whether systemd runs this machine (/run/systemd/system exists).
bool systemdIsRunning(const std::filesystem::path& marker = "/run/systemd/system");

}  // namespace kv::activation
