#pragma once
// What the capture hands to its service manager (the notify protocol's descriptor store) so
// that it outlives the process: the listening sockets the rules point at, and the netlink
// socket that owns the rules' table. A restarted run takes them back and captures on without
// a gap; connections that arrive meanwhile wait in the listeners' queues. Whoever holds the
// table's owner holds the table: when the manager drops its store (it gives up or is stopped,
// or dies), the kernel deletes the table, so nothing stays captured with nobody to serve it.

#include "platform/async/FileDescriptor.hpp"

#include <functional>
#include <map>
#include <string>

namespace kv::netext {

/// Store names of the listeners; the table's owner is stored as "rules-<table>".
inline constexpr const char* kStoredTCP4 = "tcp4";
inline constexpr const char* kStoredTCP6 = "tcp6";
inline constexpr const char* kStoredUDP4 = "udp4";
inline constexpr const char* kStoredUDP6 = "udp6";
inline std::string storedRulesName(const std::string& table) { return "rules-" + table; }

struct CaptureHandover {
    /// Descriptors an earlier run stored, by name; the first start takes them.
    std::map<std::string, kv::UniqueFd> inherited;
    /// Stores a duplicate of `fd` under `name` (one of that name is replaced). Any thread.
    std::function<void(const std::string& name, int fd)> keep;
    /// Drops what is stored under `name`. Any thread.
    std::function<void(const std::string& name)> release;
};

}  // namespace kv::netext
