#pragma once
// The root helper of the systemd backend, run through pkexec with a fixed argument list:
//   install <version>   write the unit's drop-in for the calling user, enable and (re)start the unit
//   start               start the installed unit
//   remove              stop and disable the unit and remove the drop-in
// It takes no paths or programs from its caller, the application's user only from PKEXEC_UID,
// and a version text only of letters, digits and . _ + ~ - (at most 64, starting with one of the
// first two).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kv::activation {

inline constexpr std::string_view kExtensionUnit = "kestrelvane-ext.service";

/// Exit statuses of the helper.
enum class HelperStatus : int {
    done = 0,
    notAllowed = 2,           // not root
    failed = 3,               // the unit is not packaged, or systemctl or the file system failed
    installedNotStarted = 4,  // installed, but the unit did not start
    invalidArguments = 5,
};

struct HelperPaths {
    std::filesystem::path packagedUnit;  // the unit `cmake --install` put in place
    std::filesystem::path dropInDirectory = "/etc/systemd/system/kestrelvane-ext.service.d";
    std::filesystem::path dropIn() const { return dropInDirectory / "50-kestrelvane-app.conf"; }
};

/// What the helper does to the system; tests record it instead.
class HelperSystem {
public:
    virtual ~HelperSystem() = default;
    virtual bool isRoot() const = 0;
    virtual bool userExists(uid_t uid) const = 0;
    virtual bool fileExists(const std::filesystem::path& path) const = 0;
    /// systemctl with these arguments; its exit status (-1 when it could not run).
    virtual int systemctl(const std::vector<std::string>& arguments) = 0;
    virtual bool writeFile(const std::filesystem::path& path, const std::string& content) = 0;
    virtual bool removeFile(const std::filesystem::path& path) = 0;
};

bool isValidVersionText(std::string_view text);
/// The drop-in's content: the application's user and the installed version.
std::string dropInContent(uid_t applicationUser, std::string_view version);
/// The version recorded in a drop-in's content.
std::optional<std::string> versionOfDropIn(std::string_view content);

/// `arguments` excludes the program name; `pkexecUid` is PKEXEC_UID as given (none when unset).
HelperStatus runHelper(const std::vector<std::string>& arguments, const char* pkexecUid, const HelperPaths& paths,
                       HelperSystem& system);

}  // namespace kv::activation
