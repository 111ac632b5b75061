/*
 * Checks how a picked file becomes the name of an executable, and how picked names join the
 * application list of a rule. For a desktop entry the first word of Exec is looked up in a given
 * PATH string, and the file found gives its name after symbolic links are followed. PickedFiles
 * builds a small tree of programs in a temporary directory for this, while the parser, the XDG
 * folders and the merge work on plain strings and paths. Tests that read the log add a destination
 * to the shared appLog() and take it off again before they end.
 */
#include "app/Models/ProfileEditor/ApplicationPicking.hpp"

#include "app/Models/AppLog.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

using namespace kv::app;
namespace fs = std::filesystem;

namespace {

// Creates the missing parent folders first, since an ofstream cannot. An executable file gets
// exactly mode 0744; without the flag the file has no execute bit, which the tests of refused
// files rely on.
void writeFile(const fs::path& path, const std::string& contents, bool executable = false) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the contents are on file before
    // the mode changes or a test reads them.
    std::ofstream(path, std::ios::binary) << contents;
    if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

class PickedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body, so no test
        // runs on paths without a directory.
        ASSERT_TRUE(dir_.isValid());
        root = fs::path(dir_.path().toStdString());
        // bin/ holds a real program in lib/, reached through a symbolic link as PATH finds it.
        writeFile(root / "lib/browser-bin/browser-real",
                  "\x7f"
                  "ELF",
                  true);
        fs::create_directories(root / "bin");
        // The link and its target have different names on purpose: "browser-real" as a result
        // proves that the link was followed.
        fs::create_symlink(root / "lib/browser-bin/browser-real", root / "bin/browser");
        writeFile(root / "bin/tool", "#!/bin/sh\n", true);
        writeFile(root / "bin/not-executable", "data");
        writeFile(root / "opt/My App/my app", "x", true);
        // The search path has four entries: a folder that does not exist, an empty one, a relative
        // one and bin/. Only the last can supply a program, so the lookup has to get past the
        // other three.
        path = (root / "nowhere").string() + "::relative:" + (root / "bin").string();
    }

    // Deletes the whole tree when the fixture is destroyed.
    QTemporaryDir dir_;
    fs::path root;
    std::string path;
};

}  // namespace

TEST(DesktopEntry, FirstWordOfExecWithQuotingAndEscapes) {
    // Each pair holds the text of an entry and the program expected from it. In the quoted case
    // the file holds /opt/a\\"b\\$c; the string escapes turn it into /opt/a\"b\$c, and the quoting
    // rules then give /opt/a"b$c. There is no program when Exec is absent from the main group,
    // blank, outside a group or has an unclosed quote.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"[Desktop Entry]\nType=Application\nExec=firefox %U\n", "firefox"},
        {"[Desktop Entry]\nExec = tool --new-window %F\nName=Tool\n", "tool"},
        {"[Desktop Entry]\nExec=\"/opt/My App/my app\" %u\n", "/opt/My App/my app"},
        // The string escape \\ comes first, then the quoting: \\\\ in the file is one backslash.
        {"[Desktop Entry]\nExec=\"/opt/a\\\\\"b\\\\$c\" --x\n", "/opt/a\"b$c"},
        {"[Desktop Entry]\nExec=\"/opt/a\\sb\" x\n", "/opt/a b"},
        {"[Desktop Entry]\nExec=/opt/a\\sb\n", "/opt/a"},  // an unquoted space ends the word
        {"[Desktop Entry]\nExec=prog%%1 %f\n", "prog%1"},
        {"# comment\n[Desktop Entry]\r\nExec[de]=wrong\r\nExec=right\r\n", "right"},
        {"[Desktop Action new]\nExec=action-prog\n[Desktop Entry]\nExec=main-prog\n", "main-prog"},
        {"[Desktop Entry]\nName=No exec\n[Desktop Action x]\nExec=not-this\n", std::nullopt},
        {"[Desktop Entry]\nExec=\"/opt/unterminated\n", std::nullopt},
        {"[Desktop Entry]\nExec=   \n", std::nullopt},
        {"Exec=outside-group\n", std::nullopt},
    };
    for (const auto& [contents, program] : cases) EXPECT_EQ(desktopEntryProgram(contents), program) << contents;
}

TEST_F(PickedFiles, ExecutableNamesFollowPathAndSymlinks) {
    EXPECT_EQ(executableName("browser", path), "browser-real");
    EXPECT_EQ(executableName("tool", path), "tool");
    EXPECT_EQ(executableName((root / "bin/browser").string(), path), "browser-real");
    // An absolute path needs no search, so an empty PATH does not matter. Blanks in the folder and
    // file names are kept.
    EXPECT_EQ(executableName((root / "opt/My App/my app").string(), ""), "my app");
    // The file is in bin/, but it has no execute bit, so it does not count as found.
    EXPECT_EQ(executableName("not-executable", path), std::nullopt);
    EXPECT_EQ(executableName("missing", path), std::nullopt);
    EXPECT_EQ(executableName("bin/tool", path), std::nullopt);  // relative paths are not looked up
    EXPECT_EQ(executableName("", path), std::nullopt);
}

TEST_F(PickedFiles, PickedFilesGiveExecutableNamesAndNothingRuns) {
    std::vector<std::string> warnings;
    std::mutex mutex;
    // Only warnings are kept. The mutex guards the vector in case a record is logged from another
    // thread.
    auto sink = std::make_shared<kv::log::CallbackDestination>([&](const kv::log::Record& record) {
        std::lock_guard lock(mutex);
        if (record.level == kv::log::Level::warning) warnings.push_back(record.message);
    });
    appLog().addDestination(sink);

    // Only the touch command in evil.desktop would create this file, so its absence shows that the
    // Exec line was read and not run.
    const auto marker = root / "ran";
    writeFile(root / "apps/browser.desktop", "[Desktop Entry]\nExec=browser %U\n");
    writeFile(root / "apps/evil.desktop", "[Desktop Entry]\nExec=sh -c \"touch " + marker.string() + "\"\n");
    writeFile(root / "apps/broken.desktop", "[Desktop Entry]\nExec=missing-program\n");
    // The steps are: "browser %U" gives the word browser, PATH finds bin/browser, and the link
    // leads to browser-real.
    EXPECT_EQ(applicationNameForFile(root / "apps/browser.desktop", path), "browser-real");
    EXPECT_EQ(applicationNameForFile(root / "bin/tool", path), "tool");
    EXPECT_EQ(applicationNameForFile(root / "apps/broken.desktop", path), std::nullopt);
    EXPECT_EQ(applicationNameForFile(root / "bin/not-executable", path), std::nullopt);
    // "sh" is looked up in our PATH only, and the command is never run.
    EXPECT_EQ(applicationNameForFile(root / "apps/evil.desktop", path), std::nullopt);
    EXPECT_FALSE(fs::exists(marker));

    // The sink refers to the local vector and mutex, so it must leave the shared log before they
    // go out of scope.
    appLog().removeDestination(sink);
    // Three picks gave no name: broken.desktop, not-executable and evil.desktop. The two that
    // succeeded add no warning.
    EXPECT_EQ(warnings.size(), 3u);
}

TEST(ApplicationFolders, FollowTheXdgVariables) {
    using V = std::vector<fs::path>;
    // With both variables unset, the user folder comes from the home directory and stands before
    // the two system folders.
    EXPECT_EQ(xdgApplicationFolders(std::nullopt, std::nullopt, "/home/u"),
              (V{"/home/u/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}));
    // The relative and the empty entry of the list are dropped, and the slash at the end of /b/ is
    // not doubled. A given data folder replaces the one under the home directory.
    EXPECT_EQ(xdgApplicationFolders("/data", "/a:relative::/b/", "/home/u"),
              (V{"/data/applications", "/a/applications", "/b/applications"}));
    // A relative data folder counts as unset, and without a home directory there is no user folder
    // at all. An empty list falls back to the system folders.
    EXPECT_EQ(xdgApplicationFolders("relative", "", std::nullopt),
              (V{"/usr/local/share/applications", "/usr/share/applications"}));
}

TEST(PickedApplications, MergeWithHelpersWithoutRepeats) {
    std::vector<std::string> lines;
    std::mutex mutex;
    auto sink = std::make_shared<kv::log::CallbackDestination>([&](const kv::log::Record& record) {
        std::lock_guard lock(mutex);
        lines.push_back(record.message);
    });
    appLog().addDestination(sink);
    // "Safari;; Mail" gives Safari and Mail, because the empty piece is dropped. Google Chrome is
    // new and is appended, the second Safari is skipped, and the helper comes last.
    EXPECT_EQ(mergePickedApplications(std::string("Safari;; Mail"), {"Google Chrome", "Safari"}),
              "Safari; Mail; Google Chrome; Google Chrome Helper");
    appLog().removeDestination(sink);
    EXPECT_EQ(lines, std::vector<std::string>{"为浏览器 Google Chrome 自动添加辅助进程: [\"Google Chrome Helper\"]"});

    // Every browser of the helper table brings its helper; any other name comes alone.
    const std::pair<const char*, const char*> browsers[] = {
        {"Microsoft Edge", "Microsoft Edge; Microsoft Edge Helper"},
        {"Chrome", "Chrome; Chrome Helper"},
        {"Google Chrome", "Google Chrome; Google Chrome Helper"},
        {"Chromium", "Chromium; Chromium Helper"},
        {"chromium", "chromium"},
        {"Firefox", "Firefox"},
    };
    for (const auto& [picked, merged] : browsers)
        EXPECT_EQ(mergePickedApplications(std::nullopt, {picked}), merged) << picked;
    // Names are compared with their letter case, so these two are different applications and both
    // stay.
    EXPECT_EQ(mergePickedApplications(std::nullopt, {"firefox-esr", "Firefox-esr"}), "firefox-esr; Firefox-esr");
    // Pieces made of blanks and tabs vanish. When nothing is left the result is no value, not an
    // empty string.
    EXPECT_EQ(mergePickedApplications(std::string(" \t; ;"), {}), std::nullopt);
    EXPECT_EQ(mergePickedApplications(std::string("a\n; b"), {"b"}), "a\n; b");  // line breaks are not trimmed
}
