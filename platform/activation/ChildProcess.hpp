#pragma once
// Runs a program with a fixed argument list (never a shell) and waits, bounded, for its end.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace kv::activation {

struct ProcessLaunch {
    std::string program;                   // absolute path
    std::vector<std::string> arguments;    // after the program's own name
    std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
    std::chrono::milliseconds timeout{30000};
};

struct ProcessOutcome {
    enum class Kind { exited, signaled, timedOut, notStarted };
    Kind kind = Kind::notStarted;
    int value = 0;  // exit status, signal number, or errno when not started
    /// The last line the program wrote to standard error before it ended (printable text).
    std::string errorOutput;

    bool exitedWith(int status) const { return kind == Kind::exited && value == status; }
    std::string text() const;
};

/// Starts the program with standard input and output on /dev/null and standard error kept
/// for errorOutput, and waits for it. On the
/// time-out the child gets SIGKILL (when this process may send it) and is reaped later.
asio::awaitable<ProcessOutcome> runProcess(ProcessLaunch launch);

/// This process's environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();
/// `base` with each of `overrides` ("NAME=value") replacing an entry of the same name.
std::vector<std::string> withVariables(std::vector<std::string> base, const std::vector<std::string>& overrides);

}  // namespace kv::activation
