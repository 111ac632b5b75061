// Where the cgroup v2 hierarchy is found, also from a mount namespace whose /sys has none.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/bpf/ConnectPrograms.hpp"
#include "tests/support/Wait.hpp"

namespace {

bool ownMountsHaveCgroup2() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);)
        if (line.find(" - cgroup2 ") != std::string::npos) return true;
    return false;
}

// As under `ip netns exec`: a mount namespace of its own whose /sys is mounted afresh, without
// the cgroup mounts below it. The hierarchy is still found, the same one its starter sees.
TEST(Cgroup2Mount, FoundFromAMountNamespaceWhoseSysHasNone) {
    const auto here = kv::bpf::cgroup2Mount();
    if (!here) GTEST_SKIP() << "no cgroup v2 hierarchy is mounted";
    struct stat expected {};
    ASSERT_EQ(::stat(here->c_str(), &expected), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0 ||
            ::umount2("/sys", MNT_DETACH) != 0 || ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            ::_exit(3);
        if (ownMountsHaveCgroup2()) ::_exit(4);
        const auto found = kv::bpf::cgroup2Mount();
        struct stat seen {};
        const bool same = found && ::stat(found->c_str(), &seen) == 0 && seen.st_dev == expected.st_dev &&
                          seen.st_ino == expected.st_ino;
        ::_exit(same ? 0 : 1);
    }
    int status = -1;
    ASSERT_TRUE(kv::testing::pollUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }))
        << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot make a mount namespace of the test's own";
    ASSERT_NE(WEXITSTATUS(status), 4) << "the fresh /sys still had a cgroup v2 mount";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the hierarchy was not found, or another one";
}

}  // namespace
