// The supervisor watched through its status answer: the answer read as hostile input, a real
// process followed to its end (a pidfd), a supervisor that took the place of the one followed
// followed in its place, a give-up said in the answer or on the watch, a busy supervisor asked
// again, and a bounded wait for an answer.

#include "app/Ext/Lifecycle/SupervisorStatusWatch.hpp"
#include "app/Models/Lifecycle/RulesNotice.hpp"
#include "platform/activation/ActivationError.hpp"
#include "support/AppEventLoop.hpp"
#include "support/BackgroundProcess.hpp"
#include "support/MainScheduler.hpp"
#include "support/RecoveryFakes.hpp"
#include "tests/support/ManualScheduler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::app::SupervisorReport;
using State = SupervisorReport::State;
using Answer = std::function<void(std::optional<nlohmann::json>, std::optional<kv::Error>)>;

TEST(SupervisorStatus, AnswersAreReadAsHostileInput) {
    const auto unavailable = kv::activation::makeError(kv::activation::ErrorCode::controlUnavailable, "no socket");
    const auto timedOut = kv::activation::makeError(kv::activation::ErrorCode::timedOut, "no answer");
    struct Case {
        std::string name;
        std::optional<nlohmann::json> answer;
        std::optional<kv::Error> error;
        State state;
        std::optional<int> pid = {};
        std::optional<int> extensionPid = {};
        bool ready = false;
        std::string status = {};
    };
    const std::vector<Case> cases{
        {"nobody listens", std::nullopt, unavailable, State::gone},
        {"no answer in time", std::nullopt, timedOut, State::unknown},
        {"running", nlohmann::json{{"ok", true}, {"pid", 5}, {"extensionPid", 6}, {"extensionReady", true}},
         std::nullopt, State::running, 5, 6, true},
        {"restarting", nlohmann::json{{"ok", true}, {"pid", 5}, {"extensionPid", nullptr}, {"extensionReady", false}},
         std::nullopt, State::running, 5},
        {"says it gave up", nlohmann::json{{"ok", true}, {"pid", 5}, {"givenUp", true}}, std::nullopt, State::givenUp,
         5},
        {"says why it gave up", nlohmann::json{{"ok", true}, {"pid", 5}, {"givenUp", "restarted too often"}},
         std::nullopt, State::givenUp, 5},
        {"supervising", nlohmann::json{{"ok", true}, {"pid", 5}, {"givenUp", nullptr}}, std::nullopt, State::running,
         5},
        {"names its state", nlohmann::json{{"ok", true}, {"state", "gaveUp"}}, std::nullopt, State::givenUp},
        {"a state of another kind", nlohmann::json{{"ok", true}, {"state", 7}, {"givenUp", 1}}, std::nullopt,
         State::running},
        {"an error answer", nlohmann::json{{"ok", false}, {"error", {{"code", 3}}}}, std::nullopt, State::unknown},
        {"ok of another kind", nlohmann::json{{"ok", "true"}, {"pid", 5}}, std::nullopt, State::unknown},
        {"pids out of range or of another kind",
         nlohmann::json{{"ok", true}, {"pid", -3}, {"extensionPid", 99999999999LL}, {"extensionReady", 1}},
         std::nullopt, State::running},
        {"pid as text", nlohmann::json{{"ok", true}, {"pid", "5"}}, std::nullopt, State::running},
        {"not an object", nlohmann::json::array({1, 2}), std::nullopt, State::unknown},
        {"nothing at all", std::nullopt, std::nullopt, State::unknown},
        {"the extension's status line",
         nlohmann::json{{"ok", true}, {"extensionStatus", "转发方式: splice; 进程识别: /proc (无 cgroup v2)"}},
         std::nullopt,
         State::running,
         {},
         {},
         false,
         "转发方式: splice; 进程识别: /proc (无 cgroup v2)"},
        {"a status line with control characters, cut at its bound",
         nlohmann::json{{"ok", true}, {"extensionStatus", "a\nb\x1b" + std::string(5000, 'c')}},
         std::nullopt,
         State::running,
         {},
         {},
         false,
         "a b " + std::string(1020, 'c')},
        {"a status line of another kind", nlohmann::json{{"ok", true}, {"extensionStatus", 5}}, std::nullopt,
         State::running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report = kv::app::readSupervisorStatus(c.answer, c.error);
        EXPECT_EQ(report.state, c.state);
        EXPECT_EQ(report.pid, c.pid);
        EXPECT_EQ(report.extensionPid, c.extensionPid);
        EXPECT_EQ(report.extensionReady, c.ready);
        EXPECT_EQ(report.extensionStatus, c.status);
    }
}

// The window's notice of the capture comes from the fields beside the sentence: a reworded
// sentence says the same, and a sentence without fields (an older extension) says nothing.
TEST(SupervisorStatus, TheCaptureNoticeComesFromTheFieldsNotTheSentence) {
    const nlohmann::json proc{{"identification", "proc"}, {"identificationReason", "no cgroup v2"}, {"scope", "all"}};
    const auto fallbackOf = [](nlohmann::json answer) {
        return kv::app::captureFallback(kv::app::readSupervisorStatus(answer, std::nullopt).extensionCapture);
    };
    const kv::app::CaptureFallback expected{kv::app::CaptureFallback::Kind::identification, "no cgroup v2"};
    for (const char* sentence :
         {"转发方式: splice; 进程识别: /proc (no cgroup v2)", "relay: splice; identified in /proc",
          "转发方式: splice; 进程识别: BPF (cgroup /sys/fs/cgroup)", ""})
        EXPECT_EQ(fallbackOf({{"ok", true}, {"extensionStatus", sentence}, {"extensionCapture", proc}}), expected)
            << sentence;
    for (const nlohmann::json& none : {nlohmann::json(nullptr), nlohmann::json("proc")})
        EXPECT_EQ(fallbackOf({{"ok", true},
                              {"extensionStatus", "转发方式: splice; 进程识别: /proc (no cgroup v2)"},
                              {"extensionCapture", none}}),
                  std::nullopt);
    EXPECT_EQ(fallbackOf({{"ok", true}, {"extensionStatus", "进程识别: /proc (no cgroup v2); 应用范围: 所有应用 (x)"}}),
              std::nullopt)
        << "a supervisor that relays no fields";
}

/// A command socket that answers "status" as the test says, a moment later on the GUI thread.
struct ScriptedSupervisor {
    std::optional<int> answering;  // the supervisor's pid; none: nobody listens
    bool givenUp = false;
    int silentFor = 0;  // queries that get no answer in time
    int queries = 0;
    kv::app::SupervisorStatusWatch::Command command() {
        return [this](nlohmann::json, Answer done) {
            ++queries;
            std::optional<nlohmann::json> answer;
            std::optional<kv::Error> error;
            if (silentFor > 0) {
                --silentFor;
                error = kv::activation::makeError(kv::activation::ErrorCode::timedOut, "no answer");
            } else if (answering)
                answer = nlohmann::json{{"ok", true}, {"pid", *answering}, {"givenUp", givenUp}};
            else
                error = kv::activation::makeError(kv::activation::ErrorCode::controlUnavailable, "no socket");
            kv::task::postToMainThread([done, answer, error] { done(answer, error); });
        };
    }
};

TEST(SupervisorWatch, FollowsARealSupervisorToItsEndAndItsSuccessorInItsPlace) {
    kv::testing::BackgroundProcess first({"sleep", "600"});
    kv::testing::BackgroundProcess second({"sleep", "600"});
    ASSERT_TRUE(first.started() && second.started());
    ScriptedSupervisor supervisor{first.pid()};
    kv::app::SupervisorStatusWatch watch(supervisor.command(), kv::testing::mainScheduler());
    std::vector<SupervisorReport> lost;
    watch.follow([&](const SupervisorReport& report) { lost.push_back(report); }, {});
    ASSERT_TRUE(kv::testing::runUntil([&] { return watch.followedPid() == first.pid(); }));
    EXPECT_TRUE(watch.seenRunning());

    // A supervisor that took the place of the one followed is followed, and nobody is told.
    supervisor.answering = second.pid();
    first.stop();
    ASSERT_TRUE(kv::testing::runUntil([&] { return watch.followedPid() == second.pid(); }));
    EXPECT_TRUE(lost.empty());

    // The next one ends and nobody takes its place: lost, once.
    const int secondPid = second.pid();
    supervisor.answering.reset();
    second.stop();
    ASSERT_TRUE(kv::testing::runUntil([&] { return !lost.empty(); }));
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].state, State::gone);
    EXPECT_EQ(lost[0].pid, secondPid);
    EXPECT_TRUE(watch.seenRunning());
    EXPECT_FALSE(watch.followedPid());
}

TEST(SupervisorWatch, AGiveUpIsToldANeverSeenOneIsNotAndStoppingEndsTheCalls) {
    kv::testing::BackgroundProcess process({"sleep", "600"});
    ASSERT_TRUE(process.started());
    ScriptedSupervisor supervisor{process.pid(), true};
    kv::app::SupervisorStatusWatch watch(supervisor.command(), kv::testing::mainScheduler());
    std::vector<SupervisorReport> lost;
    watch.follow([&](const SupervisorReport& report) { lost.push_back(report); }, {});
    ASSERT_TRUE(kv::testing::runUntil([&] { return !lost.empty(); }));
    EXPECT_EQ(lost[0].state, State::givenUp);

    // Nobody answers when the follow begins: nothing to lose.
    lost.clear();
    supervisor.answering.reset();
    const int before = supervisor.queries;
    watch.follow([&](const SupervisorReport& report) { lost.push_back(report); }, {});
    ASSERT_TRUE(kv::testing::runUntil([&] { return supervisor.queries > before; }));
    kv::testing::drainPosted();
    EXPECT_FALSE(watch.seenRunning());
    EXPECT_TRUE(lost.empty());

    // Followed, then no longer: its end tells nobody.
    supervisor.answering = process.pid();
    supervisor.givenUp = false;
    watch.follow([&](const SupervisorReport& report) { lost.push_back(report); }, {});
    ASSERT_TRUE(kv::testing::runUntil([&] { return watch.followedPid() == process.pid(); }));
    watch.stopFollowing();
    process.stop();
    supervisor.answering.reset();
    const int queries = supervisor.queries;
    QCoreApplication::processEvents();
    kv::testing::drainPosted();
    EXPECT_TRUE(lost.empty());
    EXPECT_EQ(supervisor.queries, queries);
}

// A supervisor busy when the link comes up is asked again and followed; a new link of its
// extension keeps it followed, so that its end in between is not missed.
TEST(SupervisorWatch, ABusySupervisorIsFollowedOnceItAnswersAndANewLinkKeepsIt) {
    kv::testing::BackgroundProcess process({"sleep", "600"});
    ASSERT_TRUE(process.started());
    ScriptedSupervisor supervisor{process.pid()};
    supervisor.silentFor = 3;
    kv::app::SupervisorStatusWatch watch(supervisor.command(), kv::testing::mainScheduler());
    std::vector<SupervisorReport> lost;
    const auto follow = [&] { watch.follow([&](const SupervisorReport& report) { lost.push_back(report); }, {}); };
    follow();
    ASSERT_TRUE(kv::testing::runUntil([&] { return watch.followedPid() == process.pid(); }));
    EXPECT_EQ(supervisor.queries, 4);

    // Linked again; the supervisor then ends without an answer to the new query.
    supervisor.silentFor = 1;
    follow();
    const int pid = process.pid();
    process.stop();
    supervisor.answering.reset();
    ASSERT_TRUE(kv::testing::runUntil([&] { return !lost.empty(); }));
    EXPECT_EQ(lost[0].state, State::gone);
    EXPECT_EQ(lost[0].pid, pid);
}

// A supervisor that gives up lives on: the give-up its watch line says is told at once, once;
// a line of another process says nothing.
TEST(SupervisorWatch, AGiveUpOnTheWatchIsToldAtOnce) {
    kv::testing::BackgroundProcess process({"sleep", "600"});
    ASSERT_TRUE(process.started());
    ScriptedSupervisor supervisor{process.pid()};
    std::function<void(const kv::activation::SupervisorState&)> heard;
    kv::app::SupervisorStatusWatch watch(supervisor.command(), kv::testing::mainScheduler(), 5s,
                                         [&](int, auto lines, auto) {
                                             heard = lines;
                                             return [] {};
                                         });
    std::vector<SupervisorReport> lost;
    watch.follow([&](const SupervisorReport& report) { lost.push_back(report); }, {});
    ASSERT_TRUE(kv::testing::runUntil([&] { return watch.followedPid() == process.pid(); }));
    ASSERT_TRUE(heard);

    heard({process.pid() + 1, std::nullopt, false, "restarted too often"});
    heard({process.pid(), 7, true, std::nullopt});
    EXPECT_TRUE(lost.empty());
    heard({process.pid(), std::nullopt, false, "restarted\ntoo often"});
    heard({process.pid(), std::nullopt, false, "restarted too often"});
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].state, State::givenUp);
    EXPECT_EQ(lost[0].pid, process.pid());
    EXPECT_EQ(lost[0].detail, "监督程序报告已放弃重启扩展（restarted too often）");
}

// A process that ended before it could be followed (between its answer and the pidfd) is lost.
TEST(SupervisorWatch, ASupervisorGoneBeforeItIsFollowedIsLost) {
    kv::testing::BackgroundProcess process({"sleep", "600"});
    const int pid = process.pid();
    process.stop();
    ScriptedSupervisor supervisor{pid};
    kv::app::SupervisorStatusWatch watch(supervisor.command(), kv::testing::mainScheduler());
    std::vector<SupervisorReport> lost;
    watch.follow(
        [&](const SupervisorReport& report) {
            lost.push_back(report);
            supervisor.answering.reset();
        },
        {});
    ASSERT_TRUE(kv::testing::runUntil([&] { return !lost.empty(); }));
    EXPECT_EQ(lost[0].state, State::gone);
    EXPECT_EQ(lost[0].pid, pid);
}

// A supervisor that never answers: the query ends at its bound as unknown.
TEST(SupervisorWatch, AnUnansweredQueryEndsAtItsBound) {
    kv::task::ManualScheduler time;
    std::vector<Answer> pending;  // never called
    kv::app::SupervisorStatusWatch watch([&](nlohmann::json, Answer done) { pending.push_back(std::move(done)); }, time,
                                         3s);
    std::optional<SupervisorReport> got;
    [](kv::app::SupervisorStatusWatch& w, std::optional<SupervisorReport>& out) -> kv::task::Task {
        auto query = w.report();
        out = co_await query;
    }(watch, got);
    kv::testing::runFor(time, 2900ms);
    EXPECT_FALSE(got);
    kv::testing::runFor(time, 200ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->state, State::unknown);
    ASSERT_EQ(pending.size(), 1u);
    pending[0](nlohmann::json{{"ok", true}, {"pid", 1}}, std::nullopt);  // too late: ignored
}

}  // namespace
