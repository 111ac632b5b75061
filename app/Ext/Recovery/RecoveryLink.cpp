/*
 * Forwards the recovery's three link operations to the application's XPCClient, moving the
 * delegate and completion handler through; the adapter keeps no state beyond its reference to the
 * client.
 */
#include "app/Ext/Recovery/RecoveryLink.hpp"

#include "app/Ext/XPCClient.hpp"

namespace kv::app {

std::shared_ptr<kv::ProviderCommunication> XPCClientRecoveryLink::providerProxy() const {
    return client_.providerProxy();
}

void XPCClientRecoveryLink::gracefulDisconnect() { client_.gracefulDisconnect(); }

void XPCClientRecoveryLink::connectExtension(std::weak_ptr<AppCommunicationDelegate> delegate,
                                             std::function<void(bool)> completionHandler) {
    client_.connectExtension(std::move(delegate), std::move(completionHandler));
}

}  // namespace kv::app
