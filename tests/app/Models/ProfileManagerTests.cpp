/*
 * Exercises the profile store on a temporary folder tree: listing, creating, saving, migrating and
 * activating profile files, and sending the active one on. Loading first moves files from the
 * older folder, then lists and activates one; activation sets the name, stores it in the defaults
 * and hands the file's text to the sender. A recording sender shows what was sent and can be told
 * to report failure. The tests compare files, list, stored name and sent text together, since
 * these must agree after success and stay untouched after a refused file. The last test covers the
 * bounded file reader on its own.
 */
#include "app/Models/Profiles/ProfileFiles.hpp"
#include "app/Models/Profiles/ProfileManager.hpp"
#include "app/Shell/ShellTestSupport.hpp"
#include "tests/support/MainScheduler.hpp"

#include <sys/stat.h>

using namespace kv::testing;
using kv::app::ProfileManager;

namespace {

// Has line breaks, indentation and an element named Unknown, so a profile that was parsed and
// written out again would be likely to differ from these bytes. That makes it fit for checking
// that stored text is passed on unchanged.
const std::string kProfileWithSpace =
    "<ProxyProfile>\n  <ProxyList>\n    <Proxy id=\"100\" type=\"SOCKS5\">\n      <Address>127.0.0.1</Address>\n"
    "      <Port>1080</Port>\n      <Options>0</Options>\n    </Proxy>\n  </ProxyList>\n  <RuleList />\n"
    "  <Unknown>kept as stored</Unknown>\n</ProxyProfile>\n";

// Member order matters: members are built from top to bottom, the paths need home, and the manager
// is built from folders, defaults and sender. Moving the manager up would hand it objects that do
// not exist yet.
struct Store {
    TempDir home;
    kv::app::UserDefaults defaults{home / "conf/kestrelvane.conf"};
    RecordingSender sender;
    kv::app::ProfileFolders folders{home / "data/Kestrelvane/Profiles", home / "data/Profiles"};
    ProfileManager manager{folders, defaults, sender, kv::testing::mainScheduler()};

    std::filesystem::path profile(const std::string& name) const { return folders.profiles / name; }
};

}  // namespace

TEST(ProfileStore, EmptyFolderGetsTheEmptyProfileActiveAndSent) {
    Store store;
    // An empty folder is filled with one empty profile, which then takes the normal path: listed,
    // made active, stored as the choice and sent exactly once.
    store.manager.loadAllProfileFiles();
    EXPECT_EQ(readText(store.profile("empty.ppx")), kEmptyProfile);
    EXPECT_EQ(store.manager.allProfileNames(), std::vector<std::string>{"empty.ppx"});
    EXPECT_EQ(store.manager.activeProfileName(), "empty.ppx");
    EXPECT_EQ(store.defaults.string("activeProfileName"), "empty.ppx");
    ASSERT_EQ(store.sender.sent.size(), 1u);
    EXPECT_EQ(store.sender.sent[0], kEmptyProfile);
    // Profiles hold proxy passwords: owner only.
    struct stat st {};
    ASSERT_EQ(::stat(store.profile("empty.ppx").c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(store.folders.profiles.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ProfileStore, ListsOnlyLowerCaseExtensionAndFallsBackFromAStaleName) {
    Store store;
    writeText(store.profile("a.PPX"), kEmptyProfile);
    writeText(store.profile("b.ppx"), kEmptyProfile);
    writeText(store.profile("notes.txt"), "x");
    // Set before a second manager is built, because the stored name is read at construction:
    // "gone.ppx" is already the active name before anything is loaded.
    store.defaults.set("activeProfileName", "gone.ppx");
    ProfileManager manager(store.folders, store.defaults, store.sender, kv::testing::mainScheduler());
    EXPECT_EQ(manager.activeProfileName(), "gone.ppx");
    manager.loadAllProfileFiles();
    EXPECT_EQ(manager.allProfileNames(), std::vector<std::string>{"b.ppx"});
    // The stored name has no file, so loading falls back to a listed profile and replaces the
    // stale name.
    EXPECT_EQ(manager.activeProfileName(), "b.ppx");
    // The empty profile is made only when nothing is listed, and b.ppx is enough to prevent it.
    EXPECT_FALSE(std::filesystem::exists(store.profile("empty.ppx")));
}

TEST(ProfileStore, StoredActiveNameStaysChosen) {
    Store store;
    writeText(store.profile("a.ppx"), kEmptyProfile);
    writeText(store.profile("b.ppx"), kProfileWithSpace);
    store.defaults.set("activeProfileName", "b.ppx");
    ProfileManager manager(store.folders, store.defaults, store.sender, kv::testing::mainScheduler());
    manager.loadAllProfileFiles();
    EXPECT_EQ(manager.activeProfileName(), "b.ppx");
    // Stops the test here if no profile is loaded, since the next line dereferences it.
    ASSERT_TRUE(manager.currentProfile());
    EXPECT_EQ(manager.currentProfile()->proxyList.proxy.size(), 1u);
}

TEST(ProfileStore, CreateWritesOnceThenRefusesTheSameName) {
    Store store;
    store.manager.loadAllProfileFiles();
    // An empty name is turned down with false, while a name already in use throws; callers have to
    // handle both.
    EXPECT_FALSE(store.manager.createNewProfileFile(""));
    EXPECT_TRUE(store.manager.createNewProfileFile("work"));
    EXPECT_EQ(readText(store.profile("work.ppx")), kEmptyProfile);
    EXPECT_EQ(store.manager.activeProfileName(), "work.ppx");
    try {
        // The name with its extension must meet the file that plain "work" created, instead of
        // making a second one.
        store.manager.createNewProfileFile("work.ppx");
        FAIL() << "a listed name must be refused";
    } catch (const ProfileManager::ProfileError& e) {
        EXPECT_EQ(e.kind(), ProfileManager::ProfileError::Case::profileAlreadyExists);
    }
    EXPECT_EQ(store.manager.allProfileNames(), (std::vector<std::string>{"empty.ppx", "work.ppx"}));
}

TEST(ProfileStore, NamesAreListedByNameIgnoringCaseAfterLoadsAndCreations) {
    Store store;
    for (const char* name : {"zeta.ppx", "Beta.ppx", "alpha.ppx", "beta.ppx", "Gamma.ppx"})
        writeText(store.profile(name), kEmptyProfile);
    store.manager.loadAllProfileFiles();
    // Plain byte order would put Beta and Gamma before alpha. Ignoring case gives alpha, Beta,
    // beta, Gamma, zeta, and the two names that differ only in case still have a fixed order.
    const std::vector<std::string> sorted{"alpha.ppx", "Beta.ppx", "beta.ppx", "Gamma.ppx", "zeta.ppx"};
    EXPECT_EQ(store.manager.allProfileNames(), sorted);
    EXPECT_EQ(store.manager.activeProfileName(), "alpha.ppx") << "without a stored choice, the first by name";
    EXPECT_TRUE(store.manager.createNewProfileFile("Delta"));
    // Saving under a new name also lists it, and in its sorted place: "aardvark" goes to the
    // front, not to the end.
    EXPECT_TRUE(store.manager.saveProfileToFile(kv::ProxyProfile{}, "aardvark.ppx"));
    EXPECT_EQ(store.manager.allProfileNames(),
              (std::vector<std::string>{"aardvark.ppx", "alpha.ppx", "Beta.ppx", "beta.ppx", "Delta.ppx", "Gamma.ppx",
                                        "zeta.ppx"}));
}

TEST(ProfileStore, SavingAListedNameOverwritesWithoutListingTwice) {
    Store store;
    store.manager.loadAllProfileFiles();
    kv::ProxyProfile profile;
    profile.proxyList.proxy.push_back({});
    profile.proxyList.proxy.back().id = "1";
    profile.proxyList.proxy.back().type = "SOCKS5";
    // The name is already listed, so only the contents change. The file then holds exactly what
    // toXML returns.
    EXPECT_TRUE(store.manager.saveProfileToFile(profile, "empty.ppx"));
    EXPECT_EQ(store.manager.allProfileNames(), std::vector<std::string>{"empty.ppx"});
    EXPECT_EQ(readText(store.profile("empty.ppx")), profile.toXML());
    EXPECT_FALSE(store.manager.saveProfileToFile(profile, ""));
}

TEST(ProfileStore, NamesThatAreNoSinglePathComponentAreRefusedEverywhere) {
    Store store;
    store.manager.loadAllProfileFiles();
    // Taken after loading, so the empty profile and its folder are already part of the picture
    // that must not change.
    const auto before = listTree(store.home.path());
    // The shared temporary folder may already hold an "x" of someone else's.
    const auto outside = store.home.path().parent_path() / "x";
    const bool outsideBefore = std::filesystem::exists(outside);
    const auto outsideTimeBefore = outsideBefore ? std::filesystem::last_write_time(outside)
                                                 : decltype(std::filesystem::last_write_time(outside)){};
    // The explicit length of 7 keeps the zero byte inside the name; built from the bare literal,
    // the string would end after "a".
    const std::vector<std::string> unsafe = {
        "../x", "a/b", "..", ".", std::string("a\0b.ppx", 7), "/tmp/x.ppx", "../../escape.ppx"};
    for (const auto& name : unsafe) {
        SCOPED_TRACE(name);
        // Expects the createFailed kind from any call passed in. Another exception type is not
        // caught and fails the test.
        auto expectCreateFailed = [](auto&& call) {
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const ProfileManager::ProfileError& e) {
                EXPECT_EQ(e.kind(), ProfileManager::ProfileError::Case::createFailed);
            }
        };
        // Creation appends ".ppx", which makes "." and ".." safe names.
        if (name != "." && name != "..") expectCreateFailed([&] { store.manager.createNewProfileFile(name); });
        expectCreateFailed([&] { store.manager.saveProfileToFile(kv::ProxyProfile{}, name); });
        expectCreateFailed([&] { store.manager.useProfileFile(name); });
    }
    // Some of these names would land inside the temporary tree: from data/Kestrelvane/Profiles,
    // "../x" leads to data/Kestrelvane/x and "../../escape.ppx" to data/escape.ppx. Comparing the
    // whole tree would reveal either file.
    EXPECT_EQ(listTree(store.home.path()), before);
    ASSERT_EQ(std::filesystem::exists(outside), outsideBefore);
    if (outsideBefore) {
        EXPECT_EQ(std::filesystem::last_write_time(outside), outsideTimeBefore);
    }
    EXPECT_EQ(store.manager.activeProfileName(), "empty.ppx");
}

TEST(ProfileStore, MigrationMovesProfilesAndKeepsAFolderWithOtherFiles) {
    Store store;
    // Migration accepts the extension in any case, unlike the listing, so this file is moved but
    // does not appear among the names.
    writeText(store.folders.oldProfiles / "c.PPX", kProfileWithSpace);
    writeText(store.folders.oldProfiles / "same.ppx", "<ProxyProfile><ProxyList /><RuleList /></ProxyProfile>");
    writeText(store.folders.oldProfiles / "readme.txt", "keep");
    // The same name in both folders sets up the conflict; the text differs so that the check can
    // tell which file survived.
    writeText(store.profile("same.ppx"), "new version");
    store.manager.loadAllProfileFiles();
    EXPECT_EQ(readText(store.profile("c.PPX")), kProfileWithSpace);
    // The comparison relies on kEmptyProfile being the very text written to the older folder
    // above.
    EXPECT_EQ(readText(store.profile("same.ppx")), kEmptyProfile) << "the older folder's file wins";
    EXPECT_EQ(listTree(store.folders.oldProfiles), std::set<std::string>{"readme.txt"});
    EXPECT_EQ(store.manager.allProfileNames(), std::vector<std::string>{"same.ppx"}) << "c.PPX is moved, not listed";

    std::filesystem::remove(store.folders.oldProfiles / "readme.txt");
    // With the readme gone, this is the only file left in the older folder. Moving it empties the
    // folder, which is then removed.
    writeText(store.folders.oldProfiles / "d.ppx", kEmptyProfile);
    store.manager.migrateOldProfiles();
    EXPECT_FALSE(std::filesystem::exists(store.folders.oldProfiles)) << "an emptied older folder goes";
}

TEST(ActiveProfile, BrokenXMLChangesNothing) {
    Store store;
    store.manager.loadAllProfileFiles();
    // Written after loading and cut off before its closing tags, so reading succeeds and parsing
    // fails. The missing file below fails one step earlier.
    writeText(store.profile("broken.ppx"), "<ProxyProfile><ProxyList>");
    const auto sent = store.sender.sent.size();
    EXPECT_ANY_THROW(store.manager.useProfileFile("broken.ppx"));
    EXPECT_ANY_THROW(store.manager.useProfileFile("missing.ppx"));
    // Name, stored choice, parsed profile and sent text must all be as before, so activation may
    // change them only once the new file has been read and parsed.
    EXPECT_EQ(store.manager.activeProfileName(), "empty.ppx");
    EXPECT_EQ(store.defaults.string("activeProfileName"), "empty.ppx");
    EXPECT_EQ(store.manager.currentProfile(), kv::ProxyProfile{});
    EXPECT_EQ(store.sender.sent.size(), sent);
}

TEST(ActiveProfile, TheStoredBytesReachTheExtensionEvenWithTheLinkDown) {
    Store store;
    // The sender still records what it is given but reports failure. Activation must go through
    // regardless, while a resend passes the failure back to its caller.
    store.sender.answer = false;
    writeText(store.profile("spaced.ppx"), kProfileWithSpace);
    store.manager.useProfileFile("spaced.ppx");
    EXPECT_EQ(store.manager.activeProfileName(), "spaced.ppx");
    EXPECT_EQ(store.defaults.string("activeProfileName"), "spaced.ppx");
    ASSERT_EQ(store.sender.sent.size(), 1u);
    EXPECT_EQ(store.sender.sent[0], kProfileWithSpace) << "byte for byte as stored";
    EXPECT_FALSE(runAsync(store.manager.resendActiveProfileToExtension()));
    store.sender.answer = true;
    EXPECT_TRUE(runAsync(store.manager.resendActiveProfileToExtension()));
    EXPECT_EQ(store.sender.sent.back(), kProfileWithSpace);
}

TEST(ActiveProfile, ResendWithoutAnActiveProfileIsFalse) {
    Store store;
    // Nothing has been loaded, so there is no profile to send: the result is false and the sender
    // is not called at all.
    EXPECT_FALSE(runAsync(store.manager.resendActiveProfileToExtension()));
    EXPECT_TRUE(store.sender.sent.empty());
}

TEST(ActiveProfile, EditorSaveWritesOptionsOnlyForNonDefaultDNSSettings) {
    Store store;
    store.manager.loadAllProfileFiles();
    // The profile has no options yet and the settings equal the defaults, so saving must leave the
    // file free of an options element.
    ASSERT_TRUE(store.manager.updateCurrentProfile({}, {}, kv::app::defaultDNSSettings()));
    EXPECT_EQ(readText(store.profile("empty.ppx")), kEmptyProfile);

    auto settings = kv::app::defaultDNSSettings();
    settings.enabled = true;
    settings.mode = kv::ProxyProfile::DNSSettings::Mode::remote;
    // Clears the optional exclusion list, so the save also has to cope with settings that have
    // none.
    settings.exclusionList.reset();
    ASSERT_TRUE(store.manager.updateCurrentProfile({}, {}, settings));
    const auto text = readText(store.profile("empty.ppx"));
    // The searched tags are left open on purpose, so attributes or contents that follow do not
    // matter.
    EXPECT_NE(text.find("<ViaProxy enabled=\"true\""), std::string::npos) << text;
    EXPECT_NE(text.find("<AutoModeDetection"), std::string::npos) << text;
    EXPECT_NE(text.find("<BlockNonATypes"), std::string::npos) << text;
    EXPECT_NE(text.find("OnlyFromListMode=\"false\""), std::string::npos) << text;
    EXPECT_EQ(store.manager.currentProfile()->dnsSettings().enabled, true);
    // The text sent after a save is the same as the text on disk.
    EXPECT_EQ(store.sender.sent.back(), text);

    // Once it has resolve options, default settings rewrite them rather than drop them.
    ASSERT_TRUE(store.manager.updateCurrentProfile({}, {}, kv::app::defaultDNSSettings()));
    EXPECT_NE(readText(store.profile("empty.ppx")).find("<Options>"), std::string::npos);
}

TEST(ProfileFiles, ReadsOnlyRegularFilesOfBoundedSize) {
    TempDir folder;
    // Opening a pipe for reading normally waits for a writer, and there is none here. The reader
    // has to refuse it without waiting, or the test would hang.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(kv::app::readRegularFile(folder / "fifo"), kv::app::FileError);
    // A device that never ends, so a reader without the check for regular files could not finish
    // by reaching the end.
    EXPECT_THROW(kv::app::readRegularFile("/dev/zero"), kv::app::FileError);
    EXPECT_THROW(kv::app::readRegularFile(folder.path()), kv::app::FileError);
    writeText(folder / "big", std::string(100, 'x'));
    // The limit is inclusive: 100 bytes fail against a limit of 99 and pass against 100.
    EXPECT_THROW(kv::app::readRegularFile(folder / "big", 99), kv::app::FileError);
    EXPECT_EQ(kv::app::readRegularFile(folder / "big", 100).size(), 100u);
}
