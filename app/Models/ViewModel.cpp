/*
 * Holds the state a profile window shows (settings, profile names, the proxies and rules of the
 * profile last switched to, the update status) and runs the actions on it: import, export,
 * deletion, remote update and log export. Setters change the field, emit its signal and, for
 * settings, write the user defaults. A timer tick goes through performAutoUpdate() and
 * runAutoUpdate() to updateProfileFromRemote(), which downloads, checks and stores a profile and
 * records the outcome. The update coroutines copy the shared alive_ flag before they suspend,
 * because the object may be gone when they resume.
 */
#include "app/Models/ViewModel.hpp"

#include "platform/base/Clock.hpp"

#include "app/Models/AppError.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/Profiles/ProfileFiles.hpp"
#include "platform/async/Bytes.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"
#include "public/ProxyProfile/RuleTarget.hpp"
#include "platform/base/UUID.hpp"

#include <QDateTime>
#include <QLocale>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace kv::app {

using kv::task::Async;
using namespace std::chrono_literals;

namespace {

// The cap of 100 years of 365 days keeps autoUpdatePeriod() from converting a double that is too
// large for the integer type.
constexpr std::chrono::milliseconds kMaxPeriod = std::chrono::hours(24 * 365 * 100);

/// Settings URLs in log lines lose their password.
std::string loggableURL(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url));
    // A URL without a password is returned exactly as stored. Only one with a password is rebuilt
    // by QUrl, and its user name stays in the text.
    if (!parsed.isValid() || parsed.password().isEmpty()) return url;
    return parsed.toString(QUrl::RemovePassword).toStdString();
}

std::string localDateTime(kv::Date date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(ms), QLocale::ShortFormat).toStdString();
}

double storedInterval(const UserDefaults& defaults) {
    const double stored = defaults.number(kUpdateIntervalKey).value_or(0.0);
    // An absent, non-finite, zero or negative interval becomes 60 minutes. A small one such as 3
    // is kept as it is; autoUpdatePeriod() raises it when the timer is armed.
    return std::isfinite(stored) && stored > 0 ? stored : 60.0;
}

// A field's path as a person reads it: "ProxyProfile.ProxyList.Proxy[0].Port" becomes
// "ProxyList › Proxy 1 › Port".
std::string readableFieldPath(std::string_view path) {
    if (path.starts_with("ProxyProfile.")) path.remove_prefix(std::string_view("ProxyProfile.").size());
    std::string out;
    while (!path.empty()) {
        // Both a dot and an @ end a step, so "Proxy[0]@id" becomes "Proxy 1 › id".
        const auto end = path.find_first_of(".@");
        std::string_view step = path.substr(0, end);
        if (!out.empty()) out += " \u203A ";
        if (auto open = step.find('['); open != std::string_view::npos && step.ends_with(']')) {
            // Indices count from 0 in the path and from 1 in the text. If the brackets hold no
            // number, from_chars leaves the index at 0 and the step is shown as 1.
            std::size_t index = 0;
            const auto digits = step.substr(open + 1, step.size() - open - 2);
            std::from_chars(digits.data(), digits.data() + digits.size(), index);
            out += std::string(step.substr(0, open)) + " " + std::to_string(index + 1);
        } else {
            out += step;
        }
        path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    }
    return out;
}

// What is wrong with a profile that does not read, and where.
std::string profileFaultSentence(const kv::ProxyProfileError& e) {
    if (e.field().empty()) return "the file is " + e.fault() + ".";
    // With the field "ProxyProfile.ProxyList.Proxy[0].Port" and the fault "missing" this gives
    // "the profile's ProxyList › Proxy 1 › Port is missing."
    return "the profile's " + readableFieldPath(e.field()) + " is " + e.fault() + ".";
}

// The rules whose action names a proxy that the profile does not list: their flows would
// be closed rather than proxied.
std::vector<std::string> rulesWithMissingProxies(const kv::ProxyProfile& profile) {
    std::vector<std::string> found;
    for (const auto& rule : profile.ruleList.rule) {
        // Only actions of type "Proxy" refer to the proxy list; the value of any other action is
        // not looked up.
        if (rule.action.type != "Proxy") continue;
        const auto& proxies = profile.proxyList.proxy;
        if (std::any_of(proxies.begin(), proxies.end(), [&](const auto& p) { return p.id == rule.action.value; }))
            continue;
        found.push_back(
            "\u201C" + rule.name + "\u201D (" +
            (rule.action.value.empty() ? std::string("no proxy") : "proxy \u201C" + rule.action.value + "\u201D") +
            ")");
    }
    return found;
}

// What the rules' targets take other than as written (a dropped zone, an address that does not
// read), as the rule engine says it when it applies them; the first few, and how many more.
std::string targetNotes(const kv::ProxyProfile& profile) {
    constexpr std::size_t kShown = 5;
    std::string notes;
    std::size_t count = 0;
    for (const auto& rule : profile.ruleList.rule) {
        if (!rule.targets) continue;
        for (const auto& target : kv::target::readList(*rule.targets)) {
            // The order of the tests matters: a target without a note is skipped before it can be
            // counted, while notes beyond the fifth are counted but not added. Seven notes give
            // five sentences and "(2 more like these.)".
            if (!target.note || ++count > kShown) continue;
            notes += (notes.empty() ? "" : " ") + ("Rule \u201C" + rule.name + "\u201D: ") + *target.note;
        }
    }
    if (count > kShown) notes += " (" + std::to_string(count - kShown) + " more like these.)";
    return notes;
}

std::string fileURLText(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace

std::chrono::milliseconds autoUpdatePeriod(double minutes) {
    // The comparison is negated so that NaN, for which every comparison is false, also gets the
    // ten minutes. So does anything below 10, and infinity through the second test.
    if (!(minutes >= 10.0) || !std::isfinite(minutes)) return 600s;
    const double ms = minutes * 60'000.0;
    if (ms >= static_cast<double>(kMaxPeriod.count())) return kMaxPeriod;
    // Fractions of a minute survive: 12.5 minutes become 750,000 ms. Anything below a millisecond
    // is cut off.
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

std::string formatDecimal(double value) {
    char buffer[64];
    // Whole numbers keep one decimal, so 60 prints as "60.0". Other values take the shortest text
    // that reads back the same, such as "2.5". The 1e15 limit keeps the fixed form short enough
    // for the buffer.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(buffer, sizeof buffer, "%.1f", value);
        return buffer;
    }
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

ViewModel::ProfileError::ProfileError(Case kind, std::string text, std::string sentence)
    : std::runtime_error([&] {
          switch (kind) {
              case Case::invalidData: return "invalidData(\"" + text + "\")";
              case Case::fileNotFound: return std::string("fileNotFound");
              case Case::importFailed: return std::string("importFailed");
              case Case::updateFailed: return std::string("updateFailed");
          }
          return std::string("updateFailed");
      }()),
      kind_(kind),
      text_(std::move(text)),
      sentence_(std::move(sentence)) {}

ViewModel::TimeoutError::TimeoutError(double secs)
    : std::runtime_error("Operation timed out after " + formatDecimal(secs) + " seconds"), seconds(secs) {}

ViewModel::ViewModel(ProfileManager& profileManager, UserDefaults& defaults, Services services, QObject* parent)
    : QObject(parent), profileManager_(profileManager), defaults_(defaults), services_(std::move(services)) {
    // The stored settings go straight into the fields, without the setters, so that loading them
    // neither emits their signals nor writes them back.
    profileRemoteURL_ = defaults_.string(kProfileRemoteURLKey).value_or("");
    enableAutoUpdate_ = defaults_.boolean(kEnableAutoUpdateKey).value_or(false);
    updateInterval_ = storedInterval(defaults_);
    configUpdateTrigger_ = kv::UUID::random().uuidString();
    // The store's announcements reach the window one turn later.
    connect(
        &profileManager_, &ProfileManager::activeProfileNameChanged, this,
        [this] { setSelectedConfig(profileManager_.activeProfileName()); }, Qt::QueuedConnection);
    connect(
        &profileManager_, &ProfileManager::allProfileNamesChanged, this,
        [this] { setAvailableConfigs(profileManager_.allProfileNames()); }, Qt::QueuedConnection);
    // Has to come last, since it decides by the flag, the URL and the interval read above.
    configureAutoUpdateTimer();
}

// Coroutines that are still suspended hold their own copy of this flag and read it when they
// resume, to learn that `this` may no longer be used.
ViewModel::~ViewModel() { *alive_ = false; }

// ---- settings

void ViewModel::setProfileRemoteURL(std::string url) {
    profileRemoteURL_ = std::move(url);
    emit profileRemoteURLChanged();
    defaults_.set(kProfileRemoteURLKey, profileRemoteURL_);
}

void ViewModel::clearLastUpdateStatus() {
    // The signal is emitted only if there was a status to clear.
    if (!lastUpdateStatus_) return;
    lastUpdateStatus_.reset();
    emit lastUpdateStatusChanged();
}

void ViewModel::setEnableAutoUpdate(bool enabled) {
    enableAutoUpdate_ = enabled;
    emit enableAutoUpdateChanged();
    defaults_.set(kEnableAutoUpdateKey, enableAutoUpdate_);
    // The timer reads the new flag, so it is set up after the assignment; switching off cancels it
    // and clears the next update time.
    configureAutoUpdateTimer();
}

// Stores the number as given and leaves a running timer alone. The lower limit and the new period
// take effect through applyUpdateInterval().
void ViewModel::setUpdateInterval(double minutes) {
    updateInterval_ = minutes;
    emit updateIntervalChanged();
    defaults_.set(kUpdateIntervalKey, updateInterval_);
}

void ViewModel::setSelectedConfig(std::optional<std::string> name) {
    selectedConfig_ = std::move(name);
    emit selectedConfigChanged();
}

void ViewModel::setAvailableConfigs(std::vector<std::string> names) {
    availableConfigs_ = std::move(names);
    emit availableConfigsChanged();
}

void ViewModel::setIsLoadingProfiles(bool loading) {
    isLoadingProfiles_ = loading;
    emit isLoadingProfilesChanged();
}

void ViewModel::setNextUpdateTime(std::optional<kv::Date> time) {
    nextUpdateTime_ = time;
    emit nextUpdateTimeChanged();
}

// Only the latest result is kept; each call replaces the one before and stamps it with the current
// wall-clock time.
void ViewModel::recordStatus(bool success, std::string message) {
    lastUpdateStatus_ = UpdateStatus{services_.clock.wallNow(), success, std::move(message)};
    emit lastUpdateStatusChanged();
}

// ---- profile list and selection

void ViewModel::loadAvailableConfigs() {
    KV_DEBUG(appLog(), "ViewModel loadAvailableConfigs");
    setIsLoadingProfiles(true);
    profileManager_.loadAllProfileFiles();
    // The store's own announcements arrive one turn later through the queued connections. Copying
    // the names here makes them current by the time this returns.
    setAvailableConfigs(profileManager_.allProfileNames());
    setSelectedConfig(profileManager_.activeProfileName());
    setIsLoadingProfiles(false);
}

// Reloads the list only when no profile is active, then resends in either case and passes on the
// answer. The reload comes first, as it may bring an active profile to send.
Async<bool> ViewModel::reloadOrResendActiveProfile() {
    if (!profileManager_.activeProfileName()) loadAvailableConfigs();
    auto resend = profileManager_.resendActiveProfileToExtension();
    co_return co_await resend;
}

void ViewModel::switchProfile(const std::string& name) {
    setIsLoadingProfiles(true);
    try {
        profileManager_.useProfileFile(name);
    } catch (...) {
        // The loading flag has to be taken back on failure too, or the window would keep showing a
        // load in progress. The lists and the selection are still the old ones at this point.
        setIsLoadingProfiles(false);
        throw;
    }
    const auto& current = profileManager_.currentProfile();
    // Without a current profile both lists are emptied instead of keeping the items of the
    // previous one.
    proxyItems_ = current ? current->proxyList.proxy : decltype(proxyItems_){};
    emit proxyItemsChanged();
    ruleItems_ = current ? current->ruleList.rule : decltype(ruleItems_){};
    emit ruleItemsChanged();
    setSelectedConfig(name);
    setIsLoadingProfiles(false);
}

// ---- import, export, deletion

std::optional<std::string> ViewModel::importProfile(const std::filesystem::path& file, bool replacing) {
    // Reads the file, asks about a name that is already listed, then parses and stores. Null is
    // returned both after a plain import and when the import waits for the overwrite question, so
    // callers tell the two apart by showOverwriteAlert_. A returned text is a warning about a
    // profile that has been stored all the same.
    KV_VERBOSE(appLog(), "importProfile from: " + fileURLText(file));
    const std::string name = file.filename().string();
    // Every failure names the file and its folder, then says what is wrong.
    const auto failure = [&](const std::exception& e, const std::string& what) {
        return ProfileError(ProfileError::Case::invalidData, std::string("Failed to read data from URL: ") + e.what(),
                            "Could not import \"" + name + "\" from " + file.parent_path().string() + ": " + what);
    };
    kv::ByteBuffer bytes;
    try {
        bytes = readRegularFile(file);
    } catch (const std::exception& e) {
        throw failure(e, std::string("the file could not be read (") + e.what() + ").");
    }
    const auto& listed = profileManager_.allProfileNames();
    // With `replacing` the question is skipped. The check comes before parsing, so a pending file
    // has been read but not yet checked as a profile.
    if (!replacing && std::find(listed.begin(), listed.end(), name) != listed.end()) {
        KV_INFO(appLog(), "importProfile: " + name + " already exists, show overwrite alert");
        // Moves the bytes away, so nothing below may use them; the branch returns.
        pendingImportData_ = std::make_pair(file, std::move(bytes));
        emit pendingImportDataChanged();
        showOverwriteAlert_ = true;
        emit showOverwriteAlertChanged();
        return std::nullopt;
    }
    KV_INFO(appLog(), "importProfile: " + name + " does not exist, confirm import");
    std::optional<kv::ProxyProfile> profile;
    try {
        profile = kv::ProxyProfile::fromXML(asText(bytes));
    } catch (const kv::ProxyProfileError& e) {
        throw failure(e, profileFaultSentence(e));
    }
    bool saved = false;
    // A store can fail in three ways, each with its own wording: a profile fault, another
    // exception, or a plain false. The ProxyProfileError handler must stand before the general
    // one, which would otherwise catch it and lose the field path.
    try {
        saved = profileManager_.saveProfileToFile(*profile, name);
    } catch (const kv::ProxyProfileError& e) {
        throw failure(e, profileFaultSentence(e));
    } catch (const std::exception& e) {
        throw failure(e, std::string("it could not be stored in the profile folder (") + e.what() + ").");
    }
    if (!saved) {
        KV_ERROR(appLog(), "Failed to save profile to file");
        // Created only to supply its what(): the technical text becomes "Failed to read data from
        // URL: importFailed".
        const ProfileError cause(ProfileError::Case::importFailed);
        throw failure(cause, "it could not be stored in the profile folder.");
    }
    std::string warning;
    if (const auto missing = rulesWithMissingProxies(*profile); !missing.empty()) {
        std::string rules;
        // One rule reads "a rule names a proxy ... its flows are closed"; with three the text
        // begins "3 rules name proxies". The names follow, separated by commas.
        for (const auto& rule : missing) rules += (rules.empty() ? "" : ", ") + rule;
        KV_WARNING(appLog(), "importProfile: " + name + ": rules name proxies the profile does not list: " + rules);
        warning =
            "Imported \"" + name + "\", but " +
            (missing.size() == 1 ? std::string("a rule names a proxy that the profile does not list, so its flows are")
                                 : std::to_string(missing.size()) +
                                       " rules name proxies that the profile does not list, so their flows are") +
            " closed: " + rules + ".";
    }
    if (const auto notes = targetNotes(*profile); !notes.empty()) {
        KV_WARNING(appLog(), "importProfile: " + name + ": " + notes);
        // The opening "Imported ..." is added only if the proxy warning has not already said it;
        // otherwise the notes follow that warning after a space.
        warning += (warning.empty() ? "Imported \"" + name + "\". " : " ") + notes;
    }
    if (warning.empty()) return std::nullopt;
    return warning;
}

// The name is taken by value because the coroutine suspends while the panel is open, and a
// reference could outlive the caller's string.
Async<void> ViewModel::exportConfig(std::string sourceFileName) {
    KV_INFO(appLog(), "exportConfig: " + sourceFileName);
    const auto source = profileManager_.profilePath(sourceFileName);
    std::error_code ec;
    if (!std::filesystem::exists(source, ec)) throw AppError::domainError("Configuration file not found");
    // The bytes are read before the panel opens, so the export holds the profile as it was then,
    // even if the stored file changes while the user chooses. A profile that fails the check below
    // never gets as far as the panel.
    const auto bytes = readRegularFile(source);
    // Read only to check it.
    { kv::ProxyProfileProvider check(asText(bytes), services_.scheduler.clock()); }
    auto panel = services_.panels.chooseSaveLocation(sourceFileName, "ppx");
    auto destination = co_await panel;
    // Closing the panel without a choice ends the export quietly; it is not an error.
    if (!destination) co_return;
    // Written beside the destination and renamed over it: a failed write leaves the
    // old file whole, and exporting onto the stored file itself changes nothing.
    if (!std::filesystem::equivalent(source, *destination, ec)) writeFileAtomically(*destination, asText(bytes));
    KV_INFO(appLog(), "Configuration exported to: " + destination->string());
}

void ViewModel::deleteProfile() {
    const auto& active = profileManager_.activeProfileName();
    if (!active) throw ProfileError(ProfileError::Case::invalidData, "Failed to get active profile");
    // The path is worked out first, because `active` refers to the manager's own value, which the
    // reload at the end may change.
    const auto target = profileManager_.profilePath(*active);
    KV_DEBUG(appLog(), "remove profile: " + fileURLText(target));
    std::error_code ec;
    // remove() also returns false, with no error code, when the file was not there; the message
    // then says "no such file".
    if (!std::filesystem::remove(target, ec))
        throw FileError("cannot remove " + target.string() + ": " + (ec ? ec.message() : "no such file"));
    loadAvailableConfigs();
}

// ---- remote profile

Async<void> ViewModel::updateProfileFromRemote(kv::task::CancellationToken cancel) {
    // Copied while the object certainly exists; after the download this copy is the only thing
    // that may be read before its value is known.
    const auto alive = alive_;
    const std::string setting = profileRemoteURL_;
    KV_INFO(appLog(), "updateProfileFromRemote from: " + loggableURL(setting));
    // Records the failed status and returns the exception, so that `throw fail(...)` does both in
    // one step.
    auto fail = [this](std::string message) {
        recordStatus(false, message);
        return ProfileError(ProfileError::Case::invalidData, std::move(message));
    };
    if (setting.empty()) throw fail("Remote URL is empty");
    // A setting that does not end in ".ppx" is taken as a folder: one ending in "/team" is fetched
    // as "/team/default.ppx", and one ending in "/team/work.ppx" is used unchanged.
    const std::string urlText = setting.ends_with(".ppx") ? setting : setting + "/default.ppx";
    const QUrl url(QString::fromStdString(urlText), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // Only http and https with a host are accepted, and this is settled before any request is
    // made.
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        throw fail("Failed to create URL");
    // The decoded last part of the URL becomes the profile's name in the store: "my%20net.ppx" is
    // saved as "my net.ppx".
    const std::string name = url.fileName(QUrl::FullyDecoded).toStdString();

    try {
        auto request = services_.downloader.get(urlText, kRequestTimeout, kMaxProfileFileSize, cancel);
        auto response = co_await request;
        // The object may have been destroyed during the download, so this test comes before any
        // use of a member.
        if (!*alive) co_return;
        // A response without a status is let through and judged by its body alone. 200 to 299
        // pass; 304 or 404 is a failure.
        if (response.status && (*response.status < 200 || *response.status > 299)) {
            const std::string message = "HTTP error: status code " + std::to_string(*response.status);
            KV_ERROR(appLog(), message);
            throw fail(message);
        }
        kv::ProxyProfile profile;
        try {
            profile = kv::ProxyProfile::fromXML(asText(response.body));
        } catch (const kv::ProxyProfileError& e) {
            KV_ERROR(appLog(), std::string("Failed to decode profile: ") + e.what());
            throw fail(std::string("Invalid profile format: ") + e.what());
        }
        if (!profileManager_.saveProfileToFile(profile, name)) {
            recordStatus(false, "Failed to save profile");
            throw ProfileError(ProfileError::Case::updateFailed);
        }
        // Only the active profile is switched to again, so that its new proxies and rules are
        // loaded. Updating another one leaves the selection alone; with no active profile the
        // comparison is false.
        if (profileManager_.activeProfileName() == name) switchProfile(name);
        recordStatus(true, "Profile updated successfully");
        if (enableAutoUpdate_ && timerPeriod_) setNextUpdateTime(services_.clock.wallNow() + *timerPeriod_);
    } catch (const ProfileError&) {
        throw;
    } catch (const DownloadError& e) {
        std::string message;
        switch (e.kind()) {
            case DownloadError::Kind::timedOut: message = "Connection timed out"; break;
            case DownloadError::Kind::cannotConnectToHost: message = "Cannot connect to host"; break;
            case DownloadError::Kind::notConnectedToInternet: message = "Not connected to internet"; break;
            case DownloadError::Kind::other: message = std::string("Network error: ") + e.what(); break;
        }
        KV_ERROR(appLog(), "URL Error: " + message);
        throw fail(message);
    } catch (const std::exception& e) {
        KV_ERROR(appLog(), std::string("General error: ") + e.what());
        // Covers what is neither a profile error nor a download error, such as an exception from
        // storing or switching. The status is recorded and the original exception goes on to the
        // caller.
        recordStatus(false, e.what());
        throw;
    }
}

void ViewModel::armTimer(std::chrono::milliseconds period) {
    timerPeriod_ = period;
    autoUpdateTimer_ = services_.scheduler.schedule(period, [this] {
        // The timer is armed again before the update starts, so the next tick is counted from this
        // one and not from the end of the download, and a failed update does not stop the series.
        armTimer(*timerPeriod_);
        performAutoUpdate();
    });
}

// Starts from a clean state: the old timer is cancelled and the period and the next time are
// cleared. They are set again only if auto update is on and there is a URL, so an empty
// timerPeriod_ means that no timer is running.
void ViewModel::configureAutoUpdateTimer() {
    autoUpdateTimer_.cancel();
    timerPeriod_.reset();
    setNextUpdateTime(std::nullopt);
    if (enableAutoUpdate_ && !profileRemoteURL_.empty()) {
        KV_INFO(appLog(), "Starting auto update timer with interval: " + formatDecimal(updateInterval_) + " minutes");
        const auto period = autoUpdatePeriod(updateInterval_);
        setNextUpdateTime(services_.clock.wallNow() + period);
        armTimer(period);
    } else {
        KV_INFO(appLog(), "Auto update timer disabled");
    }
}

// Changes only the announced time; the timer itself was armed again when it fired. If auto update
// was switched off during the run, timerPeriod_ is empty and the cleared time stays cleared.
void ViewModel::rescheduleAfterRun(bool logIt) {
    if (!timerPeriod_) return;
    setNextUpdateTime(services_.clock.wallNow() + *timerPeriod_);
    if (logIt) KV_INFO(appLog(), "Next update scheduled for: " + localDateTime(*nextUpdateTime_));
}

void ViewModel::performAutoUpdate() {
    KV_INFO(appLog(), "Auto update timer triggered at " + localDateTime(services_.clock.wallNow()));
    // Nobody awaits this run, so an exception that leaves it is only logged.
    kv::task::detach(runAutoUpdate(),
                     [](const std::string& error) { KV_ERROR(appLog(), "Auto update failed: " + error); });
}

// Runs one update against a time limit. The update is started as a separate coroutine that reports
// through two repliers: the first decides the race against the limit, the second says that the
// update has really ended. On a time-out the update is cancelled and its end awaited before the
// result is recorded.
Async<void> ViewModel::runAutoUpdate() {
    const auto alive = alive_;
    if (profileRemoteURL_.empty()) {
        KV_WARNING(appLog(), "Auto update skipped - empty remote URL");
        recordStatus(false, "Auto update skipped - empty remote URL");
        rescheduleAfterRun(true);
        co_return;
    }
    KV_INFO(appLog(), "Starting auto update from URL: " + loggableURL(profileRemoteURL_));

    struct Finish {
        bool failed = false;
        std::string error;
    };
    kv::task::CancellationSource cancel;
    auto [race, raceReplier] = kv::task::expectReply<Finish>(kAutoUpdateLimit, {}, services_.scheduler);
    // After losing the race the update is cancelled and awaited to its end; a cancelled
    // download ends at once, so this bound is only a guard.
    auto [end, endReplier] = kv::task::expectReply<bool>(kAutoUpdateLimit + 30s, {}, services_.scheduler);
    // The lambda takes everything as parameters instead of capturing it. Parameters are kept in
    // the coroutine's own frame, whereas captures live in the closure, a temporary that is gone
    // after this statement while the coroutine may still be suspended.
    [](ViewModel* self, kv::task::CancellationToken token, kv::task::Replier<Finish> raced,
       kv::task::Replier<bool> ended) -> kv::task::Task {
        Finish finish;
        try {
            auto update = self->updateProfileFromRemote(token);
            co_await update;
        } catch (const std::exception& e) {
            finish = {true, e.what()};
        } catch (...) {
            finish = {true, "unknown error"};
        }
        raced.reply(finish);
        ended.reply(true);
    }(this, cancel.token(), raceReplier, endReplier);

    auto outcome = co_await race;
    if (!*alive) co_return;
    // No reply means that the limit passed first. With a reply, updateProfileFromRemote() has
    // already recorded the status, so only the log and the announced time are left to do.
    if (outcome.replied()) {
        if (!outcome.value->failed) {
            KV_INFO(appLog(), "Auto update completed successfully");
            rescheduleAfterRun(true);
        } else {
            KV_ERROR(appLog(), "Auto update failed: " + outcome.value->error);
            rescheduleAfterRun(false);
        }
        co_return;
    }
    cancel.cancel();
    // The cancelled update may still record a failure of its own. Waiting for its end lets the
    // time-out message below come after it and so be the status that remains.
    auto finished = co_await end;
    (void)finished;
    if (!*alive) co_return;
    // Not thrown: it only carries the seconds for the two messages.
    const TimeoutError timeout(std::chrono::duration<double>(kAutoUpdateLimit).count());
    KV_ERROR(appLog(), "Auto update timed out after " + formatDecimal(timeout.seconds) + " seconds");
    recordStatus(false, "Update timed out after " + formatDecimal(timeout.seconds) + " seconds");
    rescheduleAfterRun(false);
}

void ViewModel::applyUpdateInterval() {
    // A lower value is raised to 10 and stored, so the setting shown matches the period used: 3
    // becomes 10.
    if (updateInterval_ < 10.0) setUpdateInterval(10.0);
    // Only a running timer gets the new period, counted from now; if auto update is off, nothing
    // is started.
    if (enableAutoUpdate_ && timerPeriod_) {
        const auto period = autoUpdatePeriod(updateInterval_);
        armTimer(period);
        setNextUpdateTime(services_.clock.wallNow() + period);
    }
}

// ---- log export

std::string ViewModel::suggestedLogArchiveName(kv::Date now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // localtime_r fills a local struct, not the shared one that localtime uses. The stamp is in
    // local time: eight digits, a hyphen and six digits, which fit the buffer.
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &tm);
    return std::string("Kestrelvane-Logs-") + buffer + ".zip";
}

Async<std::string> ViewModel::exportLogs() {
    KV_INFO(appLog(), "Exporting logs...");
    auto panel = services_.panels.chooseSaveLocation(suggestedLogArchiveName(services_.clock.wallNow()), "zip");
    auto target = co_await panel;
    if (!target) {
        KV_INFO(appLog(), "Log export cancelled by user");
        // An empty string tells the caller that the user closed the panel; a finished export
        // returns the path that the archive service reports.
        co_return std::string();
    }
    auto archive = services_.logArchive.exportKestrelvaneLogs(*target);
    auto path = co_await archive;
    KV_INFO(appLog(), "Logs exported to: " + path);
    co_return path;
}

}  // namespace kv::app

#include "moc_ViewModel.cpp"
