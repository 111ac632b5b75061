#pragma once
// One log line of the extension as it travels to the application.

#include "platform/log/Log.hpp"
#include "public/MessageCoding.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv {

/// Levels in order of severity. On the wire each travels as its own code (logRecordLevelCode).
enum class LogRecordLevel { verbose, debug, info, notice, warning, error, severe, alert, emergency, none };

/// debug 0, verbose 1, info 2, warning 3, error 4, severe 5, notice 6, alert 7, emergency 8, none 9.
std::int64_t logRecordLevelCode(LogRecordLevel level);
/// The level of a code; any other code is none.
LogRecordLevel logRecordLevelFromCode(std::int64_t code);
/// "Verbose", "Debug", ..., "None".
std::string_view displayName(LogRecordLevel level);

LogRecordLevel logRecordLevel(log::Level level);
log::Level toLogLevel(LogRecordLevel level);

struct LogRecord {
    LogRecordLevel level = LogRecordLevel::none;
    Date date{};
    std::string message;
    std::string functionName;
    std::string fileName;
    std::int64_t lineNumber = 0;

    /// The wire record of one finished record of the logging framework.
    static LogRecord from(const log::Record& record);
    /// The same, taking the record's strings.
    static LogRecord from(log::Record&& record);
};

/// The fields of one record without owning them.
struct LogRecordView {
    LogRecordLevel level = LogRecordLevel::none;
    Date date{};
    std::string_view message;
    std::string_view functionName;
    std::string_view fileName;
    std::int64_t lineNumber = 0;
};

/// The same bytes as json::encode(record), written without building a document.
ByteBuffer encodeLogRecord(const LogRecord& record);
/// Appends the bytes of encodeLogRecord to `out` in one pass; false, with `out` as it was, when a
/// text is not well-formed UTF-8 (json::encode then writes replacement characters).
bool appendLogRecord(ByteBuffer& out, const LogRecordView& record);

/// Reads the form encodeLogRecord writes (members in that order, no spaces, no \u escapes)
/// without building a document; nothing for anything else, which json::decode then reads.
std::optional<LogRecord> decodeLogRecordDirect(std::span<const std::uint8_t> data);

/// Level as its integer code; all six members required on reading.
void to_json(nlohmann::json& j, const LogRecord& value);
void from_json(const nlohmann::json& j, LogRecord& value);

}  // namespace kv
