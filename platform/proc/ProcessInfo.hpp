#pragma once
// Source process of a captured flow: audit token -> process id and executable path,
// remembered per token.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/proc/AuditToken.hpp"

namespace kv::proc {

struct ProcessInfo {
    std::uint32_t pid = 0;
    /// Absolute path of the executable; absent when the system gave none.
    std::optional<std::string> path;
    bool operator==(const ProcessInfo&) const = default;
};

class ProcessInfoCache {
public:
    /// Tokens remembered at most; beyond this the oldest half is forgotten.
    static constexpr std::size_t capacity = 8192;

    /// The process behind `token`; nothing without a token or for a negative pid. A process
    /// whose path cannot be read is remembered without a path. Thread-safe.
    static std::optional<ProcessInfo> processInfo(const std::optional<AuditToken>& token);
    /// The process of a flow: the executable the flow carries (what the capture found when it
    /// accepted the connection) where it carries one, else as above.
    static std::optional<ProcessInfo> processInfo(const std::optional<AuditToken>& token,
                                                  const std::optional<std::string>& carriedPath);
};

/// The source application name: the path's last "/"-separated piece, "Unknown" without a path.
std::string sourceAppName(const std::optional<ProcessInfo>& info);

}  // namespace kv::proc
