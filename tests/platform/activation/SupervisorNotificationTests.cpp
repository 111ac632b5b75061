// The local supervisor's notify socket: it hears the current extension only.

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "tests/platform/activation/StandInSupervisor.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using kv::activation::SupervisorOptions;
using kv::activation::SupervisorPaths;

using kv::testing::InProcessSupervisor;
using kv::testing::standInOptions;

// The notify socket hears the current extension only: a READY=1 and a STATUS= of another process
// are ignored (awaitReady keeps waiting) until the extension itself says it is ready.
TEST(SupervisorNotifications, AReadyOfAnotherProcessIsIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "the stand-in extension needs /usr/bin/python3";
    kv::testing::TempDir dir;
    // Ready only when told (SIGUSR1).
    const auto program = dir.path() / "late";
    std::ofstream(program) << "#!/usr/bin/python3\n"
                              "import os, signal, socket, sys\n"
                              "if sys.argv[1:] == ['--cleanup']: sys.exit(0)\n"
                              "def ready(*_):\n"
                              "    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                              "    s.sendto(b'READY=1\\nSTATUS=the extension', os.environ['NOTIFY_SOCKET'])\n"
                              "signal.signal(signal.SIGUSR1, ready)\n"
                              "open(os.environ['KESTRELVANE_RUN_DIR'] + '/listening', 'w').close()\n"
                              "while True: signal.pause()\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    kv::testing::LogCapture log(kv::activation::activationLog());
    SupervisorOptions options = standInOptions(dir.path(), program);
    options.environment = {"PATH=/usr/bin:/bin"};
    options.readyTimeout = 60s;
    options.stopTimeout = 5s;
    InProcessSupervisor running(options);
    pid_t extension = 0;
    ASSERT_TRUE(kv::testing::pollUntil([&] {
        auto status = running.ask("status");
        extension = status && status->at("extensionPid").is_number() ? status->value("extensionPid", 0) : 0;
        return extension != 0;
    }));

    // An awaitReady under way is not answered by the forgery.
    std::packaged_task<std::optional<nlohmann::json>()> waiting([&] { return running.ask("awaitReady"); });
    auto awaited = waiting.get_future();
    std::thread asking(std::move(waiting));
    struct Joined {
        std::thread& thread;
        ~Joined() { thread.join(); }
    } joined{asking};
    kv::UniqueFd forger(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto notify = SupervisorPaths{options.runDirectory}.notifySocket().string();
    std::strncpy(address.sun_path, notify.c_str(), sizeof address.sun_path - 1);
    const std::string forged = "READY=1\nSTATUS=forged";
    ASSERT_EQ(
        ::sendto(forger.get(), forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address),
        static_cast<ssize_t>(forged.size()));
    ASSERT_TRUE(log.waitFor("ignored a notification from pid " + std::to_string(::getpid())));
    auto status = running.ask("status");
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->value("extensionReady", true));
    EXPECT_TRUE(status->at("extensionStatus").is_null()) << status->dump();
    EXPECT_EQ(awaited.wait_for(0s), std::future_status::timeout) << "the forged READY=1 answered awaitReady";

    ASSERT_TRUE(kv::testing::pollUntil([&] { return std::filesystem::exists(options.runDirectory / "listening"); }));
    ASSERT_EQ(::kill(extension, SIGUSR1), 0);
    ASSERT_EQ(awaited.wait_for(20s), std::future_status::ready);
    const auto ready = awaited.get();
    ASSERT_TRUE(ready && ready->value("ok", false)) << (ready ? ready->dump() : "no answer");
    EXPECT_EQ(ready->value("extensionPid", 0), extension);
    status = running.ask("status");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->value("extensionStatus", std::string()), "the extension");
}

}  // namespace
