/*
 * Checks the text rules that profile fields and host names depend on: trimming, case mapping,
 * wildcard patterns, number reading and address recognition. Wildcards are tested three ways, with
 * a hand-written table, by comparing the ASCII fast path with the general matcher, and with random
 * patterns judged by an ICU regular expression. Number and address tests concentrate on the limits
 * and on texts that looser parsers would accept. The last test fixes both ends of the fake address
 * range, for numeric and for textual addresses.
 */
#include "public/ProxyProfile/ProfileText.hpp"

#include "platform/base/FakeAddresses.hpp"

#include <gtest/gtest.h>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <random>
#include <limits>

namespace text = kv::profiletext;

TEST(ProfileText, UnicodeTrimmingAndCaseMapping) {
    // Ideographic space, no-break space and paragraph separator count as white space at the ends,
    // while the blank between a and b stays. Host names lose the dots at their ends as well, even
    // several in a row, but keep those inside.
    EXPECT_EQ(text::trimWhitespace("\u3000\u00A0 a b\t\n\u2029"), "a b");
    EXPECT_EQ(text::trimWhitespace("\xFF a \xFF"), "\xFF a \xFF");  // invalid bytes are not white space
    EXPECT_EQ(kv::hostname::trimmed(" \n..Shop.Test..\t"), "Shop.Test");
    EXPECT_EQ(kv::hostname::folded(" BÜCHER.Test. "), "bücher.test");
    // Case mapping can change the length. İ becomes i followed by a combining dot, three bytes
    // from two, and ß becomes two letters, so a result must not be written over its source or into
    // a buffer of the same size without a check.
    EXPECT_EQ(text::lowercased("ÄPP İ"), "äpp i\u0307");  // full mapping
    EXPECT_EQ(text::uppercased(" socks5 ß"), " SOCKS5 SS");
}

TEST(ProfileText, GlobMatchesLikeTheAnchoredExpression) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool matches;
    };
    const Case cases[] = {
        {"*.shop.test", "a.b.shop.test", true},
        {"*.shop.test", "shop.test", false},
        {"h?st.lan", "host.lan", true},
        {"h?st.lan", "hoost.lan", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"*", "", true},
        {"?", "", false},
        {"a.(b)+", "a.(b)+", true},       // no expression syntax besides * and ?
        {"*.bücher.test", "X.BÜCHER.TEST", true},
        {"?.test", "ü.test", true},        // '?' is one character, not one byte
        {"a*", "ab\ncd", false},            // wildcards never cross a line break
        {"a*", "ab\n", true},               // the end anchor matches before a final line break
        {"a?c", "a\nc", false},
        {"*strasse.de", "www.straße.de", true},  // full case folding: ß is ss
        {"*straße.de", "WWW.STRASSE.DE", true},
        {"stra?e.de", "straße.de", true},        // '?' is the one character ß
        {"stra?se.de", "straße.de", false},
        {"*s", "straß", false},                  // no half of a folded character
        {"*\u212A", "k", true},                  // Kelvin sign folds to k
        {"a*", "ab\r\n", true},
    };
    // Pattern and subject are both taken without regard to case, and the pattern must cover the
    // whole name. In "stra?se.de" against "straße.de" the ? takes the whole ß, which leaves "se"
    // in the pattern with only an "e" to match.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pattern << " vs " << c.subject);
        EXPECT_EQ(kv::hostname::Glob(c.pattern).matches(c.subject), c.matches);
    }
}

// The allocation-free path for ASCII names gives what the general one gives, and refuses
// the names it cannot take (not ASCII, a line break, longer than the buffer).
TEST(ProfileText, AsciiFastPathAgreesWithTheGeneralGlob) {
    std::array<char, 16> buffer;
    EXPECT_EQ(kv::hostname::asciiLowerInto("Host-1.LAN", buffer), std::optional<std::string_view>("host-1.lan"));
    EXPECT_EQ(kv::hostname::asciiLowerInto("", buffer), std::optional<std::string_view>(""));
    // One row for each kind of refusal: a letter outside ASCII, a line feed, a carriage return,
    // and 17 characters for a buffer of 16. A refused name has to go through the general matcher.
    for (const char* refused : {"bücher.test", "a\nb", "a\rb", "a-name-that-is-17"})
        EXPECT_EQ(kv::hostname::asciiLowerInto(refused, buffer), std::nullopt) << refused;

    // The names are plain ASCII but some patterns are not, because folding can still make them
    // meet: the Kelvin sign in a pattern matches the name "k". The fast path must not rule a
    // pattern out for being non-ASCII.
    const char* patterns[] = {"*.shop.test", "h?st.lan", "a*b*c", "*", "?", "*.bücher.test", "*\u212A", "stra?e.de"};
    const char* names[] = {"a.b.SHOP.test", "shop.test", "HOST.lan", "hoost.lan", "axxbyyc", "", "x", "k", "strase.de"};
    for (const char* pattern : patterns) {
        for (const char* name : names) {
            // Every name above is far shorter than 64 bytes, so lowering cannot be refused here
            // for want of space and the ASSERT holds for each pair.
            std::array<char, 64> lowered;
            auto ascii = kv::hostname::asciiLowerInto(name, lowered);
            ASSERT_TRUE(ascii);
            EXPECT_EQ(kv::hostname::Glob(pattern).matchesAsciiLower(*ascii), kv::hostname::Glob(pattern).matches(name))
                << pattern << " vs " << name;
        }
    }
}

TEST(ProfileText, GlobAgreesWithTheICUExpression) {
    // Random patterns and names over characters whose case folding is tricky.
    const std::vector<std::string> alphabet = {"s", "S", "ß", "ẞ", "ſ", "k", "K", "\u212A", "i", "I", "İ", "ı",
                                               "ǰ", "J", "ﬀ", "f", "F", ".", "\n", "\r", "a", "Σ", "ς", "σ"};
    // The fixed seed repeats the same sequence on each run with a given standard library, so a
    // failing pattern can be found again.
    std::mt19937 random(11);
    // Gives a number from 0 to n - 1, so n must be at least 1; with 0 the upper bound would wrap
    // around.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (int round = 0; round < 20000; ++round) {
        std::string pattern, regex = "^", subject;
        for (auto n = pick(6); n > 0; --n) {
            // The alphabet has 24 entries, so the pick runs from 0 to 27: 26 and 27 give *, 24 and
            // 25 give ?, and lower numbers give a literal. The glob and its expression grow in
            // step and keep the same meaning.
            auto c = pick(alphabet.size() + 4);
            if (c >= alphabet.size() + 2) {
                pattern += '*';
                regex += ".*";
            } else if (c >= alphabet.size()) {
                pattern += '?';
                regex += ".";
            } else {
                pattern += alphabet[c];
                // The dot is the only entry of the alphabet with a meaning in an expression, so it
                // alone is escaped. Another such character added to the alphabet would need the
                // same treatment.
                regex += alphabet[c] == "." ? "\\." : alphabet[c];
            }
        }
        regex += "$";
        for (auto n = pick(7); n > 0; --n) subject += alphabet[pick(alphabet.size())];
        UErrorCode status = U_ZERO_ERROR;
        auto icuPattern = icu::UnicodeString::fromUTF8(regex);
        std::unique_ptr<icu::RegexMatcher> matcher(new icu::RegexMatcher(icuPattern, UREGEX_CASE_INSENSITIVE, status));
        ASSERT_TRUE(U_SUCCESS(status)) << regex;
        auto icuSubject = icu::UnicodeString::fromUTF8(subject);
        // The matcher refers to the subject string without copying it, so icuSubject has to stay
        // alive and unchanged until find() is done.
        matcher->reset(icuSubject);
        // find() with ^ and $ is used because $ also matches before a final line break, which the
        // glob allows too. A whole-input match would demand that the break be consumed and would
        // disagree on such names.
        bool expected = matcher->find(status);
        ASSERT_TRUE(U_SUCCESS(status));
        ASSERT_EQ(kv::hostname::Glob(pattern).matches(subject), expected)
            << "pattern " << pattern << " name " << subject;
    }
}

TEST(ProfileText, NumbersAndAddressForms) {
    // Both ends of the range are read exactly, which fails if the digits are gathered as a
    // positive number and negated at the end. One leading sign is allowed, but it needs digits
    // after it, and blanks are not skipped.
    EXPECT_EQ(text::readInt64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(text::readInt64("+9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(text::readInt64("-0"), 0);
    for (const char* bad : {"9223372036854775808", "", "+", "-", " 1", "1 ", "1e3", "0x10", "+-1"})
        EXPECT_EQ(text::readInt64(bad), std::nullopt) << bad;
    // The unsigned reader takes a plus sign but no minus sign. 4294967296 is one more than 32 bits
    // hold and gives nothing, not 0.
    EXPECT_EQ(text::readUInt32("+4294967295"), 4294967295u);
    for (const char* bad : {"4294967296", "-1", "", "+"}) EXPECT_EQ(text::readUInt32(bad), std::nullopt) << bad;

    // Four decimal parts of 0 to 255 are needed, without a sign or leading zeros. The row 1..2.3.4
    // counts as a literal: the empty piece between its two dots is not taken as a part.
    for (const char* literal : {"10.0.0.1", "1..2.3.4", "0.0.0.0", "255.255.255.255"})
        EXPECT_TRUE(text::isIPv4Literal(literal)) << literal;
    for (const char* other : {"010.0.0.1", "+1.2.3.4", "1.2.3.256", "1.2.3", "1.2.3.4.5", "a.b.c.d", "-0.1.2.3"})
        EXPECT_FALSE(text::isIPv4Literal(other)) << other;

    EXPECT_TRUE(text::isAllNumeric("12"));
    EXPECT_TRUE(text::isAllNumeric("\u0661\u0662"));  // Arabic-Indic digits
    EXPECT_TRUE(text::isAllNumeric("\u216B"));        // Roman numeral twelve
    // Holds for the empty text because there is no character to object to. A caller that needs at
    // least one digit has to check for emptiness itself.
    EXPECT_TRUE(text::isAllNumeric(""));
    EXPECT_FALSE(text::isAllNumeric("1a"));
}

// The fake addresses of remote DNS are 198.18.0.0/15, as values and as the text of an address.
TEST(ProfileText, FakeAddressRange) {
    EXPECT_FALSE(kv::fakeaddress::contains(0xC611FFFFu));  // 198.17.255.255
    EXPECT_TRUE(kv::fakeaddress::contains(0xC6120000u));
    EXPECT_TRUE(kv::fakeaddress::contains(0xC613FFFFu));  // 198.19.255.255
    EXPECT_FALSE(kv::fakeaddress::contains(0xC6140000u));
    for (const char* inside : {"198.18.0.1", "198.19.255.254"})
        EXPECT_TRUE(kv::fakeaddress::contains(inside)) << inside;
    // The textual form must be a plain dotted address with nothing around it: no blanks, no
    // leading zero, no IPv6 mapping. The last row begins like an address inside the range, but its
    // final part is far too large.
    for (const char* other : {"198.17.255.255", "198.20.0.0", "198.018.0.1", " 198.18.0.1", "198.18.0.1 ",
                              "::ffff:198.18.0.1", "", "198.18.0.1111111111111111"})
        EXPECT_FALSE(kv::fakeaddress::contains(other)) << other;
    // The address is 10 characters long, and the length of 11 takes in the NUL behind it. Code
    // that handed the data on as a C string would stop at the NUL and accept it.
    EXPECT_FALSE(kv::fakeaddress::contains(std::string_view("198.18.0.1\0", 11)));
}
