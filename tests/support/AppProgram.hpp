#pragma once
// The extension lets only the application's program link (docs/ipc.md); the tests that play
// the application from their own program name it in the extension's environment.

#include <filesystem>
#include <string>

namespace kv::testing {

inline constexpr const char* kAppProgramVariable = "KESTRELVANE_APP_PROGRAM";

/// This test program's executable.
inline std::string thisProgram() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

/// "KESTRELVANE_APP_PROGRAM=<this program>", for an extension environment.
inline std::string thisProgramAsApplication() { return std::string(kAppProgramVariable) + "=" + thisProgram(); }

}  // namespace kv::testing
