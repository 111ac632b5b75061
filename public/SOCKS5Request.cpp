#include "public/SOCKS5Request.hpp"

#include <arpa/inet.h>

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
    std::vector<std::uint8_t> req{0x05, 0x01, 0x00};
    if (auto v4 = dottedIPv4(host)) {
        req.push_back(0x01);
        req.insert(req.end(), v4->begin(), v4->end());
    } else if (std::array<std::uint8_t, 16> v6{}; inet_pton(AF_INET6, std::string(host).c_str(), v6.data()) == 1) {
        req.push_back(0x04);
        req.insert(req.end(), v6.begin(), v6.end());
    } else if (!host.empty() && host.size() <= 255) {
        req.push_back(0x03);
        req.push_back(static_cast<std::uint8_t>(host.size()));
        req.insert(req.end(), host.begin(), host.end());
    } else {
        return std::nullopt;
    }
    req.push_back(static_cast<std::uint8_t>(port >> 8));
    req.push_back(static_cast<std::uint8_t>(port & 0xff));
    return req;
}

}  // namespace kv
