// The record of the extension a killed supervisor left: read as hostile, and only the same
// process, still running the extension as root without a supervisor, adopted.

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/ExtensionRecord.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "tests/platform/activation/StandInSupervisor.hpp"
#include "tests/support/AppProgram.hpp"
#include "tests/support/BackgroundProcess.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using kv::activation::SupervisorOptions;
using kv::activation::SupervisorPaths;

using kv::testing::InProcessSupervisor;
using kv::testing::standInOptions;
using kv::testing::writeStandIn;

// The record a killed supervisor left is read as hostile: only a private file of root that
// reads as a record is taken.
TEST(ExtensionRecord, OnlyAPrivateFileOfRootThatReadsIsTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "the record is root's";
    kv::testing::TempDir dir;
    const auto file = dir.path() / "record";
    const kv::activation::ExtensionRecord good{4242, 123456, "/usr/libexec/kestrelvane/kestrelvane-ext"};
    auto write = [&](const std::string& text, std::filesystem::perms mode) {
        std::filesystem::remove(file);
        std::ofstream(file) << text;
        std::filesystem::permissions(file, mode);
    };
    const auto rw = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    const std::string goodText =
        R"({"pid":4242,"startTime":123456,"program":"/usr/libexec/kestrelvane/kestrelvane-ext"})";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* why;  // nullptr: taken
    } cases[] = {
        {"written by the supervisor", [&] { ASSERT_TRUE(kv::activation::writeExtensionRecord(file, good)); }, nullptr},
        {"missing", [&] { std::filesystem::remove(file); }, ""},
        {"a link to a record",
         [&] {
             write(goodText, rw);
             std::filesystem::rename(file, dir.path() / "real");
             std::filesystem::create_symlink(dir.path() / "real", file);
         },
         "cannot be opened"},
        {"readable by others", [&] { write(goodText, rw | std::filesystem::perms::others_read); },
         "not a private file"},
        {"another user's",
         [&] {
             write(goodText, rw);
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         },
         "not a private file"},
        {"too large", [&] { write(goodText + std::string(5000, ' '), rw); }, "larger than"},
        {"not JSON", [&] { write("pid=4242", rw); }, "not a record"},
        {"pid 1", [&] { write(R"({"pid":1,"startTime":1,"program":"/x"})", rw); }, "not a record"},
        {"a negative start", [&] { write(R"({"pid":42,"startTime":-1,"program":"/x"})", rw); }, "not a record"},
        {"a relative program", [&] { write(R"({"pid":42,"startTime":1,"program":"x"})", rw); }, "not a record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "real");
        c.make();
        std::string why;
        const auto record = kv::activation::readExtensionRecord(file, why);
        if (!c.why) {
            ASSERT_TRUE(record) << why;
            EXPECT_EQ(*record, good);
            EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::mask, rw);
        } else {
            EXPECT_FALSE(record);
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

// Only the process the record names, provably the same one, is adopted: it runs the extension
// program as root and no supervisor that runs is its parent. A record that lies (a pid reused
// by another program, a wrong start time, a process whose supervisor still runs) is dropped by
// a supervisor that starts, and the process it names is left alone.
TEST(ExtensionRecord, OnlyTheSameProcessRunningTheExtensionAsRootWithoutASupervisorIsAdopted) {
    if (::geteuid() != 0) GTEST_SKIP() << "the extension runs as root";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the stand-in extension needs /usr/bin/python3";
    const std::filesystem::path sleep = std::filesystem::canonical("/usr/bin/sleep");
    kv::testing::BackgroundProcess asRoot({sleep.string(), "600"});
    kv::testing::BackgroundProcess asNobody(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sleep.string(), "600"});
    auto runs = [&](pid_t pid) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == sleep;
    };
    ASSERT_TRUE(kv::testing::pollUntil([&] { return runs(asRoot.pid()) && runs(asNobody.pid()); }));
    const auto rootStart = kv::activation::processStartTime(asRoot.pid());
    const auto nobodyStart = kv::activation::processStartTime(asNobody.pid());
    ASSERT_TRUE(rootStart && nobodyStart);
    pid_t ended = 0;
    {
        kv::testing::BackgroundProcess gone({"true"});
        ended = gone.pid();
    }
    const std::string other = "/usr/bin/env";
    const std::string noSupervisor = "/nonexistent/kestrelvane-supervisor";
    struct Case {
        const char* name;
        kv::activation::ExtensionRecord record;
        std::string program;     // the configured extension
        std::string supervisor;  // the supervisor program
        const char* why;         // nullptr: adopted
    } cases[] = {
        {"the same process", {asRoot.pid(), *rootStart, sleep}, sleep, noSupervisor, nullptr},
        {"a pid reused by another program", {asRoot.pid(), *rootStart, other}, other, noSupervisor, "runs"},
        {"a wrong start time", {asRoot.pid(), *rootStart + 1, sleep}, sleep, noSupervisor, "another process"},
        {"a parent that is a running supervisor",
         {asRoot.pid(), *rootStart, sleep},
         sleep,
         kv::testing::thisProgram(),
         "child of a supervisor"},
        {"not root", {asNobody.pid(), *nobodyStart, sleep}, sleep, noSupervisor, "does not run as root"},
        {"another program than the configured one",
         {asRoot.pid(), *rootStart, sleep},
         other,
         noSupervisor,
         "names the program"},
        {"an ended process", {ended, 1, sleep}, sleep, noSupervisor, "does not run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const auto pidfd =
            kv::activation::adoptableExtension(c.record, c.program, c.supervisor, kv::testing::systemClock(), why);
        if (!c.why) {
            EXPECT_TRUE(pidfd) << why;
        } else {
            EXPECT_FALSE(pidfd);
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }

    // A parent supervisor on its way out (it let the lock go) is waited for: once it has ended,
    // its child is adopted, though its end takes a while (its clean-up).
    {
        kv::testing::TempDir parentDir;
        const auto fifo = parentDir.path() / "go";
        const auto pidFile = parentDir.path() / "child";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::filesystem::path bash = std::filesystem::canonical("/bin/bash");
        kv::testing::BackgroundProcess parent({bash.string(), "-c",
                                               sleep.string() + " 600 & echo $! > " + pidFile.string() +
                                                   "; read -r line < " + fifo.string() + "; " + sleep.string() +
                                                   " 0.5"});
        pid_t child = 0;
        ASSERT_TRUE(kv::testing::pollUntil([&] {
            std::ifstream(pidFile) >> child;
            return child > 0 && runs(child);
        }));
        struct Ended {
            pid_t pid;
            ~Ended() { ::kill(pid, SIGKILL); }
        } const ended{child};
        const auto start = kv::activation::processStartTime(child);
        ASSERT_TRUE(start);
        const kv::activation::ExtensionRecord record{child, *start, sleep};
        std::string why;
        EXPECT_FALSE(kv::activation::adoptableExtension(record, sleep, bash, kv::testing::systemClock(), why));
        EXPECT_NE(why.find("child of a supervisor"), std::string::npos) << why;
        // The parent ends once the fifo has had a writer come and go.
        kv::UniqueFd go(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(go);
        go.reset();
        EXPECT_TRUE(kv::activation::adoptableExtension(record, sleep, bash, kv::testing::systemClock(), why, 10s))
            << why;
    }

    // A supervisor that finds a lying record drops it, leaves the process alone and runs its own.
    kv::testing::TempDir dir;
    kv::testing::LogCapture log(kv::activation::activationLog());
    SupervisorOptions options = standInOptions(dir.path(), writeStandIn(dir.path()));
    options.environment = {"PATH=/usr/bin:/bin"};
    options.stopTimeout = 5s;
    std::filesystem::create_directories(options.runDirectory);
    const auto record = SupervisorPaths{options.runDirectory}.extensionRecord();
    ASSERT_TRUE(
        kv::activation::writeExtensionRecord(record, {asRoot.pid(), *rootStart, options.extensionProgram.string()}));
    InProcessSupervisor running(options);
    std::optional<nlohmann::json> ready;
    ASSERT_TRUE(kv::testing::pollUntil([&] { return (ready = running.ask("awaitReady")).has_value(); }));
    ASSERT_TRUE(ready->value("ok", false)) << ready->dump();
    const int own = ready->value("extensionPid", 0);
    EXPECT_NE(own, asRoot.pid());
    EXPECT_TRUE(asRoot.running());
    EXPECT_TRUE(log.contains(fmt::format("did not adopt the extension (pid {})", asRoot.pid())));
    // The record now names the supervisor's own extension, and goes with the supervision.
    std::string why;
    auto now = kv::activation::readExtensionRecord(record, why);
    ASSERT_TRUE(now) << why;
    EXPECT_EQ(now->pid, own);
    auto stopped = running.ask("stop");
    EXPECT_TRUE(stopped && stopped->value("ok", false));
    ASSERT_EQ(running.ended.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(std::filesystem::exists(record));
}

// A run killed outright (supervisor and extension, kill -9) leaves its sockets behind, and
// connects to them are refused. The next supervisor removes each socket nobody listens on, the
// extension's too, before anything else; a socket that still answers (an extension left
// serving) and every other file stay.
TEST(ExtensionRecord, TheNextSupervisorRemovesOnlyTheSocketsNobodyListensOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the stand-in extension needs /usr/bin/python3";
    kv::testing::TempDir dir;
    kv::testing::LogCapture log(kv::activation::activationLog());
    SupervisorOptions options = standInOptions(dir.path(), writeStandIn(dir.path()));
    options.environment = {"PATH=/usr/bin:/bin"};
    options.stopTimeout = 5s;
    const auto run = options.runDirectory;
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms(0755));
    auto bound = [](const std::filesystem::path& path, int type) {
        kv::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        return fd;
    };
    // The killed extension's sockets: bound, and their process gone.
    for (const char* name : {"provider-control.sock", "com.quorvalis.kestrelvane.app-group.link.sock"})
        bound(run / name, SOCK_STREAM);
    // A listener that still serves, and a datagram socket (no connection to refuse).
    auto serving = bound(run / "serving.sock", SOCK_STREAM);
    ASSERT_EQ(::listen(serving.get(), 4), 0);
    auto datagrams = bound(run / "datagrams.sock", SOCK_DGRAM);
    std::ofstream(run / "applied-profile") << "kept";

    InProcessSupervisor running(options);
    ASSERT_TRUE(running.readyExtension());
    for (const char* name : {"provider-control.sock", "com.quorvalis.kestrelvane.app-group.link.sock"}) {
        EXPECT_FALSE(std::filesystem::exists(run / name)) << name;
        EXPECT_TRUE(log.contains(fmt::format("supervisor: removed {}, which a killed run left", name))) << name;
    }
    for (const char* name : {"serving.sock", "datagrams.sock", "applied-profile"})
        EXPECT_TRUE(std::filesystem::exists(run / name)) << name;
}

}  // namespace
