#pragma once
// The capabilities the extension runs with, and dropping to them in a child process before it
// executes the extension (the local supervisor's counterpart of the systemd unit's
// CapabilityBoundingSet and AmbientCapabilities).

#include <cstdint>

namespace kv::activation {

/// Bit n stands for capability n (linux/capability.h).
using CapabilityMask = std::uint64_t;

/// NET_ADMIN (nftables, policy routing, SO_MARK, IP_TRANSPARENT), NET_RAW (raw answer socket),
/// NET_BIND_SERVICE (answer sockets on a server's port below 1024), DAC_READ_SEARCH and
/// SYS_PTRACE (other users' /proc/<pid>/fd and /proc/<pid>/exe), CHOWN (run-folder sockets
/// handed to the application's user), BPF (loading the kernel relay's program and maps; its
/// socket maps and stream verdict program also need NET_ADMIN), SETUID and SETGID (the sockets
/// made for an application take its user and group, for the one socket() call). Keep in step with
/// packaging/kestrelvane-ext.service.in.
CapabilityMask extensionCapabilities();

/// Everything a child needs to drop to a set, worked out before fork (it reads /proc and asks
/// the kernel); `keep` is the wanted set limited to what this process holds.
struct CapabilityPlan {
    CapabilityMask keep = 0;
    int lastCapability = 0;
};
CapabilityPlan planCapabilities(CapabilityMask wanted);

/// In a forked child, before exec: leaves only `plan.keep` in the bounding, permitted,
/// effective, inheritable and ambient sets and sets no_new_privs. Only system calls
/// (async-signal-safe). Returns 0 or the errno of the step that failed.
int applyCapabilities(const CapabilityPlan& plan) noexcept;

}  // namespace kv::activation
