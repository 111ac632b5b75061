#pragma once
// Wire form of IPC frames (docs/ipc.md): a 4-byte big-endian body length, then
// the body: a type byte and the fields of that type.

#include "platform/xpc/Value.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kv::xpc {

enum class FrameType : std::uint8_t { call = 1, message = 2, reply = 3, errorReply = 4 };

struct Frame {
    FrameType type = FrameType::message;
    std::uint64_t requestId = 0;  // call, reply, errorReply
    std::string selector;         // call, message
    Values values;                // call, message, reply
    std::uint16_t errorCode = 0;  // errorReply
    std::string errorDescription; // errorReply

    bool operator==(const Frame&) const = default;
};

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxValuesPerFrame = 255;
inline constexpr std::size_t kMaxSelectorSize = 1024;
inline constexpr std::size_t kMaxErrorDescriptionSize = 1024;

/// Header and body. Throws std::length_error when a field does not fit its
/// length field (more than 255 values, a selector over 1024 bytes, data over 4 GiB).
ByteBuffer encodeFrame(const Frame& frame);

/// The body length that a header announces.
std::uint32_t decodeHeader(const std::uint8_t* header);

struct DecodeResult {
    bool ok = false;
    Frame frame;
    std::string error;  // why the body was refused
};

/// Reads one body (without its header). Refuses unknown types and value tags,
/// truncated fields and trailing bytes.
DecodeResult decodeBody(std::span<const std::uint8_t> body);

}  // namespace kv::xpc
