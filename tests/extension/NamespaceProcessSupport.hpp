#pragma once
// Programs of a test inside its network namespace (and a mount namespace of their own, where
// the test's files cover the system's), temporary files, and polling with a limit.

#include "tests/support/Wait.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kv::testing {

/// A file that goes with the object.
class TempFile {
public:
    TempFile(const std::string& stem, const std::string& contents) {
        path_ = std::filesystem::temp_directory_path() /
                (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter()));
        std::ofstream(path_) << contents;
        std::filesystem::permissions(path_, std::filesystem::perms(0644));
    }
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

/// A program in the test namespace and in a mount namespace of its own, where files of the
/// test cover files of the system (its /etc/hosts, its /etc/resolv.conf). Killed with the object.
class NamespacedProcess {
public:
    NamespacedProcess(const std::string& netns, const std::vector<std::pair<std::string, std::string>>& binds,
                      std::vector<std::string> argv)
        : argv_(std::move(argv)) {
        const std::string nsPath = "/run/netns/" + netns;
        std::vector<char*> args;
        for (auto& a : argv_) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ != 0) return;
        // Child: system calls only.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(126);
        for (const auto& [from, to] : binds)
            if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ~NamespacedProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    std::vector<std::string> argv_;
    pid_t pid_ = -1;
};

}  // namespace kv::testing
