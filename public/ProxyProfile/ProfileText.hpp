#pragma once
// Text forms shared by the profile reader and the rule engine: trimming, folding,
// list splitting, integer reading and the host-name glob.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::profiletext {

/// Unicode white space and line breaks removed from both ends.
std::string_view trimWhitespace(std::string_view text);
/// '.' removed from both ends.
std::string_view trimDots(std::string_view text);
/// White space, then dots, removed from both ends.
inline std::string_view trimmedHost(std::string_view text) { return trimDots(trimWhitespace(text)); }
/// Full Unicode lower-casing (ASCII fast path).
std::string lowercased(std::string_view text);
/// Full Unicode upper-casing (ASCII fast path).
std::string uppercased(std::string_view text);
/// trimmedHost, lower-cased.
inline std::string foldedHost(std::string_view text) { return lowercased(trimmedHost(text)); }
/// `text` lower-cased into `buffer`, for the common host name that needs no allocation to
/// compare: nothing when it is not ASCII, holds a line break or does not fit.
std::optional<std::string_view> asciiLowerInto(std::string_view text, std::span<char> buffer);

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

/// A host name prepared for glob matching: its code points and their full case folding.
class GlobSubject {
public:
    explicit GlobSubject(std::string_view text);
    bool ascii() const { return ascii_; }
    const std::string& bytes() const { return bytes_; }
    bool hasLineTerminator() const { return hasTerminator_; }

private:
    friend class Glob;
    bool ascii_;
    bool hasTerminator_ = false;
    bool singleFold_ = true;         // every code point folds to one code point
    std::string bytes_;              // lower-cased, when ascii
    std::u32string codePoints_;      // as given, when not ascii
    std::u32string folded_;          // the full case folding of each code point, in order
    std::vector<std::size_t> starts_;  // where each code point's folding begins in folded_, and the end
};

/// Whole-name glob: '*' any run of characters, '?' exactly one, everything else
/// literal; case-insensitive with full case folding ("ß" is "ss"). Accepts the same
/// names as the anchored case-insensitive ICU expression built from the pattern with
/// '*' -> ".*" and '?' -> ".": wildcards take whole characters and never a line
/// terminator, and the end also matches before one final line terminator.
class Glob {
public:
    explicit Glob(std::string_view pattern);
    bool matches(const GlobSubject& subject) const;
    bool matches(std::string_view text) const { return matches(GlobSubject(text)); }
    /// matches(GlobSubject(text)) for a text that asciiLowerInto gave, without building one.
    bool matchesAsciiLower(std::string_view text) const;

private:
    static constexpr char32_t kStar = 0xFFFFFFFF;
    static constexpr char32_t kAny = 0xFFFFFFFE;
    bool matchesFolded(const GlobSubject& subject) const;
    bool ascii_;
    std::string bytes_;          // '*'/'?' kept as is; set when ascii
    std::u32string codePoints_;  // folded literals, kStar/kAny for wildcards; always set
};

}  // namespace kv::profiletext
