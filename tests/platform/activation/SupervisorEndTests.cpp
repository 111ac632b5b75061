// How the local supervisor's supervision ends or holds: its rules with their reasons and statuses,
// the start's retries, the restart window, and a killed supervisor's watch.

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/activation/SupervisorWatch.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "tests/platform/activation/StandInSupervisor.hpp"
#include "tests/support/AppProgram.hpp"
#include "tests/support/BackgroundProcess.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/RawLineClient.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using kv::activation::SupervisorOptions;
using kv::activation::SupervisorPaths;
using kv::activation::SupervisorStatus;

using CommandClient = kv::testing::RawLineClient;

using kv::testing::InProcessSupervisor;
using kv::testing::standInOptions;
using kv::testing::writeStandIn;

/// Whether a connection to the Unix listener at `path` is taken (it is open somewhere).
bool listenerOpen(const std::filesystem::path& path) {
    CommandClient client;
    return client.connect(path);
}

/// A supervisor of the stand-in that restarts it after `restartDelay`, and gives up after more
/// than `restartLimit` restarts within 60 s.
SupervisorOptions crashingStandIn(const std::filesystem::path& dir, std::chrono::milliseconds restartDelay,
                                  int restartLimit) {
    SupervisorOptions options = standInOptions(dir, writeStandIn(dir));
    options.environment = {"PATH=/usr/bin:/bin"};
    options.restartDelay = restartDelay;
    options.restartLimit = restartLimit;
    options.restartWindow = 60s;
    options.stopTimeout = 5s;
    return options;
}

/// A stop asked for is answered, and the supervisor ends with `status`.
void expectAStopEndsItWith(InProcessSupervisor& running, int status) {
    auto stopped = running.ask("stop");
    EXPECT_TRUE(stopped && stopped->value("ok", false));
    ASSERT_EQ(running.ended.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(running.ended.get(), status);
}

// The supervision ends only by the supervisor's own rules, each with a line that says why and
// an exit status of its own; a start that fails is tried again meanwhile. Where it gives up
// restarting (too many restarts, or no start in all its tries) it does not end: it holds what the
// extension stored (its capture stays closed), says so on "status" and "watch", answers
// awaitReady at once, and starts the extension afresh on `restart`; a stop then ends it with the
// status of the give-up. An exit that is not restarted ends it.
TEST(SupervisorEnd, EachRuleEndsOrHoldsWithAReasonAndAStatusOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the stand-in extension needs /usr/bin/python3";
    enum class Ending { restarts, exitStatus, cannotStart };
    struct Case {
        const char* name;
        Ending ending;
        SupervisorStatus status;
        const char* line;
    } cases[] = {
        {"restarted too often", Ending::restarts, SupervisorStatus::restartedTooOften,
         "was ended by signal 9, and it was restarted more than 1 times within 60 s"},
        {"an exit that is not restarted", Ending::exitStatus, SupervisorStatus::notRestarted,
         "exited with status 1, which is not restarted"},
        {"a start that fails every time", Ending::cannotStart, SupervisorStatus::cannotStart,
         "could not be started in 3 tries (last: execve: No such file or directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv::testing::TempDir dir;
        const auto standIn = writeStandIn(dir.path());
        // The supervisor runs the stand-in through a link, which the test can take away.
        const auto program = dir.path() / "extension";
        std::filesystem::create_symlink(standIn, program);
        const auto held = dir.path() / "held";
        kv::testing::LogCapture log(kv::activation::activationLog());
        SupervisorOptions options = standInOptions(dir.path(), program);
        options.environment = {"PATH=/usr/bin:/bin", "STANDIN_HOLD=" + held.string()};
        if (c.ending == Ending::exitStatus) options.environment.push_back("STANDIN_EXIT=1");
        options.restartDelay = 10ms;
        options.restartLimit = 1;
        options.startRetries = 2;
        options.startRetryDelay = 20ms;
        options.stopTimeout = 5s;
        InProcessSupervisor running(options);
        if (c.ending == Ending::exitStatus) {
            ASSERT_EQ(running.ended.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(running.ended.get(), static_cast<int>(c.status));
            EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.messages());
            EXPECT_FALSE(listenerOpen(held)) << "what the extension stored outlived the supervisor";
            continue;
        }
        std::optional<nlohmann::json> ready;
        ASSERT_TRUE(kv::testing::pollUntil([&] { return (ready = running.ask("awaitReady")).has_value(); }));
        ASSERT_TRUE(ready->value("ok", false)) << ready->dump();
        const pid_t first = ready->value("extensionPid", 0);
        // The application's watch hears of the give-up.
        kv::testing::Inbox<kv::activation::SupervisorState> states;
        kv::async::EventLoopThread loop("watch");
        const auto cancel = kv::activation::startSupervisorWatch(
            loop.executor(), kv::activation::LineEndpoint{running.socket, {0}, 5s}, 30s,
            {[&](const kv::activation::SupervisorState& state) { states.push(state); }, [](bool, std::string) {}});
        struct Cancelled {
            const std::function<void()>& cancel;
            ~Cancelled() { cancel(); }
        } cancelled{cancel};
        states.pop();
        std::filesystem::remove(program);
        ::kill(first, SIGKILL);
        if (c.ending == Ending::restarts) {
            // A start that fails once is tried again; the second one serves.
            ASSERT_TRUE(log.waitFor("could not be started (execve: No such file or directory); trying again"));
            std::filesystem::create_symlink(standIn, program);
            const pid_t second = running.readyExtension(first);
            ASSERT_NE(second, 0);
            ::kill(second, SIGKILL);
        }
        ASSERT_TRUE(log.waitFor(c.line)) << ::testing::PrintToString(log.messages());
        for (auto state = states.pop(); !state.givenUp; state = states.pop()) {
        }
        std::optional<nlohmann::json> status;
        ASSERT_TRUE(kv::testing::pollUntil([&] {
            status = running.ask("status");
            return status && status->at("givenUp").is_string();
        }));
        EXPECT_NE(status->value("givenUp", std::string()).find(c.line), std::string::npos) << status->dump();
        EXPECT_TRUE(status->at("extensionPid").is_null());
        EXPECT_TRUE(listenerOpen(held)) << "the capture was let go";
        auto answer = running.ask("awaitReady");
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ((*answer)["error"].value("code", 0), 7) << answer->dump();
        EXPECT_EQ(running.ended.wait_for(0s), std::future_status::timeout) << "the supervisor ended";

        if (c.ending == Ending::restarts) {
            // Told to restart: at once, the store passed on; stopped later, it ends with 0.
            std::filesystem::remove(program);
            std::filesystem::create_symlink(standIn, program);
            auto restarted = running.ask("restart");
            ASSERT_TRUE(restarted && restarted->value("ok", false)) << (restarted ? restarted->dump() : "no answer");
            status = running.ask("status");
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(status->at("givenUp").is_null());
            EXPECT_TRUE(status->value("extensionReady", false));
            ASSERT_NO_FATAL_FAILURE(expectAStopEndsItWith(running, 0));
        } else {
            ASSERT_NO_FATAL_FAILURE(expectAStopEndsItWith(running, static_cast<int>(c.status)));
        }
        EXPECT_FALSE(listenerOpen(held)) << "what the extension stored outlived the supervisor";
    }
}

// A supervisor whose own extension made the capture lets it go when the first start fails (the
// extension ends before it is ready, or is not ready in time): the store is dropped, then the
// capture is cleaned up, and the supervisor ends with the failure's status. Only a capture it
// took over is held through a failed first start.
TEST(SupervisorEnd, AFailedFirstStartDropsItsOwnCaptureAndCleansUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the stand-in extension needs /usr/bin/python3";
    for (const char* unready : {"exit", "hang"}) {
        SCOPED_TRACE(unready);
        kv::testing::TempDir dir;
        const auto held = dir.path() / "held";
        const auto cleaned = dir.path() / "cleaned";
        SupervisorOptions options = standInOptions(dir.path(), writeStandIn(dir.path()));
        options.environment = {"PATH=/usr/bin:/bin", "STANDIN_HOLD=" + held.string(),
                               std::string("STANDIN_UNREADY=") + unready, "STANDIN_CLEANED=" + cleaned.string()};
        options.cleanupAfterExit = true;
        options.readyTimeout = 1s;
        options.stopTimeout = 5s;
        InProcessSupervisor running(options);
        ASSERT_EQ(running.ended.wait_for(30s), std::future_status::ready) << "the supervisor holds its own capture";
        EXPECT_EQ(running.ended.get(), static_cast<int>(SupervisorStatus::failed));
        std::ifstream file(cleaned);
        const std::string cleanups{std::istreambuf_iterator<char>(file), {}};
        EXPECT_EQ(cleanups, "dropped\n") << "cleaned up once, after the store was dropped";
        EXPECT_FALSE(listenerOpen(held)) << "what the extension stored outlived the supervisor";
    }
}

// A start that fails is tried again after a delay that doubles each time (simulated time is
// not available to the supervisor's timers: real time, with bounds that only ever wait longer).
TEST(SupervisorEnd, TheStartRetryDelaysGrow) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    kv::testing::TempDir dir;
    kv::testing::LogCapture log(kv::activation::activationLog());
    SupervisorOptions options = standInOptions(dir.path(), dir.path() / "missing");
    options.startRetries = 4;
    options.startRetryDelay = 40ms;
    InProcessSupervisor running(options);
    ASSERT_EQ(running.ended.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(running.ended.get(), static_cast<int>(SupervisorStatus::failed));
    std::vector<std::chrono::system_clock::time_point> tries;
    for (const auto& record : log.records())
        if (record.message.find("could not be started") != std::string::npos) tries.push_back(record.date);
    ASSERT_EQ(tries.size(), 5u) << ::testing::PrintToString(log.messages());
    auto delay = options.startRetryDelay;
    for (std::size_t i = 1; i < tries.size(); ++i, delay *= 2) {
        EXPECT_GE(tries[i] - tries[i - 1], delay - 1ms) << "before try " << i + 1;
        EXPECT_TRUE(log.contains(fmt::format("trying again in {} ms", delay.count()))) << delay.count();
    }
}

// The application's watch hears of a killed supervisor at once (its connection closes), not at
// the extension's next end; the stand-in, which does not hand its store over, ends on the
// signal that says its supervisor is gone.
TEST(SupervisorEnd, AKilledSupervisorsWatchSeesItAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the stand-in extension needs /usr/bin/python3";
    kv::testing::TempDir dir;
    const auto run = dir.path() / "run";
    kv::testing::BackgroundProcess supervisor({"env", kv::testing::thisProgramAsApplication(), KV_SUPERVISOR_BINARY,
                                               "--foreground", "--run-dir", run.string(), "--extension",
                                               writeStandIn(dir.path()).string(), "--app-user", "0"});
    ASSERT_TRUE(supervisor.started());
    kv::testing::Inbox<kv::activation::SupervisorState> states;
    kv::testing::Inbox<std::pair<bool, std::string>> ended;
    kv::async::EventLoopThread loop("watch");
    std::function<void()> cancel;
    ASSERT_TRUE(kv::testing::pollUntil([&] { return std::filesystem::exists(SupervisorPaths{run}.commandSocket()); }));
    cancel = kv::activation::startSupervisorWatch(
        loop.executor(), kv::activation::LineEndpoint{SupervisorPaths{run}.commandSocket(), {0}, 5s}, 30s,
        {[&](const kv::activation::SupervisorState& state) { states.push(state); },
         [&](bool watched, std::string why) {
             ended.push({watched, std::move(why)});
         }});
    struct Cancelled {
        std::function<void()>& cancel;
        ~Cancelled() { cancel(); }
    } cancelled{cancel};
    kv::activation::SupervisorState state;
    do state = states.pop(20s);
    while (!state.extensionReady);
    ASSERT_TRUE(state.extensionPid);
    kv::UniqueFd extension(static_cast<int>(::syscall(SYS_pidfd_open, *state.extensionPid, 0)));
    ASSERT_TRUE(extension);

    ASSERT_EQ(::kill(supervisor.pid(), SIGKILL), 0);
    const auto [watched, why] = ended.pop(5s);
    EXPECT_TRUE(watched) << why;
    pollfd gone{extension.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&gone, 1, 5000), 1) << "the stand-in did not hear that its supervisor is gone";
}

// Restarts are counted within the window on the program's clock: once the clock has moved
// past it, a crash is restarted again; two within it end the supervision.
TEST(SupervisorEnd, TheRestartWindowIsMeasuredOnTheProgramsClock) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the stand-in extension needs /usr/bin/python3";
    kv::testing::TempDir dir;
    kv::testing::ManualClock clock;
    kv::testing::LogCapture log(kv::activation::activationLog());
    InProcessSupervisor running(crashingStandIn(dir.path(), 10ms, 1), clock);

    const pid_t first = running.readyExtension();
    ASSERT_NE(first, 0);
    ::kill(first, SIGKILL);
    const pid_t second = running.readyExtension(first);
    ASSERT_NE(second, 0);
    clock.advance(60s + 1ms);  // the first restart leaves the window
    ::kill(second, SIGKILL);
    const pid_t third = running.readyExtension(second);
    ASSERT_NE(third, 0) << ::testing::PrintToString(log.messages());
    ::kill(third, SIGKILL);
    ASSERT_TRUE(log.waitFor("restarted more than 1 times within 60 s")) << ::testing::PrintToString(log.messages());
    expectAStopEndsItWith(running, static_cast<int>(SupervisorStatus::restartedTooOften));
}

// In a crash loop the wait before each restart doubles, up to its ceiling, so that the loop slows
// down; a restart once the earlier ones have left the window waits the first delay again. The
// give-up comes after as many restarts as before. Real time for the waits (bounds that only ever
// wait longer); the window on the program's clock.
TEST(SupervisorEnd, TheRestartDelaysGrowWithinTheWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the stand-in extension needs /usr/bin/python3";
    kv::testing::TempDir dir;
    kv::testing::ManualClock clock;
    kv::testing::LogCapture log(kv::activation::activationLog());
    SupervisorOptions options = crashingStandIn(dir.path(), 40ms, 4);
    options.restartDelayMax = 100ms;
    InProcessSupervisor running(options, clock);

    pid_t pid = running.readyExtension();
    ASSERT_NE(pid, 0);
    for (const auto expected : {40ms, 80ms, 100ms, 100ms}) {
        const auto killedAt = std::chrono::steady_clock::now();
        ::kill(pid, SIGKILL);
        const pid_t next = running.readyExtension(pid);
        ASSERT_NE(next, 0) << ::testing::PrintToString(log.messages());
        EXPECT_GE(std::chrono::steady_clock::now() - killedAt, expected);
        EXPECT_TRUE(log.contains(fmt::format("starting it again in {} ms", expected.count())))
            << expected.count() << " ms: " << ::testing::PrintToString(log.messages());
        pid = next;
    }
    // The window has passed: the first delay again.
    clock.advance(60s + 1ms);
    log.clear();
    ::kill(pid, SIGKILL);
    pid = running.readyExtension(pid);
    ASSERT_NE(pid, 0);
    EXPECT_TRUE(log.contains("starting it again in 40 ms")) << ::testing::PrintToString(log.messages());
    // Four restarts within the window still end in a give-up at the fifth end.
    for (int restart = 0; restart < 3; ++restart) {
        ::kill(pid, SIGKILL);
        pid = running.readyExtension(pid);
        ASSERT_NE(pid, 0);
    }
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(log.waitFor("restarted more than 4 times within 60 s")) << ::testing::PrintToString(log.messages());
    expectAStopEndsItWith(running, static_cast<int>(SupervisorStatus::restartedTooOften));
}

}  // namespace
