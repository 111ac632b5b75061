#pragma once
// An error value with a domain and a small integer code, as network and IPC
// failures are reported ("SOCKS5Handshake", 3, "...").

#include <string>

namespace kv {

struct Error {
    std::string domain;
    int code = 0;
    std::string description;

    bool operator==(const Error& other) const { return domain == other.domain && code == other.code; }
    /// "<domain> <code>: <description>" for log lines.
    std::string text() const { return domain + " " + std::to_string(code) + ": " + description; }
};

}  // namespace kv
