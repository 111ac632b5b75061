#pragma once
// The end of an application test that ran the real supervisor.

#include "support/AppEventLoop.hpp"
#include "tests/support/Command.hpp"

#include <chrono>
#include <filesystem>

namespace kv::testing {

/// Ends the supervisor started for `runDirectory`, and with it the extension; true when none
/// of their processes is left within 15 s (the GUI thread runs meanwhile).
inline bool endSupervisorOf(const std::filesystem::path& runDirectory) {
    runCommand({"pkill", "-TERM", "-f", runDirectory.string()}, std::chrono::seconds(5));
    return runUntil(
        [&] {
            return runCommand({"pgrep", "-f", runDirectory.string()}, std::chrono::seconds(5)).exitCode != 0;
        },
        std::chrono::seconds(15));
}

}  // namespace kv::testing
