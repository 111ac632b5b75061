#pragma once
// The main window's model: the profile list and selection (mirrored from the profile
// store), the remote profile settings with the automatic update, import, export and
// deletion of profiles, and the log export. GUI thread only; its properties announce
// every write through their change signals.

// moc cannot parse the C++20 library headers.
#ifndef Q_MOC_RUN
#include "app/Models/Profiles/ProfileManager.hpp"
#include "app/Models/UserDefaults.hpp"
#include "app/Models/ViewModelServices.hpp"
#include "platform/base/ClockTime.hpp"
#include "platform/qt/Async.hpp"
#include "platform/qt/Scheduler.hpp"
#include "public/MessageCoding.hpp"
#include "public/ProxyProfile/ProxyProfile.hpp"
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#endif

#include <QObject>

namespace kv::app {

inline constexpr std::string_view kProfileRemoteURLKey = "profileRemoteURL";
inline constexpr std::string_view kEnableAutoUpdateKey = "enableAutoUpdate";
inline constexpr std::string_view kUpdateIntervalKey = "updateInterval";

/// The timer period for an interval in minutes: interval × 60 s from 10 minutes on,
/// else (also for no number or an infinite one) 600 s; capped at a hundred years.
std::chrono::milliseconds autoUpdatePeriod(double minutes);
/// A double as the log and status texts write it: at least one fractional digit.
std::string formatDecimal(double value);

class ViewModel final : public QObject {
    Q_OBJECT
public:
    struct UpdateStatus {
        kv::Date timestamp;
        bool success = false;
        std::string message;
        bool operator==(const UpdateStatus&) const = default;
    };

    class ProfileError : public std::runtime_error {
    public:
        enum class Case { invalidData, fileNotFound, importFailed, updateFailed };
        explicit ProfileError(Case kind, std::string text = {}, std::string sentence = {});
        Case kind() const { return kind_; }
        /// The text `invalidData` carries.
        const std::string& text() const { return text_; }
        /// What a person is shown: which file, what is wrong and where; empty when the
        /// failure has no sentence of its own.
        const std::string& sentence() const { return sentence_; }

    private:
        Case kind_;
        std::string text_;
        std::string sentence_;
    };

    struct TimeoutError : std::runtime_error {
        explicit TimeoutError(double seconds);
        double seconds;
    };

    struct Services {
        kv::task::Scheduler& scheduler;
        FilePanels& panels;
        LogArchiveWriter& logArchive;
        Downloader& downloader;
        const kv::Clock& clock;  // the program's: the dates of updates and archives
    };

    /// Reads the three settings and arms the automatic update timer when they ask for it;
    /// loads no profile. Everything passed in must outlive the model.
    ViewModel(ProfileManager& profileManager, UserDefaults& defaults, Services services, QObject* parent = nullptr);
    ~ViewModel() override;

    // ---- settings (every write goes to the user defaults)
    const std::string& profileRemoteURL() const { return profileRemoteURL_; }
    void setProfileRemoteURL(std::string url);
    bool enableAutoUpdate() const { return enableAutoUpdate_; }
    /// Also re-arms (or drops) the timer, even for an unchanged value.
    void setEnableAutoUpdate(bool enabled);
    double updateInterval() const { return updateInterval_; }
    void setUpdateInterval(double minutes);
    /// The URL field's edit drops the last outcome.
    void clearLastUpdateStatus();

    // ---- published state
    const std::optional<std::string>& selectedConfig() const { return selectedConfig_; }
    const std::vector<kv::ProxyProfile::ProxyList::Proxy>& proxyItems() const { return proxyItems_; }
    const std::vector<kv::ProxyProfile::RuleList::Rule>& ruleItems() const { return ruleItems_; }
    bool showOverwriteAlert() const { return showOverwriteAlert_; }
    const std::optional<std::pair<std::filesystem::path, kv::ByteBuffer>>& pendingImportData() const {
        return pendingImportData_;
    }
    const std::vector<std::string>& availableConfigs() const { return availableConfigs_; }
    const std::string& configUpdateTrigger() const { return configUpdateTrigger_; }
    bool isLoadingProfiles() const { return isLoadingProfiles_; }
    const std::optional<UpdateStatus>& lastUpdateStatus() const { return lastUpdateStatus_; }
    const std::optional<kv::Date>& nextUpdateTime() const { return nextUpdateTime_; }

    ProfileManager& profileManager() { return profileManager_; }
    UserDefaults& defaults() { return defaults_; }
    /// The armed timer's period, none while no timer is armed.
    std::optional<std::chrono::milliseconds> autoUpdateTimerPeriod() const { return timerPeriod_; }

    // ---- profile list and selection
    void loadAvailableConfigs();
    kv::task::Async<bool> reloadOrResendActiveProfile();
    /// Throws the profile store's error; the selection stays then.
    void switchProfile(const std::string& name);

    // ---- import, export, deletion
    /// Stores the file's profile under its file name, or leaves it pending when that
    /// name is listed. Every failure is ProfileError(invalidData) with a sentence that
    /// names the file, what is wrong with it and where.
    /// `replacing`: the user agreed to replace a listed profile of that name; the file is
    /// checked and stored the same way. A stored profile whose Proxy rules name a proxy it
    /// does not list gives a warning sentence that names those rules; targets that the rule
    /// engine takes other than as written (a zone dropped, an IPv6 text that names no address)
    /// add its notes.
    std::optional<std::string> importProfile(const std::filesystem::path& file, bool replacing = false);
    /// Copies a stored profile where the user chooses; returns normally on cancel.
    kv::task::Async<void> exportConfig(std::string sourceFileName);
    /// Removes the active profile's file and loads the list again.
    void deleteProfile();

    // ---- remote profile
    kv::task::Async<void> updateProfileFromRemote(kv::task::CancellationToken cancel = {});
    void configureAutoUpdateTimer();
    /// The timer's entry: starts the raced update and returns at once.
    void performAutoUpdate();
    void applyUpdateInterval();

    // ---- log export
    /// The archive's path, or "" when the user cancelled.
    kv::task::Async<std::string> exportLogs();
    /// "Kestrelvane-Logs-yyyyMMdd-HHmmss.zip" for the local time `now`.
    static std::string suggestedLogArchiveName(kv::Date now);

    static constexpr std::chrono::milliseconds kRequestTimeout{3000};
    static constexpr std::chrono::milliseconds kAutoUpdateLimit{5000};

signals:
    void profileRemoteURLChanged();
    void enableAutoUpdateChanged();
    void updateIntervalChanged();
    void selectedConfigChanged();
    void proxyItemsChanged();
    void ruleItemsChanged();
    void showOverwriteAlertChanged();
    void pendingImportDataChanged();
    void availableConfigsChanged();
    void isLoadingProfilesChanged();
    void lastUpdateStatusChanged();
    void nextUpdateTimeChanged();

private:
    void setSelectedConfig(std::optional<std::string> name);
    void setAvailableConfigs(std::vector<std::string> names);
    void setIsLoadingProfiles(bool loading);
    void setNextUpdateTime(std::optional<kv::Date> time);
    void recordStatus(bool success, std::string message);
    void armTimer(std::chrono::milliseconds period);
    void rescheduleAfterRun(bool logIt);
    kv::task::Async<void> runAutoUpdate();

    ProfileManager& profileManager_;
    UserDefaults& defaults_;
    Services services_;

    std::string profileRemoteURL_;
    bool enableAutoUpdate_ = false;
    double updateInterval_ = 60.0;
    std::optional<std::string> selectedConfig_;
    std::vector<kv::ProxyProfile::ProxyList::Proxy> proxyItems_;
    std::vector<kv::ProxyProfile::RuleList::Rule> ruleItems_;
    bool showOverwriteAlert_ = false;
    std::optional<std::pair<std::filesystem::path, kv::ByteBuffer>> pendingImportData_;
    std::vector<std::string> availableConfigs_;
    std::string configUpdateTrigger_;
    bool isLoadingProfiles_ = true;
    std::optional<UpdateStatus> lastUpdateStatus_;
    std::optional<kv::Date> nextUpdateTime_;

    std::optional<std::chrono::milliseconds> timerPeriod_;
    kv::task::ScheduledCall autoUpdateTimer_;
    // Cleared at destruction so that a running update stops touching the model.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kv::app
