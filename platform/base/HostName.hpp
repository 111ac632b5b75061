#pragma once
// Host names, one way for every layer: the rule engine, the capture sets, the first bytes of
// a connection and remote DNS trim, fold and match names with these.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::hostname {

/// Unicode white space and line breaks removed from both ends.
std::string_view trimWhitespace(std::string_view text);
/// '.' removed from both ends.
std::string_view trimDots(std::string_view text);
/// White space, then dots, removed from both ends.
inline std::string_view trimmed(std::string_view text) { return trimDots(trimWhitespace(text)); }
/// Full Unicode lower-casing (ASCII without ICU).
std::string lowercased(std::string_view text);
/// The folded form of a host name: trimmed, lower-cased.
inline std::string folded(std::string_view text) { return lowercased(trimmed(text)); }
/// `text` lower-cased into `buffer`, for the common host name that needs no allocation to
/// compare: nothing when it is not ASCII, holds a line break or does not fit.
std::optional<std::string_view> asciiLowerInto(std::string_view text, std::span<char> buffer);

/// Names as DNS compares them (RFC 4343): 'A'..'Z' lower-cased, every other byte as it is. The
/// DNS answers and the fake-address table fold with these; rules fold with folded().
constexpr char dnsLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string dnsLowered(std::string_view text);
/// dnsLowered into `buffer`, which holds at least text.size() bytes.
std::string_view dnsLoweredInto(std::string_view text, std::span<char> buffer);
/// Whether two names are one name to DNS.
bool dnsEqual(std::string_view a, std::string_view b);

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
    bool singleFold_ = true;           // every code point folds to one code point
    std::string bytes_;                // lower-cased, when ascii
    std::u32string codePoints_;        // as given, when not ascii
    std::u32string folded_;            // the full case folding of each code point, in order
    std::vector<std::size_t> starts_;  // where each code point's folding begins in folded_, and the end
};

/// Whole-name glob: '*' any run of characters, '?' exactly one, everything else
/// literal; case-insensitive with full case folding ("ß" is "ss"). Accepts the same
/// names as the anchored case-insensitive ICU expression built from the pattern with
/// '*' -> ".*" and '?' -> ".": wildcards take whole characters and never a line
/// terminator, and the end also matches before one final line terminator. Greedy with one
/// backtrack point for ASCII: linear for a single '*', O(n·m) at worst.
class Glob {
public:
    explicit Glob(std::string_view pattern);
    bool matches(const GlobSubject& subject) const;
    bool matches(std::string_view text) const;
    /// matches(GlobSubject(text)) for a text that asciiLowerInto gave, without building one.
    bool matchesAsciiLower(std::string_view text) const;
    bool operator==(const Glob& other) const { return codePoints_ == other.codePoints_; }

private:
    static constexpr char32_t kStar = 0xFFFFFFFF;
    static constexpr char32_t kAny = 0xFFFFFFFE;
    bool matchesFolded(const GlobSubject& subject) const;
    bool ascii_;
    std::string bytes_;          // '*'/'?' kept as is; set when ascii
    std::u32string codePoints_;  // folded literals, kStar/kAny for wildcards; always set
};

/// A host name folded for matching: on the stack when it is ASCII (compared and matched
/// without allocating), else folded into a string with its glob subject made once.
class FoldedName {
public:
    explicit FoldedName(std::string_view name) : ascii_(asciiLowerInto(trimmed(name), buffer_)) {
        if (!ascii_) lowered_ = lowercased(trimmed(name));
    }
    FoldedName(const FoldedName&) = delete;
    FoldedName& operator=(const FoldedName&) = delete;

    std::string_view text() const { return ascii_ ? *ascii_ : std::string_view(lowered_); }
    bool matchedBy(const Glob& glob) {
        if (ascii_) return glob.matchesAsciiLower(*ascii_);
        if (!subject_) subject_.emplace(lowered_);
        return glob.matches(*subject_);
    }

private:
    std::array<char, 256> buffer_;
    std::optional<std::string_view> ascii_;  // into buffer_
    std::string lowered_;
    std::optional<GlobSubject> subject_;
};

}  // namespace kv::hostname
