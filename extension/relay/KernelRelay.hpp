#pragma once
// The relay that joins a flow's socket and its proxy socket inside the kernel: where it starts.
// The process's kernel relay and the choice of relay are KernelRelays.hpp.

#include "extension/relay/KernelRelays.hpp"
#include "extension/relay/SOCKS5Client.hpp"
#include "platform/netext/Flow.hpp"

#include <functional>
#include <memory>

namespace kv::ext {

/// Starts the kernel relay of an opened flow and its proxy connection, with the semantics of
/// the splice relay (kv::ext::startRelay): bytes the proxy sent with its reply reach the
/// application first, each end of a stream is passed on as a half-close once the bytes before
/// it are out, an error ends both. A pair the kernel will not join (a side already ended or
/// reset) goes to the splice relay. Call it on the flow's executor.
void startKernelRelay(std::shared_ptr<KernelRelays> relays, std::shared_ptr<netext::NEAppProxyTCPFlow> flow,
                      SOCKS5Connection connection, ProxyRequestDescription info, ProxyCallbacks callbacks,
                      std::function<void()> finished);

}  // namespace kv::ext
