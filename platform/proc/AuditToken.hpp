#pragma once
// Identity of the process that opened a captured flow.

#include <cstdint>
#include <sys/types.h>

namespace kv::proc {

struct AuditToken {
    pid_t pid = 0;
    /// The owner of the flow's socket (its creator's file-system uid), as `meta skuid` sees it.
    uid_t uid = 0;
    /// Start time of the process in clock ticks since boot (/proc/<pid>/stat field 22);
    /// tells a reused pid from the process that opened the flow. 0 when unknown.
    std::uint64_t startTime = 0;

    bool operator==(const AuditToken&) const = default;
};

/// The pid inside a token, as the platform's audit_token_to_pid gives it.
inline pid_t audit_token_to_pid(const AuditToken& token) { return token.pid; }

}  // namespace kv::proc
