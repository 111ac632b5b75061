#pragma once
// The one byte-buffer type: datagrams, frames, DNS messages, encoded records.

#include <cstdint>
#include <vector>

namespace kv {

using ByteBuffer = std::vector<std::uint8_t>;

}  // namespace kv
