// Applications that no rule names connect as without the capture: the kernel's connect-time
// program marks their sockets, in a namespace and a cgroup v2 group of the test's own. A copy
// of the Python interpreter under another name stands for the application the rules name.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "tests/platform/netext/CaptureFixture.hpp"
#include "tests/support/Files.hpp"

namespace kv::netext {
namespace {

using namespace std::chrono_literals;
using testing::captureRule;
using testing::captureSettings;

const std::vector<NENetworkRule> kEveryTcpConnectionOfAnyApp = {captureRule("0.0.0.1", "0", 0),
                                                                captureRule("::1", "0", 0)};
constexpr const char* kNamedApp = "kvnamed";

/// Sends one QUIC-sized datagram to 10.77.0.2:4433 from a connected (or unconnected) socket
/// and says what came of it: "refused", "arrived" (at a socket the script binds there) or
/// "nothing", then the seconds it took.
const char* const kQuicProbe =
    "import errno, select, socket, sys, time\n"
    "r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "r.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "r.bind(('10.77.0.2', 4433))\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "connected = sys.argv[1] == 'connected'\n"
    "if connected:\n"
    "    s.connect(('10.77.0.2', 4433))\n"
    "started = time.monotonic()\n"
    "def done(what):\n"
    "    print(what, round(time.monotonic() - started, 3))\n"
    "    sys.exit(0)\n"
    "try:\n"
    "    if connected:\n"
    "        s.send(b'q' * 1200)\n"
    "    else:\n"
    "        s.sendto(b'q' * 1200, ('10.77.0.2', 4433))\n"
    "except OSError:\n"
    "    done('refused')\n"
    "ready, _, _ = select.select([r, s], [], [], 3)\n"
    "if s in ready:\n"
    "    try:\n"
    "        s.recv(16)\n"
    "    except OSError as e:\n"
    "        done('refused' if e.errno == errno.ECONNREFUSED else 'error %d' % e.errno)\n"
    "done('arrived' if r in ready else 'nothing')\n";

class CaptureNarrowingTest : public CgroupCaptureTest {
protected:
    void SetUp() override {
        CgroupCaptureTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The named application: the interpreter under a name of its own.
        std::error_code ec;
        const auto python = std::filesystem::canonical("/usr/bin/python3", ec);
        if (ec) GTEST_SKIP() << "no /usr/bin/python3";
        std::filesystem::copy_file(python, dir_ / kNamedApp, ec);
        ASSERT_FALSE(ec) << ec.message();
        named_ = (dir_ / kNamedApp).string();
    }

    /// Captures with the kernel's program on the test's group; the rules name `applications`.
    std::optional<kv::Error> startNarrowed(NETransparentProxyNetworkSettings settings,
                                           std::vector<std::string> applications = {kNamedApp}) {
        settings.applications = std::move(applications);
        return start(std::move(settings), watchingGroup());
    }

    /// curl's exit code, output and the time it took as curl measures it (without the start of
    /// the process, which a loaded machine makes long).
    struct Timed {
        testing::CommandResult result;
        double took = 0;
    };
    Timed curl(std::vector<std::string> arguments) {
        std::vector<std::string> argv{"curl", "-g", "-s", "-S", "--max-time", "20", "-w", "\ntook=%{time_total}\n"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Timed timed{ns_->exec(argv, 30s)};
        auto& output = timed.result.output;
        const auto mark = output.find("\ntook=");
        if (mark != std::string::npos) {
            const auto end = output.find('\n', mark + 1);
            timed.took = std::atof(output.substr(mark + 6, end - mark - 6).c_str());
            output.erase(mark, end - mark + 1);
        } else {
            timed.took = 1e9;
        }
        return timed;
    }

    testing::TempDir dir_{"kv-narrow"};
    std::string named_;
};

TEST_F(CaptureNarrowingTest, OtherApplicationsConnectAsWithoutTheCapture) {
    // fd77:dead::2 drops every connection request: its connects are never answered, as on a
    // network whose IPv6 is broken.
    auto address = testing::runCommand({"ip", "-n", ns_->name(), "addr", "add", "fd77:dead::2/128", "dev", "lo"});
    ASSERT_EQ(address.exitCode, 0) << address.output;
    auto drop = ns_->exec({"nft",
                           "add table inet kvdead; add chain inet kvdead in { type filter hook input priority 0; }; "
                           "add rule inet kvdead in ip6 daddr fd77:dead::2 tcp dport 8080 drop"});
    ASSERT_EQ(drop.exitCode, 0) << drop.output;
    addHttpServer("10.77.0.2", 8080);
    addHttpServer("fd77::2", 8080);
    const std::vector<std::string> dualStack{"--resolve", "dual.test:8080:[fd77:dead::2],10.77.0.2", "--data-binary",
                                             "dual", "http://dual.test:8080/"};
    auto before = curl(dualStack);
    ASSERT_EQ(before.result.output, "dual") << "happy eyeballs without the capture";

    ASSERT_EQ(startNarrowed(captureSettings(kEveryTcpConnectionOfAnyApp)), std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;

    auto during = curl(dualStack);
    EXPECT_EQ(during.result.exitCode, 0) << during.result.output;
    EXPECT_EQ(during.result.output, "dual");
    EXPECT_LT(during.took, 1.0);
    std::cout << fmt::format("dual-stack name, dead IPv6: {:.3f} s without the capture, {:.3f} s with it\n",
                             before.took, during.took);

    // A closed port is refused where the application connects (curl: "Couldn't connect").
    auto closed = curl({"http://10.77.0.2:9/"});
    EXPECT_EQ(closed.result.exitCode, 7) << closed.result.output;
    EXPECT_LT(closed.took, 1.0);
    EXPECT_TRUE(provider_->flows().empty()) << "a connection of an application no rule names was offered";

    // The named application's connections, over IPv4 and IPv6, still are captured.
    auto named = ns_->exec({named_, "-c",
                            "import socket\n"
                            "for host in ('10.77.0.2', 'fd77::2'):\n"
                            "    socket.create_connection((host, 8080), timeout=5).close()\n"});
    EXPECT_EQ(named.exitCode, 0) << named.output;
    ASSERT_TRUE(provider_->waitForFlows(2));
    for (const auto& flow : provider_->flows()) EXPECT_EQ(testing::lastPathComponent(flow.path), kNamedApp);
}

TEST_F(CaptureNarrowingTest, OnlyTheNamedApplicationsUdpIsRefused) {
    auto settings = captureSettings({});
    settings.refusedUDPRules.push_back(captureRule("10.77.0.2", "4433", 32, NENetworkRuleProtocol::UDP));
    ASSERT_EQ(startNarrowed(settings), std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;

    auto probe = [&](const std::string& program, const char* mode) {
        auto run = ns_->exec({program, "-c", kQuicProbe, mode});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return run.output;
    };
    for (const char* mode : {"connected", "unconnected"}) {
        SCOPED_TRACE(mode);
        // Another program's datagrams leave as without the capture, the first one included.
        EXPECT_TRUE(probe("python3", mode).starts_with("arrived ")) << probe("python3", mode);
    }
    const auto named = probe(named_, "connected");
    ASSERT_TRUE(named.starts_with("refused ")) << named;
    EXPECT_LT(std::stod(named.substr(8)), 1.0) << named;
}

// Patterns as the rule engine reads them: a trailing "*", else a leading one, else the first.
// One capture, applied again for each case: names of an earlier apply do not linger.
TEST_F(CaptureNarrowingTest, PatternsNameApplicationsAsTheRulesDo) {
    addHttpServer("10.77.0.2", 8080);
    const auto settings = captureSettings({captureRule("10.77.0.2", "8080", 32)});
    ASSERT_EQ(startNarrowed(settings, {"zz*"}), std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"kvnamed"}, true},  {{"kvname"}, false},       {{"kvn*"}, true},   {{"zz*"}, false},
        {{"*named"}, true},   {{"kvn*x"}, false},        {{"kv*med"}, true}, {{"*amedx"}, false},
        {{"kvnamed*"}, true}, {{"curl", "*amed"}, true}, {{"curl"}, false},
    };
    std::size_t offered = 0;
    for (const auto& [applications, wanted] : cases) {
        SCOPED_TRACE(applications.back());
        auto next = settings;
        next.applications = applications;
        auto applied = std::make_shared<std::promise<std::optional<kv::Error>>>();
        provider_->setTunnelNetworkSettings(next,
                                            [applied](std::optional<kv::Error> error) { applied->set_value(error); });
        auto result = applied->get_future();
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(result.get(), std::nullopt);
        auto run =
            ns_->exec({named_, "-c", "import socket\nsocket.create_connection(('10.77.0.2', 8080), 5).close()\n"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        if (wanted) {
            ASSERT_TRUE(provider_->waitForFlows(++offered));
        } else {
            EXPECT_EQ(provider_->flows().size(), offered);
        }
    }
}

}  // namespace
}  // namespace kv::netext
