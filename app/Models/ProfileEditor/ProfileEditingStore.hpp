#pragma once
// What the profile editor needs of the profile store and the main window's model:
// the profile to copy, whether profiles are loading, and the save.

#include "public/ProxyProfile/ProxyProfile.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::app {

struct ProfileSaveOutcome {
    enum class Kind { saved, noCurrentProfile, failed };
    Kind kind = Kind::failed;
    std::string errorText;         // with failed: the error for the log
    std::string errorDescription;  // with failed: the error as the user reads it
};

class ProfileEditingStore {
public:
    virtual ~ProfileEditingStore() = default;

    /// True while the profile list loads or the active profile is being switched.
    virtual bool isLoadingProfiles() const = 0;
    /// File name of the profile selected in the main window.
    virtual std::optional<std::string> selectedConfig() const = 0;
    /// File name of the active profile.
    virtual std::optional<std::string> activeProfileName() const = 0;
    /// The decoded active profile, when one has been used.
    virtual const std::optional<ProxyProfile>& currentProfile() const = 0;

    /// Stores the lists and the settings into the current profile, writes its file and
    /// delivers it to the extension; `done` is called once on the GUI thread.
    virtual void updateCurrentProfile(std::vector<ProxyProfile::ProxyList::Proxy> proxies,
                                      std::vector<ProxyProfile::RuleList::Rule> rules,
                                      ProxyProfile::DNSSettings dnsSettings,
                                      std::function<void(ProfileSaveOutcome)> done) = 0;
};

}  // namespace kv::app
