// A lost link judged by the supervisor's record of the extension's end (a real records file and
// a scripted command socket, on a manual clock): a kill or a core dump is a crash at any link
// age, only a requested stop is the user's, an end by itself is neither, a missing or unreadable
// record falls back to the link's age; a crash the supervisor has answered is joined, not
// stopped and started again; crashes are counted across those relinks.

#include "app/Ext/Lifecycle/CrashEvidence.hpp"
#include "support/LifecycleFakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>

namespace {

using namespace std::chrono_literals;
using kv::app::ExtensionState;
using kv::testing::Ms;

constexpr int kLinkedPid = 5000;
constexpr int kRestartedPid = 5001;

struct RecordsHolder {
    std::unique_ptr<kv::app::SupervisorCrashRecords> records;
};

/// One manager whose evidence is the supervisor's records file and command socket.
struct Scenario : RecordsHolder, kv::testing::lifecycle::LifecycleFixture {
    std::filesystem::path exitsFile = dir.path() / "extension-exits.jsonl";
    std::optional<int> readyPid;  // what "awaitReady" answers; none: no supervisor answers
    int readyQueries = 0;

    /// `supervised`: the manager follows the (scripted) supervisor.
    explicit Scenario(std::optional<int> ready, bool supervised = false) : readyPid(ready) {
        if (supervised) supervisorWatch = &supervisor;
        link.peerPid = kLinkedPid;
        records = std::make_unique<kv::app::SupervisorCrashRecords>(
            kv::app::SupervisorRecordSettings{exitsFile}, time.clock(), time,
            [this](nlohmann::json command, std::function<void(std::optional<nlohmann::json>)> done) {
                ++readyQueries;
                std::optional<nlohmann::json> answer;
                if (readyPid && command.value("command", "") == "awaitReady")
                    answer = nlohmann::json{{"ok", true}, {"extensionPid", *readyPid}};
                kv::task::postToMainThread([done, answer] { done(answer); });
            });
        crashEvidence = records.get();
        useCoordinator(coordinator);
    }

    /// Linked for 30 s under the scripted supervisor, which it has seen.
    void linkSupervised() {
        connect();
        run(30s);
        ASSERT_TRUE(supervisor.seen);
    }
    bool journalHasCrash() const {
        return std::any_of(journal.events().begin(), journal.events().end(),
                           [](const auto& e) { return e.message.starts_with("扩展崩溃: "); });
    }
    bool stoppedTheExtension() const {
        return std::find(link.calls.begin(), link.calls.end(), "disconnect") != link.calls.end();
    }
};

std::string recordLine(const kv::activation::ExtensionExit& exit) { return toJson(exit).dump() + "\n"; }

kv::activation::ExtensionExit exitOf(int pid, std::optional<int> status, std::optional<int> signal, bool coreDumped,
                                     bool requested, bool restarted) {
    return {kv::testing::lifecycle::kWallStart, pid, status, signal, coreDumped, requested, restarted};
}

TEST(ExitRecordDecision, RecordDecidesCrashOrUserStopAtEveryLinkAge) {
    struct Case {
        std::string name;
        std::optional<std::string> file;  // the records file; none: there is none
        std::optional<int> ready;         // the supervisor's ready extension
        bool crash;
        bool userStop;
        bool stops;                   // the application stops the extension before it starts it again
        std::string journalled = {};  // a journal message written once
    };
    const std::string killed = recordLine(exitOf(kLinkedPid, std::nullopt, 9, false, false, true));
    const std::vector<Case> cases{
        {"signal 9", recordLine(exitOf(4000, 0, std::nullopt, false, true, true)) + killed, kRestartedPid, true, false,
         false},
        {"core dumped", recordLine(exitOf(kLinkedPid, std::nullopt, 11, true, false, true)), kRestartedPid, true, false,
         false},
        {"failed with status 1", recordLine(exitOf(kLinkedPid, 1, std::nullopt, false, false, false)), std::nullopt,
         true, false, true},
        {"status 0, nobody asked", recordLine(exitOf(kLinkedPid, 0, std::nullopt, false, false, true)), kRestartedPid,
         false, false, false},
        {"requested stop", recordLine(exitOf(kLinkedPid, std::nullopt, 15, false, true, false)), std::nullopt, false,
         true, false, "扩展服务被外部停止（不是本应用的请求）"},
        {"stop signal, restarted (an upgrade)", recordLine(exitOf(kLinkedPid, std::nullopt, 15, false, false, true)),
         kRestartedPid, false, false, false, "扩展按请求重启（信号 15）"},
        {"stop signal, restarted, the supervisor does not answer",
         recordLine(exitOf(kLinkedPid, std::nullopt, 15, false, false, true)), std::nullopt, false, false, false,
         "扩展按请求重启（信号 15）"},
        {"stop signal, not restarted", recordLine(exitOf(kLinkedPid, std::nullopt, 15, false, false, false)),
         std::nullopt, false, true, false, "扩展服务被外部停止（不是本应用的请求）"},
        {"signal 9, the supervisor does not answer", killed, std::nullopt, true, false, true},
        {"signal 9, the supervisor names the ended process", killed, kLinkedPid, true, false, true},
    };
    for (const auto& c : cases) {
        for (const Ms age : {Ms(30s), Ms(130s)}) {
            SCOPED_TRACE(c.name + " after " + std::to_string(age.count() / 1000) + " s");
            Scenario s(c.ready);
            s.loseLinkAfter(age);
            s.link.calls.clear();
            std::ofstream(s.exitsFile) << *c.file;
            s.run(500ms);
            if (c.crash && !c.stops) {
                // Joined at once: no back-off, no stop, no pause.
                EXPECT_EQ(s.manager->core().extensionState, ExtensionState::connected);
            }
            s.run(60s);
            EXPECT_EQ(s.journalHasCrash(), c.crash);
            EXPECT_EQ(s.countMessage("检测到用户在系统设置中手动停止扩展"), c.userStop ? 1u : 0u);
            if (!c.journalled.empty()) {
                EXPECT_EQ(s.countMessage(c.journalled), 1u);
            }
            EXPECT_EQ(s.stoppedTheExtension(), c.stops);
            EXPECT_EQ(s.manager->core().extensionState, ExtensionState::connected);
            EXPECT_EQ(s.lines.count("按连接时长判断"), 0u);
        }
    }
}

// No record: the link's age decides as before (a short link is a crash, a stable one the user's
// stop), after a bounded wait for the record, and the log says why.
TEST(ExitRecordDecision, MissingOrUnreadableRecordFallsBackToTheLinkAge) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Case> cases{
        {"no file", [](const std::filesystem::path&) {}},
        {"garbage", [](const std::filesystem::path& f) { std::ofstream(f) << "not json\n{\"time\":1}\n\x01\x02\n"; }},
        {"another process's record",
         [](const std::filesystem::path& f) {
             std::ofstream(f) << recordLine(exitOf(4999, std::nullopt, 9, false, false, true));
         }},
        {"a folder", [](const std::filesystem::path& f) { std::filesystem::create_directory(f); }},
    };
    for (const auto& c : cases) {
        for (const Ms age : {Ms(30s), Ms(130s)}) {
            const bool shortLink = age < 60s;
            SCOPED_TRACE(c.name + " after " + std::to_string(age.count() / 1000) + " s");
            Scenario s(kRestartedPid);
            c.make(s.exitsFile);
            s.loseLinkAfter(age);
            s.run(60s);
            EXPECT_GT(s.lines.count("[CRASH-DETECT] 没有可用的扩展退出记录（"), 0u);
            EXPECT_EQ(s.journalHasCrash(), shortLink);
            EXPECT_EQ(s.countMessage("检测到用户在系统设置中手动停止扩展"), shortLink ? 0u : 1u);
            EXPECT_FALSE(s.stoppedTheExtension());
            EXPECT_EQ(s.manager->core().extensionState, ExtensionState::connected);
        }
    }
}

// The record arrives after the loss (the supervisor writes it once it reaped the process): it is
// waited for, within its bound.
TEST(ExitRecordDecision, RecordWrittenAfterTheLossIsWaitedFor) {
    Scenario s(kRestartedPid);
    s.loseLinkAfter(200s);
    s.run(300ms);
    EXPECT_FALSE(s.journalHasCrash());
    std::ofstream(s.exitsFile) << recordLine(exitOf(kLinkedPid, std::nullopt, 9, false, false, true));
    s.run(500ms);
    EXPECT_TRUE(s.journalHasCrash());
    EXPECT_EQ(s.countMessage("检测到用户在系统设置中手动停止扩展"), 0u);
    EXPECT_EQ(s.manager->core().extensionState, ExtensionState::connected);
    EXPECT_EQ(s.readyQueries, 1);
}

// A crash loop the supervisor answers every time: each relink succeeds, and still each crash's
// line carries the count so far; the fourth ends in the notice, not in a relink. Crashes of
// processes the application never linked to (they ended before they were ready) count too.
TEST(ExitRecordDecision, CrashLoopAnsweredByTheSupervisorIsCounted) {
    int notices = 0;
    Scenario s(std::nullopt);
    QObject::connect(&s.manager->notices(), &kv::app::LifecycleNotices::ExtensionManualRestartRequired,
                     [&] { ++notices; });
    std::string records = recordLine(exitOf(4001, std::nullopt, 11, true, false, true));
    s.connect();
    int pid = kLinkedPid;
    for (int crash = 1; crash <= 3; ++crash) {
        s.run(10s);
        records += recordLine(exitOf(pid, std::nullopt, 9, false, false, true));
        std::ofstream(s.exitsFile) << records;
        s.readyPid = pid + 1;
        s.link.linked = false;
        s.manager->crashWatch().handleExtensionDisconnection();
        s.link.peerPid = ++pid;
        s.run(1s);
        if (crash < 3) {
            EXPECT_EQ(s.manager->core().extensionState, ExtensionState::connected) << crash;
        }
    }
    std::vector<std::string> counts;
    for (const auto& event : s.eventsOf(kv::app::EventType::extensionCrashed))
        counts.push_back(event.details->at("连续失败次数"));
    // 4001's crash came before the first lost link.
    EXPECT_EQ(counts, (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(s.readyQueries, 2) << "no relink after the fourth";
    // The lost link's reconnection still runs, so that a further crash is seen.
    s.run(5s);
    EXPECT_EQ(s.manager->core().extensionState, ExtensionState::connected);
}

// The extension the supervisor restarted ends before the application's link to it comes up: the
// application joins the next one the supervisor restarts (no stop, no pause, no back-off), and
// the crash it never linked to is counted in what the window says.
TEST(ExitRecordDecision, ARestartedExtensionThatEndsBeforeItsLinkIsJoinedAgain) {
    Scenario s(kRestartedPid);
    s.connect();
    s.run(10s);
    std::ofstream(s.exitsFile) << recordLine(exitOf(kLinkedPid, std::nullopt, 9, false, false, true))
                               << recordLine(exitOf(kRestartedPid, std::nullopt, 9, false, false, true));
    s.installer.outcomes = {kv::Error{"KestrelvaneActivation", 7, "provider-control.sock: Connection refused"}};
    s.installer.duringInstall = [&s] { s.readyPid = kRestartedPid + 1; };
    const int installs = s.installer.installs;
    s.link.linked = false;
    s.manager->crashWatch().handleExtensionDisconnection();
    s.run(3s);
    EXPECT_EQ(s.manager->core().extensionState, ExtensionState::connected);
    EXPECT_FALSE(s.stoppedTheExtension());
    EXPECT_EQ(s.installer.installs - installs, 2);
    EXPECT_EQ(s.readyQueries, 2);
    EXPECT_EQ(s.lines.count("在连接之前崩溃（信号 9，5 分钟内第 2 次）"), 1u);
    EXPECT_EQ(s.countMessage("扩展崩溃后自动重启"), 0u);
}

// A failed link of an application whose program file was replaced relaunches it into the new
// program instead of asking the user.
TEST(ExitRecordDecision, UpgradedApplicationThatCannotLinkRelaunches) {
    Scenario s(kRestartedPid);
    s.loseLinkAfter(30s);
    s.host.replaced = true;
    s.installer.outcomes = {kv::Error{"InstallationError", 1, "connectionFailed: 没有建立与扩展的连接"}};
    std::ofstream(s.exitsFile) << recordLine(exitOf(kLinkedPid, std::nullopt, 9, false, false, true));
    s.run(5s);
    EXPECT_EQ(s.host.calls, (std::vector<std::string>{"relaunch", "terminate"}));
    EXPECT_EQ(s.countMessage("需要用户手动重启扩展"), 0u);
}

// A supervisor that ended or gave up restarts nothing: the application starts a new one at once
// (no stop, no pause, no back-off), whether it hears of the loss from the supervisor while the
// link is up, or finds it at a lost link. Each loss is journalled and shown until the rules are
// back.
TEST(SupervisorLoss, ALostSupervisorIsTakenOverAtOnce) {
    using State = kv::testing::lifecycle::FakeSupervisor::State;
    struct Case {
        std::string name;
        std::function<void(Scenario&)> lose;
        std::string journalled;
        bool crash;
        bool linkEndsDuringTakeOver = false;
    };
    const auto lostLinkWith = [](std::optional<std::string> record, State supervisor, bool told) {
        return [=](Scenario& s) {
            if (record) std::ofstream(s.exitsFile) << *record;
            if (!told) s.supervisor.current.state = supervisor;
            s.link.linked = false;
            s.manager->crashWatch().handleExtensionDisconnection();
            if (!told) return;
            s.run(100ms);
            s.supervisor.end(supervisor);
        };
    };
    const std::string lastCrash = recordLine(exitOf(kLinkedPid, std::nullopt, 9, false, false, false));
    // The new supervisor adopts the killed one's extension and restarts it: its link ends during
    // the take-over, and its record says the restart was asked for.
    const auto adoptedAndRestarted = [](Scenario& s) {
        std::ofstream(s.exitsFile) << recordLine(exitOf(kLinkedPid, std::nullopt, SIGTERM, false, true, true));
        s.installer.duringInstall = [&s] {
            kv::task::postToMainThread([&s] { s.manager->crashWatch().handleExtensionDisconnection(); });
        };
        s.supervisor.end(State::gone);
        ASSERT_TRUE(s.manager->core().rulesNotice());
        EXPECT_NE(s.manager->core().rulesNotice()->message.find("规则仍然生效"), std::string::npos)
            << s.manager->core().rulesNotice()->message;
    };
    const std::vector<Case> cases{
        {"ended while linked", [](Scenario& s) { s.supervisor.end(State::gone); }, "扩展监督程序已退出", false},
        {"killed while linked, its extension adopted", adoptedAndRestarted, "扩展监督程序已退出", false, true},
        {"gave up while linked", [](Scenario& s) { s.supervisor.end(State::givenUp); }, "扩展监督程序已放弃重启扩展",
         false},
        {"killed: the link ends without a record", lostLinkWith(std::nullopt, State::gone, true), "扩展监督程序已退出",
         false},
        {"gave up after a crash it did not restart, told", lostLinkWith(lastCrash, State::gone, true),
         "扩展监督程序已退出", true},
        {"gave up after a crash it did not restart, found", lostLinkWith(lastCrash, State::gone, false),
         "扩展监督程序已退出", true},
        {"gave up after a crash and says so", lostLinkWith(lastCrash, State::givenUp, false),
         "扩展监督程序已放弃重启扩展", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(std::nullopt, true);
        ASSERT_NO_FATAL_FAILURE(s.linkSupervised());
        const int installs = s.installer.installs;
        s.link.calls.clear();
        c.lose(s);
        s.run(300ms);
        // The back-off would wait 1.6 s at least, the restart after it stop and pause first.
        EXPECT_EQ(s.installer.installs, installs + 1) << "a new start within 0.4 s";
        EXPECT_EQ(s.manager->core().extensionState, ExtensionState::connected);
        EXPECT_FALSE(s.stoppedTheExtension());
        EXPECT_EQ(s.countMessage(c.journalled), 1u);
        EXPECT_EQ(s.journalHasCrash(), c.crash);
        if (c.linkEndsDuringTakeOver) {
            EXPECT_EQ(s.countMessage("扩展连接断开"), 1u);
            EXPECT_EQ(s.countMessage("扩展服务被外部停止（不是本应用的请求）"), 0u);
        }
        ASSERT_TRUE(s.manager->core().rulesNotice());
        EXPECT_EQ(s.manager->core().rulesNotice()->level, kv::app::RulesNotice::Level::success);
        s.run(60s);
        EXPECT_EQ(s.installer.installs, installs + 1) << "one start, nothing after it";
        EXPECT_FALSE(s.manager->core().rulesNotice());
    }
}

// The take-over's start fails. When the adopted extension's link ended during it (the new
// supervisor restarted it, and the next one ended before it was ready or was not ready in time),
// nothing serves the capture: as soon as the failure is known the strip no longer says the rules
// hold, until an extension links again. A take-over that failed before the adopted extension was
// touched leaves it serving, linked: the rules still hold.
TEST(SupervisorLoss, AFailedTakeOverSaysTheRulesHoldOnlyWhileTheirExtensionServes) {
    using State = kv::testing::lifecycle::FakeSupervisor::State;
    const std::string holding = "扩展监督程序已退出，正在由新的监督程序接管；网络扩展仍在运行，规则仍然生效";
    const std::string notHeld = "扩展监督程序已退出，正在重新启动；恢复之前规则未生效";
    struct Case {
        std::string name;
        bool linkEndsDuringTakeOver;
        std::string afterTheFailure;
    };
    const std::vector<Case> cases{
        {"the adopted extension restarted, the next one not ready", true, notHeld},
        {"the new supervisor failed before it adopted the extension", false, holding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s(std::nullopt, true);
        ASSERT_NO_FATAL_FAILURE(s.linkSupervised());
        const int installs = s.installer.installs;
        s.installer.outcomes = {kv::Error{"KestrelvaneActivation", 3, "the extension did not come up"}};
        std::optional<std::string> duringTakeOver;
        s.installer.duringInstall = [&] {
            if (duringTakeOver) return;
            if (c.linkEndsDuringTakeOver) {
                s.link.linked = false;
                s.manager->crashWatch().handleExtensionDisconnection();
            }
            const auto notice = s.manager->core().rulesNotice();
            duringTakeOver = notice ? notice->message : "";
        };
        s.supervisor.end(State::gone);
        s.run(900ms);
        EXPECT_EQ(s.installer.installs, installs + 1) << "the take-over's start, and none after it yet";
        EXPECT_EQ(duringTakeOver, holding);
        ASSERT_TRUE(s.manager->core().rulesNotice());
        EXPECT_EQ(s.manager->core().rulesNotice()->message, c.afterTheFailure);
        s.run(60s);
        EXPECT_EQ(s.manager->core().extensionState, ExtensionState::connected);
        const auto last = s.manager->core().rulesNotice();
        EXPECT_TRUE(!last || last->level == kv::app::RulesNotice::Level::success) << last->message;
    }
}

// A supervisor's loss is not taken over when the application itself stops the extension, and a
// supervisor never seen (the extension runs without one) is never lost.
TEST(SupervisorLoss, NoTakeOverOfTheApplicationsOwnStopOrOfASupervisorNeverSeen) {
    using State = kv::testing::lifecycle::FakeSupervisor::State;
    {
        Scenario s(std::nullopt, true);
        s.connect();
        s.manager->core().spawn(
            [m = s.manager.get()]() -> kv::task::Async<void> { return m->starts().stopExtension(); }, "stop");
        s.run();
        s.supervisor.end(State::gone);
        s.run(30s);
        EXPECT_EQ(s.countMessage("扩展监督程序已退出"), 0u);
        EXPECT_EQ(s.manager->core().extensionState, ExtensionState::disconnected);
    }
    {
        Scenario s(kRestartedPid, true);
        s.supervisor.current.state = State::gone;  // nobody answers on the supervisor's socket
        s.loseLinkAfter(30s);
        s.run(60s);
        EXPECT_FALSE(s.supervisor.seen);
        EXPECT_EQ(s.countMessage("扩展监督程序已退出"), 0u);
        EXPECT_GT(s.lines.count("[CRASH-DETECT] 没有可用的扩展退出记录（"), 0u) << "the link's age decides";
        EXPECT_TRUE(s.journalHasCrash());
    }
}

TEST(ExitRecords, TailOfAnOversizedFileStillReads) {
    kv::testing::TempDir dir;
    const auto file = dir.path() / "extension-exits.jsonl";
    {
        std::ofstream out(file);
        out << std::string(200 * 1024, 'x') << "\n" << recordLine(exitOf(7, std::nullopt, 9, true, false, true));
    }
    std::string why;
    const auto exits = kv::app::readExitsTail(file, 4096, why);
    ASSERT_TRUE(exits);
    ASSERT_EQ(exits->size(), 1u);
    const auto end = kv::app::classifyExit(exits->front());
    EXPECT_EQ(end.kind, kv::app::ExtensionEnd::Kind::crashed);
    EXPECT_EQ(end.description, "信号 9，已生成核心转储");
    EXPECT_TRUE(end.restarted);
    bool missing = false;
    EXPECT_FALSE(kv::app::readExitsTail(dir.path() / "none", 4096, why, &missing));
    EXPECT_TRUE(missing);
    std::filesystem::create_symlink(file, dir.path() / "link");
    EXPECT_FALSE(kv::app::readExitsTail(dir.path() / "link", 4096, why, &missing));
    EXPECT_FALSE(missing);
}

}  // namespace
