#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kv {

/// The SOCKS5 CONNECT request: 05 01 00, the address field (01 + 4 bytes for a dotted
/// IPv4 address, 04 + 16 bytes for an IPv6 literal, else 03 + length + name of 1 to 255
/// bytes), then the port in network byte order. No request for an empty or too long name,
/// nor for a host that holds a NUL byte.
std::optional<std::vector<std::uint8_t>> makeSOCKS5ConnectRequest(std::string_view host, std::uint16_t port);

}  // namespace kv
