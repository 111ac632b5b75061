#pragma once
// 128-bit identifier: random version 4 values and the 36-character text form.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    /// A new random identifier (version 4, variant 10).
    static UUID random();
    /// 32 hexadecimal digits in groups of 8-4-4-4-12 joined by "-", either case.
    static std::optional<UUID> fromString(std::string_view text);
    /// Upper-case 36-character form.
    std::string uuidString() const;
    /// The same text in a fixed array (no allocation).
    std::array<char, 36> uuidChars() const;

    bool isNil() const { return *this == UUID{}; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;
};

}  // namespace kv

template <>
struct std::hash<kv::UUID> {
    std::size_t operator()(const kv::UUID& id) const noexcept {
        std::uint64_t a = 0, b = 0;
        for (int i = 0; i < 8; ++i) a = (a << 8) | id.bytes[static_cast<std::size_t>(i)];
        for (int i = 8; i < 16; ++i) b = (b << 8) | id.bytes[static_cast<std::size_t>(i)];
        return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};
