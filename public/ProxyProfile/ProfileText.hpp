#pragma once
// Text forms shared by the profile reader and the rule engine: trimming, casing, list
// splitting, integer reading. Host names are trimmed, folded and matched by
// platform/base/HostName.hpp.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/HostName.hpp"

namespace kv::profiletext {

/// Unicode white space and line breaks removed from both ends (as host names are trimmed).
using hostname::trimWhitespace;
/// Full Unicode lower-casing (ASCII fast path).
using hostname::lowercased;
/// Full Unicode upper-casing (ASCII fast path).
std::string uppercased(std::string_view text);
/// Split at `separator`, dropping empty pieces (pieces are not trimmed).
std::vector<std::string_view> split(std::string_view text, char separator);
/// Split at `separator`, each piece trimmed of white space; pieces empty before
/// trimming are dropped, pieces that become empty are kept.
std::vector<std::string_view> splitTrimmed(std::string_view text, char separator);

/// Optional '+' or '-', then one or more ASCII digits, within signed 64 bits.
std::optional<std::int64_t> readInt64(std::string_view text);
/// Optional '+', then one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> readUInt32(std::string_view text);

/// Four pieces (split at '.', empty pieces dropped), each the canonical decimal
/// form of 0..255.
bool isIPv4Literal(std::string_view text);
/// Exactly four '.'-separated pieces of ASCII digits, each 0..255 (no empty pieces).
std::optional<std::uint32_t> parseDottedIPv4(std::string_view text);

/// An IPv6 address as two 64-bit halves, the first bytes in `high`.
struct IPv6Value {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    auto operator<=>(const IPv6Value&) const = default;
};
/// Any textual form of an IPv6 address (upper or lower case, leading zeros, "::", a dotted
/// IPv4 tail); no scope, no brackets.
std::optional<IPv6Value> parseIPv6(std::string_view text);
/// Whether the address lies in the block of `prefixLength` (0..128) bits at `network`.
bool inIPv6Block(IPv6Value address, IPv6Value network, int prefixLength);
/// `address` with every bit past `prefixLength` cleared.
IPv6Value maskedIPv6(IPv6Value address, int prefixLength);

/// Whether every code point has a Unicode numeric type (digits, numerals).
bool isAllNumeric(std::string_view text);

bool contains(std::string_view text, char c);

}  // namespace kv::profiletext
