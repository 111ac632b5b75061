/*
 * Forwards the editor's reads to the view model or its profile manager and turns the result of a
 * save into a ProfileSaveOutcome. It holds no copies, so a read shows the model's present state.
 */
#include "app/Models/ProfileEditor/ViewModelEditingStore.hpp"

#include "app/Models/ViewModel.hpp"

#include <exception>
#include <utility>

namespace kv::app {

bool ViewModelEditingStore::isLoadingProfiles() const { return viewModel_.isLoadingProfiles(); }

std::optional<std::string> ViewModelEditingStore::selectedConfig() const { return viewModel_.selectedConfig(); }

std::optional<std::string> ViewModelEditingStore::activeProfileName() const {
    return viewModel_.profileManager().activeProfileName();
}

const std::optional<ProxyProfile>& ViewModelEditingStore::currentProfile() const {
    return viewModel_.profileManager().currentProfile();
}

void ViewModelEditingStore::updateCurrentProfile(std::vector<ProxyProfile::ProxyList::Proxy> proxies,
                                                 std::vector<ProxyProfile::RuleList::Rule> rules,
                                                 ProxyProfile::DNSSettings dnsSettings,
                                                 std::function<void(ProfileSaveOutcome)> done) {
    ProfileSaveOutcome outcome;
    try {
        const bool saved =
            viewModel_.profileManager().updateCurrentProfile(std::move(proxies), std::move(rules), dnsSettings);
        // False means there was no current profile and nothing was written; file and decode errors
        // arrive as exceptions instead.
        outcome.kind = saved ? ProfileSaveOutcome::Kind::saved : ProfileSaveOutcome::Kind::noCurrentProfile;
    } catch (const std::exception& error) {
        outcome = {ProfileSaveOutcome::Kind::failed, error.what(), error.what()};
    }
    // Called outside the try block, so an exception from the callback is not mistaken for a failed
    // save.
    done(std::move(outcome));
}

}  // namespace kv::app
