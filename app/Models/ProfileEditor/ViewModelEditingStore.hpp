#pragma once
// The profile editor's store over the main window's model and its profile manager.
// A template, so that the editor does not depend on their headers: any view model with
// isLoadingProfiles(), selectedConfig() and profileManager(), whose manager offers
// activeProfileName(), currentProfile() and a bool updateCurrentProfile(proxies, rules,
// dnsSettings) that throws on a failed write or re-read.

#include "app/Models/ProfileEditor/ProfileEditingStore.hpp"

#include <exception>
#include <utility>

namespace kv::app {

template <class ViewModelType>
class ViewModelEditingStore final : public ProfileEditingStore {
public:
    /// `viewModel` outlives the store.
    explicit ViewModelEditingStore(ViewModelType& viewModel) : viewModel_(viewModel) {}

    bool isLoadingProfiles() const override { return viewModel_.isLoadingProfiles(); }
    std::optional<std::string> selectedConfig() const override { return viewModel_.selectedConfig(); }
    std::optional<std::string> activeProfileName() const override {
        return viewModel_.profileManager().activeProfileName();
    }
    std::optional<ProxyProfile> currentProfile() const override { return viewModel_.profileManager().currentProfile(); }

    void updateCurrentProfile(std::vector<ProxyProfile::ProxyList::Proxy> proxies,
                              std::vector<ProxyProfile::RuleList::Rule> rules, ProxyProfile::DNSSettings dnsSettings,
                              std::function<void(ProfileSaveOutcome)> done) override {
        ProfileSaveOutcome outcome;
        try {
            const bool saved =
                viewModel_.profileManager().updateCurrentProfile(std::move(proxies), std::move(rules), dnsSettings);
            outcome.kind = saved ? ProfileSaveOutcome::Kind::saved : ProfileSaveOutcome::Kind::noCurrentProfile;
        } catch (const std::exception& error) {
            outcome = {ProfileSaveOutcome::Kind::failed, error.what(), error.what()};
        }
        done(std::move(outcome));
    }

private:
    ViewModelType& viewModel_;
};

}  // namespace kv::app
