// The local supervisor's command socket: at the process's descriptor ceiling, under a flood,
// with lines that are not commands and with a program that is not the application.

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/CommandSocket.hpp"
#include "platform/activation/Supervisor.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/async/DescriptorCeiling.hpp"
#include "tests/platform/activation/StandInSupervisor.hpp"
#include "tests/support/BackgroundProcess.hpp"
#include "tests/support/DescriptorLimit.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/RawLineClient.hpp"
#include "tests/support/Wait.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

using kv::testing::InProcessSupervisor;
using kv::testing::standInOptions;
using kv::testing::writeStandIn;

/// The supervisor's log lines, printed only when the test has failed: kept in memory while it
/// runs, since writing each line as it comes would slow the loop the test races.
struct LogOnFailure {
    kv::testing::LogCapture log{kv::activation::activationLog()};
    ~LogOnFailure() {
        if (!::testing::Test::HasFailure()) return;
        for (const auto& line : log.messages()) std::fprintf(stderr, "supervisor log: %s\n", line.c_str());
    }
};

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
    const LogOnFailure log;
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

// At the ceiling an accept fails even when nobody waits, and the loop tries its next accept at
// once: a connection that comes once descriptors are free again is served, not refused for it.
TEST(SupervisorCommandSocket, AConnectionThatComesAfterTheCeilingLiftedIsServed) {
    if (kv::testing::LoweredDescriptorLimit::runtimeNeedsDescriptors())
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own at the descriptor ceiling";
    kv::testing::TempDir dir;
    const auto path = dir.path() / "command.sock";
    const LogOnFailure log;
    asio::io_context io;
    kv::activation::CommandSocket commands(io, ::geteuid(), 4, {}, [](std::string) -> asio::awaitable<nlohmann::json> {
        co_return nlohmann::json{{"ok", true}};
    });
    ASSERT_TRUE(commands.open(path));
    asio::co_spawn(io, commands.serve(), asio::detached);
    io.poll();  // serving: its reserve is open and an accept waits

    CommandClient refused, afterwards;
    {
        kv::testing::LoweredDescriptorLimit ceiling;
        if (!ceiling.ok()) GTEST_SKIP() << "cannot lower the descriptor limit";
        ASSERT_TRUE(refused.connect(path));
        // One turn: the accept fails, the connection is refused with the reserve, and the next
        // accept fails too, with nobody waiting; its failure waits for the next turn.
        ASSERT_EQ(io.run_one_for(5s), 1u);
        EXPECT_TRUE(refused.closedWithin(0ms)) << "the connection waits in the backlog";
    }
    ASSERT_TRUE(afterwards.connect(path));
    std::thread serving([&] { io.run_for(20s); });
    EXPECT_TRUE(afterwards.answers("status"));
    asio::post(io, [&] { commands.close(); });
    serving.join();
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
        {"a command given twice", "{\"command\":\"status\",\"command\":\"stop\"}\n", 3},
        {"a key given twice deeper down", "{\"command\":\"stop\",\"x\":[{\"a\":1,\"a\":2}]}\n", 3},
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

    // The application connects as root, but another program holds the connection too.
    CommandClient shared;
    const pid_t alsoHolding = ::fork();
    if (alsoHolding == 0) {
        ::fcntl(shared.fd(), F_SETFD, 0);
        ::execl("/bin/sleep", "sleep", "600", nullptr);
        ::_exit(127);
    }
    Reaped reapedAlso{alsoHolding};
    const auto sleep = std::filesystem::canonical("/bin/sleep");
    ASSERT_TRUE(kv::testing::pollUntil([&] {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(alsoHolding) + "/exe", ec) == sleep;
    }));
    ASSERT_TRUE(shared.connect(running.socket));
    EXPECT_FALSE(shared.request("{\"command\":\"stop\"}\n")) << "answered though another program holds it";
    EXPECT_TRUE(running.ask("status").has_value()) << "the supervisor no longer answers";
    EXPECT_EQ(running.ended.wait_for(0s), std::future_status::timeout) << "a refused program stopped the supervisor";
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
