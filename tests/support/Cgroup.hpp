#pragma once
// A cgroup v2 group of the test's own under the hierarchy's mount, so that a program attached
// to it sees only the processes the test puts there.

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/bpf/ConnectPrograms.hpp"
#include "tests/support/Command.hpp"
#include "tests/support/Wait.hpp"

namespace kv::testing {

class TestCgroup {
public:
    /// Nothing, with the reason, where the machine has no cgroup v2 hierarchy or the group
    /// cannot be made (not root).
    static std::unique_ptr<TestCgroup> create(std::string& skipReason) {
        auto mount = kv::bpf::cgroup2Mount();
        if (!mount) {
            skipReason = "no cgroup v2 hierarchy is mounted";
            return nullptr;
        }
        static std::atomic<int> serial{0};
        std::string path = *mount + "/kv-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        if (::mkdir(path.c_str(), 0755) != 0) {
            skipReason = "cannot create the cgroup " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        return std::unique_ptr<TestCgroup>(new TestCgroup(*mount, std::move(path)));
    }

    /// Moves what is still inside to the hierarchy's root and removes the group (a process
    /// that has just been reaped may hold it for a moment).
    ~TestCgroup() {
        std::ifstream procs(path_ + "/cgroup.procs");
        std::vector<std::string> pids;
        for (std::string pid; procs >> pid;) pids.push_back(pid);
        for (const auto& pid : pids) std::ofstream(root_ + "/cgroup.procs") << pid << std::endl;
        pollUntil([&] { return ::rmdir(path_.c_str()) == 0 || errno != EBUSY; }, std::chrono::seconds(5),
                  std::chrono::milliseconds(5));
    }
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;

    const std::string& path() const { return path_; }

    /// The kernel's connect-time programs on the group, loaded as the extension's composition
    /// loads them; nothing, with the reason, where the kernel refuses them.
    kv::bpf::ConnectJobs connectPrograms(std::string& reason) const {
        return kv::bpf::jobsOf(kv::bpf::ConnectPrograms::attach(path_, reason));
    }

    /// The BPF links attached to the group (`bpftool link show`); nothing where bpftool is
    /// missing or fails.
    std::optional<std::size_t> attachedLinks() const {
        struct stat folder {};
        if (::stat(path_.c_str(), &folder) != 0) return std::nullopt;
        auto listed = runCommand({"bpftool", "-j", "link", "show"});
        if (listed.exitCode != 0) return std::nullopt;
        auto links = nlohmann::json::parse(listed.output, nullptr, false);
        if (!links.is_array()) return std::nullopt;
        std::size_t count = 0;
        for (const auto& link : links)
            if (link.value("cgroup_id", std::uint64_t{0}) == static_cast<std::uint64_t>(folder.st_ino)) ++count;
        return count;
    }

    /// `argv` run inside the group (it moves itself in, then runs the program).
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const {
        std::vector<std::string> wrapped{"sh", "-c", "echo $$ > '" + path_ + "/cgroup.procs' && exec \"$@\"", "sh"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return wrapped;
    }

private:
    TestCgroup(std::string root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}
    std::string root_;
    std::string path_;
};

}  // namespace kv::testing
