#pragma once
// What the extension installer needs of the rest of the application: the link to the extension
// and the application's own operations (profile loading, log export, quitting).

#include "platform/async/Error.hpp"

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace kv::app {

class AppCommunicationDelegate;
class XPCClient;

class InstallerLink {
public:
    virtual ~InstallerLink() = default;
    /// Opens the link with `delegate` receiving the pushes; true once the handshake answered true.
    virtual void connectExtension(std::weak_ptr<AppCommunicationDelegate> delegate,
                                  std::function<void(bool)> completion) = 0;
    /// The application's own stop at quit.
    virtual void stop() = 0;
};

/// The link through the application's XPC client.
class XPCClientInstallerLink final : public InstallerLink {
public:
    explicit XPCClientInstallerLink(XPCClient& client) : client_(client) {}
    void connectExtension(std::weak_ptr<AppCommunicationDelegate> delegate,
                          std::function<void(bool)> completion) override;
    void stop() override;

private:
    XPCClient& client_;
};

class InstallerHost {
public:
    using ExportResult = std::variant<std::string, kv::Error>;

    virtual ~InstallerHost() = default;
    /// The main window's model loads the profiles and sends the active one.
    virtual void loadAvailableConfigs() = 0;
    /// The log archive: its path, an empty text when the user cancelled, or the error.
    virtual void exportLogs(std::function<void(ExportResult)> completion) = 0;
    /// The application's normal quit sequence.
    virtual void terminate() = 0;
    /// Ends the process at once with `status`, without the quit sequence.
    virtual void exitProcess(int status) = 0;
};

}  // namespace kv::app
