#pragma once
// The process's descriptor ceiling: raising the soft limit at start, and an accept loop that
// keeps working at the ceiling. Without a free descriptor accept() fails with EMFILE while
// the connection stays in the backlog, so its client waits until it gives up; with one
// descriptor held in reserve the loop can take the connection off the backlog and close it
// at once.

#include "platform/async/FileDescriptor.hpp"
#include "platform/log/Log.hpp"
#include "platform/log/Throttle.hpp"

#include <cstdint>
#include <string>
#include <sys/resource.h>
#include <system_error>

namespace kv::async {

/// Raises the soft RLIMIT_NOFILE to the hard limit. Returns the soft limit in force afterwards.
rlim_t raiseDescriptorLimit();

/// One per accept loop, used on that loop's strand only.
class AcceptCeiling {
public:
    /// `name` names the listener in log lines ("IPC listener", "capture listener").
    AcceptCeiling(std::string name, kv::log::Logger& logger);

    /// Whether an accept error means that no descriptor is left (EMFILE, ENFILE).
    static bool isCeiling(const std::error_code& ec);

    /// After an accept failed at the ceiling: takes one waiting connection off `listenerFd`
    /// with the reserve descriptor and closes it (a TCP one with a reset). Returns whether a
    /// connection was refused; false when none waits or no descriptor could be freed (the
    /// caller then pauses briefly before it accepts again).
    bool refuseOne(int listenerFd);

    /// After a successful accept: reports once that connections are accepted again.
    void accepted();

    std::uint64_t refused() const { return refused_; }

private:
    void reopenReserve();

    std::string name_;
    kv::log::Logger& logger_;
    UniqueFd reserve_;
    kv::log::Throttle throttle_;
    std::uint64_t refused_ = 0;
    std::uint64_t refusedInRun_ = 0;  // since accepts last worked
};

}  // namespace kv::async
