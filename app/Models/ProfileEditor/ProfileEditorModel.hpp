#pragma once
// The profile settings window's state: working copies of the active profile's
// proxies, rules and DNS settings, the selected tab, and the save with its rules:
// no save of a window opened while profiles loaded, no save over a profile that
// changed meanwhile, and a result that says whether the window may close.

#ifndef Q_MOC_RUN
#include "app/Models/ProfileEditor/ProfileEditingStore.hpp"
#include "app/Models/ProfileEditor/ProxyTableModel.hpp"
#include "app/Models/ProfileEditor/RuleTableModel.hpp"
#include "platform/qt/Scheduler.hpp"
#include "platform/qt/Task.hpp"
#include "public/ProxyProfile/ProxyProfile.hpp"
#endif

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::app {

class ProfileEditorModel : public QObject {
    Q_OBJECT
public:
    enum class SettingsTab { proxies, rules, dns };

    struct SaveResult {
        bool saved = false;
        QString errorMessage;  // for the "Error" alert when not saved
    };

    static constexpr std::chrono::seconds kSaveTimeout{30};

    /// Copies the store's current profile now; `store` and `scheduler` outlive the model.
    /// `pasteboard` and `echoHost` serve the proxy table's test command.
    ProfileEditorModel(ProfileEditingStore& store, kv::task::Scheduler& scheduler,
                       std::function<void(const std::string&)> pasteboard, std::string echoHost,
                       QObject* parent = nullptr);
    ~ProfileEditorModel() override;

    const std::vector<ProxyProfile::ProxyList::Proxy>& settingProxies() const { return proxies_; }
    const std::vector<ProxyProfile::RuleList::Rule>& settingRules() const { return rules_; }
    const ProxyProfile::DNSSettings& settingDNSSettings() const { return dnsSettings_; }
    void setDNSSettings(const ProxyProfile::DNSSettings& settings);

    ProxyTableModel& proxyTable() { return *proxyTable_; }
    RuleTableModel& ruleTable() { return *ruleTable_; }

    /// The texts of the refusals and failures the "Error" alert shows.
    static QString loadingMessage();
    static QString profileChangedMessage();
    static QString noCurrentProfileMessage();
    static QString timedOutMessage();

    SettingsTab selectedTab() const { return tab_; }
    void setSelectedTab(SettingsTab tab);
    /// The active profile's file name as the header shows it, read now.
    std::optional<std::string> selectedConfig() const { return store_.selectedConfig(); }

    bool openedWhileLoading() const { return openedWhileLoading_; }
    bool isSaving() const { return saving_; }
    bool canSave() const { return !openedWhileLoading_ && !saving_; }
    /// The working copies differ from what the window opened with.
    bool hasUnsavedChanges() const;
    /// Names of Proxy rules whose proxy is not in the working list.
    std::vector<std::string> rulesWithMissingProxy() const { return ruleTable_->rulesWithMissingProxy(); }

    /// Saves the working copies through the store; `saveFinished` follows once.
    void save();

signals:
    void selectedTabChanged();
    void canSaveChanged();
    void saveFinished(kv::app::ProfileEditorModel::SaveResult result);

private:
    void finishSave(SaveResult result);
    kv::task::Task runSave();
    bool profileChangedSinceOpening() const;

    ProfileEditingStore& store_;
    kv::task::Scheduler& scheduler_;
    std::vector<ProxyProfile::ProxyList::Proxy> proxies_;
    std::vector<ProxyProfile::RuleList::Rule> rules_;
    ProxyProfile::DNSSettings dnsSettings_;
    bool openedWhileLoading_ = false;
    std::optional<std::string> openedName_;
    std::optional<ProxyProfile> openedProfile_;
    std::vector<ProxyProfile::ProxyList::Proxy> openedProxies_;  // the working copies as opened
    std::vector<ProxyProfile::RuleList::Rule> openedRules_;
    ProxyProfile::DNSSettings openedDNSSettings_;
    SettingsTab tab_ = SettingsTab::proxies;
    bool saving_ = false;
    std::unique_ptr<ProxyTableModel> proxyTable_;  // over the lists above
    std::unique_ptr<RuleTableModel> ruleTable_;
};

}  // namespace kv::app
