#pragma once
// A rule's target read once: the rule engine, the capture rules, the profile import and the
// rule editor take a target's kind and addresses from here.
//
// Targets written in IPv4 keep the forms the rule engine has always read (a plain address and
// a wildcard by their text, blocks and ranges by value). A target with ':' is IPv6 in any
// spelling: upper or lower case, compressed or not, in brackets, with a zone (dropped with a
// note: a rule takes an address on every interface), and an IPv4-mapped address, block or
// range is the IPv4 one. A text with ':' that names no address is invalid and takes nothing.

#include "public/ProxyProfile/ProfileText.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::target {

enum class Kind {
    hostName,      // a host name, or a name pattern with '*' or '?'
    ipv4,          // one IPv4 address
    ipv4Wildcard,  // whole segments: 10.*, 192.168.*
    ipv4Block,     // address/prefix
    ipv4Range,     // first-last
    ipv6,          // one IPv6 address
    ipv6Block,     // address/prefix
    ipv6Range,     // first-last
    invalid,       // written with ':' but names no address: takes nothing
};

/// Addresses first..last, both included; none when first is above last.
template <class Value>
struct Span {
    Value first;
    Value last;
    bool contains(Value value) const { return first <= value && value <= last; }
    bool operator==(const Span&) const = default;
};

/// How a '-' target written in IPv4 splits, as the range test reads it.
enum class RangeShape {
    none,               // no '-', a '*', or written in IPv6
    notTwoParts,        // not two sides
    notFourComponents,  // a side without four dotted components
    fourComponents,     // two sides of four components each
};

struct Target {
    std::string text;  // the item trimmed of white space and line breaks
    Kind kind = Kind::hostName;
    /// What the capture rules are given: the address or block start without brackets or zone
    /// (IPv4 as written, IPv4-mapped in dotted form), the wildcard's block start, the host name
    /// trimmed of dots. Ranges give their blocks from `v4`/`v6` instead.
    std::string address;
    int prefix = 0;  // of `address`: 32 or 128 for one address, the block's length
    /// The addresses matched by value: IPv4 blocks and ranges whose numbers are 0..255, and
    /// every target written in IPv6. A plain IPv4 address and a wildcard match by their text.
    std::optional<Span<std::uint32_t>> v4;
    std::optional<Span<profiletext::IPv6Value>> v6;
    RangeShape rangeShape = RangeShape::none;
    std::string rangeStart, rangeEnd;  // the sides of a range, trimmed
    /// Said where the target is read (import, apply, the editor): a dropped zone, or why an
    /// invalid target takes nothing.
    std::optional<std::string> note;

    bool isAddress() const { return kind != Kind::hostName && kind != Kind::invalid; }
};

/// One item of a Targets text.
Target read(std::string_view item);
/// An item read as a range only, whatever else it could be (the range test of a flow).
Target readRange(std::string_view item);
/// A Targets text: split at ';', each item trimmed, items empty after trimming dropped.
std::vector<Target> readList(std::string_view targets);

/// An IPv6 address as a target writes it: in brackets or not, with a zone or not.
struct IPv6Address {
    profiletext::IPv6Value value;
    std::string_view literal;  // without brackets and zone
    std::string_view zone;     // empty without one
};
std::optional<IPv6Address> readIPv6Address(std::string_view text);

/// Dotted text of an IPv4 address, most significant byte first.
std::string ipv4Text(std::uint32_t address);
/// The shortest text of an IPv6 address (inet_ntop).
std::string ipv6Text(profiletext::IPv6Value address);

}  // namespace kv::target
