#pragma once
// UTF-8 text read one code point at a time, for the host names and the profile texts.
// Inline: both read every character of a name on the way to a match.

#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv::utf8 {

/// Every byte is ASCII.
inline bool isAsciiText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// Decodes the code point that starts at `i` and moves `i` past it; invalid sequences give U+FFFD.
inline char32_t decodeAt(std::string_view s, std::size_t& i) {
    UChar32 c;
    auto length = static_cast<int32_t>(s.size());
    auto pos = static_cast<int32_t>(i);
    U8_NEXT(s.data(), pos, length, c);
    i = static_cast<std::size_t>(pos);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

}  // namespace kv::utf8
