#include "public/LogRecord.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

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

LogRecord LogRecord::from(log::Record&& record) {
    return LogRecord{logRecordLevel(record.level), record.date,
                     std::move(record.message),    std::move(record.functionName),
                     std::move(record.fileName),   record.line};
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

namespace {

/// Reads the direct form piece by piece; any surprise ends it (the caller falls back).
class DirectReader {
public:
    explicit DirectReader(std::span<const std::uint8_t> data) : p_(data.data()), end_(data.data() + data.size()) {}

    bool literal(std::string_view text) {
        if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0)
            return false;
        p_ += text.size();
        return true;
    }

    bool string(std::string& out) {
        if (!literal("\"")) return false;
        out.clear();
        const auto* run = p_;
        while (p_ < end_) {
            const unsigned char c = *p_;
            if (c == '"') {
                out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
                if (end_ - p_ < 2) return false;
                switch (p_[1]) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    default: return false;  // \u and anything else: the document reader's
                }
                p_ += 2;
                run = p_;
                continue;
            }
            std::size_t length = json::utf8SequenceLength(p_, end_);
            if (length == 0) return false;
            p_ += length;
        }
        return false;
    }

    bool integer(std::int64_t& out) {
        const auto* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') return false;  // leading zero
        auto [next, ec] =
            std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(end_), out);
        if (ec != std::errc()) return false;
        p_ = reinterpret_cast<const std::uint8_t*>(next);
        // A fraction or exponent makes it a floating-point number.
        return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
    }

    bool atEnd() const { return p_ == end_; }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

}  // namespace

std::optional<LogRecord> decodeLogRecordDirect(std::span<const std::uint8_t> data) {
    DirectReader in(data);
    LogRecord v;
    std::string date;
    std::int64_t level = 0;
    if (!in.literal("{\"date\":") || !in.string(date) || !in.literal(",\"fileName\":") || !in.string(v.fileName) ||
        !in.literal(",\"functionName\":") || !in.string(v.functionName) || !in.literal(",\"level\":") ||
        !in.integer(level) || !in.literal(",\"lineNumber\":") || !in.integer(v.lineNumber) ||
        !in.literal(",\"message\":") || !in.string(v.message) || !in.literal("}") || !in.atEnd())
        return std::nullopt;
    auto parsed = json::parseDate(date);
    if (!parsed) return std::nullopt;
    v.date = *parsed;
    v.level = logRecordLevelFromCode(level);
    return v;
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
