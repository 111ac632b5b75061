#include "app/Models/AppError.hpp"
#include "app/Shell/LogArchive.hpp"
#include "app/Shell/ShellTestSupport.hpp"
#include "tests/support/MainScheduler.hpp"

#include <QProcess>
#include <QStandardPaths>

using namespace kv::testing;

namespace {

struct Run {
    int exitCode;
    std::string out;
};

Run bsdtar(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("bsdtar"), arguments);
    if (!process.waitForFinished(20000)) return {-1, ""};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString()};
}

/// The test's own temporary folder (TMPDIR) so that leftovers can be counted.
struct ArchiveFixture {
    TempDir base;
    std::filesystem::path logs = base / "logs";
    std::filesystem::path tmp = base / "tmp";
    std::string savedTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ArchiveFixture() {
        std::filesystem::create_directories(logs);
        std::filesystem::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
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
    for (const char* bad : {"", "123", "12345", "12a4", "١٢٣٤", " 123"})
        EXPECT_FALSE(kv::app::isValidArchivePassword(bad));
    TempDir home;
    kv::app::UserDefaults defaults(home / "c.conf");
    EXPECT_EQ(kv::app::logArchivePassword(defaults), kv::app::defaultLogArchivePassword());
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
    writeText(target, "an older archive");
    EXPECT_EQ(kv::app::exportKestrelvaneLogs(f.logs, target, "2468"), target.string());

    const auto list = bsdtar({"-tf", QString::fromStdString(target.string())});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.out, "ext.log\n") << "one entry, no folder prefix";
    const auto opened = bsdtar({"--passphrase", "2468", "-xOf", QString::fromStdString(target.string())});
    EXPECT_EQ(opened.exitCode, 0);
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
    EXPECT_EQ(bsdtar({"-tf", QString::fromStdString(target.string())}).out, "app.log\next.log\n");
}

TEST(LogArchive, NoLogsFailsAndLeavesNoTemporaryFiles) {
    ArchiveFixture f;
    try {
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
    std::atomic<bool> cancelled{true};
    try {
        kv::app::exportKestrelvaneLogs(f.logs, target, "0000", &cancelled);
        FAIL();
    } catch (const kv::app::AppError& e) {
        EXPECT_EQ(e.error().description, "Failed to create zip file");
    }
    EXPECT_EQ(readText(target), "previous archive");
    EXPECT_EQ(listTree(f.base.path()), (std::set<std::string>{"keep.zip", "logs", "logs/app.log", "tmp"}));
}

TEST(LogArchive, ArchiverRunsOnAWorkerAndAnswersOnTheGuiThread) {
    ArchiveFixture f;
    writeText(f.logs / "app.log", "x\n");
    TempDir home;
    kv::app::UserDefaults defaults(home / "c.conf");
    kv::app::LogArchiver archiver(defaults, f.logs, kv::testing::mainScheduler());
    EXPECT_EQ(runAsync(archiver.exportKestrelvaneLogs(f.base / "w.zip")), (f.base / "w.zip").string());
    EXPECT_THROW(runAsync(kv::app::LogArchiver(defaults, f.base / "nothing", kv::testing::mainScheduler())
                              .exportKestrelvaneLogs(f.base / "n.zip")),
                 kv::app::AppError);
}
