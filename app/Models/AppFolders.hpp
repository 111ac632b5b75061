#pragma once
// The application's folders, after the XDG base directory rules: a variable counts
// only when it holds an absolute path; otherwise the default below $HOME.

#include <filesystem>

namespace kv::app {

/// $HOME, else the user database's home folder, else the temporary folder.
std::filesystem::path homeDirectory();
/// $XDG_DATA_HOME/Kestrelvane (default ~/.local/share/Kestrelvane).
std::filesystem::path appDataDirectory();
/// $XDG_STATE_HOME/Kestrelvane (default ~/.local/state/Kestrelvane): the log folder.
std::filesystem::path appStateDirectory();
/// $XDG_CONFIG_HOME/Kestrelvane (default ~/.config/Kestrelvane).
std::filesystem::path appConfigDirectory();
/// $XDG_RUNTIME_DIR, or nothing when unset or not absolute.
std::filesystem::path runtimeDirectory();

/// Creates `folder` and its missing parents; the folder itself gets mode 0700.
/// False when it could not be created.
bool createPrivateDirectory(const std::filesystem::path& folder);

}  // namespace kv::app
