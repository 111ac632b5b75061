#pragma once
// One row of the live connection table and its display texts.

#include "public/ProxyConnection.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kv::app {

struct Connection {
    kv::ProxyConnection proxyConnection;
    /// Icon of the source application: a theme icon name or an image file path; none
    /// when no application was found. Kept unchanged by updates.
    std::optional<std::string> sourceIcon;
    /// When this row value was built.
    kv::Date lastActive{};

    const kv::UUID& id() const { return proxyConnection.id; }

    /// "Remote DNS: <host> via <target>", "Remote DNS", or none without remote DNS.
    std::optional<std::string> remoteDNSDescription() const;
    /// The destination texts the table's filter matches, joined by one space.
    std::string destinationSearchText() const;
    /// "mm:ss" below an hour, then "hh:mm:ss", from the start time to `now`.
    std::string durationText(kv::Date now) const;
};

/// "512 B", "1.50 KB", "1024.00 KB", "1.00 MB", "2.00 GB".
std::string formatBytes(std::uint64_t bytes);

/// A finished connection: disconnected or failed.
constexpr bool isFinished(kv::ProxyConnectionStatus status) {
    return status == kv::ProxyConnectionStatus::disconnected || status == kv::ProxyConnectionStatus::failed;
}

}  // namespace kv::app
