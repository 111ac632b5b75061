#pragma once
// What the link-local DNS redirect is told by the capture: the listeners the kernel may send such
// DNS to, and which DNS the applied rules capture.

#include <cstdint>

namespace kv::netext::detail {

/// The plain loopback listeners that DNS to link-local resolvers is sent to (0: none).
struct DNSListenerPorts {
    std::uint16_t udp4 = 0, udp6 = 0, tcp4 = 0, tcp6 = 0;
};

/// Whether the applied rules capture DNS (port 53) per transport and family.
struct DNSCapture {
    bool udp4 = false, udp6 = false, tcp4 = false, tcp6 = false;
};

}  // namespace kv::netext::detail
