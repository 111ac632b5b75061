/*
 * Finds the per-user folders from environment variables, read anew on each call, and creates
 * private ones on request. The data, state and config folders fall back to a path below
 * homeDirectory(). The runtime folder has no fallback, so its callers must expect an empty path.
 */
#include "app/Models/AppFolders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::app {

namespace {

std::filesystem::path absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    // Unset, empty and relative values all end as an empty path, which xdgFolder() takes as the
    // sign to use its default.
    if (value && value[0] == '/') return value;
    return {};
}

std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    auto base = absoluteVariable(variable);
    if (base.empty()) base = homeDirectory() / fallback;
    return base / "Kestrelvane";
}

}  // namespace

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::filesystem::temp_directory_path();
}

std::filesystem::path appDataDirectory() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path appStateDirectory() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }
std::filesystem::path appConfigDirectory() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path runtimeDirectory() { return absoluteVariable("XDG_RUNTIME_DIR"); }

bool createPrivateDirectory(const std::filesystem::path& folder) {
    std::error_code ec;
    const bool created = std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    // Only a folder made by this call gets the mode; one that already existed keeps its
    // permissions.
    if (created) ::chmod(folder.c_str(), 0700);
    return std::filesystem::is_directory(folder, ec);
}

}  // namespace kv::app
