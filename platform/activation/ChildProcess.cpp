#include "platform/activation/ChildProcess.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kv::activation {

namespace {

ProcessOutcome outcomeOf(int status) {
    if (WIFEXITED(status)) return {ProcessOutcome::Kind::exited, WEXITSTATUS(status)};
    if (WIFSIGNALED(status)) return {ProcessOutcome::Kind::signaled, WTERMSIG(status)};
    return {ProcessOutcome::Kind::exited, -1};
}

/// Owns the spawn attributes and file actions for one posix_spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        for (int fd : {0, 1, 2})
            ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        ::posix_spawnattr_init(&attributes);
        // The child starts with no blocked signals and default dispositions, whatever this
        // process's threads block or handle.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setsigdefault(&attributes, &all);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

/// Reaps a child whose wait gave up; it holds its own descriptor of the process.
asio::awaitable<void> reapLater(asio::posix::stream_descriptor process, pid_t pid) {
    auto [ec] = co_await process.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
}

}  // namespace

std::string ProcessOutcome::text() const {
    switch (kind) {
        case Kind::exited: return fmt::format("exit status {}", value);
        case Kind::signaled: return fmt::format("signal {}", value);
        case Kind::timedOut: return "no end in time";
        case Kind::notStarted: return fmt::format("not started ({})", std::strerror(value));
    }
    return {};
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

std::vector<std::string> withVariables(std::vector<std::string> base, const std::vector<std::string>& overrides) {
    for (const auto& entry : overrides) {
        const auto name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(base, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        base.push_back(entry);
    }
    return base;
}

asio::awaitable<ProcessOutcome> runProcess(ProcessLaunch launch) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;

    std::vector<char*> argv;
    argv.push_back(launch.program.data());
    for (auto& a : launch.arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : launch.environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    {
        SpawnSetup setup;
        if (int rc =
                ::posix_spawn(&pid, launch.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
            rc != 0)
            co_return ProcessOutcome{ProcessOutcome::Kind::notStarted, rc};
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Without a process descriptor the wait cannot be bounded: end it now.
        const int error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        co_return ProcessOutcome{ProcessOutcome::Kind::notStarted, error};
    }
    asio::posix::stream_descriptor process(executor, pidfd);
    asio::steady_timer timer(executor, launch.timeout);
    auto ended = process.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::experimental::as_tuple(asio::use_awaitable));
    auto expired = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(ended) || std::move(expired));
    if (first.index() == 0) {
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid) co_return outcomeOf(status);
        co_return ProcessOutcome{ProcessOutcome::Kind::exited, -1};
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid)
        asio::co_spawn(executor, reapLater(std::move(process), pid), asio::detached);
    co_return ProcessOutcome{ProcessOutcome::Kind::timedOut, 0};
}

}  // namespace kv::activation
