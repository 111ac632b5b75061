#pragma once
// What the rule editor's application picker adds to a rule: the file names of
// executables, as rules match them (the last component of /proc/<pid>/exe). Desktop
// entries are read, never run: the first word of their Exec key names the program.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::app {

/// The program of a desktop entry: the first word of the Exec key in the
/// [Desktop Entry] group, with the string escapes and the Exec quoting undone and
/// "%%" read as "%". No value without such a key or with a broken quote.
std::optional<std::string> desktopEntryProgram(std::string_view contents);

/// The first value of `key` (exact, no locale) in the [Desktop Entry] group, trimmed,
/// with the string escapes undone.
std::optional<std::string> desktopEntryValue(std::string_view contents, std::string_view key);

/// The contents of a desktop entry file; none when it is unreadable or larger than 1 MiB.
std::optional<std::string> readDesktopEntry(const std::filesystem::path& file);

/// The file name of the executable that `program` names: a path is taken as it is, a
/// bare name is looked up in the folders of `pathVariable` (':'-separated); symbolic
/// links are followed to the file. No value when no executable regular file is found.
std::optional<std::string> executableName(std::string_view program, std::string_view pathVariable);

/// The application name for one picked file: a ".desktop" file by its program, any
/// other file when it is an executable. No value (and a warning in the app log)
/// otherwise.
std::optional<std::string> applicationNameForFile(const std::filesystem::path& file, std::string_view pathVariable);

/// Folders to pick desktop entries from: $XDG_DATA_HOME/applications (default
/// ~/.local/share), then those of $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
std::vector<std::filesystem::path> xdgApplicationFolders(std::optional<std::string_view> dataHome,
                                                         std::optional<std::string_view> dataDirs,
                                                         std::optional<std::string_view> home);

/// Where the picker looks: its folders, and the PATH that programs are found in.
struct ApplicationPickerPlaces {
    std::vector<std::filesystem::path> folders;
    std::string searchPath;

    /// From XDG_DATA_HOME, XDG_DATA_DIRS, HOME and PATH as they are now.
    static ApplicationPickerPlaces fromEnvironment();
};

/// Helper processes added after a picked browser (exact names).
std::vector<std::string> browserHelpers(std::string_view application);

/// The applications text after picking: the present items (split at ';', trimmed of
/// spaces and tabs, empty ones dropped), then the picked names each followed by its
/// helpers; repeats dropped (first kept, exact comparison), joined with "; ". No
/// value when nothing is left.
std::optional<std::string> mergePickedApplications(const std::optional<std::string>& current,
                                                   const std::vector<std::string>& picked);

}  // namespace kv::app
