// The local supervisor's notify socket: it hears the current extension only, and nobody else
// reaches it from the moment it exists.

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "tests/platform/activation/StandInSupervisor.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using kv::activation::SupervisorOptions;
using kv::activation::SupervisorPaths;

using kv::testing::InProcessSupervisor;
using kv::testing::standInOptions;

// The notify socket hears the current extension only: a READY=1 and a STATUS= of another process
// are ignored (awaitReady keeps waiting) until the extension itself says it is ready. The
// capture's fields come and go with its STATUS=, and a reason keeps no control character.
TEST(SupervisorNotifications, AReadyOfAnotherProcessIsIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the stand-in extension needs /usr/bin/python3";
    kv::testing::TempDir dir;
    // Ready only when told (SIGUSR1).
    const auto program = dir.path() / "late";
    std::ofstream(program)
        << "#!/usr/bin/python3\n"
           "import os, signal, socket, sys\n"
           "if sys.argv[1:] == ['--cleanup']: sys.exit(0)\n"
           "def ready(*_):\n"
           "    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
           "    s.sendto(b'READY=1\\nSTATUS=the extension\\nX_KESTRELVANE_IDENTIFICATION=proc\\n'\n"
           "             b'X_KESTRELVANE_IDENTIFICATION_REASON=no cgroup\\nX_KESTRELVANE_SCOPE=all\\n'\n"
           "             b'X_KESTRELVANE_SCOPE_REASON=the kernel\\trefused\\x1b[2J them', "
           "os.environ['NOTIFY_SOCKET'])\n"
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
    // Once listening, only root may send to it.
    struct stat notifyMode {};
    ASSERT_EQ(::lstat(notify.c_str(), &notifyMode), 0);
    EXPECT_EQ(notifyMode.st_mode & 07777, 0600u) << std::oct << notifyMode.st_mode;
    std::strncpy(address.sun_path, notify.c_str(), sizeof address.sun_path - 1);
    const std::string forged = "READY=1\nSTATUS=forged\nX_KESTRELVANE_IDENTIFICATION=proc\nX_KESTRELVANE_SCOPE=all";
    ASSERT_EQ(
        ::sendto(forger.get(), forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address),
        static_cast<ssize_t>(forged.size()));
    ASSERT_TRUE(log.waitFor("ignored a notification from pid " + std::to_string(::getpid())));
    auto status = running.ask("status");
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->value("extensionReady", true));
    EXPECT_TRUE(status->at("extensionStatus").is_null()) << status->dump();
    EXPECT_TRUE(status->at("extensionCapture").is_null()) << status->dump();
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
    EXPECT_EQ(status->at("extensionCapture"), (nlohmann::json{{"identification", "proc"},
                                                              {"identificationReason", "no cgroup"},
                                                              {"scope", "all"},
                                                              {"scopeReason", "the kernel refused [2J them"}}))
        << "each reason from its own field, on one line without control characters";
}

/// The supervisor program run by root with umask 000 under ptrace, stopped after each bind() it
/// makes: the mode each of `sockets` has at the first such stop where it exists (nothing when it
/// never appeared before the supervisor ended or 20 s went by).
std::map<std::filesystem::path, std::optional<mode_t>> modesAtBind(const std::vector<std::string>& argv,
                                                                   const std::vector<std::filesystem::path>& sockets) {
    std::map<std::filesystem::path, std::optional<mode_t>> modes;
    for (const auto& socket : sockets) modes[socket];
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::umask(0);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Whatever happens below, the traced supervisor goes within the bound.
    std::promise<void> done;
    std::thread bound([child, finished = done.get_future()] {
        if (finished.wait_for(20s) == std::future_status::timeout) ::kill(child, SIGKILL);
    });
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
                 PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
        std::map<pid_t, std::uint64_t> entered;  // the system call each thread is in
        const auto allSeen = [&] {
            return std::ranges::all_of(modes, [](const auto& m) { return m.second.has_value(); });
        };
        pid_t stopped = child;
        int deliver = 0;
        while (!allSeen() && ::ptrace(PTRACE_SYSCALL, stopped, nullptr, deliver) == 0) {
            deliver = 0;
            stopped = ::waitpid(-1, &status, __WALL);
            if (stopped <= 0) break;
            if (!WIFSTOPPED(status)) {
                if (stopped == child) break;
                continue;
            }
            const int signal = WSTOPSIG(status);
            if (signal == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                if (::ptrace(PTRACE_GET_SYSCALL_INFO, stopped, sizeof info, &info) <= 0) continue;
                if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                    entered[stopped] = info.entry.nr;
                } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && entered[stopped] == SYS_bind) {
                    for (auto& [socket, mode] : modes) {
                        struct stat st {};
                        if (!mode && ::lstat(socket.c_str(), &st) == 0) mode = st.st_mode & 07777;
                    }
                }
            } else if (signal != SIGTRAP && signal != SIGSTOP) {
                deliver = signal;  // the program's own; ptrace's stops and new threads' SIGSTOP are not
            }
        }
    }
    ::kill(child, SIGKILL);
    // Its threads too: the traced ones are this process's to reap before the process ends.
    for (pid_t ended; (ended = ::waitpid(-1, &status, __WALL)) > 0;)
        if (ended == child && (WIFEXITED(status) || WIFSIGNALED(status))) break;
    done.set_value();
    bound.join();
    return modes;
}

// Started with umask 000, the supervisor's sockets are root's alone from the moment they are
// bound, not only once their mode is set.
TEST(SupervisorNotifications, TheSocketsAreRootsAloneFromTheMomentTheyAreBound) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs as root";
    kv::testing::TempDir dir;
    const SupervisorPaths paths{dir.path() / "run"};
    const auto modes = modesAtBind({KV_SUPERVISOR_BINARY, "--foreground", "--run-dir", paths.runDirectory.string(),
                                    "--extension", (dir.path() / "no-extension").string(), "--app-user", "0"},
                                   {paths.notifySocket(), paths.commandSocket()});
    for (const auto& [socket, mode] : modes) {
        SCOPED_TRACE(socket.filename().string());
        ASSERT_TRUE(mode) << "never bound";
        EXPECT_EQ(*mode & 077, 0u) << std::oct << *mode;
    }
}

}  // namespace
