// The capture's table and divert routing: gone with a stop or a dead process, removed by the
// next extension or the clean-up, and loadable with only the extension's capabilities.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>

#include "platform/activation/Capabilities.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/netext/NftablesRules.hpp"
#include "platform/netext/SocketMark.hpp"
#include "tests/platform/netext/CaptureFixture.hpp"
#include "tests/support/Files.hpp"

namespace kv::netext {
namespace {

using namespace std::chrono_literals;
using testing::captureRule;
using testing::captureSettings;

/// A child in the namespace that loads `settings` as the capture table and holds it until it is
/// killed: its pid once the table is loaded, or -1.
pid_t holdTableInChild(const testing::TestNamespace& ns, const NETransparentProxyNetworkSettings& settings,
                       const CaptureRulesetConfig& config) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        if (!ns.enter()) ::_exit(1);
        NftablesRules rules({});
        if (rules.removeStale() || rules.load(compileCaptureRules(settings), config)) ::_exit(2);
        char one = '1';
        if (::write(ready[1], &one, 1) != 1) ::_exit(3);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char signal = 0;
    const bool loaded = child > 0 && ::read(ready[0], &signal, 1) == 1;
    ::close(ready[0]);
    if (child > 0 && !loaded) ::waitpid(child, nullptr, 0);
    return loaded ? child : -1;
}

TEST_F(CaptureTest, TableGoesWithStopAndWithTheProcess) {
    // A table left by an extension that did not own it (older run, manual) is replaced at start.
    ASSERT_EQ(ns_->exec({"nft", "add", "table", "inet", "kestrelvane"}).exitCode, 0);
    ASSERT_EQ(ns_->exec({"nft", "add", "chain", "inet", "kestrelvane", "stale"}).exitCode, 0);
    ASSERT_EQ(start(captureSettings({captureRule("0.0.0.1", "53", 0, NENetworkRuleProtocol::UDP)})), std::nullopt);
    auto listing = ns_->exec({"nft", "list", "table", "inet", "kestrelvane"});
    EXPECT_EQ(listing.output.find("chain stale"), std::string::npos);
    EXPECT_NE(listing.output.find("flags owner"), std::string::npos);
    EXPECT_NE(ns_->exec({"ip", "rule"}).output.find("lookup 27510"), std::string::npos);
    stop();
    EXPECT_FALSE(ns_->hasTable());
    EXPECT_EQ(ns_->exec({"ip", "rule"}).output.find("lookup 27510"), std::string::npos);

    // A process that dies holding the table takes it along.
    CaptureRulesetConfig config;
    config.bypassMark = bypassMark();
    config.tcpPort4 = 4000;
    const pid_t child = holdTableInChild(*ns_, captureSettings({captureRule("10.77.0.2", "80", 32)}), config);
    ASSERT_GT(child, 0) << "the child could not load the table";
    EXPECT_TRUE(ns_->hasTable());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(ns_->hasTable());

    // Started again, the capture comes back.
    auto restarted = std::make_shared<std::promise<std::optional<kv::Error>>>();
    host_->startTunnel({}, [restarted](std::optional<kv::Error> error) { restarted->set_value(error); });
    auto restartResult = restarted->get_future();
    ASSERT_EQ(restartResult.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(restartResult.get(), std::nullopt);
    EXPECT_TRUE(ns_->hasTable());
}

TEST_F(CaptureTest, RemovingAStaleTableBeforeALoadKeepsTheDivertRouting) {
    // A start that failed after the stale cleanup, then a start that loads: the routing of
    // the diverted UDP is in place again with the table.
    auto routed = [&] { return ns_->exec({"ip", "rule"}).output.find("lookup 27510") != std::string::npos; };
    auto compiled = compileCaptureRules(captureSettings({captureRule("0.0.0.0", "53", 0, NENetworkRuleProtocol::UDP)}));
    CaptureRulesetConfig config;
    config.bypassMark = bypassMark();
    config.udpPort4 = 4001;
    auto result = thread_->call([&] {
        NftablesRules rules({});
        std::vector<std::optional<kv::Error>> steps;
        steps.push_back(rules.removeStale());
        steps.push_back(rules.load(compiled, config));
        steps.push_back(rules.removeStale());
        steps.push_back(rules.load(compiled, config));
        const bool routedAfterReload = routed();
        steps.push_back(rules.remove());
        return std::pair{steps, routedAfterReload};
    });
    for (const auto& step : result.first) EXPECT_EQ(step, std::nullopt);
    EXPECT_TRUE(result.second);
    EXPECT_FALSE(routed());
}

TEST_F(CaptureTest, TheNextExtensionRemovesTheDivertRoutingOfAKilledOne) {
    // The table goes with a killed process; its divert routing (IPv4 and IPv6 rule and route)
    // stays behind until the next extension starts, which removes it before it listens.
    auto leftovers = [&] {
        std::string found;
        for (const char* family : {"-4", "-6"}) {
            found += ns_->exec({"ip", family, "rule", "show", "pref", "27510"}).output;
            found += ns_->exec({"ip", family, "route", "show", "table", "27510"}).output;
        }
        return found;
    };
    CaptureRulesetConfig config;
    config.bypassMark = bypassMark();
    config.udpPort4 = 4001;
    config.udpPort6 = 4002;
    const pid_t child = holdTableInChild(*ns_,
                                         captureSettings({captureRule("0.0.0.0", "53", 0, NENetworkRuleProtocol::UDP),
                                                          captureRule("::", "53", 0, NENetworkRuleProtocol::UDP)}),
                                         config);
    ASSERT_GT(child, 0) << "the child could not load the table";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(ns_->hasTable());
    const std::string left = leftovers();
    ASSERT_NE(left.find("lookup 27510"), std::string::npos) << left;
    ASSERT_NE(left.find("local default dev lo"), std::string::npos) << left;

    // The extension in the namespace, until it says it listens (it has started no tunnel).
    testing::TempDir dir;
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const std::string runDir = "KESTRELVANE_RUN_DIR=" + (dir.path() / "run").string();
    const pid_t extension = ::fork();
    ASSERT_GE(extension, 0);
    if (extension == 0) {
        if (!ns_->enter() || ::dup2(output[1], 1) < 0 || ::dup2(output[1], 2) < 0) ::_exit(1);
        char* argv[] = {const_cast<char*>(KV_EXT_BINARY), nullptr};
        char* envp[] = {const_cast<char*>(runDir.c_str()), const_cast<char*>("KV_EXT_LOG_LEVEL=error"), nullptr};
        ::execve(KV_EXT_BINARY, argv, envp);
        ::_exit(1);
    }
    ::close(output[1]);
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (said.find("listening on") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{output[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buffer[512];
        const auto n = ::read(output[0], buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string afterStart = leftovers();
    ::kill(extension, SIGKILL);
    ::waitpid(extension, nullptr, 0);
    ::close(output[0]);
    ASSERT_NE(said.find("listening on"), std::string::npos) << said;
    EXPECT_EQ(afterStart, "") << said;
}

// The capabilities the supervisor and the systemd unit leave the extension are enough for
// everything it does as root: capture rules and divert routing, transparent, raw and marked
// sockets, an answer socket on a server's port 53, and process identity of another user's
// process. Each step runs in a child that dropped to that set, and names itself on failure.
TEST_F(CaptureTest, TheExtensionsCapabilitiesAreEnough) {
    const auto plan = activation::planCapabilities(activation::extensionCapabilities());
    if (plan.keep != activation::extensionCapabilities()) GTEST_SKIP() << "this test does not hold all of the set";

    // Another user's process, started from a fresh program so that its /proc entries are its own.
    int execd[2];
    ASSERT_EQ(::pipe2(execd, O_CLOEXEC), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(1);
    }
    ::close(execd[1]);
    char ignored;
    ASSERT_EQ(::read(execd[0], &ignored, 1), 0) << "the other user's process did not start";
    ::close(execd[0]);

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto fail = [&](const char* step) {
            std::string text = std::string(step) + ": " + std::strerror(errno);
            [[maybe_unused]] auto written = ::write(report[1], text.data(), text.size());
            ::_exit(1);
        };
        if (!ns_->enter()) fail("enter the namespace");
        if (activation::applyCapabilities(plan) != 0) fail("drop capabilities");
        if (::prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0) != 0) fail("CAP_SYS_ADMIN still bounded");
        if (activation::planCapabilities(~activation::CapabilityMask{0}).keep != plan.keep)
            fail("more capabilities held");

        NftablesRules rules({});
        auto compiled = compileCaptureRules(captureSettings(
            {captureRule("0.0.0.0", "53", 0, NENetworkRuleProtocol::UDP), captureRule("10.77.0.2", "80", 32)}));
        CaptureRulesetConfig config;
        config.bypassMark = bypassMark();
        config.tcpPort4 = 4000;
        config.udpPort4 = 4001;
        if (rules.removeStale() || rules.load(compiled, config)) fail("capture rules and divert routing");

        UniqueFd answer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int on = 1;
        if (::setsockopt(answer.get(), SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0) fail("IP_TRANSPARENT");
        if (markSocket(answer.get())) fail("SO_MARK");
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(53);
        ::inet_pton(AF_INET, "198.51.100.7", &server.sin_addr);
        if (::bind(answer.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            fail("bind a server's port 53");
        UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
        if (!raw) fail("raw socket");

        const std::string proc = "/proc/" + std::to_string(other);
        char target[4096];
        const auto length = ::readlink((proc + "/exe").c_str(), target, sizeof target);
        if (length <= 0 || !std::string_view(target, static_cast<std::size_t>(length)).ends_with("sleep"))
            fail("read exe");
        DIR* fds = ::opendir((proc + "/fd").c_str());
        if (!fds) fail("list fd");
        ::closedir(fds);
        if (::readlink((proc + "/fd/0").c_str(), target, sizeof target) <= 0) fail("read an fd link");

        if (rules.remove()) fail("remove the capture");
        ::_exit(0);
    }
    ::close(report[1]);
    std::string failure;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        failure.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << failure;
    EXPECT_FALSE(ns_->hasTable());
}

TEST_F(CaptureTest, CleanupRemovesWhatADeadExtensionLeft) {
    ASSERT_EQ(ns_->exec({"nft", "add", "table", "inet", "kestrelvane"}).exitCode, 0);
    ASSERT_EQ(ns_->exec({"ip", "rule", "add", "fwmark", "0x6b760002", "lookup", "27510", "pref", "27510"}).exitCode, 0);
    auto error = thread_->call([] { return cleanupCapture(); });
    EXPECT_EQ(error, std::nullopt);
    EXPECT_FALSE(ns_->hasTable());
    EXPECT_EQ(ns_->exec({"ip", "rule"}).output.find("lookup 27510"), std::string::npos);
}

}  // namespace
}  // namespace kv::netext
