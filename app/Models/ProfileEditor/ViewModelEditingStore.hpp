#pragma once
// The profile editor's store over the main window's model and its profile manager:
// the copies come from the manager's current profile, the save writes the active
// profile's file and sends it to the extension.

#include "app/Models/ProfileEditor/ProfileEditingStore.hpp"

namespace kv::app {

class ViewModel;

class ViewModelEditingStore final : public ProfileEditingStore {
public:
    /// `viewModel` outlives the store.
    explicit ViewModelEditingStore(ViewModel& viewModel) : viewModel_(viewModel) {}

    bool isLoadingProfiles() const override;
    std::optional<std::string> selectedConfig() const override;
    std::optional<std::string> activeProfileName() const override;
    const std::optional<ProxyProfile>& currentProfile() const override;

    /// Answers at once: a failed write or re-read is `failed` with its reason.
    void updateCurrentProfile(std::vector<ProxyProfile::ProxyList::Proxy> proxies,
                              std::vector<ProxyProfile::RuleList::Rule> rules, ProxyProfile::DNSSettings dnsSettings,
                              std::function<void(ProfileSaveOutcome)> done) override;

private:
    ViewModel& viewModel_;
};

}  // namespace kv::app
