#pragma once
// The object exported on every application connection: answers the eleven commands of
// ProviderCommunication from the current rule engine, the running provider and the
// XPC service. Every message is answered exactly once; no error crosses the link.

#include "extension/service/ProfileApplyQueue.hpp"
#include "extension/service/TunnelProvider.hpp"
#include "public/AppExtensionProtocols.hpp"

#include <memory>

namespace kv::ext {

class XPCService;
class ProviderCommunicationDelegate;

class ProviderCommunicationHandler final : public kv::ProviderCommunication {
public:
    /// What the handlers of every connection share.
    struct Environment {
        /// The running provider.
        std::shared_ptr<TunnelProviderSlot> tpProvider;
        /// Loads received profiles into the current rule engine and applies them in order.
        std::shared_ptr<ProfileApplyQueue> applyQueue;
    };

    /// `service` is also the delegate that answers the handshake.
    ProviderCommunicationHandler(std::weak_ptr<XPCService> service, Environment environment);

    void initExtension(BoolReply reply) override;
    void receiveProfile(Data profile, BoolReply reply) override;
    void enterWakeupToleranceMode(double duration, BoolReply completionHandler) override;
    void exitWakeupToleranceMode(BoolReply completionHandler) override;
    void isProxyServiceRunning(BoolReply reply) override;
    void forceStartProxyService(BoolReply reply) override;
    void getHealthStatus(HealthStatusReply reply) override;
    void enterRecoveryMode(double duration, BoolReply completionHandler) override;
    void exitRecoveryMode(BoolReply completionHandler) override;
    void runDNSForwarderSelfCheck(DataReply reply) override;
    void runRemoteDNSRouteDiagnostic(Data request, DataReply reply) override;

    std::weak_ptr<ProviderCommunicationDelegate> delegate;

private:
    std::weak_ptr<XPCService> service_;
    Environment env_;
};

}  // namespace kv::ext
