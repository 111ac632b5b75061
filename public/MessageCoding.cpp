/*
 * Turns JSON bytes into a document and back, and writes single JSON strings without one. parse()
 * feeds the bytes through StrictDomParser and reports bad input as DecodeError. In the other
 * direction serialize() and appendSerialized() dump a document, while appendString() serves
 * encoders that write bytes directly and, through utf8SequenceLength(), refuses malformed text
 * instead of repairing it.
 */
#include "public/MessageCoding.hpp"

#include "platform/base/JsonKeys.hpp"

namespace kv::json {

namespace {

// Builds the document like nlohmann's own parser, except that an integer literal too
// large for 64 bits becomes infinity instead of a nearby double, so that no integer
// field accepts it, and that an object giving a key twice is refused.
class StrictDomParser : public UniqueKeys<nlohmann::detail::json_sax_dom_parser<Json>> {
public:
    using UniqueKeys::UniqueKeys;

    bool number_float(double value, const std::string& literal) {
        // An integer past 64 bits arrives here as a double, its text still without point or
        // exponent: 18446744073709551616 becomes infinity, which decodeValue refuses, while 1e2
        // stays 100 and is accepted.
        if (literal.find_first_of(".eE") == std::string::npos)
            value = literal.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                             : std::numeric_limits<double>::infinity();
        return UniqueKeys::number_float(value, literal);
    }
};
}  // namespace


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

// Keeps a reference, not a copy, so the document must outlive the reader.
ObjectReader::ObjectReader(const Json& j) : object_(j) {
    if (!j.is_object()) throw DecodeError("expected an object, got " + std::string(kindName(j)));
}

Json parse(std::span<const std::uint8_t> data) {
    try {
        Json document;
        StrictDomParser sax(document);
        // Malformed text makes the parser throw, while a repeated key ends it with false. The
        // DecodeError thrown here is no Json::exception, so the catch below does not wrap it as
        // "not JSON".
        if (!Json::sax_parse(data.begin(), data.end(), &sax) && sax.duplicateKey())
            throw DecodeError("the key \"" + *sax.duplicateKey() + "\" is given more than once");
        return document;
    } catch (const Json::exception& e) {
        throw DecodeError(std::string("not JSON: ") + e.what());
    }
}

// Reads *p at once, so p must lie before end.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = *p;
    if (c < 0x80) return 1;
    // No overlong forms, surrogates or code points past U+10FFFF.
    std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // The remaining size is tested before p[1] is read, so a sequence cut off by the end yields 0
    // without reading past it.
    if (length == 0 || static_cast<std::size_t>(end - p) < length) return 0;
    unsigned char low = 0x80, high = 0xBF;
    // These lead bytes narrow the second byte: E0 80 and F0 80 would be overlong, ED A0 starts a
    // surrogate, and F4 90 would be 110000 hex.
    if (c == 0xE0)
        low = 0xA0;
    else if (c == 0xED)
        high = 0x9F;
    else if (c == 0xF0)
        low = 0x90;
    else if (c == 0xF4)
        high = 0x8F;
    if (p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return length;
}

bool appendString(ByteBuffer& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p;  // start of the bytes that are copied as they are
    auto put = [&](std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
    // Copies the pending bytes from run up to p. For a"b the loop flushes a, writes the escape,
    // moves run to b, and the last flush adds b.
    auto flush = [&] { out.insert(out.end(), run, p); };
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            std::size_t length = utf8SequenceLength(p, end);
            // The opening quote and the runs flushed so far stay in out; appendConnections cuts
            // them off with resize.
            if (length == 0) return false;
            p += length;
            continue;
        }
        flush();
        switch (c) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\b': put("\\b"); break;
            case '\f': put("\\f"); break;
            case '\n': put("\\n"); break;
            case '\r': put("\\r"); break;
            case '\t': put("\\t"); break;
            default:
                // Only control bytes below 20 hex get here, so 1F gives 001f after the u; the
                // digits are lower case as in dump().
                put("\\u00");
                out.push_back(static_cast<std::uint8_t>(kHex[c >> 4]));
                out.push_back(static_cast<std::uint8_t>(kHex[c & 0xF]));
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
    // With its default error handler dump() would throw on malformed UTF-8 instead of replacing
    // it.
    std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace kv::json
