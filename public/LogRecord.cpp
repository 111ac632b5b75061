#include "public/LogRecord.hpp"

#include <array>
#include <charconv>

namespace kv {

namespace {
// Wire code of each level, indexed by LogRecordLevel.
constexpr std::array<std::int64_t, 10> kCodes{1, 0, 2, 6, 3, 4, 5, 7, 8, 9};
constexpr std::array<std::string_view, 10> kNames{"Verbose", "Debug",  "Info",  "Notice",    "Warning",
                                                  "Error",   "Severe", "Alert", "Emergency", "None"};
}  // namespace

std::int64_t logRecordLevelCode(LogRecordLevel level) {
    return kCodes[static_cast<std::size_t>(level)];
}

LogRecordLevel logRecordLevelFromCode(std::int64_t code) {
    for (std::size_t i = 0; i < kCodes.size(); ++i)
        if (kCodes[i] == code) return static_cast<LogRecordLevel>(i);
    return LogRecordLevel::none;
}

std::string_view displayName(LogRecordLevel level) {
    return kNames[static_cast<std::size_t>(level)];
}

// Both enumerations list the same levels in the same order.
static_assert(static_cast<int>(log::Level::none) == static_cast<int>(LogRecordLevel::none));
static_assert(static_cast<int>(log::Level::notice) == static_cast<int>(LogRecordLevel::notice));

LogRecordLevel logRecordLevel(log::Level level) {
    return static_cast<LogRecordLevel>(static_cast<int>(level));
}

log::Level toLogLevel(LogRecordLevel level) {
    return static_cast<log::Level>(static_cast<int>(level));
}

LogRecord LogRecord::from(const log::Record& record) {
    return LogRecord{logRecordLevel(record.level), record.date, record.message, record.functionName, record.fileName,
                     record.line};
}

ByteBuffer encodeLogRecord(const LogRecord& v) {
    // Records come in bursts within one second: its text is kept per thread.
    thread_local Date cachedSecond = Date::min();
    thread_local std::string cachedDate;
    const auto second = std::chrono::floor<std::chrono::seconds>(v.date);
    if (second != cachedSecond || cachedDate.empty()) {
        cachedDate = json::formatDate(v.date);
        cachedSecond = second;
    }
    auto appendNumber = [](std::string& out, std::int64_t n) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        out.append(digits, end);
    };
    // Members in the order the document form writes them (by name).
    std::string out;
    out.reserve(112 + v.message.size() + v.functionName.size() + v.fileName.size());
    out += "{\"date\":\"";
    out += cachedDate;
    out += "\",\"fileName\":";
    bool valid = json::appendString(out, v.fileName);
    out += ",\"functionName\":";
    valid = valid && json::appendString(out, v.functionName);
    out += ",\"level\":";
    appendNumber(out, logRecordLevelCode(v.level));
    out += ",\"lineNumber\":";
    appendNumber(out, v.lineNumber);
    out += ",\"message\":";
    valid = valid && json::appendString(out, v.message);
    out += '}';
    if (!valid) return json::encode(v);  // invalid UTF-8: the document form replaces it
    return ByteBuffer(out.begin(), out.end());
}

void to_json(nlohmann::json& j, const LogRecord& v) {
    j = json::ObjectWriter()
            .set("level", logRecordLevelCode(v.level))
            .set("date", v.date)
            .set("message", v.message)
            .set("functionName", v.functionName)
            .set("fileName", v.fileName)
            .set("lineNumber", v.lineNumber)
            .take();
}

void from_json(const nlohmann::json& j, LogRecord& v) {
    json::ObjectReader r(j);
    v.level = logRecordLevelFromCode(r.required<std::int64_t>("level"));
    v.date = r.required<Date>("date");
    v.message = r.required<std::string>("message");
    v.functionName = r.required<std::string>("functionName");
    v.fileName = r.required<std::string>("fileName");
    v.lineNumber = r.required<std::int64_t>("lineNumber");
}

}  // namespace kv
