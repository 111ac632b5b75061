#pragma once
// Text forms shared by the profile reader and the rule engine: trimming, folding,
// list splitting, integer reading and the host-name glob.

#include <cstdint>
#include <optional>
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

/// Whether every code point has a Unicode numeric type (digits, numerals).
bool isAllNumeric(std::string_view text);

bool contains(std::string_view text, char c);

/// A host name prepared for glob matching: code points, case-folded.
class GlobSubject {
public:
    explicit GlobSubject(std::string_view text);
    bool ascii() const { return ascii_; }
    const std::string& bytes() const { return bytes_; }
    const std::u32string& codePoints() const { return codePoints_; }
    bool hasLineTerminator() const { return hasTerminator_; }

private:
    bool ascii_;
    bool hasTerminator_ = false;
    std::string bytes_;            // set when ascii
    std::u32string codePoints_;    // set when not ascii
};

/// Whole-name glob: '*' any run of characters, '?' exactly one, everything else
/// literal; case-insensitive. Same names as the anchored regular expression built
/// from the pattern with '*' -> ".*" and '?' -> ".".
class Glob {
public:
    explicit Glob(std::string_view pattern);
    bool matches(const GlobSubject& subject) const;
    bool matches(std::string_view text) const { return matches(GlobSubject(text)); }

private:
    static constexpr char32_t kStar = 0xFFFFFFFF;
    static constexpr char32_t kAny = 0xFFFFFFFE;
    bool ascii_;
    std::string bytes_;          // '*'/'?' kept as is; set when ascii
    std::u32string codePoints_;  // kStar/kAny for wildcards; always set
};

}  // namespace kv::profiletext
