/*
 * Keeps the profile folder, the sorted list of names and the active profile in step. Loading,
 * creating and saving edits all end in useProfileBytes, which decodes the bytes, publishes the
 * profile, stores its name and sends the bytes on. Names become paths in profilePath, which
 * refuses unsafe ones. The constructor restores just the name: until an activation succeeds there
 * is no current profile, and updateCurrentProfile returns false.
 */
#include "app/Models/Profiles/ProfileManager.hpp"

#include "app/Models/AppFolders.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/Profiles/ProfileFiles.hpp"
#include "platform/async/Bytes.hpp"
#include "public/ProxyProfile/ProfileBytes.hpp"

#include <QString>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace kv::app {

namespace {

// Gives ["a.ppx", "b.ppx"] for two names and [] for none.
std::string quotedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

}  // namespace

// For a data directory /d/App the folders are /d/App/Profiles and, one level up, /d/Profiles.
ProfileFolders ProfileFolders::standard() {
    const auto data = appDataDirectory();
    return {data / "Profiles", data.parent_path() / "Profiles"};
}

ProfileManager::ProfileError::ProfileError(Case kind)
    : std::runtime_error(kind == Case::profileAlreadyExists ? "profileAlreadyExists" : "createFailed"), kind_(kind) {}

// updateCurrentProfile compares with this value to decide whether a profile without resolve
// options gains them, so a change here changes what a save writes.
kv::ProxyProfile::DNSSettings defaultDNSSettings() {
    kv::ProxyProfile::DNSSettings settings;
    settings.exclusionList = std::string(kv::ProxyProfile::DNSSettings::defaultExclusionList);
    return settings;
}

ProfileManager::ProfileManager(ProfileFolders folders, UserDefaults& defaults, ProfileSender& sender,
                               kv::task::Scheduler& scheduler, QObject* parent)
    : QObject(parent), folders_(std::move(folders)), defaults_(defaults), sender_(sender), scheduler_(scheduler) {
    if (auto stored = defaults_.string(activeProfileNameKey)) activeProfileName_ = *stored;
}

std::string ProfileManager::emptyProfileXML() { return kv::ProxyProfile{}.toXML(); }

std::filesystem::path ProfileManager::profilePath(std::string_view name) const {
    // A name such as ".." or "a/b.ppx" throws here before it is joined to the folder.
    if (!isSafeFileName(name)) throw ProfileError(ProfileError::Case::createFailed);
    return folders_.profiles / std::string(name);
}

void ProfileManager::setAllProfileNames(std::vector<std::string> names) {
    // By name, ignoring case (byte order breaks ties), whatever order the folder or the
    // creations gave.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // "b.ppx", "a.ppx" and "A.ppx" come out as "A.ppx", "a.ppx", "b.ppx": the first two are
        // equal without case, and 'A' is the smaller byte.
        const int folded = QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a < b;
    });
    allProfileNames_ = std::move(names);
    emit allProfileNamesChanged();
}

void ProfileManager::loadAllProfileFiles() {
    KV_VERBOSE(appLog(), "loadAllProfileFiles: " + folders_.profiles.string());
    // Runs before the listing, so files moved in are found in this same pass. It handles its own
    // errors, so a failed migration does not stop the load.
    migrateOldProfiles();
    try {
        if (!createPrivateDirectory(folders_.profiles))
            throw FileError("cannot create folder " + folders_.profiles.string());
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folders_.profiles)) {
            auto name = entry.path().filename().string();
            // The ending also keeps out a leftover temporary file of writeFileAtomically, named
            // like ".a.ppx.Ab12Cd".
            if (name.ends_with(".ppx")) names.push_back(std::move(name));
        }
        if (names.empty()) {
            KV_DEBUG(appLog(), "no profile files found, use empty profile");
            // The file must exist before it is activated, because useProfileFile reads it back
            // from disk.
            writeFileAtomically(profilePath(defaultProfileName), emptyProfileXML());
            setAllProfileNames({std::string(defaultProfileName)});
            useProfileFile(std::string(defaultProfileName));
            return;
        }
        KV_DEBUG(appLog(), "found profile names: " + quotedList(names));
        setAllProfileNames(std::move(names));
        // The local vector has been moved away, and the fallback must be the first name in sorted
        // order. The list is not empty here, so front() is valid.
        const auto& listed = allProfileNames_;
        std::string choice = listed.front();
        // A stored name whose file is gone is not used: with "a.ppx" and "b.ppx" listed and
        // "c.ppx" stored, the choice is "a.ppx", and activating it stores that name instead.
        if (activeProfileName_ && std::find(listed.begin(), listed.end(), *activeProfileName_) != listed.end()) {
            choice = *activeProfileName_;
        } else {
            KV_VERBOSE(appLog(), "last active profile name " + activeProfileName_.value_or("nil") +
                                     " not found, use first profile name " + listed.front());
        }
        useProfileFile(choice);
    } catch (const std::exception& e) {
        // When the chosen file cannot be read or decoded, the new list stays, while the active
        // name and profile keep their former values.
        KV_ERROR(appLog(), std::string("loadAllProfileFiles failed: ") + e.what());
    }
}

bool ProfileManager::createNewProfileFile(const std::string& name) {
    KV_VERBOSE(appLog(), "switchToNewProfileFile to " + name);
    if (name.empty()) return false;
    // "work" and "work.ppx" lead to the same file name, so both meet the same duplicate check.
    const std::string fileName = name.ends_with(".ppx") ? name : name + ".ppx";
    // Built before anything is written, so an unsafe name throws with nothing changed.
    const auto path = profilePath(fileName);
    if (std::find(allProfileNames_.begin(), allProfileNames_.end(), fileName) != allProfileNames_.end()) {
        KV_DEBUG(appLog(), "Profile already exists: " + fileName);
        throw ProfileError(ProfileError::Case::profileAlreadyExists);
    }
    createPrivateDirectory(folders_.profiles);
    writeFileAtomically(path, emptyProfileXML());
    // A copy is extended, so the member changes only in setAllProfileNames, together with its
    // signal.
    auto names = allProfileNames_;
    names.push_back(fileName);
    setAllProfileNames(std::move(names));
    useProfileFile(fileName);
    return true;
}

// Saving does not activate: the current profile and the extension keep what they had, even when
// `name` is the active one.
bool ProfileManager::saveProfileToFile(const kv::ProxyProfile& profile, const std::string& name) {
    KV_VERBOSE(appLog(), "saveProfileToFile " + name);
    if (name.empty()) return false;
    const auto path = profilePath(name);
    writeProfileFile(path, name, kv::profileXMLBytes(profile));
    return true;
}

void ProfileManager::writeProfileFile(const std::filesystem::path& path, const std::string& name,
                                      const kv::ByteBuffer& bytes) {
    createPrivateDirectory(folders_.profiles);
    writeFileAtomically(path, asText(bytes));
    // Listed after the write, so a failed write leaves no name without a file. Saving over a
    // listed profile changes no list and emits no signal.
    if (std::find(allProfileNames_.begin(), allProfileNames_.end(), name) == allProfileNames_.end()) {
        auto names = allProfileNames_;
        names.push_back(name);
        setAllProfileNames(std::move(names));
    }
}

void ProfileManager::useProfileFile(const std::string& name) {
    KV_VERBOSE(appLog(), "switchProfileFile to " + name);
    if (name.empty()) return;
    useProfileBytes(name, readRegularFile(profilePath(name)));
}

void ProfileManager::useProfileBytes(const std::string& name, kv::ByteBuffer bytes) {
    // Decoding comes first because it can throw; the name, the stored setting and the extension
    // are then still untouched.
    currentProfile_ = kv::ProxyProfile::fromXML(asText(bytes));
    activeProfileName_ = name;
    // Name and profile already match here, so a directly connected slot can read both.
    emit activeProfileNameChanged();
    defaults_.set(activeProfileNameKey, name);
    // The callback holds its own copy of the name and nothing of the manager, so a late answer
    // does not depend on this object.
    sender_.sendProfile(std::move(bytes), [name](bool accepted) {
        KV_DEBUG(appLog(), "sendProfile " + name + " to xpc server: " + (accepted ? "true" : "false"));
    });
}

kv::task::Async<bool> ProfileManager::resendActiveProfileToExtension() {
    if (!activeProfileName_) {
        KV_WARNING(appLog(), "无法重新下发配置：当前没有活动配置");
        co_return false;
    }
    // Copied because another profile may become active while the coroutine waits, and the last log
    // line must name the one that was sent.
    const std::string name = *activeProfileName_;
    kv::ByteBuffer bytes;
    try {
        // Read from disk, not encoded from the current profile, so a change made to the file since
        // activation is sent too.
        bytes = readRegularFile(profilePath(name));
    } catch (const std::exception& e) {
        KV_ERROR(appLog(), std::string("重新下发配置失败: ") + e.what());
        co_return false;
    }
    // The link answers within its own time-out; this bound only guards against a sender
    // that never completes.
    auto [wait, replier] = kv::task::expectReply<bool>(std::chrono::seconds(30), {}, scheduler_);
    // The callback owns a copy of the replier and refers to nothing in the coroutine's frame,
    // which may be gone when a late answer comes.
    sender_.sendProfile(std::move(bytes), [replier = replier](bool accepted) { replier.reply(accepted); });
    auto outcome = co_await wait;
    // An outcome without a reply, as after the 30 seconds, counts as not accepted, and its value
    // is not read.
    const bool accepted = outcome.replied() && *outcome.value;
    KV_DEBUG(appLog(), "resendProfile " + name + " to xpc server: " + (accepted ? "true" : "false"));
    co_return accepted;
}

// Builds a new profile from the edited lists and the old options, writes it, then activates it
// from the same bytes. The current profile is replaced last, so a failed write leaves the old one
// both in memory and on disk.
bool ProfileManager::updateCurrentProfile(std::vector<kv::ProxyProfile::ProxyList::Proxy> proxies,
                                          std::vector<kv::ProxyProfile::RuleList::Rule> rules,
                                          const kv::ProxyProfile::DNSSettings& dnsSettings) {
    if (!currentProfile_) return false;
    // The current profile with the new lists; its own lists are not copied.
    kv::ProxyProfile updated;
    updated.proxyList.proxy = std::move(proxies);
    updated.ruleList.rule = std::move(rules);
    updated.options = currentProfile_->options;
    // Existing resolve options are overwritten even by default settings; otherwise a return to the
    // defaults would be lost and the old values copied above would stay.
    const bool hasResolve = updated.options && updated.options->resolve;
    // Without resolve options, default settings keep the profile without them.
    if (hasResolve || dnsSettings != defaultDNSSettings()) updated.setDnsSettings(dnsSettings);
    const std::string name = activeProfileName_.value_or("default.ppx");
    KV_VERBOSE(appLog(), "saveProfileToFile " + name);
    kv::ByteBuffer bytes;
    if (!name.empty()) {
        const auto path = profilePath(name);
        bytes = kv::profileXMLBytes(updated);
        writeProfileFile(path, name, bytes);
    }
    const std::string reload = activeProfileName_.value_or("default.ppx");
    // Writing a newly listed name emits a signal, and a slot may activate another profile
    // meanwhile. The bytes at hand then belong to the wrong name, so the active file is read
    // instead.
    if (name.empty() || reload != name) {
        useProfileFile(reload);
        return true;
    }
    // The file holds exactly these bytes now: they are decoded and sent without reading it back.
    KV_VERBOSE(appLog(), "switchProfileFile to " + reload);
    useProfileBytes(reload, std::move(bytes));
    return true;
}

// Each file is copied and then removed before the next one, so an error midway leaves the
// remaining files in the older folder for a later call.
void ProfileManager::migrateOldProfiles() {
    KV_INFO(appLog(), "检查是否需要迁移旧配置文件");
    KV_INFO(appLog(), "旧路径: " + folders_.oldProfiles.string());
    KV_INFO(appLog(), "新路径: " + folders_.profiles.string());
    std::error_code ec;
    if (!std::filesystem::is_directory(folders_.oldProfiles, ec)) {
        KV_INFO(appLog(), "旧配置目录不存在，无需迁移");
        return;
    }
    try {
        if (!createPrivateDirectory(folders_.profiles))
            throw FileError("cannot create folder " + folders_.profiles.string());
        // Paths are collected first, because it is unspecified what a directory iterator shows of
        // files removed while it runs.
        std::vector<std::filesystem::path> entries;
        for (const auto& entry : std::filesystem::directory_iterator(folders_.oldProfiles)) {
            auto extension = entry.path().extension().string();
            // tolower needs a value in the range of unsigned char, hence the parameter type;
            // ".PPX" matches as well.
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (extension == ".ppx") entries.push_back(entry.path());
        }
        if (entries.empty()) {
            KV_INFO(appLog(), "没有找到需要迁移的配置文件");
            return;
        }
        KV_INFO(appLog(), "找到 " + std::to_string(entries.size()) + " 个需要迁移的配置文件");
        for (const auto& entry : entries) {
            const auto name = entry.filename().string();
            const auto target = profilePath(name);
            if (std::filesystem::exists(target)) KV_INFO(appLog(), "删除新路径下的同名文件: " + name);
            // Written whole over a same-named file: the older folder's version wins.
            copyFileAtomically(entry, target);
            KV_INFO(appLog(), "成功迁移配置文件: " + name);
            // Removed after the copy is in place: when the copy throws, the old file is still
            // there.
            std::filesystem::remove(entry);
            KV_INFO(appLog(), "删除旧路径下的文件: " + name);
        }
        // Files of other kinds keep the older folder in place; a later call then finds no profile
        // in it and stops early.
        if (std::filesystem::is_empty(folders_.oldProfiles)) {
            std::filesystem::remove(folders_.oldProfiles);
            KV_INFO(appLog(), "旧配置目录已空，已删除");
        }
        KV_INFO(appLog(), "配置文件迁移完成");
    } catch (const std::exception& e) {
        // Caught here so that loadAllProfileFiles goes on with whatever the new folder holds.
        KV_ERROR(appLog(), std::string("迁移配置文件时出错: ") + e.what());
    }
}

}  // namespace kv::app

#include "moc_ProfileManager.cpp"
