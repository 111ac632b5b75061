#pragma once
// The profile store: one profile XML file (".ppx") per profile in the profile folder,
// the list of their names, the active profile's name (kept in the user defaults) and
// its decoded content; an activated profile's file bytes go to the extension.
// GUI thread only. Every name that becomes a path must be one safe path component;
// every write replaces a file whole (0600).

// moc cannot parse the C++20 library headers.
#ifndef Q_MOC_RUN
#include "app/Models/Profiles/ProfileSender.hpp"
#include "app/Models/UserDefaults.hpp"
#include "platform/qt/Async.hpp"
#include "public/ProxyProfile/ProxyProfile.hpp"
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#endif

#include <QObject>

namespace kv::app {

struct ProfileFolders {
    /// $XDG_DATA_HOME/Kestrelvane/Profiles.
    std::filesystem::path profiles;
    /// The folder of older versions: $XDG_DATA_HOME/Profiles.
    std::filesystem::path oldProfiles;

    static ProfileFolders standard();
};

class ProfileManager final : public QObject {
    Q_OBJECT
public:
    class ProfileError : public std::runtime_error {
    public:
        enum class Case { profileAlreadyExists, createFailed };
        explicit ProfileError(Case kind);
        Case kind() const { return kind_; }

    private:
        Case kind_;
    };

    static constexpr std::string_view activeProfileNameKey = "activeProfileName";
    static constexpr std::string_view defaultProfileName = "empty.ppx";

    /// Reads the stored active name; nothing is read from disk. `sender`, `defaults` and
    /// `scheduler` (the re-send's time bound) must outlive the manager.
    ProfileManager(ProfileFolders folders, UserDefaults& defaults, ProfileSender& sender,
                   kv::task::Scheduler& scheduler, QObject* parent = nullptr);

    const std::optional<std::string>& activeProfileName() const { return activeProfileName_; }
    const std::vector<std::string>& allProfileNames() const { return allProfileNames_; }
    const std::optional<kv::ProxyProfile>& currentProfile() const { return currentProfile_; }
    const std::filesystem::path& profilesDirectory() const { return folders_.profiles; }

    /// The path of a profile in the folder. Throws ProfileError(createFailed) for a
    /// name that is not one safe path component.
    std::filesystem::path profilePath(std::string_view name) const;

    /// Migrates, lists the ".ppx" files (writing "empty.ppx" when there is none) and
    /// activates the stored or the first one. Never throws: failures are logged.
    void loadAllProfileFiles();
    /// Writes the empty profile as a new file and activates it; false for "".
    bool createNewProfileFile(const std::string& name);
    /// Writes `profile` under `name` (used unchanged) and lists it; false for "".
    bool saveProfileToFile(const kv::ProxyProfile& profile, const std::string& name);
    /// Reads and decodes the file, publishes it as the active profile, stores its name
    /// and starts sending its bytes (without waiting). "" changes nothing. Read and
    /// decode errors are thrown with nothing changed.
    void useProfileFile(const std::string& name);
    /// Sends the active file again; true when the extension accepted it.
    kv::task::Async<bool> resendActiveProfileToExtension();
    /// Writes edited proxies, rules and DNS settings into the active profile's file and
    /// activates it again; false without a current profile.
    bool updateCurrentProfile(std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies,
                              std::vector<kv::ProxyProfile::RuleList::Rule> rules,
                              const kv::ProxyProfile::DNSSettings& dnsSettings);
    /// Moves ".ppx" files of the older folder in. Never throws.
    void migrateOldProfiles();

    /// The empty profile's file content.
    static std::string emptyProfileXML();

signals:
    void activeProfileNameChanged();
    void allProfileNamesChanged();

private:
    void setAllProfileNames(std::vector<std::string> names);
    /// Writes the file at `path` whole and lists `name`. Throws.
    void writeProfileFile(const std::filesystem::path& path, const std::string& name, const kv::ByteBuffer& bytes);
    /// Decodes the file's bytes, publishes them as the active profile and sends them. Throws
    /// a decode error with nothing changed.
    void useProfileBytes(const std::string& name, kv::ByteBuffer bytes);

    ProfileFolders folders_;
    UserDefaults& defaults_;
    ProfileSender& sender_;
    kv::task::Scheduler& scheduler_;
    std::optional<std::string> activeProfileName_;
    std::vector<std::string> allProfileNames_;
    std::optional<kv::ProxyProfile> currentProfile_;
};

/// The default DNS settings: what stands for no configured DNS handling.
kv::ProxyProfile::DNSSettings defaultDNSSettings();

}  // namespace kv::app
