/*
 * Stands in for the store that the profile editor reads from and saves to, and builds small
 * profiles to put in it. A test sets the public fields, lets the editor call the store, then looks
 * at the save count, the profile in memory or the file. Apart from held saves, the answer arrives
 * inside the save call itself, before it returns, so the caller's callback must cope with that.
 */
#pragma once
// A profile store for the profile editor's tests: a profile in memory, a loading
// flag, and saves that succeed, fail, report no profile or are held back.

#include "app/Models/ProfileEditor/ProfileEditingStore.hpp"
#include "app/Models/AppLog.hpp"
#include "support/AppLogCapture.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv::testing {

class FakeProfileStore final : public kv::app::ProfileEditingStore {
public:
    // Only `save` touches the profile or the file. With `hold` the new lists are dropped and just
    // the callback is kept.
    enum class Answer { save, fail, noProfile, hold };

    bool loading = false;
    std::optional<std::string> name = "work.ppx";
    std::optional<kv::ProxyProfile> profile;
    Answer answer = Answer::save;
    int saves = 0;
    // The callback of the latest held save, for the test to call with the outcome it wants. There
    // is one slot: a second held save replaces the first callback.
    std::function<void(kv::app::ProfileSaveOutcome)> held;
    /// When set, a successful save writes the profile's XML here.
    std::optional<std::filesystem::path> file;

    bool isLoadingProfiles() const override { return loading; }
    std::optional<std::string> selectedConfig() const override { return name; }
    std::optional<std::string> activeProfileName() const override { return name; }
    // Returns a reference to the field itself, so a successful save shows through a reference
    // taken earlier.
    const std::optional<kv::ProxyProfile>& currentProfile() const override { return profile; }

    void updateCurrentProfile(std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies,
                              std::vector<kv::ProxyProfile::RuleList::Rule> rules,
                              kv::ProxyProfile::DNSSettings dnsSettings,
                              std::function<void(kv::app::ProfileSaveOutcome)> done) override {
        // Counted before the answer is chosen, so failed and held saves count too.
        ++saves;
        using Kind = kv::app::ProfileSaveOutcome::Kind;
        switch (answer) {
            case Answer::save:
                // Even a save set to succeed reports no current profile while `profile` is empty,
                // and writes no file.
                if (!profile) return done({Kind::noCurrentProfile, {}, {}});
                profile->proxyList.proxy = std::move(proxies);
                profile->ruleList.rule = std::move(rules);
                // Default settings on a profile without a resolve option are left out, so editing
                // only a rule adds no DNS settings to the XML. If the option is already there they
                // are written even when default, so that a change back to the defaults is kept.
                if ((profile->options && profile->options->resolve) || dnsSettings != kv::ProxyProfile{}.dnsSettings())
                    profile->setDnsSettings(dnsSettings);
                // The temporary stream closes at the end of this statement, so the callback below
                // can already read the whole file.
                if (file) std::ofstream(*file, std::ios::binary | std::ios::trunc) << profile->toXML();
                return done({Kind::saved, {}, {}});
            case Answer::fail: return done({Kind::failed, "disk full (ENOSPC)", "The disk is full."});
            case Answer::noProfile: return done({Kind::noCurrentProfile, {}, {}});
            case Answer::hold: held = std::move(done); return;
        }
    }
};

inline std::string readBytes(const std::filesystem::path& path) {
    // A file that cannot be opened reads as an empty string. Binary mode keeps line ends as they
    // are, for exact comparisons.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline kv::ProxyProfile::ProxyList::Proxy makeProxy(std::string id, std::string address, std::uint16_t port,
                                                    std::string type = "SOCKS5") {
    kv::ProxyProfile::ProxyList::Proxy proxy;
    proxy.id = std::move(id);
    proxy.type = std::move(type);
    proxy.address = std::move(address);
    proxy.port = port;
    return proxy;
}

inline kv::ProxyProfile::RuleList::Rule makeRule(std::string id, std::string name, std::string actionType = "Direct",
                                                 std::string actionValue = {}) {
    kv::ProxyProfile::RuleList::Rule rule;
    rule.id = std::move(id);
    rule.enabled = true;
    rule.name = std::move(name);
    // The type comes first, then its value: {"Proxy", "P2"} goes through proxy P2, while the
    // default "Direct" has an empty value.
    rule.action = {std::move(actionType), std::move(actionValue)};
    return rule;
}

/// Two proxies (the first with a user "alice" and `password`) and two rules, the first
/// through the second proxy.
inline kv::ProxyProfile sampleEditorProfile(const std::string& password) {
    kv::ProxyProfile profile;
    profile.proxyList.proxy = {makeProxy("P1", "127.0.0.1", 1080), makeProxy("P2", "127.0.0.2", 1081)};
    // Must follow the assignment of the list, since indexing an empty vector is undefined.
    profile.proxyList.proxy[0].authentication = {true, "alice", password};
    profile.ruleList.rule = {makeRule("R1", "via proxy", "Proxy", "P2"), makeRule("R2", "direct")};
    return profile;
}

}  // namespace kv::testing
