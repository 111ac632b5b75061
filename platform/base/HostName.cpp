/*
 * Normalises names (trimming, lower-casing, DNS comparison) and matches them against globs with
 * '*' and '?'. A Glob keeps its pattern as case-folded code points, and also as bytes when it is
 * ASCII; a GlobSubject prepares the name in the same way. Glob::matches then picks the matcher: a
 * greedy scan where each character folds to one code point and no line terminator occurs,
 * otherwise matchesFolded, which follows all possible pattern positions at once.
 */
#include "platform/base/HostName.hpp"

#include "platform/base/Utf8Text.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace kv::hostname {

namespace {

using kv::utf8::decodeAt;
using kv::utf8::isAsciiText;

// White_Space: the same set as white space and line breaks (Z*, U+0009..U+000D, U+0085).
bool isWhitespace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

bool isLineTerminator(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Length in bytes of the code point that ends just before `end`.
std::size_t lastCodePointStart(std::string_view s, std::size_t end) {
    // `end` must be above 0, or this wraps. The loop steps back over continuation bytes (10xxxxxx)
    // to at most four bytes before `end`, the longest UTF-8 sequence; the result is an index into
    // `s`, not a length.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    return start;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
    // The common name: ASCII at both ends, neither white space.
    auto plain = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && b != 0x20 && (b < 0x09 || b > 0x0D);
    };
    // Looking at single bytes is enough here, because an ASCII byte is a whole code point in
    // UTF-8. Any other edge goes through the decoding loops below.
    if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!isWhitespace(decodeAt(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = lastCodePointStart(text, end);
        std::size_t probe = start;
        char32_t c = decodeAt(text, probe);
        // If decoding from `start` does not stop exactly at `end`, the bytes stepped over are not
        // one code point, and the tail is kept as it is.
        if (probe != end || !isWhitespace(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view trimDots(std::string_view text) {
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

std::string lowercased(std::string_view text) {
    if (isAsciiText(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same on every machine; under a Turkish locale 'I' would
    // become a dotless i.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// Nothing is returned for text that is too long, not ASCII or holding a line terminator, which the
// greedy matcher does not handle; the buffer may be partly written by then. On success the result
// views `buffer`, not `text`.
std::optional<std::string_view> asciiLowerInto(std::string_view text, std::span<char> buffer) {
    if (text.size() > buffer.size()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80 || (c >= 0x0A && c <= 0x0D)) return std::nullopt;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        buffer[i] = c;
    }
    return std::string_view(buffer.data(), text.size());
}

std::string dnsLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = dnsLower(c);
    return out;
}

// The buffer must be at least as long as `text`, which is the caller's duty, and must outlive the
// returned view.
std::string_view dnsLoweredInto(std::string_view text, std::span<char> buffer) {
    std::transform(text.begin(), text.end(), buffer.begin(), dnsLower);
    return std::string_view(buffer.data(), text.size());
}

bool dnsEqual(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads `b` for the whole length of `a`.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return dnsLower(x) == dnsLower(y); });
}

// ---- Glob

namespace {

// The full case folding of one code point (at most three code points).
std::u32string fullFold(char32_t c) {
    if (c < 0x80) return std::u32string(1, (c >= 'A' && c <= 'Z') ? c + 32 : c);
    UChar source[2] = {};
    int32_t length = 0;
    UBool error = false;
    U16_APPEND(source, length, 2, static_cast<UChar32>(c), error);
    // Three code points take at most six UTF-16 units, so eight are enough.
    UChar folded[8];
    UErrorCode status = U_ZERO_ERROR;
    auto size = u_strFoldCase(folded, 8, source, length, U_FOLD_CASE_DEFAULT, &status);
    // A code point that cannot be encoded or folded stands for itself.
    if (U_FAILURE(status) || error) return std::u32string(1, c);
    std::u32string out;
    for (int32_t i = 0; i < size;) {
        UChar32 cp;
        U16_NEXT(folded, i, size, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

}  // namespace

GlobSubject::GlobSubject(std::string_view text) : ascii_(isAsciiText(text)) {
    if (ascii_) {
        // An ASCII name fills only bytes_; matchesFolded builds the code point tables from it when
        // it needs them.
        bytes_.assign(text);
        for (char& c : bytes_) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c >= 0x0A && c <= 0x0D) hasTerminator_ = true;
        }
        return;
    }
    codePoints_.reserve(text.size());
    folded_.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = decodeAt(text, i);
        hasTerminator_ = hasTerminator_ || isLineTerminator(c);
        codePoints_.push_back(c);
        // starts_[i] is where the folding of code point i begins in folded_. For "aß" folded_ is
        // "ass" and starts_ ends up as 0, 1, 3.
        starts_.push_back(folded_.size());
        auto folded = fullFold(c);
        singleFold_ = singleFold_ && folded.size() == 1;
        folded_ += folded;
    }
    // The extra entry marks the end, so starts_[i + 1] exists for the last code point too.
    starts_.push_back(folded_.size());
}

Glob::Glob(std::string_view pattern) : ascii_(isAsciiText(pattern)) {
    for (std::size_t i = 0; i < pattern.size();) {
        char32_t c = decodeAt(pattern, i);
        if (c == '*' || c == '?')
            codePoints_.push_back(c == '*' ? kStar : kAny);
        else
            codePoints_ += fullFold(c);
    }
    if (ascii_) {
        bytes_.reserve(codePoints_.size());
        for (char32_t c : codePoints_) bytes_.push_back(c == kStar ? '*' : c == kAny ? '?' : static_cast<char>(c));
    }
}

namespace {

// Greedy two-pointer glob; exact when each token takes exactly one character.
template <class Char>
bool greedyGlob(const Char* p, std::size_t pn, const Char* s, std::size_t sn, Char star, Char any) {
    // `starAt` is the last star seen and `mark` the name position up to which it has taken
    // characters. On a mismatch the star takes one more and the pattern resumes behind it: for
    // "a*bc" on "abbc", 'c' fails against the second 'b', `mark` moves from 1 to 2, and "bc" then
    // matches.
    std::size_t pi = 0, si = 0, starAt = std::string::npos, mark = 0;
    while (si < sn) {
        // Testing for the star first keeps a '*' in the name from being used up as a literal match
        // of the pattern's star.
        if (pi < pn && p[pi] != star && (p[pi] == any || p[pi] == s[si])) {
            ++pi;
            ++si;
        } else if (pi < pn && p[pi] == star) {
            starAt = pi++;
            mark = si;
        } else if (starAt != std::string::npos) {
            pi = starAt + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < pn && p[pi] == star) ++pi;
    return pi == pn;
}

}  // namespace

// The general case, over the folded text: a run of literals compares folded code points
// and must end where a character's folding ends; '*' and '?' take whole characters other
// than line terminators; the end matches at the end of the name, or before one final line
// terminator (or a final CR LF) that does not split a CR LF.
bool Glob::matchesFolded(const GlobSubject& subject) const {
    std::u32string asciiText;
    std::vector<std::size_t> asciiStarts;
    const std::u32string* raw = &subject.codePoints_;
    const std::u32string* folded = &subject.folded_;
    const std::vector<std::size_t>* starts = &subject.starts_;
    if (subject.ascii_) {
        asciiText.assign(subject.bytes_.begin(), subject.bytes_.end());
        asciiStarts.resize(asciiText.size() + 1);
        for (std::size_t i = 0; i < asciiStarts.size(); ++i) asciiStarts[i] = i;
        raw = folded = &asciiText;
        starts = &asciiStarts;
    }
    const auto& p = codePoints_;
    const std::size_t n = raw->size(), total = folded->size(), pn = p.size();
    // The code point that begins at each folded position, or none inside a folding.
    std::vector<std::size_t> pointAt(total + 1, SIZE_MAX);
    // For "aß" this gives 0, 1, none, 2: position 2 lies inside the folding of "ß".
    for (std::size_t i = 0; i <= n; ++i) pointAt[(*starts)[i]] = i;
    auto endsHere = [&](std::size_t i) {
        if (i == n) return true;
        const auto& s = *raw;
        if (i + 1 == n && isLineTerminator(s[i])) return !(s[i] == '\n' && i > 0 && s[i - 1] == '\r');
        // In "a\r\n" the match may end at 1, before the pair, or at 3, but not at 2, between CR
        // and LF.
        return i + 2 == n && s[i] == '\r' && s[i + 1] == '\n';
    };
    // States (pattern positions) per folded position; a character's folding is at most
    // three code points, so four rows suffice.
    std::vector<std::vector<char>> rows(4, std::vector<char>(pn + 1, 0));
    rows[0][0] = 1;
    for (std::size_t k = 0; k <= total; ++k) {
        auto& row = rows[k % 4];
        const std::size_t point = pointAt[k];
        const bool boundary = point != SIZE_MAX;
        if (boundary)
            for (std::size_t j = 0; j < pn; ++j)
                if (row[j] && p[j] == kStar) row[j + 1] = 1;
        // This has to follow the star step above, which lets a trailing '*' match nothing.
        if (boundary && row[pn] && endsHere(point)) return true;
        const bool wildcardable = boundary && point < n && !isLineTerminator((*raw)[point]);
        // A wildcard jumps over the whole folding of a character, from 1 to 3 for the "ß" in "aß".
        const std::size_t next = wildcardable ? (*starts)[point + 1] : 0;
        for (std::size_t j = 0; j < pn; ++j) {
            if (!row[j]) continue;
            if (p[j] == kStar) {
                if (wildcardable) rows[next % 4][j] = 1;
            } else if (p[j] == kAny) {
                if (wildcardable) rows[next % 4][j + 1] = 1;
            } else if (k < total && (*folded)[k] == p[j]) {
                // A literal advances one folded code point and may stop inside a folding, where no
                // match can end: "s" does not match "ß".
                rows[(k + 1) % 4][j + 1] = 1;
            }
        }
        // Steps go one to three positions ahead, so this row is finished and must be empty before
        // position k + 4 reuses it.
        std::fill(row.begin(), row.end(), 0);
    }
    return false;
}

// `text` must already be lower-case ASCII without line terminators, as asciiLowerInto leaves it,
// because the bytes are compared as they stand.
bool Glob::matchesAsciiLower(std::string_view text) const {
    if (!ascii_) return matches(GlobSubject(text));
    return greedyGlob(bytes_.data(), bytes_.size(), text.data(), text.size(), '*', '?');
}

bool Glob::matches(const GlobSubject& subject) const {
    if (subject.hasLineTerminator() || !subject.singleFold_) return matchesFolded(subject);
    if (subject.ascii() && ascii_)
        return greedyGlob(bytes_.data(), bytes_.size(), subject.bytes().data(), subject.bytes().size(), '*', '?');
    // A pattern outside ASCII can still match an ASCII name: the Kelvin sign folds to 'k'.
    if (subject.ascii()) {
        std::u32string cps(subject.bytes().begin(), subject.bytes().end());
        return greedyGlob(codePoints_.data(), codePoints_.size(), cps.data(), cps.size(), kStar, kAny);
    }
    // With single foldings, positions in folded_ are characters, so '?' takes exactly one.
    const auto& s = subject.folded_;
    return greedyGlob(codePoints_.data(), codePoints_.size(), s.data(), s.size(), kStar, kAny);
}

bool Glob::matches(std::string_view text) const {
    // Plain ASCII names of up to 256 bytes are matched from the stack; others need a GlobSubject.
    std::array<char, 256> buffer;
    if (auto ascii = asciiLowerInto(text, buffer)) return matchesAsciiLower(*ascii);
    return matches(GlobSubject(text));
}

}  // namespace kv::hostname
