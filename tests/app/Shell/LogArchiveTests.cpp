/*
 * Exports logs into password-protected zip archives and checks the result from two sides: the
 * bsdtar program lists and unpacks an archive, while a small parser walks its central directory to
 * see how each entry is encrypted. ArchiveFixture supplies a log folder and points TMPDIR at a
 * folder that starts empty, so whatever an export leaves behind can be listed. Tests that unpack
 * skip when bsdtar is absent; the failure tests run without it. The last test reaches the same
 * export through LogArchiver, with the password coming from the settings.
 */
#include "app/Models/AppError.hpp"
#include "app/Shell/LogArchive.hpp"
#include "app/Shell/ShellTestSupport.hpp"
#include "tests/support/MainScheduler.hpp"

#include <QProcess>
#include <QStandardPaths>

#include <optional>
#include <vector>

using namespace kv::testing;

namespace {

struct Run {
    // -1 when the program did not start, did not finish in time or crashed.
    int exitCode;
    std::string out;
};

Run bsdtar(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("bsdtar"), arguments);
    // False both when the program cannot be started and when 20 seconds pass; the QProcess
    // destructor then kills whatever still runs.
    if (!process.waitForFinished(20000)) return {-1, ""};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString()};
}

/// How each entry of a zip archive is stored, from its central directory: "AES-256" for
/// WinZip AES with a 256-bit key (method 99 with the AES extra field, strength 3) over
/// deflate, "ZipCrypto" for the traditional encryption, "plain" for none.
std::vector<std::string> entryEncryption(const std::string& zip) {
    // Zip numbers are little-endian: the bytes 0x63 0x00 give 99. The casts to unsigned char stop
    // bytes above 0x7F from being sign-extended, and a read past the end yields 0 instead of
    // touching memory outside the string.
    auto u16 = [&](std::size_t at) {
        return at + 2 <= zip.size() ? static_cast<unsigned>(static_cast<unsigned char>(zip[at]) |
                                                            static_cast<unsigned char>(zip[at + 1]) << 8)
                                    : 0u;
    };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    // The end record closes the archive, so the search runs backwards. The explicit length 4 fixes
    // the signature's size.
    const auto end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) return {"no end record"};
    std::vector<std::string> out;
    // In the end record, offset 16 holds where the central directory starts and offset 10 the
    // total number of entries.
    std::size_t at = u32(end + 16);
    for (unsigned i = 0, count = u16(end + 10); i < count; ++i) {
        if (zip.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) return {"broken central directory"};
        const unsigned flags = u16(at + 8), method = u16(at + 10);
        const std::size_t nameLength = u16(at + 28), extraLength = u16(at + 30), commentLength = u16(at + 32);
        // Bit 0 of the flags marks an encrypted entry. ZipCrypto is only the first assumption; an
        // AES extra field found below overrides it.
        std::string kind = (flags & 1) == 0 ? "plain" : "ZipCrypto";
        // Extra fields follow the 46 fixed bytes and the name. For "app.log" (7 bytes) they start
        // at at + 53. Each one is a 2-byte id, a 2-byte size and then that many bytes, so the loop
        // needs at least 4 bytes left to go on.
        for (std::size_t extra = at + 46 + nameLength; extra + 4 <= at + 46 + nameLength + extraLength;) {
            // After the 4-byte header, version and vendor take two bytes each, which puts the
            // strength at extra + 8 and the inner method at extra + 9.
            const unsigned id = u16(extra), size = u16(extra + 2);
            // Version, vendor "AE", key strength (3: 256 bits), the method under the encryption.
            if (id == 0x9901 && size >= 7 && method == 99)
                kind = zip[extra + 8] == 3 && u16(extra + 9) == 8 ? "AES-256" : "other AES";
            extra += 4 + size;
        }
        out.push_back(kind);
        // The next record begins after the fixed part and all three variable parts; leaving one
        // out would miss the next signature.
        at += 46 + nameLength + extraLength + commentLength;
    }
    return out;
}

/// The test's own temporary folder (TMPDIR) so that leftovers can be counted.
struct ArchiveFixture {
    // Declared first because the two paths below are built from it. It is also created before
    // TMPDIR changes, so it does not lie inside the redirected folder.
    TempDir base;
    std::filesystem::path logs = base / "logs";
    std::filesystem::path tmp = base / "tmp";
    // Read while the members are initialised, before the constructor's body replaces TMPDIR. Empty
    // stands for a variable that was not set.
    std::string savedTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ArchiveFixture() {
        std::filesystem::create_directories(logs);
        std::filesystem::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    // TMPDIR belongs to the whole process, so later tests would inherit a deleted folder if it
    // were not put back.
    ~ArchiveFixture() {
        if (savedTmp.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", savedTmp.c_str(), 1);
    }
};

}  // namespace

TEST(LogArchive, PasswordSettingMustBeFourDigits) {
    EXPECT_TRUE(kv::app::isValidArchivePassword(kv::app::defaultLogArchivePassword()));
    // Wrong lengths, a letter, a leading space, and four Arabic-Indic digits, which are digits in
    // Unicode but not ASCII.
    for (const char* bad : {"", "123", "12345", "12a4", "١٢٣٤", " 123"})
        EXPECT_FALSE(kv::app::isValidArchivePassword(bad));
    TempDir home;
    kv::app::UserDefaults defaults(home / "c.conf");
    EXPECT_EQ(kv::app::logArchivePassword(defaults), kv::app::defaultLogArchivePassword());
    // A stored value that fails the check is ignored rather than cut to length: "98765" yields the
    // default, not "9876".
    defaults.set("logArchivePassword", std::string("98765"));
    EXPECT_EQ(kv::app::logArchivePassword(defaults), kv::app::defaultLogArchivePassword());
    defaults.set("logArchivePassword", std::string("4321"));
    EXPECT_EQ(kv::app::logArchivePassword(defaults), "4321");
}

TEST(LogArchive, OnlyExtLogGivesOneEncryptedEntry) {
    if (QStandardPaths::findExecutable(QStringLiteral("bsdtar")).isEmpty()) GTEST_SKIP() << "bsdtar is not installed";
    ArchiveFixture f;
    writeText(f.logs / "ext.log", "extension line\n");
    writeText(f.logs / "lifecycle.log", "not exported\n");
    const auto target = f.base / "out.zip";
    // The target already exists, so the export has to replace it rather than refuse or append.
    writeText(target, "an older archive");
    EXPECT_EQ(kv::app::exportKestrelvaneLogs(f.logs, target, "2468"), target.string());

    const auto list = bsdtar({"-tf", QString::fromStdString(target.string())});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.out, "ext.log\n") << "one entry, no folder prefix";
    // With -xOf the entry's content goes to standard output, so nothing is unpacked to disk.
    const auto opened = bsdtar({"--passphrase", "2468", "-xOf", QString::fromStdString(target.string())});
    EXPECT_EQ(opened.exitCode, 0);
    EXPECT_EQ(entryEncryption(readText(target)), std::vector<std::string>{"AES-256"});
    EXPECT_EQ(opened.out, "extension line\n");
    EXPECT_NE(bsdtar({"--passphrase", "1111", "-xOf", QString::fromStdString(target.string())}).exitCode, 0);
    EXPECT_TRUE(listTree(f.tmp).empty()) << "the temporary export folder goes";
    EXPECT_EQ(listTree(f.base.path()).count("out.zip"), 1u);
}

TEST(LogArchive, BothLogsInOrder) {
    if (QStandardPaths::findExecutable(QStringLiteral("bsdtar")).isEmpty()) GTEST_SKIP() << "bsdtar is not installed";
    ArchiveFixture f;
    writeText(f.logs / "app.log", "app\n");
    writeText(f.logs / "ext.log", "ext\n");
    const auto target = f.base / "both.zip";
    kv::app::exportKestrelvaneLogs(f.logs, target, "0000");
    // The listing follows the order of entries in the archive, so this pins app.log before
    // ext.log.
    EXPECT_EQ(bsdtar({"-tf", QString::fromStdString(target.string())}).out, "app.log\next.log\n");
    EXPECT_EQ(entryEncryption(readText(target)), (std::vector<std::string>{"AES-256", "AES-256"}));
}

TEST(LogArchive, NoLogsFailsAndLeavesNoTemporaryFiles) {
    ArchiveFixture f;
    try {
        // The log folder exists but is empty; the export must throw before a target appears.
        kv::app::exportKestrelvaneLogs(f.logs, f.base / "none.zip", "0000");
        FAIL();
    } catch (const kv::app::AppError& e) {
        EXPECT_EQ(e.error().description, "No log files found");
        EXPECT_EQ(e.error().code, -1);
    }
    EXPECT_TRUE(listTree(f.tmp).empty());
    EXPECT_FALSE(std::filesystem::exists(f.base / "none.zip"));
}

TEST(LogArchive, AFailingWriterLeavesTheOldTargetWhole) {
    ArchiveFixture f;
    writeText(f.logs / "app.log", std::string(1 << 20, 'a'));
    const auto target = f.base / "keep.zip";
    writeText(target, "previous archive");
    // Set before the export starts, so the writer is stopped without needing a race against a
    // running export.
    std::atomic<bool> cancelled{true};
    try {
        kv::app::exportKestrelvaneLogs(f.logs, target, "0000", &cancelled);
        FAIL();
    } catch (const kv::app::AppError& e) {
        EXPECT_EQ(e.error().description, "Failed to create zip file");
    }
    EXPECT_EQ(readText(target), "previous archive");
    // The whole tree is compared, so a partial file beside the target or inside tmp would show up
    // as an extra name.
    EXPECT_EQ(listTree(f.base.path()), (std::set<std::string>{"keep.zip", "logs", "logs/app.log", "tmp"}));
}

// The archiver reads the password the user set at each export: it opens the archive and
// the build's default does not; without a setting the default does.
TEST(LogArchive, ArchiverUsesThePasswordSetAndAnswersOnTheGuiThread) {
    if (QStandardPaths::findExecutable(QStringLiteral("bsdtar")).isEmpty()) GTEST_SKIP() << "bsdtar is not installed";
    ArchiveFixture f;
    writeText(f.logs / "app.log", "x\n");
    TempDir home;
    kv::app::UserDefaults defaults(home / "c.conf");
    kv::app::LogArchiver archiver(defaults, f.logs, kv::testing::mainScheduler());
    // Needs both a clean exit and the exact text, so a run that prints something else does not
    // count as opened.
    auto opens = [](const std::filesystem::path& zip, const std::string& password) {
        const auto run =
            bsdtar({"--passphrase", QString::fromStdString(password), "-xOf", QString::fromStdString(zip)});
        return run.exitCode == 0 && run.out == "x\n";
    };
    // Must differ from the default, or the refusal checks below would try the very password that
    // opens the archive.
    const std::string set = kv::app::defaultLogArchivePassword() == "8642" ? "2468" : "8642";
    const std::string& builtIn = kv::app::defaultLogArchivePassword();
    // The order matters, since settings persist from row to row: the row without a setting has to
    // come before any value is stored, and the last row overwrites a valid password with an
    // invalid one.
    const struct {
        std::optional<std::string> setting;
        std::string opensWith, refuses;
    } cases[] = {
        {std::nullopt, builtIn, set},
        {set, set, builtIn},
        {std::string("12345"), builtIn, set},  // not four digits: the default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("no setting"));
        if (c.setting) defaults.set(std::string(kv::app::kLogArchivePasswordKey), *c.setting);
        const auto zip = f.base / "w.zip";
        EXPECT_EQ(runAsync(archiver.exportKestrelvaneLogs(zip)), zip.string());
        EXPECT_TRUE(opens(zip, c.opensWith));
        EXPECT_FALSE(opens(zip, c.refuses));
        EXPECT_EQ(entryEncryption(readText(zip)), std::vector<std::string>{"AES-256"});
    }
    // This log folder is never created; the failure reaches the caller as an exception out of
    // runAsync.
    EXPECT_THROW(runAsync(kv::app::LogArchiver(defaults, f.base / "nothing", kv::testing::mainScheduler())
                              .exportKestrelvaneLogs(f.base / "n.zip")),
                 kv::app::AppError);
}
