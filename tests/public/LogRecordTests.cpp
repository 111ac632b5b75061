/*
 * Checks that a log record has a single wire form, whichever route writes or reads it. The level
 * table is tested against its numeric codes and the framework's own levels first, then the JSON
 * document form, and after that the direct writer and reader, which work on bytes without building
 * a document. The document codec serves as the reference: direct output must equal it byte for
 * byte, and a direct read must give the same record or nothing at all. Most tests start from a
 * fixed date, so expected texts can be written out by hand.
 */
#include "MessageTestSupport.hpp"
#include "public/LogRecord.hpp"

#include <gtest/gtest.h>

using namespace kv;
using kv::json::Json;
using kv::testing::bytes;
using kv::testing::encoded;
using kv::testing::fixedDate;

// Each row ties one level to its wire code, framework level and name, and the loop checks the
// mappings in both directions. A level added with a code that differs between writer and reader,
// or with a name unlike the framework's, fails on its own row.
TEST(LogRecordLevel, CodesBothWays) {
    struct Row {
        LogRecordLevel level;
        std::int64_t code;
        log::Level frameworkLevel;
        const char* name;
    };
    const Row rows[] = {
        {LogRecordLevel::debug, 0, log::Level::debug, "Debug"},
        {LogRecordLevel::verbose, 1, log::Level::verbose, "Verbose"},
        {LogRecordLevel::info, 2, log::Level::info, "Info"},
        {LogRecordLevel::warning, 3, log::Level::warning, "Warning"},
        {LogRecordLevel::error, 4, log::Level::error, "Error"},
        {LogRecordLevel::severe, 5, log::Level::severe, "Severe"},
        {LogRecordLevel::notice, 6, log::Level::notice, "Notice"},
        {LogRecordLevel::alert, 7, log::Level::alert, "Alert"},
        {LogRecordLevel::emergency, 8, log::Level::emergency, "Emergency"},
        {LogRecordLevel::none, 9, log::Level::none, "None"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(logRecordLevelCode(r.level), r.code) << r.name;
        EXPECT_EQ(logRecordLevelFromCode(r.code), r.level) << r.name;
        EXPECT_EQ(toLogLevel(r.level), r.frameworkLevel) << r.name;
        EXPECT_EQ(logRecordLevel(r.frameworkLevel), r.level) << r.name;
        EXPECT_EQ(displayName(r.level), r.name);
        EXPECT_EQ(displayName(r.level), log::levelName(r.frameworkLevel));
    }
    // Codes outside 0 to 9 read as none instead of failing. 10 is the first code past the table.
    // The int64 minimum has its low 32 bits all zero, so code that narrowed the number before
    // looking it up would take it for 0, which is debug.
    for (std::int64_t code : {std::int64_t{10}, std::int64_t{255}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()})
        EXPECT_EQ(logRecordLevelFromCode(code), LogRecordLevel::none) << code;
}

TEST(LogRecord, WireForm) {
    // The date carries 450 ms, but the wire form has whole seconds. That is why the decoded date
    // is compared with fixedDate() further down and not with record.date, which would differ by
    // those 450 ms.
    LogRecord record{LogRecordLevel::notice, fixedDate(std::chrono::milliseconds(450)), "转发 ✅",
                     "sendStatsToApp(allowWhenStopped:)", "extension/ProxyConnectionStats.cpp", 42};
    auto expected = Json::parse(R"js({"level":6,"date":"2024-03-05T06:07:08Z","message":"转发 ✅",
        "functionName":"sendStatsToApp(allowWhenStopped:)","fileName":"extension/ProxyConnectionStats.cpp",
        "lineNumber":42})js");
    EXPECT_EQ(encoded(record), expected);
    auto back = json::decode<LogRecord>(json::encode(record));
    EXPECT_EQ(back.level, LogRecordLevel::notice);
    EXPECT_EQ(back.date, fixedDate());
    EXPECT_EQ(back.message, record.message);
    EXPECT_EQ(back.lineNumber, 42);
}

TEST(LogRecord, Reading) {
    // The level is spliced in as raw JSON text without quotes, so a row decides the kind of the
    // token as well as its value: 2 gives a number, while "\"2\"" gives a string.
    auto withLevel = [](std::string_view level) {
        return "{\"level\":" + std::string(level) +
               R"(,"date":"2024-03-05T06:07:08Z","message":"m","functionName":"f","fileName":"x","lineNumber":1})";
    };
    EXPECT_EQ(json::decode<LogRecord>(bytes(withLevel("0"))).level, LogRecordLevel::debug);
    // A whole number that no level uses still gives a record, so an entry with an unknown level
    // can be read and only its level is lost.
    for (const char* unknown : {"10", "255", "-1"})
        EXPECT_EQ(json::decode<LogRecord>(bytes(withLevel(unknown))).level, LogRecordLevel::none) << unknown;
    // A level of the wrong kind fails the whole record, unlike an unknown number. The last row is
    // 2^63, one more than an int64 holds, and must be refused instead of wrapping to a negative
    // code.
    for (const char* bad : {"\"2\"", "{\"rawValue\":2}", "null", "true", "1.5", "9223372036854775808"})
        EXPECT_FALSE(kv::testing::decodes<LogRecord>(withLevel(bad))) << bad;

    // Takes one key at a time out of a document that otherwise reads. Every one of the six fields
    // is required and has no default, so a missing key must fail the read.
    for (const char* key : {"level", "date", "message", "functionName", "fileName", "lineNumber"}) {
        auto j = Json::parse(withLevel("2"));
        j.erase(key);
        EXPECT_FALSE(kv::testing::decodes<LogRecord>(j.dump())) << key;
    }
}

TEST(LogRecord, FromFrameworkRecord) {
    // Stays empty if the destination is not called, which the ASSERT below catches before the
    // value is dereferenced. The checks run straight after the log call, so they rely on the
    // callback having run by then.
    std::optional<LogRecord> captured;
    log::Logger logger("test.logrecord", log::Level::debug);
    logger.addDestination(std::make_shared<log::CallbackDestination>(
        [&](const log::Record& r) { captured = LogRecord::from(r); }));
    KV_LOG_FN(logger, log::Level::warning, "receiveProfile(_:_:)", "profile rejected");
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->level, LogRecordLevel::warning);
    EXPECT_EQ(captured->message, "profile rejected");
    EXPECT_EQ(captured->functionName, "receiveProfile(_:_:)");
    // The file name arrives without its directory and without the .cpp ending. The line number is
    // only checked to be positive, so edits higher up in the source do not break this test.
    EXPECT_EQ(captured->fileName, "LogRecordTests");
    EXPECT_GT(captured->lineNumber, 0);
    EXPECT_EQ(encoded(*captured)["level"], 3);
}

// The direct writer and the document form give the same bytes, also where text needs
// escaping or is not UTF-8.
TEST(LogRecord, DirectEncodingMatchesDocumentForm) {
    // Valid and broken UTF-8 stand side by side, because both writers must also agree on how
    // broken bytes are replaced. The NUL text passes its length of 12 (4 + 1 + 7), since a plain
    // literal would end at the NUL.
    const std::string texts[] = {
        "",
        "plain text",
        "quote \" backslash \\ slash /",
        "\b\f\n\r\t and \x01\x1f\x7f",
        std::string("nul \0 inside", 12),
        "中文 日志 ✅ 🚀",
        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",  // 2-, 3- and 4-byte sequences, U+10FFFF
        "lone \x80 continuation",
        "cut \xe4\xb8",  // truncated at the end
        "overlong \xc0\xaf and \xe0\x80\xaf",
        "surrogate \xed\xa0\x80",
        "past U+10FFFF \xf4\x90\x80\x80",
        "\xff\xfe",
    };
    // Counts the cases across both loops, 13 texts by 3 levels, and also varies the other fields.
    // Case 2 has a date 1400 ms later, which shows as one second on the wire, and line number
    // 2000; case 3 has line number -42 to cover the sign.
    std::int64_t line = 0;
    for (const auto& text : texts) {
        for (auto level : {LogRecordLevel::debug, LogRecordLevel::none, LogRecordLevel::emergency}) {
            // The text goes into three fields with different surroundings. The cut sequence ends
            // the message, but is followed by ")" in the function name and by "File" in the file
            // name, so truncation is tested both at the end and before an ASCII byte.
            LogRecord r{level,         fixedDate() + std::chrono::milliseconds(line * 700),
                        text,          "fn(" + text + ")",
                        text + "File", line == 3 ? -42 : line * 1000};
            auto direct = encodeLogRecord(r), document = json::encode(r);
            EXPECT_EQ(std::string(direct.begin(), direct.end()), std::string(document.begin(), document.end()))
                << "case " << line;
            ++line;
        }
    }
}

// Long texts go through the word-at-a-time scan: the byte that needs work sits at every place of a
// word. A place of logging whose texts change in place (same addresses) is rendered anew.
TEST(LogRecord, DirectEncodingScansWordsAndNoticesChangedNames) {
    auto same = [](const LogRecord& r) {
        auto direct = encodeLogRecord(r), document = json::encode(r);
        return std::string(direct.begin(), direct.end()) == std::string(document.begin(), document.end());
    };
    // The special bytes replace as many letters, so the text stays 24 bytes long, three words of
    // eight. Places 0 to 16 cover two full words and the start of the third. At place 7 the
    // two-byte é straddles a word boundary. "\xc3" followed by a letter is a broken sequence.
    for (std::string special : {"\"", "\\", "\n", "\x01", "\xc3\xa9", "\xc3", "\x80"}) {
        for (std::size_t at = 0; at < 17; ++at) {
            std::string text(24, 'a');
            text.replace(at, special.size(), special);
            EXPECT_TRUE(same(LogRecord{LogRecordLevel::info, fixedDate(), text, "f()", text, 1}))
                << "byte " << int(static_cast<unsigned char>(special[0])) << " at " << at;
        }
    }
    std::string file = "FirstFile", function = "first()";
    // Writes to a fresh buffer with views of the two outer strings, so a later call sees whatever
    // they hold at that time. The EXPECT_TRUE makes sure the direct writer did the work and did
    // not refuse.
    auto write = [&] {
        ByteBuffer out;
        EXPECT_TRUE(appendLogRecord(out, LogRecordView{LogRecordLevel::debug, fixedDate(), "m", function, file, 7}));
        return json::decode<LogRecord>(out);
    };
    EXPECT_EQ(write().fileName, "FirstFile");
    const char* before = file.data();
    // Five letters replace five, so the string keeps its buffer and only the contents change. The
    // ASSERT on data() guards this premise: had the text moved, a writer that recognises names by
    // address alone would pass unnoticed.
    file.replace(0, 5, "Other");
    function.replace(0, 5, "other");
    ASSERT_EQ(file.data(), before);
    auto changed = write();
    EXPECT_EQ(changed.fileName, "OtherFile");
    EXPECT_EQ(changed.functionName, "other()");
    // Not UTF-8 in a name: nothing is appended, and the caller takes the document form.
    ByteBuffer out{1, 2};
    EXPECT_FALSE(appendLogRecord(out, LogRecordView{LogRecordLevel::debug, fixedDate(), "m", "f\xff", "F", 1}));
    // The message is the last member on the wire, so its broken end may be met after the earlier
    // members are rendered. The two bytes already in the buffer must still be the only ones there
    // afterwards.
    EXPECT_FALSE(appendLogRecord(out, LogRecordView{LogRecordLevel::debug, fixedDate(), "m\xe4\xb8", "f", "F", 1}));
    EXPECT_EQ(out, (ByteBuffer{1, 2}));
}

// The direct reader gives the document reader's record for what the writer produces, and
// gives nothing (so the document reader decides) for any other form.
TEST(LogRecord, DirectReadingAgreesWithTheDocumentReader) {
    auto same = [](const LogRecord& a, const LogRecord& b) {
        return a.level == b.level && a.date == b.date && a.message == b.message && a.functionName == b.functionName &&
               a.fileName == b.fileName && a.lineNumber == b.lineNumber;
    };
    for (std::string text : {"plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", "中文 ✅ 🚀", ""}) {
        // The date has no fraction here, so the record read back can be compared with the
        // original. A date with milliseconds would come back changed, because the wire form drops
        // them.
        LogRecord r{LogRecordLevel::warning, fixedDate(), text, "fn(" + text + ")", text + "File", -7};
        auto wire = encodeLogRecord(r);
        auto direct = decodeLogRecordDirect(wire);
        ASSERT_TRUE(direct) << text;
        EXPECT_TRUE(same(*direct, json::decode<LogRecord>(wire))) << text;
        EXPECT_TRUE(same(*direct, r)) << text;
    }

    // The first three members in the writer's order. Rows that add the rest can vary one detail
    // each while the beginning stays in the form the direct reader expects.
    const std::string head = R"({"date":"2024-03-05T06:07:08Z","fileName":"f","functionName":"g",)";
    struct Case {
        std::string wire;
        bool direct;
    } cases[] = {
        {head + R"("level":0,"lineNumber":-3,"message":"m\/n"})", true},
        {head + R"("level":42,"lineNumber":0,"message":""})", true},  // unknown level: none
        {head + R"("level":0,"lineNumber":1,"message":"\u00e9"})", false},
        {head + R"("level":0,"lineNumber":1,"message":"\ud800"})", false},
        {head + "\"level\":0,\"lineNumber\":1,\"message\":\"a\x01\"}", false},  // raw control byte
        {head + "\"level\":0,\"lineNumber\":1,\"message\":\"\xc0\xaf\"}", false},
        {head + R"("level":1.0,"lineNumber":1,"message":"m"})", false},
        {head + R"("level":01,"lineNumber":1,"message":"m"})", false},
        {head + R"("level":-,"lineNumber":1,"message":"m"})", false},
        {head + R"("level":9223372036854775808,"lineNumber":1,"message":"m"})", false},
        {head + R"("level":0,"lineNumber":1,"message":"m"} )", false},
        {head + R"("level":0,"lineNumber":1,"message":"m")", false},
        {head + R"("lineNumber":1,"level":0,"message":"m"})", false},
        {R"({ "date":"2024-03-05T06:07:08Z","fileName":"f","functionName":"g","level":0,"lineNumber":1,"message":"m"})",
         false},
        {R"({"date":"2024-03-05T06:07:08.5Z","fileName":"f","functionName":"g","level":0,"lineNumber":1,"message":"m"})",
         false},
    };
    for (const auto& c : cases) {
        auto wire = bytes(c.wire);
        auto direct = decodeLogRecordDirect(wire);
        EXPECT_EQ(direct.has_value(), c.direct) << c.wire;
        // Compared only where the direct reader gave a record. For the other rows the document
        // reader may read the text or throw, and this test takes no side on which.
        if (direct) {
            EXPECT_TRUE(same(*direct, json::decode<LogRecord>(wire))) << c.wire;
        }
    }
}
