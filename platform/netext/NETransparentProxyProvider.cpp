/*
 * Gives a provider its default behaviour and its way back to the host that runs it. The defaults
 * complete at once and decline flows, so a subclass overrides only what it handles. Calls towards
 * the host first turn the weak link into a strong reference; without a host, applying settings
 * reports an error and the host name query answers false.
 */
#include "platform/netext/NETransparentProxyProvider.hpp"

#include <stdexcept>

namespace kv::netext {

void NETransparentProxyProvider::startProxy(Options, std::function<void(std::optional<kv::Error>)> completionHandler) {
    completionHandler(std::nullopt);
}

void NETransparentProxyProvider::stopProxy(NEProviderStopReason, std::function<void()> completionHandler) {
    completionHandler();
}

void NETransparentProxyProvider::sleep(std::function<void()> completionHandler) { completionHandler(); }

void NETransparentProxyProvider::wake() {}

void NETransparentProxyProvider::handleAppMessage(ByteBuffer,
                                                  std::function<void(std::optional<ByteBuffer>)> completionHandler) {
    // An empty std::function would throw when called, so a message may come without a reply
    // handler.
    if (completionHandler) completionHandler(std::nullopt);
}

bool NETransparentProxyProvider::handleNewFlow(const std::shared_ptr<NEAppProxyFlow>&) { return false; }

bool NETransparentProxyProvider::handleNewUDPFlow(const std::shared_ptr<NEAppProxyUDPFlow>& flow,
                                                  const std::optional<NWHostEndpoint>&) {
    // An override of handleNewFlow therefore sees UDP flows too, but without their first remote
    // endpoint.
    return handleNewFlow(flow);
}

NETransparentProxyProvider::executor_type NETransparentProxyProvider::executor() const {
    // The strand is empty before attach and again after release.
    if (!strand_) throw std::logic_error("the provider has not been created by the system");
    return *strand_;
}

void NETransparentProxyProvider::applySettings(std::optional<NETransparentProxyNetworkSettings> settings,
                                               std::function<void(std::optional<kv::Error>)> completion) {
    auto host = hostLink();
    if (!host) {
        // Completing with an error, rather than returning silently, lets a coroutine awaiting the
        // result resume.
        completion(kv::Error{"NETransparentProxyProvider", 1, "The tunnel is not running"});
        return;
    }
    host->applySettings(std::move(settings), std::move(completion));
}

std::shared_ptr<detail::ProviderHostLink> NETransparentProxyProvider::hostLink() const {
    std::lock_guard lock(hostMutex_);
    // The strong reference keeps the host alive while the caller uses it, after the mutex is
    // released.
    return host_.lock();
}

void NETransparentProxyProvider::setHostLink(std::weak_ptr<detail::ProviderHostLink> host) {
    std::lock_guard lock(hostMutex_);
    host_ = std::move(host);
}

bool NETransparentProxyProvider::capturesHostNames() const {
    auto host = hostLink();
    return host && host->capturesHostNames();
}

}  // namespace kv::netext
