/*
 * Runs a program to its end while collecting what it prints, and looks programs up by name.
 * runCommand() joins the child to two pipes, hands over the input, reads until end of file or the
 * deadline, then reaps the child. Its stdout and stderr share one pipe, so both land in a single
 * string.
 */
#include "tests/support/Command.hpp"

#include "platform/async/FileDescriptor.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kv::testing {

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         const std::string& input) {
    CommandResult result;
    if (argv.empty()) return result;
    int out[2], in[2];
    // Close-on-exec keeps the pipe ends out of the child; the dup2 copies at 0, 1 and 2 lack the
    // flag and survive.
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    UniqueFd outRead(out[0]), outWrite(out[1]);
    if (::pipe2(in, O_CLOEXEC) != 0) return result;
    UniqueFd inRead(in[0]), inWrite(in[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 2);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, the read loop would never see end of file.
    outWrite.reset();
    inRead.reset();
    if (spawned != 0) return result;

    if (!input.empty()) {
        auto written = ::write(inWrite.get(), input.data(), input.size());
        (void)written;
    }
    // Gives the child end of file on stdin, even when there was no input.
    inWrite.reset();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    bool timedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd poller{outRead.get(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which alone decides
        // timedOut.
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(outRead.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    outRead.reset();
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit status 3 gives 3; a timeout or death by a signal gives -1.
    result.exitCode = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool haveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // The sbin folders too: tests run daemons that live there.
    const std::string all = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
    std::string_view folders = all;
    // For "/bin:/sbin" the colon is at 4, so "/bin" is tried and 5 characters go; "/sbin" has no
    // colon and ends the loop.
    while (!folders.empty()) {
        auto colon = folders.find(':');
        auto folder = folders.substr(0, colon);
        if (!folder.empty() && ::access((std::filesystem::path(folder) / name).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace kv::testing
