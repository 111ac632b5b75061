/*
 * Converts log records between the logger's form, the wire form and JSON. Writing has a fast path,
 * appendLogRecord, which puts the JSON text together by hand from cached pieces, and reading has
 * its counterpart in decodeLogRecordDirect, which accepts exactly that layout. What the fast paths
 * refuse is left to the general JSON route through to_json and from_json. The key order and
 * punctuation of the two fast paths must therefore change together.
 */
#include "public/LogRecord.hpp"

#include <algorithm>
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

// The codes do not follow the order of the levels: position 3, Notice, gives 6, while position 4,
// Warning, gives 3. Comparing codes is no way to compare severity.
std::int64_t logRecordLevelCode(LogRecordLevel level) {
    return kCodes[static_cast<std::size_t>(level)];
}

// Searches the table backwards, so code 6 is found at position 3 and gives Notice. An unknown code
// becomes none instead of an error.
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

// This cast and the one in toLogLevel rest on the equal order of both enumerations; a level added
// to one has to be added at the same place in the other.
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

// Takes the three texts out of the record instead of copying them; the caller should not read them
// afterwards.
LogRecord LogRecord::from(log::Record&& record) {
    return LogRecord{logRecordLevel(record.level), record.date,
                     std::move(record.message),    std::move(record.functionName),
                     std::move(record.fileName),   record.line};
}

namespace {

// One low bit and one high bit per byte. Multiplying kOnes by a byte value repeats it in all eight
// bytes.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

/// Whether any of the 8 bytes may need more than a copy: not ASCII, a control character, '"' or
/// '\\'. Never false for such a word (true may be a false alarm, looked at byte by byte).
constexpr bool mayNeedWork(std::uint64_t w) {
    // XOR turns a matching byte into 0, and (x - 1) & ~x sets the top bit for 0: a quote gives
    // 0x22 ^ 0x22 = 0, then 0xFF. For 'a' it is 0x43, then 0x42 & 0xBC = 0, so the bit stays
    // clear. Subtracting 0x20 finds control characters the same way: 0x0A gives 0xEA & 0xF5 =
    // 0xE0.
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    return ((w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) &
            kHighs) != 0;
}

void appendText(ByteBuffer& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

/// Appends `text` as the inside of a JSON string; false on a byte that is not well-formed UTF-8.
bool appendEscaped(ByteBuffer& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p;  // start of the bytes copied as they are
    auto flush = [&] { out.insert(out.end(), run, p); };
    while (p < end) {
        // Steps over eight plain bytes at a time without copying; they join the run, which flush
        // writes in one piece. The memcpy makes the load valid at any address.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (mayNeedWork(word)) break;
            p += 8;
        }
        // The word loop may have consumed the text exactly, and *p would then read past its end.
        if (p == end) break;
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t length = json::utf8SequenceLength(p, end);
            // Earlier pieces may already be in out, so the caller has to discard them after false.
            if (length == 0) return false;
            p += length;
            continue;
        }
        // The plain bytes before this one must go out ahead of its escape; run then restarts
        // behind it.
        flush();
        char escaped[6] = {'\\', 0, 0, 0, 0, 0};
        std::size_t size = 2;
        switch (c) {
            case '"': escaped[1] = '"'; break;
            case '\\': escaped[1] = '\\'; break;
            case '\b': escaped[1] = 'b'; break;
            case '\f': escaped[1] = 'f'; break;
            case '\n': escaped[1] = 'n'; break;
            case '\r': escaped[1] = 'r'; break;
            case '\t': escaped[1] = 't'; break;
            default:
                escaped[1] = 'u';
                escaped[2] = '0';
                escaped[3] = '0';
                escaped[4] = kHex[c >> 4];
                escaped[5] = kHex[c & 0xF];
                size = 6;
        }
        out.insert(out.end(), escaped, escaped + size);
        run = ++p;
    }
    flush();
    return true;
}

void appendNumber(ByteBuffer& out, std::int64_t n) {
    // The longest value, the smallest std::int64_t, takes 20 characters, so the conversion cannot
    // run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.insert(out.end(), digits, end);
}

/// What lies between a record's date and its message text depends only on where it was logged
/// (file, function, line, level): it is rendered once per place and thread.
class FixedParts {
public:
    /// The rendered part, or nothing when a name is not well-formed UTF-8.
    const ByteBuffer* find(const LogRecordView& r) {
        // Hashes the addresses of the names, which costs no reading of the texts. A collision, or
        // an equal name at another address, can cost a new rendering but gives no wrong result,
        // since the comparison below decides.
        const std::size_t hash = (reinterpret_cast<std::uintptr_t>(r.fileName.data()) ^
                                  reinterpret_cast<std::uintptr_t>(r.functionName.data()) * 31 ^
                                  static_cast<std::size_t>(r.lineNumber) * 131 ^ static_cast<std::size_t>(r.level)) %
                                 kSlots;
        Slot& slot = slots_[hash];
        // The texts are compared, not only their addresses: a freed text's place may hold another.
        if (slot.valid && slot.line == r.lineNumber && slot.level == r.level && slot.file == r.fileName &&
            slot.function == r.functionName)
            return &slot.rendered;
        // Rendered aside and stored when complete, so a badly encoded name leaves the slot's
        // former entry intact.
        ByteBuffer rendered;
        // The first quote closes the date's string, and the last piece leaves the message's string
        // open for the caller to fill and close.
        appendText(rendered, "\",\"fileName\":\"");
        if (!appendEscaped(rendered, r.fileName)) return nullptr;
        appendText(rendered, "\",\"functionName\":\"");
        if (!appendEscaped(rendered, r.functionName)) return nullptr;
        appendText(rendered, "\",\"level\":");
        appendNumber(rendered, logRecordLevelCode(r.level));
        appendText(rendered, ",\"lineNumber\":");
        appendNumber(rendered, r.lineNumber);
        appendText(rendered, ",\"message\":\"");
        slot = Slot{
            true, r.lineNumber, r.level, std::string(r.fileName), std::string(r.functionName), std::move(rendered)};
        // Points into the slot, so it holds until a later call replaces that entry;
        // appendLogRecord copies it out at once.
        return &slot.rendered;
    }

private:
    static constexpr std::size_t kSlots = 128;
    struct Slot {
        bool valid = false;
        std::int64_t line = 0;
        LogRecordLevel level = LogRecordLevel::none;
        std::string file;
        std::string function;
        ByteBuffer rendered;
    };
    std::array<Slot, kSlots> slots_;
};

}  // namespace

// Adds one JSON object behind whatever out already holds. On false, out has its former content
// again, so a buffer of several records stays usable.
bool appendLogRecord(ByteBuffer& out, const LogRecordView& v) {
    // Records come in bursts within one second: its text is kept per thread.
    thread_local Date cachedSecond = Date::min();
    thread_local std::string cachedDate;
    thread_local FixedParts fixedParts;
    const auto second = std::chrono::floor<std::chrono::seconds>(v.date);
    // The empty text marks the first call on a thread, whatever second the record carries.
    if (second != cachedSecond || cachedDate.empty()) {
        cachedDate = json::formatDate(v.date);
        cachedSecond = second;
    }
    const ByteBuffer* fixed = fixedParts.find(v);
    if (!fixed) return false;
    const std::size_t start = out.size();
    // Records may follow each other in one buffer: it grows by doubling, not by each record.
    const std::size_t needed = start + 16 + cachedDate.size() + fixed->size() + v.message.size();
    // The estimate allows 16 for the 11 characters of the opening date key and the closing quote
    // and brace. Escapes in the message can exceed it, and the inserts then grow the buffer
    // themselves.
    if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
    appendText(out, "{\"date\":\"");
    appendText(out, cachedDate);
    out.insert(out.end(), fixed->begin(), fixed->end());
    if (!appendEscaped(out, v.message)) {
        // Removes the date, the fixed part and the piece of the message written so far.
        out.resize(start);
        return false;
    }
    appendText(out, "\"}");
    return true;
}

ByteBuffer encodeLogRecord(const LogRecord& v) {
    ByteBuffer out;
    if (!appendLogRecord(out, LogRecordView{v.level, v.date, v.message, v.functionName, v.fileName, v.lineNumber}))
        return json::encode(v);  // invalid UTF-8: the document form replaces it
    return out;
}

namespace {

/// Reads the direct form piece by piece; any surprise ends it (the caller falls back).
class DirectReader {
public:
    // After any method returns false, the position and the output may be half advanced, so the
    // whole attempt has to be given up.
    explicit DirectReader(std::span<const std::uint8_t> data) : p_(data.data()), end_(data.data() + data.size()) {}

    bool literal(std::string_view text) {
        // The length is tested first to keep memcmp inside the data; a mismatch leaves the
        // position where it was.
        if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0)
            return false;
        p_ += text.size();
        return true;
    }

    bool string(std::string& out) {
        if (!literal("\"")) return false;
        out.clear();
        // Plain bytes are gathered as a run and appended together at the closing quote or before
        // an escape.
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
                // An escape needs its second byte; a backslash at the very end of the data is
                // refused.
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
        // The data ended before a closing quote.
        return false;
    }

    bool integer(std::int64_t& out) {
        const auto* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        // Rules out an empty number and a lone minus sign. The next test refuses 007, which
        // from_chars would accept but JSON does not allow; a single 0 passes.
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') return false;  // leading zero
        auto [next, ec] =
            std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(end_), out);
        // A number beyond the range of std::int64_t ends here.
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

// Reads the pieces in the order in which appendLogRecord writes them. Added white space, another
// key order or trailing bytes give nullopt, which means "not the direct form" and not necessarily
// a bad record. The texts land directly in v, which is dropped on failure.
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
    // The level travels as its wire code. nlohmann::json sorts object keys, so the order of these
    // calls has no effect on the document; sorted, the keys stand as in the direct form.
    j = json::ObjectWriter()
            .set("level", logRecordLevelCode(v.level))
            .set("date", v.date)
            .set("message", v.message)
            .set("functionName", v.functionName)
            .set("fileName", v.fileName)
            .set("lineNumber", v.lineNumber)
            .take();
}

// Finds fields by key, so it takes orders and spacing that the direct reader refuses.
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
