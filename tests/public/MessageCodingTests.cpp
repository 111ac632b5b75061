/*
 * Checks the shared JSON codec that messages are written and read with, from its building blocks
 * up to whole payloads. UUID, date and integer tests settle which texts are accepted and which are
 * refused, and the later ones cover value kinds, enum names, repeated keys and broken UTF-8.
 * Reading is strict and fails with DecodeError or an empty result. Writing is lenient about text,
 * replacing broken bytes so that the output can be read again.
 */
#include "public/DNSRuntimeEvent.hpp"
#include "public/MessageCoding.hpp"
#include "platform/base/UUID.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace std::chrono;
using kv::json::Json;

namespace {
// Through the codec's own parser, as every payload is read.
Json parseText(std::string_view text) {
    // Views the characters as bytes without copying them. The length comes from the string_view,
    // so no terminating NUL is needed, and the text has to live only until the call returns.
    return kv::json::parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

kv::Date at(sys_days day, seconds time) {
    return kv::Date(day + time);
}
}  // namespace

// Reading takes either case and writing gives upper case, so ids compare by their bytes and not by
// the spelling they came in. Bytes 0 and 15 pin the order: the first two digits, E6, land in the
// first byte.
TEST(UUID, TextFormRoundTripAndCase) {
    auto id = kv::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(kv::UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), id);
    EXPECT_EQ(id->bytes[0], 0xE6);
    EXPECT_EQ(id->bytes[15], 0x5F);

    // Each text breaks one rule: no hyphens, 35 or 37 characters, a wrong separator, a letter that
    // is not hexadecimal, a brace. The one starting with E621E1F-8 has the right length of 36 but
    // its first hyphen one place early, so a length check alone is not enough.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",
                            "{621E1F8-C36C-495A-93FC-0C247A3E6E5F"})
        EXPECT_FALSE(kv::UUID::fromString(bad)) << bad;
}

TEST(UUID, RandomIsVersion4AndDistinct) {
    std::set<kv::UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = kv::UUID::random();
        // A version 4 UUID has 4 in the upper half of byte 6 and the bits 10 at the top of byte 8,
        // which read as 2 after the shift by six. The other bits are free.
        EXPECT_EQ(id.bytes[6] >> 4, 4);
        EXPECT_EQ(id.bytes[8] >> 6, 2);
        EXPECT_EQ(kv::UUID::fromString(id.uuidString()), id);
        seen.insert(id);
    }
    // A set drops duplicates, so a single repeated id among the thousand would make it smaller.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(MessageDates, FormatDropsFractionInUTC) {
    // 999 ms is nearly a full second. Rounding to the nearest second would give 06:07:09, so the
    // expected 06:07:08 shows that the fraction is cut off.
    auto date = at(sys_days{2024y / March / 5}, 6h + 7min + 8s) + milliseconds(999);
    EXPECT_EQ(kv::json::formatDate(date), "2024-03-05T06:07:08Z");
    EXPECT_EQ(kv::json::formatDate(kv::Date{}), "1970-01-01T00:00:00Z");
    // Before the epoch the second still rounds down.
    EXPECT_EQ(kv::json::formatDate(kv::Date{} - milliseconds(1)), "1969-12-31T23:59:59Z");
}

TEST(MessageDates, ParseAcceptedForms) {
    struct Case {
        const char* text;
        kv::Date expected;
    };
    // The moment that the first three rows must all give. 08:07:08 minus two hours is 06:07:08,
    // and 23:37:08 on March 4 plus six and a half hours is 06:07:08 on March 5, so an offset can
    // move the day too.
    auto base = at(sys_days{2024y / March / 5}, 6h + 7min + 8s);
    const Case cases[] = {
        {"2024-03-05T06:07:08Z", base},
        {"2024-03-05T08:07:08+02:00", base},
        {"2024-03-04T23:37:08-06:30", base},
        {"2024-02-29T00:00:00Z", at(sys_days{2024y / February / 29}, 0s)},
        {"1970-01-01T00:00:00Z", kv::Date{}},
    };
    for (const auto& c : cases) {
        auto date = kv::json::parseDate(c.text);
        ASSERT_TRUE(date) << c.text;
        EXPECT_EQ(*date, c.expected) << c.text;
    }
}

TEST(MessageDates, ParseRefusedForms) {
    // Just one fixed layout is read, and each row leaves it in a single way. Fields are also
    // checked as a calendar and a clock: 2023 has no February 29, and hour 24 and second 60 are
    // refused instead of carried over into the next unit.
    for (const char* bad : {
             "2024-03-05T06:07:08.000Z",   // fraction
             "2024-03-05T06:07:08.5+02:00",
             "2024-03-05T06:07:08",        // no zone
             "2024-03-05 06:07:08Z",       // blank for T
             "2024-03-05t06:07:08Z",
             "2024-03-05T06:07:08z",
             "2024-03-05T06:07:08+0200",   // offset without colon
             "2023-02-29T00:00:00Z",       // no such day
             "2024-13-01T00:00:00Z",
             "2024-03-05T24:00:00Z",
             "2024-03-05T06:60:00Z",
             "2024-03-05T06:07:60Z",
             "24-03-05T06:07:08Z",
             "+024-03-05T06:07:08Z",
             "9999-12-31T23:59:59Z",       // beyond the clock's range
             "",
         })
        EXPECT_FALSE(kv::json::parseDate(bad)) << bad;
}

TEST(MessageIntegers, RangeOfEachWidth) {
    using kv::json::decodeValue;
    auto u16 = [](const char* text) { return decodeValue<std::uint16_t>(parseText(text)); };
    auto i64 = [](const char* text) { return decodeValue<std::int64_t>(parseText(text)); };
    EXPECT_EQ(u16("0"), 0);
    EXPECT_EQ(u16("65535"), 65535);
    // An exponent or a decimal point does not matter as long as the value is whole and in range:
    // 1e2 is 100. In the refused list below, 1e5 is whole too, but 100000 is more than 65535.
    EXPECT_EQ(u16("1e2"), 100);
    EXPECT_EQ(u16("53.0"), 53);
    EXPECT_EQ(i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(i64("-5"), -5);

    for (const char* bad : {"65536", "-1", "1.5", "1e5", "\"53\"", "true", "null", "[]"})
        EXPECT_THROW(u16(bad), kv::json::DecodeError) << bad;
    // The first two values fit an unsigned 64-bit number and must not wrap to negative ones.
    // -9223372036854775809 becomes exactly -2^63 when rounded to a double, so a range check made
    // after that conversion would wrongly let it through.
    for (const char* bad : {"9223372036854775808", "18446744073709551615", "-9223372036854775809", "-99999999999999999999", "9.3e18", "1e300",
                            "0.5", "false"})
        EXPECT_THROW(i64(bad), kv::json::DecodeError) << bad;
}

// A value of another kind is not converted, however obvious its meaning: 1 is no boolean, and
// neither is the string "true". Text of the right kind but the wrong form, such as a malformed
// UUID, ends in the same DecodeError.
TEST(MessageValues, StrictKinds) {
    using kv::json::decodeValue;
    EXPECT_THROW(decodeValue<bool>(Json::parse("1")), kv::json::DecodeError);
    EXPECT_THROW(decodeValue<bool>(Json::parse("\"true\"")), kv::json::DecodeError);
    EXPECT_THROW(decodeValue<std::string>(Json::parse("5")), kv::json::DecodeError);
    EXPECT_THROW(decodeValue<kv::UUID>(Json::parse("\"not-an-id\"")), kv::json::DecodeError);
    EXPECT_THROW(decodeValue<kv::Date>(Json::parse("0")), kv::json::DecodeError);
}

TEST(MessageEnums, RawValueIsCaseNameExactly) {
    using kv::DNSRuntimeEventKind;
    EXPECT_EQ(kv::rawValue(DNSRuntimeEventKind::fakeIPAssigned), "fakeIPAssigned");
    EXPECT_EQ(kv::fromRawValue<DNSRuntimeEventKind>("servFail"), DNSRuntimeEventKind::servFail);
    EXPECT_FALSE(kv::fromRawValue<DNSRuntimeEventKind>("SERVFAIL"));
    EXPECT_FALSE(kv::fromRawValue<DNSRuntimeEventKind>("ServFail"));
    EXPECT_FALSE(kv::fromRawValue<DNSRuntimeEventKind>(""));
    // Direct nlohmann conversions go through the raw value too, never the number.
    EXPECT_EQ(Json(DNSRuntimeEventKind::skipped), Json("skipped"));
    EXPECT_EQ(Json("noData").get<DNSRuntimeEventKind>(), DNSRuntimeEventKind::noData);
    // A number must not be taken as the position of a case, or reordering the enum would change
    // the meaning of stored messages.
    EXPECT_THROW((void)Json(2).get<DNSRuntimeEventKind>(), kv::json::DecodeError);
}

TEST(MessagePayloads, NotJSONOrTrailingBytesRefused) {
    // The texts are an empty payload, an unclosed object, a complete object followed by a stray
    // byte, a cut-off null and a string with a byte that is not UTF-8. The caller must get a
    // reason as well as the empty result.
    for (std::string bad : {"", "{", "{}x", "nul", "\"\xff\""}) {
        kv::ByteBuffer data(bad.begin(), bad.end());
        std::string error;
        EXPECT_FALSE(kv::json::tryDecode<kv::DNSRuntimeEvent>(data, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

// A key given twice is refused wherever its object is; the same key in different objects is not.
TEST(MessagePayloads, AKeyGivenTwiceInOneObjectIsRefused) {
    struct Case {
        const char* text;
        const char* twice;  // nullptr: read
    } cases[] = {
        {R"({"a":1,"a":1})", "a"},
        {R"({"a":1,"b":{"c":1,"d":2,"c":3}})", "c"},
        {R"([{"c":1},{"c":1,"c":2}])", "c"},
        {R"({"":1,"":2})", ""},
        {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", nullptr},
        {R"({"a":1,"A":2})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A null pointer marks a text that must be read. The empty string cannot serve as that
        // mark, because "" is itself a key that one row gives twice.
        if (!c.twice) {
            EXPECT_NO_THROW(parseText(c.text));
            continue;
        }
        try {
            parseText(c.text);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << "read";
        } catch (const kv::json::DecodeError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.twice + "\" is given more than once"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(MessagePayloads, InvalidUTF8IsReplacedWhenWriting) {
    kv::DNSRuntimeEvent event;
    // The single byte 0xFF comes back as U+FFFD, three bytes long, so the text grows from 10 to 12
    // bytes. The same byte in an incoming payload is refused, which makes the replacement a matter
    // for the writer alone.
    event.detail = "bad \xff byte";
    auto data = kv::json::encode(event);
    auto back = kv::json::decode<kv::DNSRuntimeEvent>(data);
    EXPECT_EQ(back.detail, "bad \xEF\xBF\xBD byte");
}
