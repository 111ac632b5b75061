#pragma once
// The relay of one proxied flow: connect through the SOCKS5 proxy, open the flow, then copy
// bytes both ways until both directions have ended.

#include "extension/relay/SOCKS5Client.hpp"
#include "platform/netext/Flow.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

namespace kv::ext {

class KernelRelays;

/// Largest chunk taken from the proxy at once (the flow reads up to the same).
inline constexpr std::size_t kRelayChunk = 65536;

/// Starts copying bytes between an opened flow and a connected proxy socket until both
/// directions have ended. A direction that reaches the end of its stream half-closes its side
/// and the other keeps going; an error in either direction ends both at once. Then both are
/// closed, `onDisconnected` is called exactly once (with the first error, if any) and then
/// `finished`. Call it on the flow's executor; the socket must use the same one. With `kernel`
/// the bytes move inside the kernel (KernelRelay.hpp), else through pipes with splice(2).
void startRelay(std::shared_ptr<netext::NEAppProxyTCPFlow> flow, SOCKS5Connection connection,
                ProxyRequestDescription info, ProxyCallbacks callbacks, std::function<void()> finished = {},
                std::shared_ptr<KernelRelays> kernel = {});
/// The same, finishing when the relay has ended.
asio::awaitable<void> relayFlow(std::shared_ptr<netext::NEAppProxyTCPFlow> flow, SOCKS5Connection connection,
                                ProxyRequestDescription info, ProxyCallbacks callbacks,
                                std::shared_ptr<KernelRelays> kernel = {});

/// Connects to the proxy (through `prepareSocket`; a proxy given by host name looked up through
/// `names`) and completes the SOCKS5 exchange (each
/// bounded by `timeouts`), opens the flow and starts the relay; returns while the relay goes on. On failure the
/// error was reported to `onDisconnected`, the flow is neither opened nor closed, and the
/// ErrorException is thrown. Run it on the flow's executor.
asio::awaitable<void> proxyFlow(std::shared_ptr<netext::NEAppProxyTCPFlow> flow, ProxyConfiguration config,
                                ProxyCallbacks callbacks, SOCKS5Timeouts timeouts = {},
                                OutboundSocketPreparer prepareSocket = {}, std::shared_ptr<KernelRelays> kernel = {},
                                kv::async::NameLookup names = kv::async::NameLookup());

/// The error code a flow is closed with for a failure (a reset for the application).
std::error_code flowCloseError(const kv::Error& error);

}  // namespace kv::ext
