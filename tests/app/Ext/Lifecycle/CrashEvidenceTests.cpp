// The crash evidence: journal output fixtures, a query that hangs, and the supervisor's records.

#include "app/Ext/Lifecycle/CrashEvidence.hpp"
#include "support/Files.hpp"
#include "support/Wait.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "support/RecoveryFakes.hpp"
#include "tests/support/ManualScheduler.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
// The unit that the fixtures are judged against; entries that name another unit must not count.
constexpr std::string_view kUnit = "kestrelvane-ext.service";
using kv::testing::Ms;

// An entry counts only if its line parses as JSON and names the unit, under COREDUMP_UNIT for a
// core dump or UNIT for an end. With that met, killed by KILL and dumped are crashes, while killed
// by TERM and an ordinary exit are not. The word crash in plain text or in a MESSAGE decides
// nothing.
TEST(JournalParser, OnlyParsedEntriesDecide) {
    struct Case {
        std::string name;
        std::string output;
        bool crash;
    };
    const std::vector<Case> cases{
        {"empty", "", false},
        {"hint line with the word crash", "-- No entries --\nHint: crash reports need root\n", false},
        {"error text", "Failed to open journal: crash-safe mode\n", false},
        {"core dump of the unit",
         R"({"MESSAGE":"Process 42 (kestrelvane-ext) of user 0 dumped core.","COREDUMP_UNIT":"kestrelvane-ext.service"})"
         "\n",
         true},
        {"core dump of another unit",
         R"({"COREDUMP_UNIT":"other.service"})"
         "\n",
         false},
        {"killed by SIGKILL",
         R"({"UNIT":"kestrelvane-ext.service","EXIT_CODE":"killed","EXIT_STATUS":"KILL"})"
         "\n",
         true},
        {"dumped",
         R"({"UNIT":"kestrelvane-ext.service","EXIT_CODE":"dumped","EXIT_STATUS":"SEGV"})"
         "\n",
         true},
        {"stopped with SIGTERM",
         R"({"UNIT":"kestrelvane-ext.service","EXIT_CODE":"killed","EXIT_STATUS":"TERM"})"
         "\n",
         false},
        {"ordinary exit",
         R"({"UNIT":"kestrelvane-ext.service","EXIT_CODE":"exited","EXIT_STATUS":"0"})"
         "\n",
         false},
        {"message mentioning crash",
         R"({"UNIT":"kestrelvane-ext.service","MESSAGE":"crash test"})"
         "\n",
         false},
        {"broken JSON", "{\"COREDUMP_UNIT\":\"kestrelvane-ext.service\"\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::app::journalShowsCrash(c.output, kUnit), c.crash) << c.name;
}

// The unit's last end in the journal, as the lifecycle reads it under systemd.
TEST(JournalParser, EndOfTheUnit) {
    using Kind = kv::app::ExtensionEnd::Kind;
    const std::string killed = R"({"UNIT":"kestrelvane-ext.service","EXIT_CODE":"killed","EXIT_STATUS":"KILL"})";
    // A job line has no exit fields. It gives no end by itself, but changes how the TERM line
    // after it is read.
    const std::string stopJob = R"({"UNIT":"kestrelvane-ext.service","JOB_TYPE":"stop"})";
    // A case without a kind expects no end at all; its description and restarted values are then
    // not compared.
    struct Case {
        std::string name;
        std::string output;
        std::optional<Kind> kind;
        std::string description;
        bool restarted = false;
    };
    const std::string terminated = R"({"UNIT":"kestrelvane-ext.service","EXIT_CODE":"killed","EXIT_STATUS":"TERM"})";
    // The same TERM line appears three times and is a requested stop each time, but restarted
    // depends on what precedes it: false after a stop job, true after a restart job, true with no
    // job.
    const std::vector<Case> cases{
        {"nothing", "-- No entries --\n", std::nullopt, ""},
        {"killed", killed + "\n", Kind::crashed, "信号 KILL"},
        {"terminated by a stop job", stopJob + "\n" + terminated + "\n", Kind::stopRequested, "信号 TERM"},
        {"terminated by a restart job",
         R"({"UNIT":"kestrelvane-ext.service","JOB_TYPE":"restart"})"
         "\n" +
             terminated + "\n",
         Kind::stopRequested, "信号 TERM", true},
        // A TERM sent to the process itself (an upgrade): Restart=always runs it again.
        {"terminated without a job", terminated + "\n", Kind::stopRequested, "信号 TERM", true},
        {"exited 0",
         R"({"UNIT":"kestrelvane-ext.service","EXIT_CODE":"exited","EXIT_STATUS":"0"})"
         "\n",
         Kind::exited, "退出码 0"},
        {"exited 1",
         R"({"UNIT":"kestrelvane-ext.service","EXIT_CODE":"exited","EXIT_STATUS":"1"})"
         "\n",
         Kind::crashed, "退出码 1"},
        {"dumped with its core record",
         R"({"COREDUMP_UNIT":"kestrelvane-ext.service"})"
         "\n" +
             std::string(R"({"UNIT":"kestrelvane-ext.service","EXIT_CODE":"dumped","EXIT_STATUS":"SEGV"})") + "\n",
         Kind::crashed, "信号 SEGV，已生成核心转储"},
        {"another unit",
         R"({"UNIT":"other.service","EXIT_CODE":"killed","EXIT_STATUS":"KILL"})"
         "\n",
         std::nullopt, ""},
        {"broken line", "{\"UNIT\":\"kestrelvane-ext.service\",\"EXIT_CODE\"\n", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto end = kv::app::journalEnd(c.output, kUnit);
        ASSERT_EQ(end.has_value(), c.kind.has_value()) << c.name;
        // The assertion above has shown that both sides agree, so past this line both the end and
        // the expected kind hold a value.
        if (!end) continue;
        EXPECT_EQ(end->kind, *c.kind) << c.name;
        EXPECT_EQ(end->description, c.description) << c.name;
        EXPECT_EQ(end->restarted, c.restarted) << c.name;
    }
    // A pid is given only for an active unit, in either order of the lines' own keys. Refused are
    // a unit still activating, pid 0, a number too large for a 32-bit int and a number with
    // trailing text such as 4x.
    EXPECT_EQ(kv::app::activeMainPid("ActiveState=active\nMainPID=42\n"), 42);
    EXPECT_EQ(kv::app::activeMainPid("MainPID=42\nActiveState=activating\n"), std::nullopt);
    EXPECT_EQ(kv::app::activeMainPid("ActiveState=active\nMainPID=0\n"), std::nullopt);
    EXPECT_EQ(kv::app::activeMainPid("ActiveState=active\nMainPID=99999999999\n"), std::nullopt);
    EXPECT_EQ(kv::app::activeMainPid("ActiveState=active\nMainPID=4x\n"), std::nullopt);
}

// Runs the query against a shell script in a temporary folder, so that each test controls the
// output, the exit status and the delay of the program that is asked.
class JournalQueryTest : public ::testing::Test {
protected:
    kv::testing::TempDir dir;
    kv::task::ManualScheduler time;

    // Every call writes to the same path, so a later stub replaces the earlier one.
    std::filesystem::path stub(const std::string& body) {
        const auto path = dir.path() / "journalctl";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the script before it is made executable and run. Linux refuses to execute a file that is
        // still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // Returns an empty optional when no answer came. That equals neither true nor false, so an
    // unanswered query fails either expectation.
    std::optional<bool> query(kv::app::JournalQuerySettings settings, Ms advanceBy) {
        // The result and the query are shared with the coroutine, so one still suspended when this
        // function returns does not write into a dead stack frame.
        auto result = std::make_shared<std::optional<bool>>();
        auto q = std::make_shared<kv::app::JournalCrashQuery>(std::move(settings), time);
        ask(q, result);
        kv::testing::runUntilOr(
            time, [&] { return result->has_value(); }, advanceBy);
        return *result;
    }
    // Both pointers are taken by value: the coroutine frame then owns a share of each until it
    // finishes.
    static kv::task::Task ask(std::shared_ptr<kv::app::JournalCrashQuery> q, std::shared_ptr<std::optional<bool>> out) {
        auto check = q->extensionCrashedRecently();
        *out = co_await check;
    }
};

TEST_F(JournalQueryTest, CoreDumpEntryIsACrash) {
    kv::app::JournalQuerySettings settings;
    // The first printed line is plain text that mentions a crash, the second a real entry; the
    // query has to pass over the one and still find the other.
    settings.program = stub(R"(printf '%s\n' 'Hint: crash' '{"COREDUMP_UNIT":"kestrelvane-ext.service"}')");
    EXPECT_EQ(query(settings, 0ms), true);
}

TEST_F(JournalQueryTest, FailedQueryHangingQueryAndOversizedOutputAreNoCrash) {
    kv::app::JournalQuerySettings settings;
    // The output alone would be a crash, as in the test above, but the exit status of 1 makes the
    // query discard it.
    settings.program = stub(R"(echo '{"COREDUMP_UNIT":"kestrelvane-ext.service"}'; exit 1)");
    EXPECT_EQ(query(settings, 0ms), false);
    settings.program = dir.path() / "missing";
    EXPECT_EQ(query(settings, 0ms), false);
    // With exec the sleep takes the shell's place, so the process that was started is the one that
    // hangs, with no child left behind it.
    settings.program = stub("exec sleep 30");
    EXPECT_EQ(query(settings, 6s), false);
    // This program never ends by itself and each of its lines would count as a crash. The
    // 4096-byte limit has to end the query, and what was read up to then must not be judged.
    settings.program = stub(R"(yes '{"COREDUMP_UNIT":"kestrelvane-ext.service"}')");
    settings.maxOutputBytes = 4096;
    EXPECT_EQ(query(settings, 0ms), false);
}

TEST(SupervisorRecords, SignalledOrDumpedExitsAreCrashesAStopSignalIsNot) {
    kv::testing::TempDir dir;
    const auto file = dir.path() / "extension-exits.jsonl";
    const auto now = std::chrono::system_clock::now();
    kv::task::ManualScheduler time;
    // The wall clock stands still at now, so each record below has exactly the age it is written
    // with.
    const kv::testing::WallAt clock(now);
    kv::app::SupervisorCrashRecords records({file}, clock, time);
    const auto ask = [&] {
        auto result = std::make_shared<std::optional<bool>>();
        // The lambda captures nothing and gets what it needs as parameters, since captures would
        // die with the temporary lambda while the coroutine may still be suspended.
        [](kv::app::SupervisorCrashRecords& r, std::shared_ptr<std::optional<bool>> out) -> kv::task::Task {
            auto check = r.extensionCrashedRecently();
            *out = co_await check;
        }(records, result);
        kv::testing::settle();
        // A query without an answer reads as false too; the EXPECT_TRUE further down shows that
        // answers do arrive.
        return result->value_or(false);
    };
    EXPECT_FALSE(ask());  // no file
    // The fields are the time, pid, exit status, signal, core dumped, requested and restarted.
    // Here pid 7 ended with status 0 on request.
    kv::activation::appendExit(file, {now - 10s, 7, 0, std::nullopt, false, true, true});
    kv::activation::appendExit(file, {now - 5s, 8, std::nullopt, 15, false, true, false});   // a requested stop
    kv::activation::appendExit(file, {now - 2min, 9, std::nullopt, 9, false, false, true});  // too old
    // A TERM the extension got (an upgrade): it ends on it, and that is no crash.
    kv::activation::appendExit(file, {now - 4s, 11, std::nullopt, 15, false, false, true});
    // Signal 2 is SIGINT, which is treated like TERM. With five records in the file there is still
    // no recent crash.
    kv::activation::appendExit(file, {now - 3s, 12, std::nullopt, 2, false, false, true});
    EXPECT_FALSE(ask());
    // The two classified exits differ only in the core dump flag, and that flag alone turns a
    // requested stop into a crash.
    EXPECT_EQ(kv::app::classifyExit({now, 11, std::nullopt, 15, false, false, true}).kind,
              kv::app::ExtensionEnd::Kind::stopRequested);
    EXPECT_EQ(kv::app::classifyExit({now, 11, std::nullopt, 15, true, false, true}).kind,
              kv::app::ExtensionEnd::Kind::crashed);  // dumped core on it: not a plain stop
    // A kill that nobody requested, one second old: this single record changes the answer to true.
    kv::activation::appendExit(file, {now - 1s, 10, std::nullopt, 9, false, false, true});
    EXPECT_TRUE(ask());
    // The crashes of the window, whatever process they were.
    kv::activation::appendExit(file, {now + 1min, 13, std::nullopt, 9, false, false, true});  // not believed
    // The five-minute window reaches back to pid 9, which was too old for the question above. Pid
    // 13 lies in the future and is left out, and 7, 8, 11 and 12 were no crashes, which leaves 9
    // and 10.
    std::vector<int> crashed;
    for (const auto& crash : records.recordedCrashes(now - 5min)) crashed.push_back(crash.pid);
    EXPECT_EQ(crashed, (std::vector<int>{9, 10}));
}

}  // namespace
