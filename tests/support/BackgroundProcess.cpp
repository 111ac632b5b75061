/*
 * Runs one child program at a time, with pid_ as the only state: positive while a child is still
 * to be reaped, -1 otherwise. Both running() and stop() put it back to -1 once they have reaped,
 * so a later call cannot signal a recycled pid. start() ends the previous child first.
 */
#include "tests/support/BackgroundProcess.hpp"

#include "platform/async/FileDescriptor.hpp"

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kv::testing {

bool BackgroundProcess::start(const std::vector<std::string>& argv) {
    stop();
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A failed spawn leaves the pid unspecified, so it is reset before stop() could signal it.
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid_ > 0;
}

bool BackgroundProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void BackgroundProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    // A pidfd becomes readable when the process ends: a bounded wait without polling.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    ::kill(pid_, SIGTERM);
    bool ended = false;
    if (pidfd) {
        pollfd poller{pidfd.get(), POLLIN, 0};
        ended = ::poll(&poller, 1, static_cast<int>(grace.count())) > 0;
    }
    // Without a pidfd ended stays false too, so the blocking waitpid below cannot hang on a child
    // that ignores SIGTERM.
    if (!ended) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace kv::testing
