// The local supervisor's command socket at the process's descriptor ceiling.

#include "platform/activation/Supervisor.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "tests/support/DescriptorLimit.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/RawLineClient.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kv::activation::Supervisor;
using kv::activation::SupervisorOptions;
using kv::activation::SupervisorPaths;
using kv::activation::SupervisorStatus;

using CommandClient = kv::testing::RawLineClient;

TEST(SupervisorCommandSocket, AtTheDescriptorCeilingCommandsAreRefusedAtOnceThenServedAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs the extension as root";
    if (kv::testing::LoweredDescriptorLimit::runtimeNeedsDescriptors())
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own at the descriptor ceiling";
    kv::testing::TempDir dir;
    const auto program = dir.path() / "extension";
    std::ofstream(program) << "#!/bin/sh\nexec sleep 600\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    SupervisorOptions options;
    options.runDirectory = dir.path() / "run";
    options.extensionProgram = program;
    options.cleanupAfterExit = false;
    options.readyTimeout = 120s;  // the stand-in never reports ready: the socket serves meanwhile
    options.stopTimeout = 5s;
    const auto socket = SupervisorPaths{options.runDirectory}.commandSocket();
    Supervisor supervisor(options);
    std::packaged_task<int()> run([&] { return supervisor.run([](SupervisorStatus) {}); });
    auto ended = run.get_future();
    // Asked to stop and joined however the test ends.
    struct Running {
        std::filesystem::path socket;
        std::thread thread;
        ~Running() {
            CommandClient stop;
            if (stop.connect(socket)) stop.answers("stop");
            thread.join();
        }
    } running{socket, std::thread(std::move(run))};

    ASSERT_TRUE(kv::testing::pollUntil([&] {
        CommandClient probe;
        // Closed on the supervisor's side too: no descriptor of it frees up under the ceiling.
        return probe.connect(socket) && probe.answers("status") && probe.closedWithin(5s);
    }));
    std::vector<CommandClient> refused(3);
    CommandClient afterwards;
    {
        kv::testing::LoweredDescriptorLimit ceiling;
        if (!ceiling.ok()) GTEST_SKIP() << "cannot lower the descriptor limit";
        for (auto& client : refused) {
            ASSERT_TRUE(client.connect(socket));
            EXPECT_TRUE(client.closedWithin(1s)) << "the connection waits in the backlog";
        }
    }
    ASSERT_TRUE(afterwards.connect(socket));
    EXPECT_TRUE(afterwards.answers("status"));

    CommandClient stop;
    ASSERT_TRUE(stop.connect(socket));
    EXPECT_TRUE(stop.answers("stop"));
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
}

}  // namespace
