/*
 * Checks how the log level is stored and applied, and how log files and settings are kept on disk.
 * A level is saved as a number plus a flag, read back by storedLogLevel for the logger and by
 * LogLevelViewModel for the menu. The file tests write inside a block, then read the result once
 * the writer is gone. Each test has its own TempDir, but the application logger and XDG_STATE_HOME
 * belong to the whole process, so the tests that change them also restore or unset them.
 */
#include "app/Models/AppLog.hpp"
#include "app/Models/LogLevels.hpp"
#include "app/Shell/ShellTestSupport.hpp"

#include <sys/stat.h>

using namespace kv::testing;
using kv::app::LogLevel;
using kv::log::Level;

// The two readers may disagree: code 5 gives the logger severe, while the menu, which has no such
// entry, shows info. Codes outside the table, such as 42 and -1, give info in both.
TEST(LogLevels, StoredCodesReadBackByTheProgramsTable) {
    struct Case {
        std::optional<long long> code;
        std::optional<bool> chosen;
        Level level;
        LogLevel menu;
    };
    // The flag matters for code 0 only: code 3 reads as warning even with the flag false.
    const Case cases[] = {
        {std::nullopt, std::nullopt, Level::info, LogLevel::info},  // first launch
        {0, std::nullopt, Level::info, LogLevel::info},             // code 0 without the flag
        {0, true, Level::verbose, LogLevel::verbose},
        {1, true, Level::debug, LogLevel::debug},
        {3, false, Level::warning, LogLevel::warning},
        {4, true, Level::error, LogLevel::error},
        {5, true, Level::severe, LogLevel::info},
        {6, true, Level::notice, LogLevel::info},
        {7, true, Level::alert, LogLevel::info},
        {8, true, Level::emergency, LogLevel::info},
        {9, true, Level::none, LogLevel::info},
        {42, true, Level::info, LogLevel::info},
        {-1, true, Level::info, LogLevel::info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code ? std::to_string(*c.code) : "absent");
        // A new directory for each row keeps the keys of one case from leaking into the next.
        TempDir home;
        kv::app::UserDefaults defaults(home / "c.conf");
        // An absent value leaves its key unwritten, which is a different case from storing 0 or
        // false.
        if (c.code) defaults.set(kv::app::kLogLevelKey, *c.code);
        if (c.chosen) defaults.set(kv::app::kLogLevelSetKey, *c.chosen);
        EXPECT_EQ(kv::app::storedLogLevel(defaults), c.level);
        kv::app::LogLevelViewModel model(defaults);
        EXPECT_EQ(model.currentLevel(), c.menu);
    }
}

TEST(LogLevels, ChoosingStoresAppliesAndMovesTheCheckMark) {
    TempDir home;
    kv::app::UserDefaults defaults(home / "c.conf");
    kv::app::LogLevelViewModel model(defaults);
    ASSERT_EQ(model.currentLevel(), LogLevel::info);
    // The application logger outlives this test, so its level is saved here and put back at the
    // end.
    const Level before = kv::app::appLog().level();
    model.choose(LogLevel::verbose);
    // Verbose is stored as 0, which on its own reads as info, so choosing it must write the flag
    // as well.
    EXPECT_EQ(defaults.integer(kv::app::kLogLevelKey), 0);
    EXPECT_EQ(defaults.boolean(kv::app::kLogLevelSetKey), true);
    EXPECT_EQ(kv::app::appLog().level(), Level::verbose);
    EXPECT_EQ(model.currentLevel(), LogLevel::verbose);
    EXPECT_EQ(kv::app::storedLogLevel(defaults), Level::verbose);
    defaults.remove(kv::app::kLogLevelSetKey);
    EXPECT_EQ(kv::app::storedLogLevel(defaults), Level::info) << "without the flag code 0 is info again";
    model.choose(LogLevel::error);
    EXPECT_EQ(defaults.integer(kv::app::kLogLevelKey), 4);
    kv::app::appLog().setLevel(before);
}

TEST(AppLogFiles, ReopeningWritesTheMarkerAndFilesArePrivate) {
    TempDir home;
    ::setenv("XDG_STATE_HOME", home.path().c_str(), 1);
    {
        // The block ends this logger before the next one opens the same file, which makes the
        // second opening a true reopening.
        kv::log::Logger logger("ext");
        logger.addDestination(kv::app::makeFileDestination("ext"));
        logger.write(Level::info, "first", "f", "file.cpp", 1);
    }
    {
        auto second = kv::app::makeExtensionLogger();
        // Set explicitly, so that the info line below does not depend on the level the factory
        // chose.
        second->setLevel(Level::info);
        second->write(Level::info, "second", "f", "file.cpp", 2);
    }
    ::unsetenv("XDG_STATE_HOME");
    const auto log = home / "Kestrelvane/ext.log";
    const auto text = readText(log);
    const auto first = text.find("first");
    const auto marker = text.find(std::string(kv::app::kLogAppendMarker));
    const auto second = text.find("second");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(marker, std::string::npos) << text;
    // find() returns the earliest match, so this also shows that the first opening, on a new file,
    // wrote no marker.
    EXPECT_LT(first, marker);
    EXPECT_LT(marker, second);
    EXPECT_EQ(kv::app::kLogAppendMarker.size(), 66u);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // st_mode also holds the file type, so the mask leaves just the permission bits: read and
    // write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((home / "Kestrelvane").c_str(), &st), 0);
    // The directory needs the owner's execute bit too, or the files in it could not be opened.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(UserDefaultsFile, IsPrivateAndKeepsTypes) {
    TempDir home;
    {
        // The test does not create the conf directory itself, so storing the settings has to do
        // it.
        kv::app::UserDefaults defaults(home / "conf/k.conf");
        defaults.set("profileRemoteURL", std::string("https://h/p"));
        defaults.set("enableAutoUpdate", true);
        defaults.set("updateInterval", 12.5);
    }
    struct stat st {};
    ASSERT_EQ(::stat((home / "conf/k.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second object on the same path has to get its values from the file, not from the first
    // one's memory.
    kv::app::UserDefaults defaults(home / "conf/k.conf");
    EXPECT_EQ(defaults.string("profileRemoteURL"), "https://h/p");
    EXPECT_EQ(defaults.boolean("enableAutoUpdate"), true);
    EXPECT_EQ(defaults.number("updateInterval"), 12.5);
    // Text asked for as a number yields no value, so a caller can tell it from a stored 0.
    EXPECT_FALSE(defaults.number("profileRemoteURL"));
}
