// The local supervisor: its command socket at the process's descriptor ceiling, under a flood
// and with lines that are not commands; and how its supervision ends.

#include "platform/activation/Supervisor.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/activation/ActivationError.hpp"
#include "platform/activation/ExtensionRecord.hpp"
#include "platform/activation/SupervisorWatch.hpp"
#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "tests/support/AppProgram.hpp"
#include "tests/support/BackgroundProcess.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/DescriptorLimit.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/RawLineClient.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using kv::activation::Supervisor;
using kv::activation::SupervisorOptions;
using kv::activation::SupervisorPaths;
using kv::activation::SupervisorStatus;

using CommandClient = kv::testing::RawLineClient;

/// A supervisor of the test's own run folder that only this program may command, running
/// `program`, with nothing cleaned up after the extension's end.
SupervisorOptions standInOptions(const std::filesystem::path& dir, const std::filesystem::path& program) {
    SupervisorOptions options;
    options.applicationPrograms = {kv::testing::thisProgram()};
    options.runDirectory = dir / "run";
    options.extensionProgram = program;
    options.cleanupAfterExit = false;
    return options;
}

TEST(SupervisorCommandSocket, AtTheDescriptorCeilingCommandsAreRefusedAtOnceThenServedAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (kv::testing::LoweredDescriptorLimit::runtimeNeedsDescriptors())
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own at the descriptor ceiling";
    kv::testing::TempDir dir;
    const auto program = dir.path() / "extension";
    std::ofstream(program) << "#!/bin/sh\nexec sleep 600\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    SupervisorOptions options = standInOptions(dir.path(), program);
    options.readyTimeout = 120s;  // the stand-in never reports ready: the socket serves meanwhile
    options.stopTimeout = 5s;
    const auto socket = SupervisorPaths{options.runDirectory}.commandSocket();
    Supervisor supervisor(options, kv::testing::systemClock());
    std::packaged_task<int()> run([&] { return supervisor.run([](SupervisorStatus) {}); });
    auto ended = run.get_future();
    // Asked to stop and joined however the test ends.
    struct Running {
        std::filesystem::path socket;
        std::thread thread;
        ~Running() {
            CommandClient stop;
            if (stop.connect(socket)) stop.answers("stop");
            thread.join();
        }
    } running{socket, std::thread(std::move(run))};

    ASSERT_TRUE(kv::testing::pollUntil([&] {
        CommandClient probe;
        // Closed on the supervisor's side too: no descriptor of it frees up under the ceiling.
        return probe.connect(socket) && probe.answers("status") && probe.closedWithin(5s);
    }));
    std::vector<CommandClient> refused(3);
    CommandClient afterwards;
    {
        kv::testing::LoweredDescriptorLimit ceiling;
        if (!ceiling.ok()) GTEST_SKIP() << "cannot lower the descriptor limit";
        for (auto& client : refused) {
            ASSERT_TRUE(client.connect(socket));
            EXPECT_TRUE(client.closedWithin(1s)) << "the connection waits in the backlog";
        }
    }
    ASSERT_TRUE(afterwards.connect(socket));
    EXPECT_TRUE(afterwards.answers("status"));

    CommandClient stop;
    ASSERT_TRUE(stop.connect(socket));
    EXPECT_TRUE(stop.answers("stop"));
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
}

/// A supervisor of this process, run on a thread of its own; asked to stop and joined however
/// the test ends. `ended` has its exit status.
struct InProcessSupervisor {
    explicit InProcessSupervisor(SupervisorOptions options, const kv::Clock& clock = kv::testing::systemClock())
        : socket(SupervisorPaths{options.runDirectory}.commandSocket()), supervisor(std::move(options), clock) {
        std::packaged_task<int()> run([this] { return supervisor.run([](SupervisorStatus) {}); });
        ended = run.get_future();
        thread = std::thread(std::move(run));
    }
    ~InProcessSupervisor() {
        if (ended.valid() && ended.wait_for(0s) != std::future_status::ready) {
            CommandClient stop;
            if (stop.connect(socket)) stop.answers("stop");
        }
        thread.join();
    }
    /// The answer to `command`, or nothing.
    std::optional<nlohmann::json> ask(const std::string& command) {
        CommandClient client;
        if (!client.connect(socket)) return std::nullopt;
        return client.request(nlohmann::json{{"command", command}}.dump() + "\n");
    }

    std::filesystem::path socket;
    Supervisor supervisor;
    std::future<int> ended;
    std::thread thread;
};

/// A stand-in extension: reports ready on the notify socket, then sleeps, or exits with
/// $STANDIN_EXIT when that is set. With $STANDIN_HOLD, a first run (nothing passed to it) first
/// stores a listener bound at that path, as the extension stores its capture's.
std::filesystem::path writeStandIn(const std::filesystem::path& dir) {
    const auto program = dir / "standin";
    std::ofstream(program) << "#!/usr/bin/python3\n"
                              "import os, socket, sys, time\n"
                              "if sys.argv[1:] == ['--cleanup']: sys.exit(0)\n"
                              "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                              "s.connect(os.environ['NOTIFY_SOCKET'])\n"
                              "if os.environ.get('STANDIN_HOLD') and not os.environ.get('LISTEN_FDS'):\n"
                              "    held = socket.socket(socket.AF_UNIX)\n"
                              "    held.bind(os.environ['STANDIN_HOLD'])\n"
                              "    held.listen(8)\n"
                              "    socket.send_fds(s, [b'FDSTORE=1\\nFDNAME=held'], [held.fileno()])\n"
                              "s.send(b'READY=1')\n"
                              "if os.environ.get('STANDIN_EXIT'):\n"
                              "    time.sleep(0.5)  # the supervisor reads its ready first\n"
                              "    sys.exit(int(os.environ['STANDIN_EXIT']))\n"
                              "time.sleep(600)\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
}

TEST(SupervisorCommandSocket, LinesThatAreNotCommandsGetAnErrorAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    kv::testing::TempDir dir;
    const auto program = dir.path() / "extension";
    std::ofstream(program) << "#!/bin/sh\nexec sleep 600\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    kv::testing::LogCapture log(kv::activation::activationLog());
    SupervisorOptions options = standInOptions(dir.path(), program);
    options.readyTimeout = 120s;
    options.stopTimeout = 5s;
    InProcessSupervisor running(options);
    ASSERT_TRUE(kv::testing::pollUntil([&] { return running.ask("status").has_value(); }));

    struct Case {
        const char* name;
        std::string bytes;
        int code;  // 0: answered "ok"
    } cases[] = {
        {"a command", "{\"command\":\"status\"}\n", 0},
        {"a line over 4096 bytes", std::string(5000, 'x') + "\n", 4},
        {"a line over 4096 bytes without its end", std::string(5000, 'x'), 4},
        {"a command that is a number", "{\"command\":5}\n", 3},
        {"a command that is null", "{\"command\":null}\n", 3},
        {"no command", "{\"comand\":\"status\"}\n", 3},
        {"not JSON", "status please\n", 3},
        {"JSON that is not an object", "[\"status\"]\n", 3},
        {"an empty line", "\n", 3},
        {"an unknown command", "{\"command\":\"reboot\"}\n", 1},
        {"no line at all within 5 s", "", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandClient client;
        ASSERT_TRUE(client.connect(running.socket));
        auto answer = c.bytes.empty() ? client.readLine() : client.request(c.bytes);
        ASSERT_TRUE(answer && answer->is_object()) << "no answer";
        EXPECT_EQ(answer->value("ok", false), c.code == 0) << answer->dump();
        if (c.code != 0) {
            EXPECT_EQ((*answer)["error"].value("code", 0), c.code) << answer->dump();
            EXPECT_EQ((*answer)["error"].value("domain", std::string()), "KestrelvaneSupervisor");
        }
        EXPECT_TRUE(client.closedWithin(5s));
    }
    EXPECT_FALSE(log.contains("exception")) << "an exception escaped";
    EXPECT_TRUE(running.ask("status").has_value()) << "the supervisor no longer answers";
}

// Only the application asks: another program of an allowed user (python3 here, run by root) is
// closed before it is read, so its `stop` stops nothing, and it holds no place: the application
// is answered while that program keeps its connections open.
TEST(SupervisorCommandSocket, AProgramThatIsNotTheApplicationIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the other program is /usr/bin/python3";
    kv::testing::TempDir dir;
    kv::testing::LogCapture log(kv::activation::activationLog());
    SupervisorOptions options = standInOptions(dir.path(), writeStandIn(dir.path()));
    options.environment = {"PATH=/usr/bin:/bin"};
    options.stopTimeout = 5s;
    InProcessSupervisor running(options);
    std::optional<nlohmann::json> ready;
    ASSERT_TRUE(kv::testing::pollUntil([&] { return (ready = running.ask("awaitReady")).has_value(); }));
    ASSERT_TRUE(ready->value("ok", false)) << ready->dump();

    // More connections than a user's places, each with a `stop`, held open until its stdin ends.
    const auto holder = dir.path() / "holder.py";
    std::ofstream(holder) << "import socket, sys\n"
                             "def ask(s):\n"
                             "    try:\n"
                             "        s.sendall(b'{\"command\":\"stop\"}\\n')\n"
                             "        return len(s.recv(1)) == 1\n"
                             "    except OSError:\n"
                             "        return False\n"
                             "held = []\n"
                             "for _ in range(40):\n"
                             "    s = socket.socket(socket.AF_UNIX)\n"
                             "    s.connect(sys.argv[1])\n"
                             "    s.settimeout(10)\n"
                             "    held.append(s)\n"
                             "answered = sum(1 for s in held if ask(s))\n"
                             "print(f'answered {answered} of {len(held)}', flush=True)\n"
                             "sys.stdin.read()\n";
    int input[2], output[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        ::execl("/usr/bin/python3", "python3", holder.c_str(), running.socket.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    kv::UniqueFd toHolder(input[1]), fromHolder(output[0]);
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } reaped{child};
    std::string said;
    pollfd p{fromHolder.get(), POLLIN, 0};
    for (char c = 0; c != '\n' && ::poll(&p, 1, 30000) == 1 && ::read(fromHolder.get(), &c, 1) == 1;) said += c;
    EXPECT_EQ(said, "answered 0 of 40\n");
    // Its connections are still open on its side: the application is answered all the same.
    for (int i = 0; i < 20; ++i) {
        auto status = running.ask("status");
        ASSERT_TRUE(status && status->value("ok", false)) << i;
        EXPECT_TRUE(status->value("extensionReady", false));
    }
    EXPECT_TRUE(log.contains("refused a command connection from pid " + std::to_string(child)))
        << ::testing::PrintToString(log.messages());
    EXPECT_EQ(running.ended.wait_for(0s), std::future_status::timeout) << "a refused program stopped the supervisor";
}

// The notify socket hears the current extension only: a READY=1 and a STATUS= of another process
// are ignored (awaitReady keeps waiting) until the extension itself says it is ready.
TEST(SupervisorNotifications, AReadyOfAnotherProcessIsIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the stand-in extension needs /usr/bin/python3";
    kv::testing::TempDir dir;
    // Ready only when told (SIGUSR1).
    const auto program = dir.path() / "late";
    std::ofstream(program) << "#!/usr/bin/python3\n"
                              "import os, signal, socket, sys\n"
                              "if sys.argv[1:] == ['--cleanup']: sys.exit(0)\n"
                              "def ready(*_):\n"
                              "    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                              "    s.sendto(b'READY=1\\nSTATUS=the extension', os.environ['NOTIFY_SOCKET'])\n"
                              "signal.signal(signal.SIGUSR1, ready)\n"
                              "open(os.environ['KESTRELVANE_RUN_DIR'] + '/listening', 'w').close()\n"
                              "while True: signal.pause()\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    kv::testing::LogCapture log(kv::activation::activationLog());
    SupervisorOptions options = standInOptions(dir.path(), program);
    options.environment = {"PATH=/usr/bin:/bin"};
    options.readyTimeout = 60s;
    options.stopTimeout = 5s;
    InProcessSupervisor running(options);
    pid_t extension = 0;
    ASSERT_TRUE(kv::testing::pollUntil([&] {
        auto status = running.ask("status");
        extension = status && status->at("extensionPid").is_number() ? status->value("extensionPid", 0) : 0;
        return extension != 0;
    }));

    // An awaitReady under way is not answered by the forgery.
    std::packaged_task<std::optional<nlohmann::json>()> waiting([&] { return running.ask("awaitReady"); });
    auto awaited = waiting.get_future();
    std::thread asking(std::move(waiting));
    struct Joined {
        std::thread& thread;
        ~Joined() { thread.join(); }
    } joined{asking};
    kv::UniqueFd forger(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto notify = SupervisorPaths{options.runDirectory}.notifySocket().string();
    std::strncpy(address.sun_path, notify.c_str(), sizeof address.sun_path - 1);
    const std::string forged = "READY=1\nSTATUS=forged";
    ASSERT_EQ(
        ::sendto(forger.get(), forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address),
        static_cast<ssize_t>(forged.size()));
    ASSERT_TRUE(log.waitFor("ignored a notification from pid " + std::to_string(::getpid())));
    auto status = running.ask("status");
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->value("extensionReady", true));
    EXPECT_TRUE(status->at("extensionStatus").is_null()) << status->dump();
    EXPECT_EQ(awaited.wait_for(0s), std::future_status::timeout) << "the forged READY=1 answered awaitReady";

    ASSERT_TRUE(kv::testing::pollUntil([&] { return std::filesystem::exists(options.runDirectory / "listening"); }));
    ASSERT_EQ(::kill(extension, SIGUSR1), 0);
    ASSERT_EQ(awaited.wait_for(20s), std::future_status::ready);
    const auto ready = awaited.get();
    ASSERT_TRUE(ready && ready->value("ok", false)) << (ready ? ready->dump() : "no answer");
    EXPECT_EQ(ready->value("extensionPid", 0), extension);
    status = running.ask("status");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->value("extensionStatus", std::string()), "the extension");
}

/// Whether a connection to the Unix listener at `path` is taken (it is open somewhere).
bool listenerOpen(const std::filesystem::path& path) {
    CommandClient client;
    return client.connect(path);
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
            pid_t second = 0;
            ASSERT_TRUE(kv::testing::pollUntil([&] {
                auto status = running.ask("status");
                second = status && status->value("extensionReady", false) ? status->value("extensionPid", 0) : 0;
                return second != 0 && second != first;
            }));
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
            auto stopped = running.ask("stop");
            EXPECT_TRUE(stopped && stopped->value("ok", false));
            ASSERT_EQ(running.ended.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(running.ended.get(), 0);
        } else {
            auto stopped = running.ask("stop");
            EXPECT_TRUE(stopped && stopped->value("ok", false));
            ASSERT_EQ(running.ended.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(running.ended.get(), static_cast<int>(c.status));
        }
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

// The record a killed supervisor left is read as hostile: only a private file of root that
// reads as a record is taken.
TEST(ExtensionRecord, OnlyAPrivateFileOfRootThatReadsIsTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "the record is root's";
    kv::testing::TempDir dir;
    const auto file = dir.path() / "record";
    const kv::activation::ExtensionRecord good{4242, 123456, "/usr/libexec/kestrelvane/kestrelvane-ext"};
    auto write = [&](const std::string& text, std::filesystem::perms mode) {
        std::filesystem::remove(file);
        std::ofstream(file) << text;
        std::filesystem::permissions(file, mode);
    };
    const auto rw = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    const std::string goodText =
        R"({"pid":4242,"startTime":123456,"program":"/usr/libexec/kestrelvane/kestrelvane-ext"})";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* why;  // nullptr: taken
    } cases[] = {
        {"written by the supervisor", [&] { ASSERT_TRUE(kv::activation::writeExtensionRecord(file, good)); }, nullptr},
        {"missing", [&] { std::filesystem::remove(file); }, ""},
        {"a link to a record",
         [&] {
             write(goodText, rw);
             std::filesystem::rename(file, dir.path() / "real");
             std::filesystem::create_symlink(dir.path() / "real", file);
         },
         "cannot be opened"},
        {"readable by others", [&] { write(goodText, rw | std::filesystem::perms::others_read); },
         "not a private file"},
        {"another user's",
         [&] {
             write(goodText, rw);
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         },
         "not a private file"},
        {"too large", [&] { write(goodText + std::string(5000, ' '), rw); }, "larger than"},
        {"not JSON", [&] { write("pid=4242", rw); }, "not a record"},
        {"pid 1", [&] { write(R"({"pid":1,"startTime":1,"program":"/x"})", rw); }, "not a record"},
        {"a negative start", [&] { write(R"({"pid":42,"startTime":-1,"program":"/x"})", rw); }, "not a record"},
        {"a relative program", [&] { write(R"({"pid":42,"startTime":1,"program":"x"})", rw); }, "not a record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "real");
        c.make();
        std::string why;
        const auto record = kv::activation::readExtensionRecord(file, why);
        if (!c.why) {
            ASSERT_TRUE(record) << why;
            EXPECT_EQ(*record, good);
            EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::mask, rw);
        } else {
            EXPECT_FALSE(record);
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

// Only the process the record names, provably the same one, is adopted: it runs the extension
// program as root and no supervisor that runs is its parent. A record that lies (a pid reused
// by another program, a wrong start time, a process whose supervisor still runs) is dropped by
// a supervisor that starts, and the process it names is left alone.
TEST(ExtensionRecord, OnlyTheSameProcessRunningTheExtensionAsRootWithoutASupervisorIsAdopted) {
    if (::geteuid() != 0) GTEST_SKIP() << "the extension runs as root";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the stand-in extension needs /usr/bin/python3";
    const std::filesystem::path sleep = std::filesystem::canonical("/usr/bin/sleep");
    kv::testing::BackgroundProcess asRoot({sleep.string(), "600"});
    kv::testing::BackgroundProcess asNobody(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sleep.string(), "600"});
    auto runs = [&](pid_t pid) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == sleep;
    };
    ASSERT_TRUE(kv::testing::pollUntil([&] { return runs(asRoot.pid()) && runs(asNobody.pid()); }));
    const auto rootStart = kv::activation::processStartTime(asRoot.pid());
    const auto nobodyStart = kv::activation::processStartTime(asNobody.pid());
    ASSERT_TRUE(rootStart && nobodyStart);
    pid_t ended = 0;
    {
        kv::testing::BackgroundProcess gone({"true"});
        ended = gone.pid();
    }
    const std::string other = "/usr/bin/env";
    const std::string noSupervisor = "/nonexistent/kestrelvane-supervisor";
    struct Case {
        const char* name;
        kv::activation::ExtensionRecord record;
        std::string program;     // the configured extension
        std::string supervisor;  // the supervisor program
        const char* why;         // nullptr: adopted
    } cases[] = {
        {"the same process", {asRoot.pid(), *rootStart, sleep}, sleep, noSupervisor, nullptr},
        {"a pid reused by another program", {asRoot.pid(), *rootStart, other}, other, noSupervisor, "runs"},
        {"a wrong start time", {asRoot.pid(), *rootStart + 1, sleep}, sleep, noSupervisor, "another process"},
        {"a parent that is a running supervisor",
         {asRoot.pid(), *rootStart, sleep},
         sleep,
         kv::testing::thisProgram(),
         "child of a supervisor"},
        {"not root", {asNobody.pid(), *nobodyStart, sleep}, sleep, noSupervisor, "does not run as root"},
        {"another program than the configured one",
         {asRoot.pid(), *rootStart, sleep},
         other,
         noSupervisor,
         "names the program"},
        {"an ended process", {ended, 1, sleep}, sleep, noSupervisor, "does not run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const auto pidfd = kv::activation::adoptableExtension(c.record, c.program, c.supervisor, why);
        if (!c.why) {
            EXPECT_TRUE(pidfd) << why;
        } else {
            EXPECT_FALSE(pidfd);
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }

    // A supervisor that finds a lying record drops it, leaves the process alone and runs its own.
    kv::testing::TempDir dir;
    kv::testing::LogCapture log(kv::activation::activationLog());
    SupervisorOptions options = standInOptions(dir.path(), writeStandIn(dir.path()));
    options.environment = {"PATH=/usr/bin:/bin"};
    options.stopTimeout = 5s;
    std::filesystem::create_directories(options.runDirectory);
    const auto record = SupervisorPaths{options.runDirectory}.extensionRecord();
    ASSERT_TRUE(
        kv::activation::writeExtensionRecord(record, {asRoot.pid(), *rootStart, options.extensionProgram.string()}));
    InProcessSupervisor running(options);
    std::optional<nlohmann::json> ready;
    ASSERT_TRUE(kv::testing::pollUntil([&] { return (ready = running.ask("awaitReady")).has_value(); }));
    ASSERT_TRUE(ready->value("ok", false)) << ready->dump();
    const int own = ready->value("extensionPid", 0);
    EXPECT_NE(own, asRoot.pid());
    EXPECT_TRUE(asRoot.running());
    EXPECT_TRUE(log.contains(fmt::format("did not adopt the extension (pid {})", asRoot.pid())));
    // The record now names the supervisor's own extension, and goes with the supervision.
    std::string why;
    auto now = kv::activation::readExtensionRecord(record, why);
    ASSERT_TRUE(now) << why;
    EXPECT_EQ(now->pid, own);
    auto stopped = running.ask("stop");
    EXPECT_TRUE(stopped && stopped->value("ok", false));
    ASSERT_EQ(running.ended.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(std::filesystem::exists(record));
}

// Restarts are counted within the window on the program's clock: once the clock has moved
// past it, a crash is restarted again; two within it end the supervision.
TEST(SupervisorEnd, TheRestartWindowIsMeasuredOnTheProgramsClock) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the stand-in extension needs /usr/bin/python3";
    kv::testing::TempDir dir;
    kv::testing::ManualClock clock;
    kv::testing::LogCapture log(kv::activation::activationLog());
    SupervisorOptions options = standInOptions(dir.path(), writeStandIn(dir.path()));
    options.environment = {"PATH=/usr/bin:/bin"};
    options.restartDelay = 10ms;
    options.restartLimit = 1;
    options.restartWindow = 60s;
    options.stopTimeout = 5s;
    InProcessSupervisor running(options, clock);
    // The pid of a ready extension other than `previous`.
    auto readyAfter = [&](pid_t previous) {
        pid_t pid = 0;
        EXPECT_TRUE(kv::testing::pollUntil([&] {
            auto status = running.ask("status");
            pid = status && status->value("extensionReady", false) ? status->value("extensionPid", 0) : 0;
            return pid != 0 && pid != previous;
        }));
        return pid;
    };

    const pid_t first = readyAfter(0);
    ASSERT_NE(first, 0);
    ::kill(first, SIGKILL);
    const pid_t second = readyAfter(first);
    ASSERT_NE(second, 0);
    clock.advance(60s + 1ms);  // the first restart leaves the window
    ::kill(second, SIGKILL);
    const pid_t third = readyAfter(second);
    ASSERT_NE(third, 0) << ::testing::PrintToString(log.messages());
    ::kill(third, SIGKILL);
    ASSERT_TRUE(log.waitFor("restarted more than 1 times within 60 s")) << ::testing::PrintToString(log.messages());
    auto stopped = running.ask("stop");
    EXPECT_TRUE(stopped && stopped->value("ok", false));
    ASSERT_EQ(running.ended.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(running.ended.get(), static_cast<int>(SupervisorStatus::restartedTooOften));
}

/// Connections from `uid` to `socket`, opened by a child process that holds them until it is
/// killed; its end is reported on `ready` once all are open. Returns the child.
pid_t floodFrom(uid_t uid, const std::filesystem::path& socket, int count, int ready) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const pid_t child = ::fork();
    if (child != 0) return child;
    // The child of a threaded process: system calls only.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int opened = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ++opened;
    }
    [[maybe_unused]] auto written = ::write(ready, &opened, sizeof opened);
    for (;;) ::pause();
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The real supervisor and extension, in a network namespace, started with a soft descriptor
// limit of 1024: about 1,100 command connections of the application's user are opened and held
// while the extension is killed. The supervisor keeps running and the extension is back within
// 5 s, whether the supervisor could raise its limit (hard limit above) or not (hard limit 1024).
TEST(SupervisorFlood, TheExtensionIsRestartedWhileTheCommandSocketIsFlooded) {
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    kv::async::raiseDescriptorLimit();
    constexpr uid_t kAppUser = 65534;
    constexpr int kFlood = 1100;
    struct Case {
        const char* name;
        const char* limit;
    } cases[] = {{"hard limit above", "--nofile=1024:"}, {"hard limit 1024", "--nofile=1024:1024"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv::testing::TempDir dir;
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        const auto run = dir.path() / "run";
        kv::testing::BackgroundProcess supervisor({"ip", "netns", "exec", ns->name(), "prlimit", c.limit, "--", "env",
                                                   kv::testing::thisProgramAsApplication(), KV_SUPERVISOR_BINARY,
                                                   "--foreground", "--run-dir", run.string(), "--extension",
                                                   KV_EXT_BINARY, "--app-user", std::to_string(kAppUser)});
        ASSERT_TRUE(supervisor.started());
        const auto socket = SupervisorPaths{run}.commandSocket();
        auto ask = [&](const std::string& command) -> std::optional<nlohmann::json> {
            CommandClient client;
            if (!client.connect(socket)) return std::nullopt;
            return client.request(nlohmann::json{{"command", command}}.dump() + "\n");
        };
        std::optional<nlohmann::json> ready;
        ASSERT_TRUE(kv::testing::pollUntil([&] { return (ready = ask("awaitReady")).has_value(); }, 30s));
        ASSERT_TRUE(ready->value("ok", false)) << ready->dump();
        const pid_t first = ready->value("extensionPid", 0);

        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t flood = floodFrom(kAppUser, socket, kFlood, report[1]);
        ::close(report[1]);
        int opened = 0;
        const bool reported = ::read(report[0], &opened, sizeof opened) == sizeof opened;
        ::close(report[0]);
        struct Reaped {
            pid_t pid;
            ~Reaped() {
                ::kill(pid, SIGKILL);
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        } reaped{flood};
        ASSERT_TRUE(reported);
        EXPECT_EQ(opened, kFlood);

        const auto killed = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        pid_t second = 0;
        EXPECT_TRUE(kv::testing::pollUntil(
            [&] {
                auto status = ask("status");
                second = status && status->value("extensionReady", false) ? status->value("extensionPid", 0) : 0;
                return second != 0 && second != first;
            },
            5s))
            << fileText(SupervisorPaths{run}.log());
        const auto restart = std::chrono::steady_clock::now() - killed;
        std::printf("[ measure ] %s: %d connections held, extension back after %lld ms\n", c.name, opened,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(restart).count()));
        EXPECT_TRUE(supervisor.running());
        // The connections over the user's bound were told why.
        EXPECT_NE(fileText(SupervisorPaths{run}.log()).find("refused a command connection of uid 65534"),
                  std::string::npos)
            << fileText(SupervisorPaths{run}.log());
        const auto exits = kv::activation::readExits(SupervisorPaths{run}.exits());
        ASSERT_FALSE(exits.empty());
        EXPECT_EQ(exits.back().signal, SIGKILL);
        EXPECT_TRUE(exits.back().restarted);

        auto stopped = ask("stop");
        EXPECT_TRUE(stopped && stopped->value("ok", false));
        EXPECT_TRUE(kv::testing::pollUntil([&] { return !supervisor.running(); }, 20s));
    }
}

}  // namespace
