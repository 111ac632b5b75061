#pragma once
// What the wake-up recovery needs of the link to the extension: the current link's
// ProviderCommunication proxy, a graceful disconnect and a fresh connect. The
// application's XPCClient provides it through XPCClientRecoveryLink; tests put a
// scripted extension behind it.

#include "public/AppExtensionProtocols.hpp"

#include <functional>
#include <memory>

namespace kv::app {

class AppCommunicationDelegate;
class XPCClient;

class RecoveryLink {
public:
    virtual ~RecoveryLink() = default;

    /// The current link's proxy, or null while there is no link. Replies may come on
    /// any thread, or never when the link breaks.
    virtual std::shared_ptr<kv::ProviderCommunication> providerProxy() const = 0;
    /// Ends the current link as a stop the application asked for; returns when done.
    virtual void gracefulDisconnect() = 0;
    /// Builds a new link whose pushes go to `delegate`; completes once, on any thread.
    virtual void connectExtension(std::weak_ptr<AppCommunicationDelegate> delegate,
                                  std::function<void(bool)> completionHandler) = 0;
};

/// The application's client as the recovery's link. GUI thread; the client must
/// outlive it.
class XPCClientRecoveryLink final : public RecoveryLink {
public:
    explicit XPCClientRecoveryLink(XPCClient& client) : client_(client) {}

    std::shared_ptr<kv::ProviderCommunication> providerProxy() const override;
    void gracefulDisconnect() override;
    void connectExtension(std::weak_ptr<AppCommunicationDelegate> delegate,
                          std::function<void(bool)> completionHandler) override;

private:
    XPCClient& client_;
};

}  // namespace kv::app
