/*
 * Starts a child with posix_spawn, watches for its end through a process descriptor and turns the
 * result into a ProcessOutcome. runProcess ties the parts together: SpawnSetup prepares the
 * child's descriptors and signals, a memory file collects its standard error, and lastErrorLine
 * reads that back once the child has ended. A child that outlives its time limit is killed and, if
 * it is not gone at once, handed to reapLater so that it leaves no zombie and the caller does not
 * wait.
 */
#include "platform/activation/ChildProcess.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/async/UseTuple.hpp"
#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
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
    // Neither a normal exit nor a signal: reported as an exit with -1, which no real exit status
    // (0 to 255) can equal.
    return {ProcessOutcome::Kind::exited, -1};
}

/// Owns the spawn attributes and file actions for one posix_spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    /// Standard error goes to `errors` when it is open, else to /dev/null.
    explicit SpawnSetup(int errors) {
        ::posix_spawn_file_actions_init(&actions);
        for (int fd : {0, 1})
            ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        if (errors >= 0)
            ::posix_spawn_file_actions_adddup2(&actions, errors, 2);
        else
            ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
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
    // A copy would destroy the same attributes and file actions twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

/// The last line the child wrote to standard error (at most the last 1 KiB of it).
std::string lastErrorLine(int errors) {
    if (errors < 0) return {};
    const off_t size = ::lseek(errors, 0, SEEK_END);
    if (size <= 0) return {};
    char buffer[1024];
    // Only the tail is read: with 3000 bytes written, reading starts at 1976 and takes 1024. A
    // last line longer than that loses its beginning.
    const off_t from = size > static_cast<off_t>(sizeof buffer) ? size - static_cast<off_t>(sizeof buffer) : 0;
    const ssize_t n = ::pread(errors, buffer, static_cast<std::size_t>(size - from), from);
    if (n <= 0) return {};
    std::string text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Trailing newlines are already gone, so the last one left stands before the final line:
    // "a\nb\n" was cut to "a\nb" and becomes "b".
    if (const auto newline = text.find_last_of('\n'); newline != std::string::npos) text.erase(0, newline + 1);
    // Only printable text of one line is passed on.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

/// Reaps a child whose wait gave up; it holds its own descriptor of the process.
asio::awaitable<void> reapLater(asio::posix::stream_descriptor process, pid_t pid) {
    // A process descriptor becomes readable when the process ends, so the waitpid below finds the
    // child ready and need not block.
    auto [ec] = co_await process.async_wait(asio::posix::stream_descriptor::wait_read, kv::async::useTuple);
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
        // The name keeps its "=", so that overriding "PATH=" leaves "PATHEXT=" alone. Each
        // override must contain a "=": without one the name is empty and would match the whole
        // base.
        const auto name = entry.substr(0, entry.find('=') + 1);
        // Removes repeated entries of the name as well, so one remains; if overrides names a
        // variable twice, the later one wins.
        std::erase_if(base, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        base.push_back(entry);
    }
    return base;
}

asio::awaitable<ProcessOutcome> runProcess(ProcessLaunch launch) {
    auto executor = co_await asio::this_coro::executor;

    // These arrays point into the strings of launch, which was taken by value and lives in the
    // coroutine, so they must not be changed before the spawn.
    std::vector<char*> argv;
    argv.push_back(launch.program.data());
    for (auto& a : launch.arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : launch.environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // What the child says on standard error, in a file of memory that it cannot block on.
    struct Errors {
        // Close-on-exec keeps this descriptor out of the child, which gets only the copy on
        // descriptor 2. If the file cannot be made, fd is -1, standard error goes to /dev/null and
        // errorOutput stays empty.
        int fd = ::memfd_create("kv-child-stderr", MFD_CLOEXEC);
        ~Errors() {
            if (fd >= 0) ::close(fd);
        }
        Errors() = default;
        Errors(const Errors&) = delete;
        Errors& operator=(const Errors&) = delete;
    } errors;
    pid_t pid = -1;
    {
        SpawnSetup setup(errors.fd);
        // posix_spawn returns the error number itself instead of setting errno, so rc goes into
        // the outcome directly.
        if (int rc = ::posix_spawn(&pid, launch.program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                   envp.data());
            rc != 0)
            co_return ProcessOutcome{ProcessOutcome::Kind::notStarted, rc};
    }
    // An ended child keeps its pid until it is reaped, so this also works for one that has already
    // finished.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Without a process descriptor the wait cannot be bounded: end it now.
        const int error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        co_return ProcessOutcome{ProcessOutcome::Kind::notStarted, error};
    }
    // Takes ownership of pidfd and closes it on each way out, unless the time-out path moves it on
    // to reapLater.
    asio::posix::stream_descriptor process(executor, pidfd);
    auto ending = process.async_wait(asio::posix::stream_descriptor::wait_read, kv::async::useTuple);
    const auto ended = co_await kv::async::withTimeout(std::move(ending), launch.timeout);
    if (ended) {
        int status = 0;
        // The output is read only after the child has been reaped, when its own writing is
        // complete.
        ProcessOutcome outcome =
            ::waitpid(pid, &status, 0) == pid ? outcomeOf(status) : ProcessOutcome{ProcessOutcome::Kind::exited, -1};
        outcome.errorOutput = lastErrorLine(errors.fd);
        co_return outcome;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // SIGKILL may take a moment to act, so this only looks whether the child is already gone; a
    // blocking wait would hold up the executor's thread. Otherwise the descriptor moves to the
    // reaper, which stays until the end comes.
    if (::waitpid(pid, &status, WNOHANG) != pid)
        kv::async::spawn(executor, reapLater(std::move(process), pid), "child process reaper", activationLog());
    co_return ProcessOutcome{ProcessOutcome::Kind::timedOut, 0};
}

}  // namespace kv::activation
