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

#include "platform/bpf/ConnectPrograms.hpp"
#include "tests/platform/netext/CopyRelay.hpp"
#include "tests/platform/netext/CaptureFixture.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/LogCapture.hpp"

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
        return start(testing::forApplications(std::move(settings), std::move(applications)), watchingGroup());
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

    /// The marks `program`'s sockets get in `ns`: a TCP socket after its connect, a UDP socket
    /// where it is created and after its connect ("0x0 0x0 0x0" for sockets left alone).
    static std::string marks(const testing::TestNamespace& ns, const std::string& program) {
        auto run = ns.exec({program, "-c",
                            "import socket\n"
                            "t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
                            "t.settimeout(3)\n"
                            "t.connect_ex(('127.0.0.1', 9))\n"
                            "u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                            "created = u.getsockopt(socket.SOL_SOCKET, 36)\n"
                            "u.connect(('::1', 9))\n"
                            "print(hex(t.getsockopt(socket.SOL_SOCKET, 36)), hex(created), "
                            "hex(u.getsockopt(socket.SOL_SOCKET, 36)))\n"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return run.output.substr(0, run.output.find('\n'));
    }

    /// Connects to 10.77.0.2:8080 with python3, then with the named application: true when the
    /// named application's connection is the next flow offered and python3's is not (it would
    /// have been accepted first).
    bool onlyTheNamedIsCaptured() {
        const auto before = provider_->flows().size();
        for (const auto& program : {std::string("python3"), named_}) {
            auto run = ns_->exec(
                {program, "-c", "import socket\nsocket.create_connection(('10.77.0.2', 8080), timeout=5).close()\n"});
            EXPECT_EQ(run.exitCode, 0) << run.output;
        }
        if (!provider_->waitForFlows(before + 1)) return false;
        return testing::lastPathComponent(provider_->flows()[before].path) == kNamedApp;
    }

    std::string probeUdp(const std::string& program) {
        auto run = ns_->exec({program, "-c", kQuicProbe, "connected"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return run.output.substr(0, run.output.find(' '));
    }

    /// TCP to 10.77.0.2:8080 captured and UDP to 10.77.0.2:4433 refused, for `applications`.
    static NETransparentProxyNetworkSettings blockAndProxyRules(std::vector<std::string> applications) {
        auto settings = captureSettings({captureRule("10.77.0.2", "8080", 32)});
        settings.refusedUDPRules.push_back(captureRule("10.77.0.2", "4433", 32, NENetworkRuleProtocol::UDP));
        return testing::forApplications(std::move(settings), std::move(applications));
    }

    testing::TempDir dir_{"kv-narrow"};
    std::string named_;
};

/// Another capture in a namespace of its own, whose kernel programs watch the same cgroup.
struct Neighbour {
    std::unique_ptr<testing::TestNamespace> ns;
    std::unique_ptr<testing::NamespaceThread> thread;
    std::shared_ptr<testing::RecordingProvider> provider = std::make_shared<testing::RecordingProvider>();
    std::unique_ptr<TunnelHost> host;

    /// Nothing (with the reason) where the namespace cannot be made or the capture not started.
    static std::unique_ptr<Neighbour> start(const testing::TestCgroup& cgroup,
                                            NETransparentProxyNetworkSettings settings, std::string& reason) {
        auto neighbour = std::make_unique<Neighbour>();
        neighbour->ns = testing::TestNamespace::create(reason);
        if (!neighbour->ns) return nullptr;
        neighbour->ns->setCgroup(cgroup.wrap({}));
        neighbour->thread = std::make_unique<testing::NamespaceThread>(*neighbour->ns);
        neighbour->provider->settings = std::move(settings);
        TunnelHostOptions options;
        options.connectPrograms = cgroup.connectPrograms(options.ownersAbsent);
        neighbour->thread->call([&] {
            auto provider = neighbour->provider;
            neighbour->host =
                std::make_unique<TunnelHost>(neighbour->thread->io(), kv::testing::systemClock(),
                                             kv::testing::withCopyRelay(options), [provider] { return provider; });
            return 0;
        });
        auto started = std::make_shared<std::promise<std::optional<kv::Error>>>();
        neighbour->host->startTunnel({}, [started](std::optional<kv::Error> error) { started->set_value(error); });
        auto result = started->get_future();
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            reason = "the neighbour did not start";
        } else if (auto error = result.get()) {
            reason = "the neighbour did not start: " + error->text();
        } else {
            return neighbour;
        }
        return nullptr;
    }

    ~Neighbour() {
        if (thread)
            thread->call([&] {
                host.reset();
                return 0;
            });
    }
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

// Under a rule for every application and one for the named application, TCP to 10.77.0.2:8080
// from sockets bound to a device (v1, which holds the address), or carrying a mark of their own,
// or neither. A socket bound to a device connects as without the capture; one with its own mark
// keeps it and is routed by it (here: prohibited); the others are captured.
TEST_F(CaptureNarrowingTest, BoundToADeviceOrMarkedByTheApplicationSocketsKeepTheirOwnRoute) {
    addHttpServer("10.77.0.2", 8080);
    // Mark 0x77 is prohibited; the local table moves behind that rule so that it applies here.
    for (const auto& rule : std::vector<std::vector<std::string>>{{"add", "pref", "5", "fwmark", "0x77", "prohibit"},
                                                                  {"add", "pref", "10", "lookup", "local"},
                                                                  {"del", "pref", "0"}}) {
        std::vector<std::string> command{"ip", "-n", ns_->name(), "rule"};
        command.insert(command.end(), rule.begin(), rule.end());
        auto result = testing::runCommand(command);
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }
    auto settings = testing::forApplications(captureSettings({captureRule("10.77.0.2", "8080", 32)}), {kNamedApp});
    settings.includedNetworkRules = kEveryTcpConnectionOfAnyApp;
    ASSERT_EQ(start(settings, watchingGroup()), std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;

    struct Case {
        bool named;
        const char* device;  // "": not bound
        const char* ownMark;
        const char* outcome;  // the socket's mark after its connect, then the echo or the error (its start)
        bool offered;
    };
    const Case cases[] = {
        {false, "", "0", "0x0 echoed", true},
        {true, "", "0", "0x6b800010 echoed", true},
        {false, "v1", "0", "0x6b800000 echoed", false},
        {true, "v1", "0", "0x6b800000 echoed", false},
        {true, "", "0x77", "0x77 EACCES", false},
        {true, "v1", "0x77", "0x77 E", false},  // with its device, the route's error differs
    };
    const char* const script =
        "import errno, socket, sys\n"
        "s = socket.socket()\n"
        "if sys.argv[1]:\n"
        "    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, sys.argv[1].encode())\n"
        "if int(sys.argv[2], 0):\n"
        "    s.setsockopt(socket.SOL_SOCKET, 36, int(sys.argv[2], 0))\n"
        "s.settimeout(5)\n"
        "try:\n"
        "    s.connect(('10.77.0.2', 8080))\n"
        "except OSError as e:\n"
        "    print(hex(s.getsockopt(socket.SOL_SOCKET, 36)), errno.errorcode.get(e.errno, e))\n"
        "    sys.exit(0)\n"
        "s.sendall(b'POST / HTTP/1.1\\r\\nHost: t\\r\\nContent-Length: 4\\r\\nConnection: close\\r\\n\\r\\nnear')\n"
        "data = b''\n"
        "while not data.endswith(b'near'):\n"
        "    chunk = s.recv(4096)\n"
        "    if not chunk:\n"
        "        break\n"
        "    data += chunk\n"
        "print(hex(s.getsockopt(socket.SOL_SOCKET, 36)), 'echoed' if data.endswith(b'near') else data)\n";
    std::size_t offered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.named ? kNamedApp : "python3") << " device '" << c.device << "' mark " << c.ownMark);
        auto run = ns_->exec({c.named ? named_ : std::string("python3"), "-c", script, c.device, c.ownMark}, 30s);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_TRUE(run.output.starts_with(c.outcome)) << run.output;
        if (c.offered) {
            EXPECT_TRUE(provider_->waitForFlows(++offered));
        } else {
            EXPECT_EQ(provider_->flows().size(), offered) << "offered";
        }
    }
}

// A group whose applications the kernel cannot tell apart ("*") is applied for every application
// at its addresses, and the apply says that hosts reached at other addresses are not decided by
// it; the named group beside it stays narrowed.
TEST_F(CaptureNarrowingTest, AGroupTheKernelCannotTellApartSaysWhatItLeavesUndecided) {
    addHttpServer("10.77.0.2", 8080);
    testing::LogCapture log(kv::log::Logger::named("extension"), kv::log::Level::info);
    auto settings = testing::forApplications(captureSettings({captureRule("10.77.0.2", "8080", 32)}), {"curl", "*"});
    settings.applicationRules.push_back(
        testing::forApplications(captureSettings({captureRule("10.77.0.2", "9", 32)}), {kNamedApp})
            .applicationRules.front());
    ASSERT_EQ(start(settings, watchingGroup()), std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
    EXPECT_TRUE(
        log.contains("capture: the kernel cannot tell apart the applications of the rules of curl, *: the "
                     "pattern '*' names every application; they are applied for every application at the "
                     "addresses they name"))
        << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(log.contains("a host they target reached at another address is not decided by them"));
    EXPECT_TRUE(
        log.contains("capture: only the connections of the applications the rules name are captured by their "
                     "rules (" +
                     std::string(kNamedApp) + ")"));
    auto run = ns_->exec(
        {"python3", "-c", "import socket\nsocket.create_connection(('10.77.0.2', 8080), timeout=5).close()\n"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(provider_->waitForFlows(1)) << "the group's address is captured for every application";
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
        auto next = testing::forApplications(settings, applications);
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

// A capture in another namespace, whose kernel programs watch the same cgroup, with rules that
// name nothing, another application or this one: the rules here hold for TCP and UDP all the
// same, and the sockets of an application no rule here names carry no mark, here or in a
// namespace without a capture.
TEST_F(CaptureNarrowingTest, ANeighbourInAnotherNamespaceChangesNothingHere) {
    addHttpServer("10.77.0.2", 8080);
    ASSERT_EQ(start(blockAndProxyRules({kNamedApp}), watchingGroup()), std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
    std::string reason;
    auto bare = testing::TestNamespace::create(reason);
    ASSERT_TRUE(bare) << reason;
    bare->setCgroup(cgroup_->wrap({}));
    // The interpreter under its own name, as the kernel sees it.
    const auto python = std::filesystem::canonical("/usr/bin/python3").filename().string();
    const std::string marked = "0x6b800010 0x6b800010 0x6b800010", unmarked = "0x0 0x0 0x0";

    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> neighbourNames;  // nothing: no neighbour
    };
    const std::vector<Case> cases = {{"no neighbour", std::nullopt},
                                     {"a neighbour without rules", std::vector<std::string>{}},
                                     {"a neighbour naming another application", std::vector<std::string>{python}},
                                     {"a neighbour naming this one", std::vector<std::string>{kNamedApp}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Neighbour> neighbour;
        if (c.neighbourNames) {
            neighbour = Neighbour::start(
                *cgroup_, c.neighbourNames->empty() ? captureSettings({}) : blockAndProxyRules(*c.neighbourNames),
                reason);
            ASSERT_TRUE(neighbour) << reason;
        }
        EXPECT_TRUE(onlyTheNamedIsCaptured());
        EXPECT_EQ(probeUdp(named_), "refused");
        EXPECT_EQ(probeUdp("python3"), "arrived");
        EXPECT_EQ(marks(*ns_, named_), marked);
        EXPECT_EQ(marks(*ns_, "python3"), unmarked);
        EXPECT_EQ(marks(*bare, named_), unmarked);
        EXPECT_EQ(marks(*bare, "python3"), unmarked);
        // The neighbour's own programs do run, in its namespace.
        if (neighbour && !c.neighbourNames->empty()) {
            EXPECT_EQ(marks(*neighbour->ns, c.neighbourNames->front() == kNamedApp ? named_ : "python3"), marked);
        }
    }
}

// Once the tunnel stops, no socket gets a mark; once the host is gone, none of its programs is
// attached.
// The kernel refuses the scope's programs: the rules that name an application capture every
// application's connections, as without the scope, and the notes still name each of them.
TEST_F(CaptureNarrowingTest, WhereTheKernelRefusesTheScopeEveryApplicationIsCapturedAndNamed) {
    addHttpServer("10.77.0.2", 8080);
    TunnelHostOptions options;
    std::string reason;
    options.connectPrograms =
        bpf::jobsOf(bpf::ConnectPrograms::attach(cgroup_->path(), reason, {}, [](bpf::ConnectPrograms::Part part) {
            return part == bpf::ConnectPrograms::Part::scope;
        }));
    if (!options.connectPrograms) GTEST_SKIP() << reason;
    ASSERT_EQ(start(blockAndProxyRules({kNamedApp}), options), std::nullopt);
    ASSERT_EQ(kernelProgramOff(), std::nullopt) << "the notes went with the scope";

    const auto python = std::filesystem::canonical("/usr/bin/python3").filename().string();
    std::size_t offered = 0;
    for (const auto& [program, name] :
         {std::pair{std::string("python3"), python}, std::pair{named_, std::string(kNamedApp)}}) {
        SCOPED_TRACE(name);
        auto run = ns_->exec(
            {program, "-c", "import socket\nsocket.create_connection(('10.77.0.2', 8080), timeout=5).close()\n"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        ASSERT_TRUE(provider_->waitForFlows(++offered)) << "a connection was not captured";
        EXPECT_EQ(testing::lastPathComponent(provider_->flows().back().path), name);
    }
    EXPECT_EQ(marks(*ns_, named_), "0x0 0x0 0x0");
}

TEST_F(CaptureNarrowingTest, NothingActsOnceTheTunnelStopsAndNothingStaysOnceTheHostEnds) {
    ASSERT_EQ(start(blockAndProxyRules({kNamedApp}), watchingGroup()), std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
    EXPECT_EQ(marks(*ns_, named_), "0x6b800010 0x6b800010 0x6b800010");
    const auto attached = cgroup_->attachedLinks();
    if (attached) {
        EXPECT_GT(*attached, 0u);
    }

    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_EQ(marks(*ns_, named_), "0x0 0x0 0x0");
    EXPECT_EQ(probeUdp(named_), "arrived");

    thread_->call([&] {
        host_.reset();
        return 0;
    });
    if (!attached) GTEST_SKIP() << "bpftool cannot list the links";
    EXPECT_EQ(cgroup_->attachedLinks(), 0u);
}

}  // namespace
}  // namespace kv::netext
