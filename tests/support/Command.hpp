#pragma once
// Runs a program without a shell and collects its output, within a time limit.

#include <chrono>
#include <string>
#include <vector>

namespace kv::testing {

struct CommandResult {
    int exitCode = -1;   // -1: could not run or timed out
    std::string output;  // stdout and stderr
};

/// Runs `argv` (looked up in PATH), feeds it `input` and waits at most `timeout`;
/// a program still running then is killed.
CommandResult runCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10), const std::string& input = {});

/// Whether a program of this name is in PATH.
bool haveProgram(const std::string& name);

}  // namespace kv::testing
