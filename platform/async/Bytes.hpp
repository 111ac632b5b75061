#pragma once
// The one byte-buffer type: datagrams, frames, DNS messages, encoded records.

#include <cstdint>
#include <string_view>
#include <vector>

namespace kv {

using ByteBuffer = std::vector<std::uint8_t>;

/// The bytes read as text (a profile document, a downloaded body), without a copy.
inline std::string_view asText(const ByteBuffer& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kv
