// The local supervisor's command socket at the process's descriptor ceiling.

#include "platform/activation/Supervisor.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "tests/support/DescriptorLimit.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kv::activation::Supervisor;
using kv::activation::SupervisorOptions;
using kv::activation::SupervisorPaths;
using kv::activation::SupervisorStatus;

/// A command connection over a plain socket, made before it connects so that connecting
/// needs no new descriptor.
class CommandClient {
public:
    CommandClient() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval limit{10, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    bool connect(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    /// The answer to `command`, or nothing.
    std::optional<nlohmann::json> ask(const std::string& command) {
        const std::string line = nlohmann::json{{"command", command}}.dump() + "\n";
        if (::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return std::nullopt;
        std::string answer;
        char c;
        while (::recv(fd_.get(), &c, 1, 0) == 1) {
            if (c == '\n') return nlohmann::json::parse(answer, nullptr, false);
            answer += c;
        }
        return std::nullopt;
    }
    /// Whether the supervisor closes the connection within `timeout` without a word.
    bool closedWithin(std::chrono::milliseconds timeout) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        char c;
        auto n = ::recv(fd_.get(), &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    kv::UniqueFd fd_;
};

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
            if (stop.connect(socket)) stop.ask("stop");
            thread.join();
        }
    } running{socket, std::thread(std::move(run))};

    ASSERT_TRUE(kv::testing::pollUntil([&] {
        CommandClient probe;
        auto answer = probe.connect(socket) ? probe.ask("status") : std::nullopt;
        // Closed on the supervisor's side too: no descriptor of it frees up under the ceiling.
        return answer && answer->value("ok", false) && probe.closedWithin(5s);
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
    auto status = afterwards.ask("status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value("ok", false), true);

    CommandClient stop;
    ASSERT_TRUE(stop.connect(socket));
    auto stopped = stop.ask("stop");
    EXPECT_TRUE(stopped && stopped->value("ok", false));
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
}

}  // namespace
