#pragma once
// Starts a new instance of the application's own executable (no shell, no arguments). Called
// at the end of the quit sequence, after the configuration was saved and disabled; the new
// instance waits for this one's single-instance lock.

#include <filesystem>

namespace kv::app {

/// False (and an error line) when the program cannot be started.
bool relaunchApplication(const std::filesystem::path& executable);

}  // namespace kv::app
