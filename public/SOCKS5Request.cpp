#include "public/SOCKS5Request.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace kv {

namespace {
// Exactly four pieces, each the canonical decimal form of 0..255 ("01" is not).
std::optional<std::array<std::uint8_t, 4>> dottedIPv4(std::string_view host) {
    std::array<std::uint8_t, 4> out{};
    std::size_t piece = 0;
    while (true) {
        auto dot = host.find('.');
        std::string_view part = host.substr(0, dot);
        if (piece >= 4 || part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        unsigned value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size() || value > 255) return std::nullopt;
        out[piece++] = static_cast<std::uint8_t>(value);
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    if (piece != 4) return std::nullopt;
    return out;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> makeSOCKS5ConnectRequest(std::string_view host, std::uint16_t port) {
    // No host name holds a NUL, and a proxy that reads the name as a C string would take
    // only what comes before it ("::1\0.example" as ::1): such a host is never sent.
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    // Address field first, then the whole request in one allocation.
    std::uint8_t type = 0;
    std::array<std::uint8_t, 16> address{};
    std::size_t addressLength = 0;
    if (auto v4 = dottedIPv4(host)) {
        type = 0x01;
        std::copy(v4->begin(), v4->end(), address.begin());
        addressLength = 4;
    } else if (inet_pton(AF_INET6, std::string(host).c_str(), address.data()) == 1) {
        type = 0x04;
        addressLength = 16;
    } else if (!host.empty() && host.size() <= 255) {
        type = 0x03;
    } else {
        return std::nullopt;
    }
    std::vector<std::uint8_t> req;
    req.reserve(4 + 1 + 255 + 2);
    req.assign({0x05, 0x01, 0x00, type});
    if (type == 0x03) {
        req.push_back(static_cast<std::uint8_t>(host.size()));
        for (char c : host) req.push_back(static_cast<std::uint8_t>(c));
    } else {
        req.insert(req.end(), address.begin(), address.begin() + static_cast<std::ptrdiff_t>(addressLength));
    }
    req.push_back(static_cast<std::uint8_t>(port >> 8));
    req.push_back(static_cast<std::uint8_t>(port & 0xff));
    return req;
}

}  // namespace kv
