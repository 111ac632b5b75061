#include "public/ProxyProfile/ProfileText.hpp"

#include "platform/base/Utf8Text.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kv::profiletext {

using kv::utf8::decodeAt;
using kv::utf8::isAsciiText;

std::string uppercased(std::string_view text) {
    if (isAsciiText(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return out;
    }
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toUpper(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::vector<std::string_view> splitTrimmed(std::string_view text, char separator) {
    auto pieces = split(text, separator);
    for (auto& piece : pieces) piece = trimWhitespace(piece);
    return pieces;
}

std::optional<std::int64_t> readInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate negatively so that INT64_MIN reads.
    std::int64_t value = 0;
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (value < (min + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == min) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<std::uint32_t> readUInt32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool isIPv4Literal(std::string_view text) {
    // Pieces as split() gives them (empty ones dropped), read in place.
    int pieces = 0;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = std::min(text.find('.', start), text.size());
        const auto piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (++pieces > 4 || piece.size() > 3 || (piece.size() > 1 && piece.front() == '0')) return false;
        unsigned value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return false;
    }
    return pieces == 4;
}

std::optional<std::uint32_t> parseDottedIPv4(std::string_view text) {
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('.', start);
        auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.empty() || piece.size() > 3 || ++parts > 4) return std::nullopt;
        unsigned octet = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            octet = octet * 10 + static_cast<unsigned>(c - '0');
        }
        if (octet > 255) return std::nullopt;
        value = (value << 8) | octet;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (parts != 4) return std::nullopt;
    return value;
}

std::optional<IPv6Value> parseIPv6(std::string_view text) {
    // The longest form: eight groups of four digits, or six and a dotted IPv4 tail.
    std::array<char, 48> buffer{};
    if (text.empty() || text.size() >= buffer.size() || text.find(':') == std::string_view::npos) return std::nullopt;
    std::memcpy(buffer.data(), text.data(), text.size());
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, buffer.data(), bytes) != 1) return std::nullopt;
    IPv6Value value;
    for (int i = 0; i < 8; ++i) value.high = (value.high << 8) | bytes[i];
    for (int i = 8; i < 16; ++i) value.low = (value.low << 8) | bytes[i];
    return value;
}

IPv6Value maskedIPv6(IPv6Value address, int prefixLength) {
    auto mask = [](int bits) { return bits <= 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> bits); };
    return {address.high & mask(prefixLength), address.low & mask(prefixLength - 64)};
}

bool inIPv6Block(IPv6Value address, IPv6Value network, int prefixLength) {
    return maskedIPv6(address, prefixLength) == maskedIPv6(network, prefixLength);
}

bool isAllNumeric(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = decodeAt(text, i);
        if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) == U_NT_NONE) return false;
    }
    return true;
}

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

}  // namespace kv::profiletext
