// Audit token -> process id and executable path, remembered per token.

#include <gtest/gtest.h>

#include <filesystem>

#include <csignal>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/proc/ProcessIdentity.hpp"
#include "platform/proc/ProcessInfo.hpp"

// Handed to posix_spawnp below, so the children run with this test's own environment. POSIX leaves
// declaring it to the program.
extern char** environ;

namespace kv::proc {
namespace {

// The start time tells apart two processes that get the same pid one after the other. It becomes 0
// when it can't be read, for instance because the process is already gone.
AuditToken tokenOf(pid_t pid) { return {pid, ::getuid(), processStartTime(pid).value_or(0)}; }

TEST(ProcessInfoCache, NamesTheProcessAndRemembersTheAnswer) {
    EXPECT_EQ(ProcessInfoCache::processInfo(std::nullopt), std::nullopt);
    EXPECT_EQ(ProcessInfoCache::processInfo(AuditToken{-5, 0, 0}), std::nullopt);

    auto own = ProcessInfoCache::processInfo(tokenOf(::getpid()));
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(own->path, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(sourceAppName(own), std::filesystem::path(*own->path).filename().string());

    // Asked while it runs, a process keeps its name after it has ended.
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    // Taken while the child lives: after the reap its start time can't be read, and a token built
    // then would be a different one.
    const auto token = tokenOf(pid);
    auto running = ProcessInfoCache::processInfo(token);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked after the kill and the wait, so a failed assertion doesn't return early and leave
    // the sleeping child behind.
    ASSERT_TRUE(running && running->path);
    EXPECT_EQ(sourceAppName(running), "sleep");
    // The child has been reaped by now, so the path in this answer has to come from the first
    // lookup.
    EXPECT_EQ(ProcessInfoCache::processInfo(token), running);
}

TEST(ProcessInfoCache, AProcessThatHasEndedIsUnknownForGood) {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("true"), nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
    auto token = tokenOf(pid);  // taken while it may still run
    int status = 0;
    ::waitpid(pid, &status, 0);
    token.startTime = token.startTime ? token.startTime : 1;  // never matches a later process with this pid
    auto gone = ProcessInfoCache::processInfo(token);
    // An ended process still gives a value: the pid is copied from the token, and just the path is
    // absent.
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->pid, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(gone->path, std::nullopt);
    EXPECT_EQ(sourceAppName(gone), "Unknown");
    EXPECT_EQ(sourceAppName(std::nullopt), "Unknown");
    EXPECT_EQ(sourceAppName(ProcessInfo{1, "/usr/bin/curl"}), "curl");
    EXPECT_EQ(sourceAppName(ProcessInfo{1, "curl"}), "curl");
}

}  // namespace
}  // namespace kv::proc
