/*
 * Passes a connection that uses no proxy to startRelay in the form of a proxied one, so both kinds
 * share the same relay code.
 */
#include "extension/relay/DirectRelay.hpp"

#include "extension/relay/FlowRelay.hpp"

namespace kv::ext {

namespace {

class DirectRelay final : public netext::HandBackRelay {
public:
    explicit DirectRelay(std::shared_ptr<KernelRelays> relays) : relays_(std::move(relays)) {}

    void relay(std::shared_ptr<netext::NEAppProxyTCPFlow> flow, asio::ip::tcp::socket upstream) override {
        ProxyRequestDescription info;
        info.proxy = "direct";
        info.srcApp = flow->metaData().sourceAppPath.value_or("Unknown");
        const auto& destination = flow->remoteAddress();
        info.dst = flow->remoteHostname().value_or("") + " [" + destination.address().to_string() + ":" +
                   std::to_string(destination.port()) + "]";
        // No handshake has read ahead, so the pending bytes are empty, as are the callbacks and
        // the finish function. relays_ is copied because this object can serve further flows.
        startRelay(std::move(flow), SOCKS5Connection{std::move(upstream), {}}, std::move(info), {}, {}, relays_);
    }

private:
    std::shared_ptr<KernelRelays> relays_;
};

}  // namespace

std::shared_ptr<netext::HandBackRelay> directRelay(std::shared_ptr<KernelRelays> relays) {
    return std::make_shared<DirectRelay>(std::move(relays));
}

}  // namespace kv::ext
