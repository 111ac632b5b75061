#pragma once
// The fake addresses of remote DNS, 198.18.0.0/15: one answer to "is this a fake address" for
// the DNS table, the provider, the capture rules and the kernel's application scope.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kv::fakeaddress {

inline constexpr std::uint32_t network = 0xC6120000;  // 198.18.0.0
inline constexpr int prefixLength = 15;
inline constexpr std::uint32_t mask = ~std::uint32_t{0} << (32 - prefixLength);
inline constexpr std::string_view networkText = "198.18.0.0";
/// The range's first host address, for a stand-in fake destination.
inline constexpr std::string_view firstHostText = "198.18.0.1";

/// An IPv4 address, most significant byte first.
constexpr bool contains(std::uint32_t address) { return (address & mask) == network; }

/// Dotted IPv4 text (inet_pton's form: four decimal numbers, no leading zeros) of the range.
inline bool contains(std::string_view text) {
    std::array<char, 16> buffer{};
    if (text.size() >= buffer.size() || text.find('\0') != std::string_view::npos) return false;
    std::memcpy(buffer.data(), text.data(), text.size());
    in_addr address{};
    return ::inet_pton(AF_INET, buffer.data(), &address) == 1 && contains(ntohl(address.s_addr));
}

}  // namespace kv::fakeaddress
