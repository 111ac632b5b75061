#pragma once
// Starts a new instance of the application's own executable (no shell; the arguments this
// instance was given). Called at the end of the quit sequence, after the configuration was
// saved and disabled; the new instance waits for this one's single-instance lock.

#include <filesystem>
#include <string>
#include <vector>

namespace kv::app {

/// False (and an error line) when the program cannot be started.
bool relaunchApplication(const std::filesystem::path& executable, const std::vector<std::string>& arguments = {});

/// The path this process's program was started from, also once that file was replaced or
/// removed; empty when it cannot be read.
std::filesystem::path applicationProgramPath();

/// The file at applicationProgramPath() is no longer the program this process runs (a
/// package upgrade replaced it); false when either cannot be read.
bool applicationProgramReplaced();

}  // namespace kv::app
