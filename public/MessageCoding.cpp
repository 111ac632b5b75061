#include "public/MessageCoding.hpp"

#include <fmt/format.h>

namespace kv::json {

namespace {
// Digits at text[pos, pos+count) as a number, or -1.
int digitsAt(std::string_view text, std::size_t pos, std::size_t count) {
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Builds the document like nlohmann's own parser, except that an integer literal too
// large for 64 bits becomes infinity instead of a nearby double, so that no integer
// field accepts it.
class StrictDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using json_sax_dom_parser::json_sax_dom_parser;

    bool number_float(double value, const std::string& literal) {
        if (literal.find_first_of(".eE") == std::string::npos)
            value = literal.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                             : std::numeric_limits<double>::infinity();
        return json_sax_dom_parser::number_float(value, literal);
    }
};
}  // namespace

std::string formatDate(Date date) {
    using namespace std::chrono;
    auto secs = floor<seconds>(date);
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss<seconds> time{secs - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

std::optional<Date> parseDate(std::string_view text) {
    using namespace std::chrono;
    // yyyy-MM-ddTHH:mm:ss followed by Z or ±hh:mm
    if (text.size() != 20 && text.size() != 25) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
    int y = digitsAt(text, 0, 4), mo = digitsAt(text, 5, 2), d = digitsAt(text, 8, 2);
    int h = digitsAt(text, 11, 2), mi = digitsAt(text, 14, 2), s = digitsAt(text, 17, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
    int offsetMinutes = 0;
    if (text.size() == 20) {
        if (text[19] != 'Z') return std::nullopt;
    } else {
        if ((text[19] != '+' && text[19] != '-') || text[22] != ':') return std::nullopt;
        int oh = digitsAt(text, 20, 2), om = digitsAt(text, 23, 2);
        if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
        offsetMinutes = (oh * 60 + om) * (text[19] == '-' ? -1 : 1);
    }
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    sys_seconds utc = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - minutes{offsetMinutes};
    // The clock counts in a finer unit; refuse what it cannot hold instead of overflowing.
    constexpr auto limit = duration_cast<seconds>(Date::duration::max()) - seconds{1};
    if (utc.time_since_epoch() > limit || utc.time_since_epoch() < -limit) return std::nullopt;
    return time_point_cast<Date::duration>(utc);
}

std::string_view kindName(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::object: return "an object";
        case Json::value_t::array: return "an array";
        case Json::value_t::string: return "a string";
        case Json::value_t::boolean: return "a Bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        case Json::value_t::binary: return "binary data";
        case Json::value_t::discarded: break;
    }
    return "nothing";
}

ObjectReader::ObjectReader(const Json& j) : object_(j) {
    if (!j.is_object()) throw DecodeError("expected an object, got " + std::string(kindName(j)));
}

Json parse(std::span<const std::uint8_t> data) {
    try {
        Json document;
        StrictDomParser sax(document);
        Json::sax_parse(data.begin(), data.end(), &sax);
        return document;
    } catch (const Json::exception& e) {
        throw DecodeError(std::string("not JSON: ") + e.what());
    }
}

bool appendString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p;  // bytes that go out as they are, appended in one piece
    auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            // One whole UTF-8 sequence: no overlong forms, surrogates or code points past U+10FFFF.
            std::size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                                 : c >= 0xE0 && c <= 0xEF ? 3
                                 : c >= 0xF0 && c <= 0xF4 ? 4
                                                          : 0;
            if (length == 0 || static_cast<std::size_t>(end - p) < length) return false;
            unsigned char low = 0x80, high = 0xBF;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
            else if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
            if (p[1] < low || p[1] > high) return false;
            for (std::size_t i = 2; i < length; ++i)
                if (p[i] < 0x80 || p[i] > 0xBF) return false;
            p += length;
            continue;
        }
        flush();
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
        run = ++p;
    }
    flush();
    out.push_back('"');
    return true;
}

ByteBuffer serialize(const Json& j) {
    ByteBuffer out;
    appendSerialized(out, j);
    return out;
}

void appendSerialized(ByteBuffer& out, const Json& j) {
    std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace kv::json
