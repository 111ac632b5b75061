/*
 * Makes random identifiers and converts them to and from text. The bytes are kept in the order the
 * text shows them, so both directions walk the array from front to back and differ only in
 * handling the dashes.
 */
#include "platform/base/UUID.hpp"

#include <random>

namespace kv {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
}  // namespace

UUID UUID::random() {
    // One generator per thread, seeded once from the system's entropy source.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    UUID id;
    // Two 64-bit words fill the 16 bytes, the lowest byte of each word first.
    for (std::size_t half = 0; half < 2; ++half) {
        std::uint64_t word = generator();
        for (std::size_t i = 0; i < 8; ++i) id.bytes[half * 8 + i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
    // The high four bits become the version: 0xAB turns into 0x4B. Below, the top two bits of byte
    // 8 become 10, so 0xFF turns into 0xBF.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID id;
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int high = hexValue(text[i]);
        // The second digit moves i on, so each round takes a pair. Pairs start at 0, 2, 4, 6, then
        // 9 after the first dash; the last takes 34 and 35, and exactly 16 bytes are filled.
        int low = hexValue(text[++i]);
        if (high < 0 || low < 0 || isDashPosition(i)) return std::nullopt;
        id.bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return id;
}

std::array<char, 36> UUID::uuidChars() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::array<char, 36> text{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which puts them at characters 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = digits[bytes[i] >> 4];
        text[at++] = digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string UUID::uuidString() const {
    const auto text = uuidChars();
    return std::string(text.data(), text.size());
}

}  // namespace kv
