#pragma once
// The hand-back's relay: a connection the rules leave direct, once the capture layer has
// connected its upstream, goes through the relay that proxied connections use.

#include <memory>

#include "platform/netext/HandBack.hpp"

namespace kv::ext {

class KernelRelays;

/// The relay the capture layer's hand-back uses (`TunnelHostOptions::handBackRelay`): the flow
/// relay with "direct" as its proxy, joining pairs in the kernel through `relays` (null: splice).
std::shared_ptr<netext::HandBackRelay> directRelay(std::shared_ptr<KernelRelays> relays);

}  // namespace kv::ext
