#pragma once
// Wire form of IPC frames (docs/ipc.md): a 4-byte big-endian body length, then
// the body: a type byte and the fields of that type.

#include "platform/ipc/Value.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kv::ipc {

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

/// Appends to `out` the frame encodeFrame makes of a call (`type` call, with `requestId`) or a
/// message whose one value is data, the data written in place by `writeData(out)` (appending
/// only); the lengths are filled in after it. Throws std::length_error where encodeFrame would.
template <class WriteData>
void appendDataFrame(ByteBuffer& out, FrameType type, std::uint64_t requestId, std::string_view selector,
                     WriteData&& writeData) {
    if (selector.empty() || selector.size() > kMaxSelectorSize)
        throw std::length_error("selector must be 1 to 1024 bytes");
    const std::size_t start = out.size();
    const std::uint8_t head[] = {0, 0, 0, 0, static_cast<std::uint8_t>(type)};
    out.insert(out.end(), std::begin(head), std::end(head));
    if (type == FrameType::call)
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(requestId >> (8 * i)));
    const std::uint8_t selectorSize[] = {static_cast<std::uint8_t>(selector.size() >> 8),
                                         static_cast<std::uint8_t>(selector.size())};
    out.insert(out.end(), std::begin(selectorSize), std::end(selectorSize));
    out.insert(out.end(), selector.begin(), selector.end());
    const std::uint8_t value[] = {1, 4 /* data */, 0, 0, 0, 0};
    out.insert(out.end(), std::begin(value), std::end(value));
    const std::size_t dataStart = out.size();
    writeData(out);
    const std::size_t data = out.size() - dataStart;
    const std::size_t body = out.size() - start - kFrameHeaderSize;
    if (data > UINT32_MAX || body > UINT32_MAX) {
        out.resize(start);
        throw std::length_error("data value over 4 GiB");
    }
    auto put32 = [&](std::size_t at, std::size_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
    };
    put32(start, body);
    put32(dataStart - 4, data);
}

/// appendDataFrame for a one-way message.
template <class WriteData>
void appendDataMessage(ByteBuffer& out, std::string_view selector, WriteData&& writeData) {
    appendDataFrame(out, FrameType::message, 0, selector, std::forward<WriteData>(writeData));
}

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

}  // namespace kv::ipc
