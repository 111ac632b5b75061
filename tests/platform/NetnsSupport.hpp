/*
 * Builds a private network by running ip and nft as child processes, and removes it by deleting
 * the namespace in the destructor. TestNamespace::create goes from the root check through the
 * sweep of old namespaces, the links, addresses and routes to a trial of nft; a failure at a later
 * step still deletes what was built. A NamespaceThread enters the namespace before its io_context
 * runs, so the handlers it runs work inside. It needs the TestNamespace object only during its own
 * construction.
 */
#pragma once
// Test support: a network namespace of the test's own (veth pair inside, addresses
// 10.77.0.1/24 and 10.77.0.2/24, fd77::1/64 and fd77::2/64), commands run in it without a
// shell, and a thread whose sockets live in it.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kv::test {

struct CommandResult {
    int exitCode = -1;  // -1: could not run or timed out
    std::string output;  // stdout and stderr
};

/// Runs a program with a fixed argument list (no shell) and waits at most `timeout`.
inline CommandResult runCommand(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                const std::string& input = {}) {
    CommandResult result;
    int out[2], in[2];
    // Close-on-exec keeps the raw pipe ends out of the child. If it inherited in[1], it would hold
    // its own input open and never read an end of file.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so only descriptors 0, 1 and 2 reach the
    // program.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The program is searched for in PATH. The call returns an error number instead of setting
    // errno, so any nonzero value means nothing was started.
    int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent must also give up its copy of the output's write end, or the read loop would
    // never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(in[1]);
        return result;
    }
    if (!input.empty()) {
        // The input is written in one go before any output is read, so it has to fit into the
        // pipe's buffer. Closing the pipe afterwards gives the program its end of file.
        auto written = ::write(in[1], input.data(), input.size());
        (void)written;
    }
    ::close(in[1]);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    bool timedOut = false;
    for (;;) {
        // Recomputed in each round, so a program that keeps printing cannot extend its time.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd poller{out[0], POLLIN, 0};
        // A time-out or an interrupted call goes back to the top, where the time left decides.
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // Zero means that every holder of the write end has closed it, including processes the
        // program left behind.
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Killed before the wait below, which would otherwise last as long as the program does.
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal also gives -1; an exit status lies between 0 and 255.
    result.exitCode = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

/// A network namespace that exists for the life of the object.
class TestNamespace {
public:
    /// Nothing, with the reason, when this machine cannot create one.
    static std::unique_ptr<TestNamespace> create(std::string& skipReason) {
        if (::geteuid() != 0) {
            skipReason = "needs root to create network namespaces";
            return nullptr;
        }
        removeAbandoned();
        static int counter = 0;
        // The name looks like kvt-1234-1. removeAbandoned reads the process id back out of it, so
        // the two must agree on the form.
        auto name = "kvt-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        auto added = runCommand({"ip", "netns", "add", name});
        if (added.exitCode != 0) {
            skipReason = "cannot create a network namespace: " + added.output;
            return nullptr;
        }
        // From here on an early return destroys ns and so deletes the namespace. The constructor
        // is private, which rules out make_unique.
        std::unique_ptr<TestNamespace> ns(new TestNamespace(name));
        const std::vector<std::vector<std::string>> setup = {
            {"ip", "-n", name, "link", "set", "lo", "up"},
            {"ip", "-n", name, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
            {"ip", "-n", name, "link", "set", "v0", "up"},
            {"ip", "-n", name, "link", "set", "v1", "up"},
            {"ip", "-n", name, "addr", "add", "10.77.0.1/24", "dev", "v0"},
            {"ip", "-n", name, "addr", "add", "10.77.0.2/24", "dev", "v1"},
            {"ip", "-n", name, "addr", "add", "fd77::1/64", "dev", "v0", "nodad"},
            {"ip", "-n", name, "addr", "add", "fd77::2/64", "dev", "v1", "nodad"},
            {"ip", "-n", name, "route", "add", "default", "via", "10.77.0.2", "dev", "v0"},
            {"ip", "-n", name, "-6", "route", "add", "default", "dev", "v0"},
        };
        for (const auto& command : setup) {
            auto result = runCommand(command);
            if (result.exitCode != 0) {
                skipReason = "cannot set up the test namespace (" + command[3] + "): " + result.output;
                return nullptr;
            }
        }
        // Having nft installed is not enough, as the kernel must accept a table as well. The probe
        // table is deleted again, so a test starts without it.
        auto probe = ns->exec({"nft", "add", "table", "inet", "kvprobe"});
        if (probe.exitCode != 0) {
            skipReason = "nftables is not usable here: " + probe.output;
            return nullptr;
        }
        ns->exec({"nft", "delete", "table", "inet", "kvprobe"});
        return ns;
    }

    ~TestNamespace() { runCommand({"ip", "netns", "delete", name_}); }

    const std::string& name() const { return name_; }

    CommandResult exec(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       const std::string& input = {}) const {
        // ip replaces itself with the program, so the exit code is the program's own.
        argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
        return runCommand(argv, timeout, input);
    }

    /// Moves the calling thread into the namespace.
    bool enter() const {
        int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // setns moves the calling thread alone; threads it starts later inherit the namespace. The
        // descriptor can be closed because the thread now holds the namespace.
        bool ok = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        return ok;
    }

    bool hasTable(const std::string& table = "kestrelvane") const {
        return exec({"nft", "list", "table", "inet", table}).exitCode == 0;
    }

private:
    explicit TestNamespace(std::string name) : name_(std::move(name)) {}

    /// Namespaces left by test runs that were killed.
    static void removeAbandoned() {
        // With the error code a missing /run/netns gives an empty loop instead of an exception.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
            auto name = entry.path().filename().string();
            if (!name.starts_with("kvt-")) continue;
            // atoi stops at the second dash: "1234-1" gives 1234.
            auto pid = std::atoi(name.substr(4).c_str());
            // Signal 0 only asks whether the process exists. Namespaces of this process and of
            // other live test runs are left alone.
            if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0) runCommand({"ip", "netns", "delete", name});
        }
    }

    std::string name_;
};

/// A thread inside the namespace running an io_context; what it creates (sockets, threads,
/// netlink contexts) belongs to the namespace.
class NamespaceThread {
public:
    explicit NamespaceThread(const TestNamespace& ns) : guard_(asio::make_work_guard(io_)) {
        std::promise<bool> entered;
        auto ready = entered.get_future();
        thread_ = std::thread([&] {
            // Entered before run(), so no handler can execute in the old namespace.
            entered.set_value(ns.enter());
            io_.run();
        });
        // When the move failed the loop still runs, but in the original network, so check ok()
        // before using the thread.
        ok_ = ready.get();
    }
    ~NamespaceThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    bool ok() const { return ok_; }
    asio::io_context& io() { return io_; }

    /// Runs `fn` on the thread and waits for its result.
    template <class Fn>
    auto call(Fn fn) -> decltype(fn()) {
        // The packaged task carries an exception from fn to the caller of get().
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        // The reference is valid because call() waits for the result. Calling it from this same
        // thread would wait forever.
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
    bool ok_ = false;
};

}  // namespace kv::test
