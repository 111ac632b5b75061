/*
 * Holds working copies of the active profile next to snapshots taken at opening, and saves them
 * through the store. The two table models work on the same lists as the save, so table edits need
 * no copying back. A save first compares the store's present profile with the snapshot, then hands
 * over the lists and waits in a coroutine for the reply or the timeout. Refusals, failures and
 * success alike end in finishSave, which reports the result by signal.
 */
#include "app/Models/ProfileEditor/ProfileEditorModel.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/ProfileEditor/EditorDescriptions.hpp"

#include <QPointer>

#include <algorithm>
#include <tuple>

namespace kv::app {

namespace {

// The profile as far as an edit can tell: rule ids are new on every read.
std::optional<ProxyProfile> withoutRuleIds(std::optional<ProxyProfile> profile) {
    // Cleared ids make the snapshot independent of ids that differ after each read; otherwise a
    // mere reload would count as a change.
    if (profile)
        for (auto& rule : profile->ruleList.rule) rule.id.clear();
    return profile;
}

bool sameRuleApartFromId(const ProxyProfile::RuleList::Rule& a, const ProxyProfile::RuleList::Rule& b) {
    auto fields = [](const ProxyProfile::RuleList::Rule& r) {
        // std::tie compares by reference, without copying. A rule field missing from this list
        // would go unnoticed when the profile changes under the window.
        return std::tie(r.enabled, r.name, r.applications, r.targets, r.ports, r.action);
    };
    return fields(a) == fields(b);
}

// `opened` has no rule ids; compared in place, without a copy of the current profile.
bool sameApartFromRuleIds(const std::optional<ProxyProfile>& current, const std::optional<ProxyProfile>& opened) {
    // If either side is missing, they match only when both are.
    if (!current || !opened) return current.has_value() == opened.has_value();
    const auto& rules = current->ruleList.rule;
    const auto& openedRules = opened->ruleList.rule;
    // With both end iterators given, std::equal also compares the lengths, so an added or removed
    // rule counts as a change, and so does a new order.
    return current->proxyList == opened->proxyList && current->options == opened->options &&
           std::equal(rules.begin(), rules.end(), openedRules.begin(), openedRules.end(), sameRuleApartFromId);
}

}  // namespace

ProfileEditorModel::ProfileEditorModel(ProfileEditingStore& store, kv::task::Scheduler& scheduler,
                                       std::function<void(const std::string&)> pasteboard, std::string echoHost,
                                       QObject* parent)
    : QObject(parent), store_(store), scheduler_(scheduler), dnsSettings_(ProxyProfile{}.dnsSettings()) {
    // While loading, the lists stay empty and the DNS settings keep their defaults; the flag then
    // blocks saving, so these placeholders cannot replace a real profile.
    if (store_.isLoadingProfiles()) {
        openedWhileLoading_ = true;
    } else if (auto profile = store_.currentProfile()) {
        proxies_ = profile->proxyList.proxy;
        rules_ = profile->ruleList.rule;
        dnsSettings_ = profile->dnsSettings();
        // The lists are copied out before this move. The profile here is a local copy, so neither
        // the move nor the clearing of ids touches the store.
        openedProfile_ = withoutRuleIds(std::move(profile));
    }
    openedName_ = store_.activeProfileName();
    // These snapshots keep the rule ids, unlike openedProfile_, because they are compared with
    // copies from the same read.
    openedProxies_ = proxies_;
    openedRules_ = rules_;
    openedDNSSettings_ = dnsSettings_;
    // The tables are created after the lists are filled. They are also declared after them in the
    // class, so they are destroyed first.
    proxyTable_ = std::make_unique<ProxyTableModel>(proxies_, std::move(pasteboard), std::move(echoHost));
    ruleTable_ = std::make_unique<RuleTableModel>(rules_, proxies_);
    // Rules refer to proxies, so the rule table must hear of changes made in the proxy table.
    connect(proxyTable_.get(), &ProxyTableModel::proxiesChanged, ruleTable_.get(), &RuleTableModel::proxiesChanged);
}

ProfileEditorModel::~ProfileEditorModel() = default;

QString ProfileEditorModel::loadingMessage() {
    return QStringLiteral(
        "Profiles were still loading when this window opened. Close it and open it again to edit "
        "the profile.");
}

QString ProfileEditorModel::profileChangedMessage() {
    return QStringLiteral(
        "The active profile changed while this window was open (for example by an automatic "
        "update). Your changes were not saved, so that the newer profile is not overwritten. Close "
        "this window and open it again to edit the new profile.");
}

QString ProfileEditorModel::noCurrentProfileMessage() {
    return QStringLiteral("There is no current profile, so nothing was saved.");
}

QString ProfileEditorModel::timedOutMessage() {
    return QStringLiteral("Saving the profile did not finish in time. The profile may not have been saved.");
}

bool ProfileEditorModel::hasUnsavedChanges() const {
    // Compares by value, so an edit that is undone by hand no longer counts as a change.
    return proxies_ != openedProxies_ || rules_ != openedRules_ || dnsSettings_ != openedDNSSettings_;
}

void ProfileEditorModel::setDNSSettings(const ProxyProfile::DNSSettings& settings) { dnsSettings_ = settings; }

void ProfileEditorModel::setSelectedTab(SettingsTab tab) {
    if (tab == tab_) return;
    tab_ = tab;
    emit selectedTabChanged();
}

bool ProfileEditorModel::profileChangedSinceOpening() const {
    // The name alone is not enough: an update can replace the content under the same file name.
    return store_.activeProfileName() != openedName_ || !sameApartFromRuleIds(store_.currentProfile(), openedProfile_);
}

void ProfileEditorModel::save() {
    // A second call during a save is dropped without a signal of its own; the running save reports
    // for both.
    if (saving_) return;
    if (openedWhileLoading_) return finishSave({false, loadingMessage()});
    if (profileChangedSinceOpening()) {
        KV_WARNING(appLog(), "Profile not saved: the active profile changed while the settings window was open");
        return finishSave({false, profileChangedMessage()});
    }
    // Set before the store is called, so that canSave() is already false for the listeners and
    // finishSave finds the flag even if the reply comes at once.
    saving_ = true;
    emit canSaveChanged();
    KV_INFO(appLog(), "Savie profile proxies: " + describe(proxies_));
    KV_INFO(appLog(), "Savie profile rules: " + describe(rules_));
    KV_INFO(appLog(), "Savie profile dns settings: " + describe(dnsSettings_));
    runSave();
}

kv::task::Task ProfileEditorModel::runSave() {
    // The window may be closed during the wait. The guarded pointer becomes null then, and no
    // member may be used after the wait until it has been tested.
    QPointer<ProfileEditorModel> self(this);
    auto [wait, replier] = kv::task::expectReply<ProfileSaveOutcome>(kSaveTimeout, {}, scheduler_);
    store_.updateCurrentProfile(proxies_, rules_, dnsSettings_,
                                [replier = replier](ProfileSaveOutcome outcome) { replier.reply(std::move(outcome)); });
    auto outcome = co_await wait;
    if (!self) co_return;
    // A timeout carries no outcome value, so this test must come before the switch. It does not
    // tell whether the store wrote the file.
    if (!outcome.replied()) {
        KV_ERROR(appLog(), "Failed to update profile: the save did not finish in time");
        co_return finishSave({false, timedOutMessage()});
    }
    switch (outcome.value->kind) {
        case ProfileSaveOutcome::Kind::saved: co_return finishSave({true, {}});
        case ProfileSaveOutcome::Kind::noCurrentProfile:
            KV_ERROR(appLog(), "Failed to update profile: there is no current profile");
            co_return finishSave({false, noCurrentProfileMessage()});
        case ProfileSaveOutcome::Kind::failed:
            KV_ERROR(appLog(), "Failed to update profile: " + outcome.value->errorText);
            co_return finishSave({false, QString::fromStdString(outcome.value->errorDescription)});
    }
}

void ProfileEditorModel::finishSave(SaveResult result) {
    // The flag is cleared before saveFinished, so a listener that asks canSave() gets the new
    // state. Early refusals never set it and therefore send no canSaveChanged.
    if (saving_) {
        saving_ = false;
        emit canSaveChanged();
    }
    emit saveFinished(result);
}

}  // namespace kv::app

#include "moc_ProfileEditorModel.cpp"
