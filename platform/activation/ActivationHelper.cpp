/*
 * Carries out one install, start or remove command for the extension's systemd unit and keeps its
 * drop-in file. runHelper checks the arguments, the calling user and root rights before it changes
 * anything, then works only through the HelperSystem and paths it is given. The drop-in records
 * the user and the version; versionOfDropIn reads back the version line that dropInContent writes.
 */
#include "platform/activation/ActivationHelper.hpp"

#include <charconv>

namespace kv::activation {

namespace {

constexpr std::string_view kVersionKey = "Environment=KESTRELVANE_VERSION=";

std::optional<uid_t> parseUid(const char* text) {
    if (!text || !*text) return std::nullopt;
    const std::string_view s(text);
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text must be digits: "1000" passes, while "1000x", "-1" and values above
    // 0x7fffffff are refused.
    if (ec != std::errc{} || end != s.data() + s.size() || value > 0x7fffffffUL) return std::nullopt;
    return static_cast<uid_t>(value);
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Neither white space nor a line break passes, so a version stays on its single line in the
// drop-in. "1.2~rc1" is accepted, "-1" is not.
bool isValidVersionText(std::string_view text) {
    if (text.empty() || text.size() > 64 || !isAlnum(text.front())) return false;
    for (char c : text)
        if (!isAlnum(c) && c != '.' && c != '_' && c != '+' && c != '~' && c != '-') return false;
    return true;
}

std::string dropInContent(uid_t applicationUser, std::string_view version) {
    return "# Written by kestrelvane-activation-helper.\n[Service]\nEnvironment=KESTRELVANE_APP_USER=" +
           std::to_string(applicationUser) + "\n" + std::string(kVersionKey) + std::string(version) + "\n";
}

// The first line with the version key decides; if its value is not valid, later lines are not
// tried.
std::optional<std::string> versionOfDropIn(std::string_view content) {
    while (!content.empty()) {
        const auto end = content.find('\n');
        const std::string_view line = content.substr(0, end);
        if (line.starts_with(kVersionKey)) {
            std::string_view version = line.substr(kVersionKey.size());
            if (!version.empty() && version.back() == '\r') version.remove_suffix(1);
            if (isValidVersionText(version)) return std::string(version);
            return std::nullopt;
        }
        if (end == std::string_view::npos) break;
        content.remove_prefix(end + 1);
    }
    return std::nullopt;
}

HelperStatus runHelper(const std::vector<std::string>& arguments, const char* pkexecUid, const HelperPaths& paths,
                       HelperSystem& system) {
    const bool install = arguments.size() == 2 && arguments[0] == "install";
    const bool start = arguments.size() == 1 && arguments[0] == "start";
    const bool remove = arguments.size() == 1 && arguments[0] == "remove";
    if (!install && !start && !remove) return HelperStatus::invalidArguments;
    if (install && !isValidVersionText(arguments[1])) return HelperStatus::invalidArguments;
    const auto uid = parseUid(pkexecUid);
    if (!uid || !system.userExists(*uid)) return HelperStatus::invalidArguments;
    if (!system.isRoot()) return HelperStatus::notAllowed;

    const std::string unit(kExtensionUnit);
    if (remove) {
        // Every step runs even if an earlier one failed, so as much as possible is removed; the
        // status then needs all three. A drop-in that is already absent counts as removed.
        const int stopped = system.systemctl({"disable", "--now", unit});
        const bool removed = !system.fileExists(paths.dropIn()) || system.removeFile(paths.dropIn());
        const int reloaded = system.systemctl({"daemon-reload"});
        return stopped == 0 && removed && reloaded == 0 ? HelperStatus::done : HelperStatus::failed;
    }
    if (!system.fileExists(paths.packagedUnit)) return HelperStatus::failed;
    if (start) {
        // Starting relies on the drop-in of an earlier install and never writes one.
        if (!system.fileExists(paths.dropIn())) return HelperStatus::failed;
        return system.systemctl({"start", unit}) == 0 ? HelperStatus::done : HelperStatus::installedNotStarted;
    }
    if (!system.writeFile(paths.dropIn(), dropInContent(*uid, arguments[1]))) return HelperStatus::failed;
    // The reload has to follow the write, or systemd would go on using the settings it loaded
    // before.
    if (system.systemctl({"daemon-reload"}) != 0 || system.systemctl({"enable", unit}) != 0)
        return HelperStatus::failed;
    // A restart, because a unit that is already running would keep its old environment after a
    // plain start.
    return system.systemctl({"restart", unit}) == 0 ? HelperStatus::done : HelperStatus::installedNotStarted;
}

}  // namespace kv::activation
