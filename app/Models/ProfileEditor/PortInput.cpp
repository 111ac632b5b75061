#include "app/Models/ProfileEditor/PortInput.hpp"

#include <charconv>

namespace kv::app {

std::string sanitizePortOnce(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits.push_back(c);
    std::string port = digits;
    // Leading zeros aside, more than five digits is above the cap as well.
    auto significant = digits.find_first_not_of('0');
    if (significant != std::string::npos &&
        (digits.size() - significant > 5 || std::stoul(digits.substr(significant)) > 65535))
        port = "65535";
    if (digits.size() >= 6) port = digits.substr(0, 5);
    return port;
}

std::string sanitizePort(std::string_view text) {
    std::string current(text);
    // Each pass either keeps the text or shortens it / caps it, so this ends quickly.
    for (int pass = 0; pass < 8; ++pass) {
        auto next = sanitizePortOnce(current);
        if (next == current) break;
        current = std::move(next);
    }
    return current;
}

std::variant<std::uint16_t, std::string> portForSave(std::string_view text) {
    std::uint16_t port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::string("Please enter a valid port number");
    if (port == 0) return std::string("Invalid port number. Port must be between 1 and 65535.");
    return port;
}

}  // namespace kv::app
