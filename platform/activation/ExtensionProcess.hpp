#pragma once
// Starting the extension's process for the supervisor, and reaping it.

#include "platform/activation/SupervisorFiles.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/base/ClockTime.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kv::activation {

struct ExtensionLaunch {
    std::string program;
    /// The whole environment, without LISTEN_PID.
    std::vector<std::string> environment;
    /// Passed on as 3, 4, …, with LISTEN_PID set to the child's pid when there are any.
    std::vector<int> passed;
};

struct LaunchedExtension {
    pid_t pid = -1;
    kv::UniqueFd pidfd;
};

/// Forks and executes the program with the extension's capabilities only, default signal
/// handling and nothing else of this process's descriptors. The child gets kSupervisorGoneSignal
/// when the calling thread ends (PR_SET_PDEATHSIG): call it from the thread that supervises it
/// for its whole life. Nothing, with `error` set, when the fork, the pidfd, tying the child to this
/// thread, dropping capabilities, passing the descriptors or the exec failed (a child that did
/// not exec is killed and reaped).
std::optional<LaunchedExtension> launchExtension(ExtensionLaunch launch, std::string& error);

/// Waits for the ended process and describes its end (status -1 when it cannot be reaped), dated
/// on `clock`.
ExtensionExit reapExtension(pid_t pid, const kv::Clock& clock);

/// The end of an adopted extension, which is not this process's child to reap: by the signal
/// this process sent it, else status -1; dated on `clock`.
ExtensionExit adoptedExtensionExit(pid_t pid, int signalSent, const kv::Clock& clock);

}  // namespace kv::activation
