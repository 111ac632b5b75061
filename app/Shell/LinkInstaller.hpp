#pragma once
// Stand-in for the extension installer until activation and the saved proxy
// configuration exist: installAndConnect() connects the link to a running extension
// (with retries), loads the profiles once it is up; stop() closes the link as the
// application's own stop.

#include "app/Shell/ShellServices.hpp"
#include "platform/qt/Scheduler.hpp"

#include <memory>

namespace kv::app {

class XPCClient;
class ConnectionManager;
class DNSRuntimeEventManager;
class ViewModel;
class AppCommunicationDelegate;

class LinkInstaller final : public ExtensionControl {
public:
    LinkInstaller(XPCClient& client, ConnectionManager& connections, DNSRuntimeEventManager& dnsEvents,
                  ViewModel& viewModel, kv::task::Scheduler& scheduler);
    ~LinkInstaller() override;

    void installAndConnect(int maxRetries) override;
    kv::task::Async<void> stop() override;

    static constexpr std::chrono::milliseconds kRetryDelay{2000};

private:
    kv::task::Async<void> connect(int maxRetries);

    XPCClient& client_;
    ViewModel& viewModel_;
    kv::task::Scheduler& scheduler_;
    std::shared_ptr<AppCommunicationDelegate> delegate_;
    bool installing_ = false;
    kv::task::CancellationSource stopping_;
};

}  // namespace kv::app
