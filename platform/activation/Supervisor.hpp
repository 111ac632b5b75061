#pragma once
// The local supervisor: runs the extension as root, starts it again when it exits with status 0
// or is ended by a signal (a crash), lets it go when it exits with another status, and records
// every exit in the run folder. When it gives up restarting it keeps the extension's capture
// held (closed) until it is told to restart or stop. It answers "status", "awaitReady",
// "restart", "watch" and "stop" on its command socket (one JSON line each way, and a line per
// change for "watch"; the application's program may ask, run by root, its own user or the
// application's user). The extension it starts serves on when it is killed, and the next
// supervisor of the run folder adopts it.

#include "platform/activation/SupervisorFiles.hpp"
#include "platform/activation/SupervisorOptions.hpp"
#include "platform/base/ClockTime.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv::activation {

class Supervisor {
public:
    /// `clock` (the program's) measures the restart window and the waits for readiness.
    Supervisor(SupervisorOptions options, const kv::Clock& clock);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    /// Runs on the calling thread until a stop comes or the extension ends with a status that
    /// is not restarted; the extension ends when that thread does. Raises the soft descriptor
    /// limit to the hard one first.
    /// `reportStart` is called once: started when the extension's first start reported ready,
    /// otherwise the failure. Returns the process's exit status.
    int run(std::function<void(SupervisorStatus)> reportStart);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kv::activation
