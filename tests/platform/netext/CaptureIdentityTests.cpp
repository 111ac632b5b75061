// Whose is a captured connection: the kernel's note taken where the process connected, against
// the /proc search, in a namespace and a cgroup v2 group of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <asio/post.hpp>

#include "platform/async/FileDescriptor.hpp"
#include "platform/netext/ConnectionIdentity.hpp"
#include "platform/netext/ConnectionNaming.hpp"
#include "platform/netext/ProgramAttachment.hpp"
#include "platform/proc/ProcessInfo.hpp"
#include "tests/platform/netext/CaptureFixture.hpp"
#include "tests/support/Wait.hpp"

namespace kv::netext {

namespace {

using namespace std::chrono_literals;
using testing::captureRule;
using testing::captureSettings;

/// The flow's application as the provider names it: from what the flow carries.
std::string appName(const NEFlowMetaData& metaData) {
    return proc::sourceAppName(
        proc::ProcessInfoCache::processInfo(metaData.sourceAppAuditToken, metaData.sourceAppPath));
}
std::string appName(const testing::FlowRecord& flow) { return appName(NEFlowMetaData{flow.token, flow.path}); }

/// The name /proc gives the program (symbolic links resolved, e.g. python3.11).
std::string programName(const std::string& path) {
    std::error_code ec;
    auto real = std::filesystem::canonical(path, ec);
    return ec ? path : real.filename().string();
}

/// Blocks the TCP flows of the program named `name` (closes them), hands back the others.
void blockProgram(testing::RecordingProvider& provider, std::string name) {
    provider.tcpHandler = [name](const std::shared_ptr<NEAppProxyTCPFlow>& flow) {
        if (appName(flow->metaData()) != name) return false;
        flow->closeReadWithError();
        flow->closeWriteWithError();
        return true;
    };
}

class CaptureIdentityTest : public CgroupCaptureTest {
protected:
    /// Starts capturing with the kernel's notes of the test's group (`atConnect`) or /proc alone.
    std::optional<kv::Error> startIdentifying(NETransparentProxyNetworkSettings settings, bool atConnect) {
        return start(std::move(settings), atConnect ? watchingGroup() : TunnelHostOptions{});
    }
};

TEST_F(CaptureIdentityTest, BothWaysNameTheProgramsOfTcpAndUdpFlows) {
    addHttpServer("10.77.0.2", 8080);
    addHttpServer("fd77::2", 8080);
    thread_->call([&] {
        dnsServers_.push_back(std::make_unique<testing::DnsServer>(
            thread_->io(), asio::ip::udp::endpoint(asio::ip::make_address("10.77.0.2"), 5300),
            std::array<std::uint8_t, 4>{10, 5, 5, 5}));
        return 0;
    });
    for (bool atConnect : {true, false}) {
        SCOPED_TRACE(atConnect ? "kernel notes" : "/proc");
        provider_ = std::make_shared<testing::RecordingProvider>();
        ASSERT_EQ(
            startIdentifying(captureSettings({captureRule("10.77.0.2", "8080", 32), captureRule("fd77::", "8080", 64),
                                              captureRule("10.77.0.2", "5300", 32, NENetworkRuleProtocol::UDP)}),
                             atConnect),
            std::nullopt);
        if (atConnect) {
            if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
        } else {
            EXPECT_TRUE(identification().starts_with("/proc")) << identification();
        }
        auto curl = ns_->exec({"curl", "-s", "-S", "--max-time", "10", "--data-binary", "x", "http://10.77.0.2:8080/"});
        EXPECT_EQ(curl.output, "x");
        auto curl6 =
            ns_->exec({"curl", "-g", "-s", "-S", "--max-time", "10", "--data-binary", "x", "http://[fd77::2]:8080/"});
        EXPECT_EQ(curl6.output, "x");
        // dig sends from a socket bound to any address.
        auto dig = ns_->exec({"dig", "+time=3", "+tries=1", "+short", "-p", "5300", "@10.77.0.2", "example.test", "A"});
        EXPECT_EQ(dig.output, "10.5.5.5\n");
        ASSERT_TRUE(provider_->waitForFlows(3, 30s));
        for (const auto& flow : provider_->flows()) {
            ASSERT_TRUE(flow.token.has_value());
            EXPECT_NE(flow.token->startTime, 0u);
            // Read while the flow was offered; the kernel's note names a program that has ended.
            const auto name = flow.path ? testing::lastPathComponent(flow.path) : appName(flow);
            EXPECT_EQ(name, flow.tcp ? "curl" : "dig");
        }
        thread_->call([&] {
            host_.reset();
            return 0;
        });
    }
}

// A program that connects, sends and ends at once is gone before its connection is accepted
// (here always): the kernel's note still names it, so its Block rule holds every time.
// The status line's identification is read when it is asked for: /proc once the kernel refuses
// the notes' programs as the tunnel starts, or once their links are detached while it runs; every
// application behind it once the kernel refuses the scope's programs.
TEST_F(CaptureIdentityTest, TheIdentificationSaysWhenTheNotesFallBack) {
    using Part = bpf::ConnectPrograms::Part;
    struct Case {
        const char* name;
        bool refusedAtStart;
        Part part;  // the part refused at start, or detached
        const char* starts;
        const char* says;
    };
    for (const auto& c :
         {Case{"refused as the tunnel starts", true, Part::notes, "/proc (", "the kernel refused to attach"},
          Case{"detached while it runs", false, Part::notes, "/proc (", "was detached"},
          Case{"the scope refused as the tunnel starts", true, Part::scope, "BPF (",
               "; every application (the kernel refused to attach"}}) {
        SCOPED_TRACE(c.name);
        TunnelHostOptions options;
        // The first attach goes through; the one at the tunnel's start is refused where asked.
        auto attaches = std::make_shared<std::atomic<int>>(0);
        options.connectPrograms = bpf::jobsOf(
            bpf::ConnectPrograms::attach(cgroup_->path(), options.ownersAbsent, {},
                                         [attaches, refuse = c.refusedAtStart, refused = c.part](Part part) {
                                             return refuse && part == refused && ++*attaches > 1;
                                         }));
        if (!options.connectPrograms) GTEST_SKIP() << options.ownersAbsent;
        const auto programs = options.connectPrograms.programs;
        ASSERT_EQ(start(captureSettings({captureRule("10.77.0.2", "8080", 32)}), options), std::nullopt);
        if (!c.refusedAtStart) {
            ASSERT_TRUE(identification().starts_with("BPF")) << identification();
            for (const auto& part : programs->stored()) {
                if (!part.name.starts_with(std::string(bpf::kStoredLinkPrefix) + "note_")) continue;
                bpf_attr detach{};
                detach.link_detach.link_fd = static_cast<std::uint32_t>(part.fd);
                ASSERT_EQ(::syscall(SYS_bpf, BPF_LINK_DETACH, &detach, sizeof detach), 0) << part.name;
            }
        }
        const auto text = identification();
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        stop();
        thread_->call([&] {
            host_.reset();
            return 0;
        });
    }
}

TEST_F(CaptureIdentityTest, AProgramThatSendsAndEndsAtOnceIsBlockedEveryTime) {
    addHttpServer("10.77.0.2", 8080);
    addHttpServer("fd77::2", 8080);
    blockProgram(*provider_, "bash");
    ASSERT_EQ(startIdentifying(
                  captureSettings({captureRule("10.77.0.2", "8080", 32), captureRule("fd77::", "8080", 64)}), true),
              std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
    // The host's loop is held while the programs run: every one has ended before its
    // connection is accepted.
    std::promise<void> release;
    auto released = release.get_future().share();
    asio::post(thread_->io(), [released] { released.wait_for(60s); });
    constexpr int kRuns = 20;
    for (const std::string address : {"10.77.0.2", "fd77::2"}) {
        for (int i = 0; i < kRuns; ++i)
            ns_->exec({"bash", "-c", "exec 3<>/dev/tcp/" + address + "/8080; printf report >&3"});
    }
    release.set_value();
    ASSERT_TRUE(provider_->waitForFlows(2 * kRuns, 30s));
    int named = 0;
    for (const auto& flow : provider_->flows()) named += appName(flow) == "bash";
    EXPECT_EQ(named, 2 * kRuns);
    EXPECT_EQ(servers_[0]->connections(), 0u);
    EXPECT_EQ(servers_[1]->connections(), 0u);
}

// A UDP datagram sent by a program that ends at once (its socket gone before the capture
// reads it) is named from the note of the send.
TEST_F(CaptureIdentityTest, ADatagramOfAProgramThatEndedIsNamed) {
    ASSERT_EQ(startIdentifying(captureSettings({captureRule("10.77.0.2", "53", 32, NENetworkRuleProtocol::UDP)}), true),
              std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
    auto sent = ns_->exec({"python3", "-c",
                           "import socket\n"
                           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                           "s.sendto(b'\\x12\\x34\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00"
                           "\\x01a\\x04test\\x00\\x00\\x01\\x00\\x01', ('10.77.0.2', 53))\n"},
                          60s);
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    ASSERT_TRUE(provider_->waitForFlows(1, 30s));
    EXPECT_EQ(appName(provider_->flows().front()), programName("/usr/bin/python3"));
}

// A flow carries its socket's user and group, as `meta skuid` and `meta skgid` match them: not
// the process's real ids (a daemon acting for a user), not what the process has when its
// connection is accepted (ids changed after the socket was made, a setgid program run after the
// connect). An IPv4 UDP socket, which no helper lets the program read, carries its sender's.
TEST_F(CaptureIdentityTest, AFlowCarriesItsSocketsUserAndGroup) {
    addHttpServer("10.77.0.2", 8080);
    addHttpServer("fd77::2", 8080);
    ASSERT_EQ(startIdentifying(captureSettings({captureRule("10.77.0.2", "8080", 32), captureRule("fd77::", "8080", 64),
                                                captureRule("10.77.0.2", "53", 32, NENetworkRuleProtocol::UDP),
                                                captureRule("fd77::", "53", 64, NENetworkRuleProtocol::UDP)}),
                               true),
              std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
    // A copy of sleep that runs with group 4333, in a folder every user may enter.
    const auto folder = std::filesystem::temp_directory_path() / ("kv-setgid-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    const auto setgid = folder / "kvsetgid";
    std::filesystem::copy_file("/bin/sleep", setgid, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(setgid.c_str(), 0, 4333), 0);
    ASSERT_EQ(::chmod(setgid.c_str(), 02755), 0);
    const std::string script =
        "import os, socket, sys\n"
        "query = "
        "b'\\x12\\x34\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x01a\\x04test\\x00\\x00\\x01\\x00\\x01'\n"
        "os.setgroups([])\n"
        "def make():\n"
        "    return [socket.socket(socket.AF_INET, socket.SOCK_STREAM), socket.socket(socket.AF_INET6, "
        "socket.SOCK_STREAM),\n"
        "            socket.socket(socket.AF_INET6, socket.SOCK_DGRAM), socket.socket(socket.AF_INET, "
        "socket.SOCK_DGRAM)]\n"
        "def use(s):\n"
        "    s[0].connect(('10.77.0.2', 8080)); s[0].send(b'x')\n"
        "    s[1].connect(('fd77::2', 8080)); s[1].send(b'x')\n"
        "    s[2].sendto(query, ('fd77::2', 53))\n"
        "    s[3].sendto(query, ('10.77.0.2', 53))\n"
        "mode = sys.argv[1]\n"
        "if mode == 'acting':\n"
        "    os.setresgid(0, 4331, 0); os.setresuid(0, 4321, 0); use(make())\n"
        "elif mode == 'made-before':\n"
        "    os.setresgid(0, 4331, 0); os.setresuid(0, 4321, 0); s = make()\n"
        "    os.setresuid(0, 0, 0); os.setresgid(0, 0, 0); use(s)\n"
        "else:\n"
        "    os.setresgid(4322, 4322, 4322); os.setresuid(4322, 4322, 4322)\n"
        "    s = make()[0]; s.connect(('10.77.0.2', 8080)); s.send(b'x')\n"
        "    os.set_inheritable(s.fileno(), True)\n"
        "    os.execv(sys.argv[2], [sys.argv[2], '5'])\n";

    struct Expected {
        bool tcp;
        bool v6;
        uid_t uid;
        gid_t gid;
    };
    struct Case {
        const char* mode;
        std::vector<Expected> flows;
    };
    const Case cases[] = {
        {"acting",
         {{true, false, 4321, 4331}, {true, true, 4321, 4331}, {false, true, 4321, 4331}, {false, false, 4321, 4331}}},
        {"made-before",
         {{true, false, 4321, 4331}, {true, true, 4321, 4331}, {false, true, 4321, 4331}, {false, false, 0, 0}}},
        {"exec", {{true, false, 4322, 4322}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto before = provider_->flows().size();
        if (std::string_view(c.mode) == "exec") {
            // The host's loop is held until the program has run the setgid one: its connection is
            // accepted while the process's group is 4333.
            std::promise<void> release;
            auto released = release.get_future().share();
            asio::post(thread_->io(), [released] { released.wait_for(60s); });
            auto run = std::async(std::launch::async, [&] {
                return ns_->exec({"python3", "-c", script, c.mode, setgid.string()}, 60s);
            });
            const bool ran = testing::pollUntil(
                [&] {
                    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                        std::ifstream comm(entry.path() / "comm");
                        std::string name;
                        if (comm && std::getline(comm, name) && name == "kvsetgid") return true;
                    }
                    return false;
                },
                30s, 10ms);
            release.set_value();
            auto result = run.get();
            ASSERT_TRUE(ran) << "the setgid program did not start: " << result.output;
            ASSERT_EQ(result.exitCode, 0) << result.output;
        } else {
            auto result = ns_->exec({"python3", "-c", script, c.mode}, 60s);
            ASSERT_EQ(result.exitCode, 0) << result.output;
        }
        ASSERT_TRUE(provider_->waitForFlows(before + c.flows.size(), 30s));
        const auto flows = provider_->flows();
        ASSERT_EQ(flows.size(), before + c.flows.size());
        for (const auto& want : c.flows) {
            SCOPED_TRACE(std::string(want.tcp ? "TCP" : "UDP") + (want.v6 ? "/IPv6" : "/IPv4"));
            auto found =
                std::find_if(flows.begin() + static_cast<std::ptrdiff_t>(before), flows.end(), [&](const auto& f) {
                    return f.tcp == want.tcp && (f.endpoint.hostname.find(':') != std::string::npos) == want.v6;
                });
            ASSERT_NE(found, flows.end());
            ASSERT_TRUE(found->token.has_value());
            EXPECT_EQ(found->token->uid, want.uid);
            EXPECT_EQ(found->group, std::optional<gid_t>(want.gid));
        }
    }
    std::filesystem::remove_all(folder);
}

// One program holds many connections while it makes many more to a blocked destination: every
// one of those is named, none reaches its server.
TEST_F(CaptureIdentityTest, HeldConnectionsDoNotLetNewOnesSlipPastTheirRule) {
    addHttpServer("10.77.0.2", 8080);
    addHttpServer("10.77.0.2", 9090);
    const auto python = programName("/usr/bin/python3");
    blockProgram(*provider_, python);
    ASSERT_EQ(startIdentifying(captureSettings({captureRule("10.77.0.2", "8080", 32)}), true), std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
    constexpr int kConnections = 2000;
    auto run = ns_->exec({"python3", "-c",
                          "import resource, socket, sys\n"
                          "n = int(sys.argv[1])\n"
                          "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
                          "resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 256), hard))\n"
                          "held = [socket.create_connection(('10.77.0.2', 9090)) for _ in range(n)]\n"
                          "for _ in range(n):\n"
                          "    try:\n"
                          "        s = socket.create_connection(('10.77.0.2', 8080))\n"
                          "        s.send(b'x')\n"
                          "        s.close()\n"
                          "    except OSError:\n"
                          "        pass\n"
                          "print(len(held))\n",
                          std::to_string(kConnections)},
                         120s);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, std::to_string(kConnections) + "\n");
    ASSERT_TRUE(provider_->waitForFlows(kConnections, 60s));
    int named = 0;
    for (const auto& flow : provider_->flows()) named += appName(flow) == python;
    EXPECT_EQ(named, kConnections);
    EXPECT_EQ(servers_[0]->connections(), 0u);
}

// The redirect changes a connection's source port where the translated connection would clash
// with one conntrack still holds: the same port connected lately to another captured address
// (common once many short connections have ended). The connection is still its program's, on
// both paths, and its Block rule holds.
TEST_F(CaptureIdentityTest, AConnectionWhoseSourcePortTheRedirectChangedIsStillNamed) {
    addHttpServer("10.77.0.2", 8080);
    addHttpServer("10.77.0.2", 8081);
    const auto python = programName("/usr/bin/python3");
    for (bool atConnect : {true, false}) {
        SCOPED_TRACE(atConnect ? "kernel notes" : "/proc");
        provider_ = std::make_shared<testing::RecordingProvider>();
        blockProgram(*provider_, python);
        ASSERT_EQ(startIdentifying(
                      captureSettings({captureRule("10.77.0.2", "8080", 32), captureRule("10.77.0.2", "8081", 32)}),
                      atConnect),
                  std::nullopt);
        if (atConnect) {
            if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
        }
        // One port, first to 8080 (blocked, closed), then to 8081: conntrack still holds the
        // first, whose translation the second would repeat.
        auto run = ns_->exec({"python3", "-c",
                              "import socket\n"
                              "def connect(port, to):\n"
                              "    s = socket.socket()\n"
                              "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                              "    s.bind(('10.77.0.1', port))\n"
                              "    s.settimeout(20)\n"
                              "    s.connect(('10.77.0.2', to))\n"
                              "    return s\n"
                              "def ask(s):\n"
                              "    try:\n"
                              "        s.send(b'x')\n"
                              "        return len(s.recv(10))\n"
                              "    except OSError:\n"
                              "        return 0\n"
                              "first = connect(0, 8080)\n"
                              "port = first.getsockname()[1]\n"
                              "ask(first)\n"
                              "first.close()\n"
                              "print(ask(connect(port, 8081)))\n"},
                             60s);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.output, "0\n");
        ASSERT_TRUE(provider_->waitForFlows(2, 30s));
        for (const auto& flow : provider_->flows()) EXPECT_EQ(appName(flow), python);
        EXPECT_EQ(servers_[1]->connections(), 0u);
        thread_->call([&] {
            host_.reset();
            return 0;
        });
    }
}

/// Starts `argv` inside the namespace with `fd` as its descriptor 3.
pid_t spawnWithDescriptor(const std::vector<std::string>& argv, int fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 3);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& arg : copy) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

/// A descriptor passed over the Unix socket `fd` (waits at most 30 s: a loaded machine starts
/// python slowly).
UniqueFd receiveDescriptor(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return UniqueFd();
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd, &message, MSG_CMSG_CLOEXEC) <= 0) return UniqueFd();
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS) return UniqueFd();
    int passed = -1;
    std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
    return UniqueFd(passed);
}

// A child connects and hands its socket to its parent (here the test) over a Unix socket, then
// ends: the connection is the child's, as the kernel saw it connect, although the parent holds it.
TEST_F(CaptureIdentityTest, ASocketHandedToTheParentIsNamedAfterTheChildThatConnected) {
    addHttpServer("10.77.0.2", 8080);
    ASSERT_EQ(startIdentifying(captureSettings({captureRule("10.77.0.2", "8080", 32)}), true), std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]), theirs(pair[1]);
    const auto argv = cgroup_->wrap({"ip", "netns", "exec", ns_->name(), "python3", "-c",
                                     "import socket\n"
                                     "s = socket.create_connection(('10.77.0.2', 8080))\n"
                                     "socket.send_fds(socket.socket(fileno=3), [b'x'], [s.fileno()])\n"});
    const pid_t child = spawnWithDescriptor(argv, theirs.get());
    ASSERT_GT(child, 0);
    theirs.reset();
    auto passed = receiveDescriptor(ours.get());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(passed) << "the child passed no socket";
    ASSERT_TRUE(provider_->waitForFlows(1, 30s));
    const auto flow = provider_->flows().front();
    ASSERT_TRUE(flow.token.has_value());
    EXPECT_EQ(flow.token->pid, child);
    EXPECT_EQ(appName(flow), programName("/usr/bin/python3"));
}

// ---------------------------------------------------------------------------------------------

/// The arguments of clone3(2).
struct CloneArgs {
    std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize, cgroup;
};

/// Boot time in clock ticks, as process start times count.
std::uint64_t bootTicks() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto tick = 1000000000ull / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    return (static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec)) / tick;
}

// The process that connected has ended and its pid went to another program before the
// connection is looked at: the note's start time tells them apart, so the connection keeps the
// name of the program that made it.
TEST(ConnectionIdentity, APidReusedBeforeTheLookupDoesNotRenameTheConnection) {
    std::string reason;
    auto cgroup = testing::TestCgroup::create(reason);
    if (!cgroup) GTEST_SKIP() << reason;
    auto programs = cgroup->connectPrograms(reason);
    ConnectionIdentity identity(programs.notes, {}, reason);
    if (!identity.atConnect()) GTEST_SKIP() << identity.description().procBecause;
    ProgramAttachment attachment(programs.programs);
    attachment.serve(true);

    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const auto server = listener.local_endpoint();
    const std::string procs = cgroup->path() + "/cgroup.procs";
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    UniqueFd goRead(go[0]), goWrite(go[1]);

    // The first process: joins the group, connects, waits for the word to end.
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        goWrite.reset();
        int cg = ::open(procs.c_str(), O_WRONLY);
        if (cg < 0 || ::write(cg, "0", 1) != 1) ::_exit(2);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
        char byte;
        (void)::read(goRead.get(), &byte, 1);
        ::_exit(0);
    }
    goRead.reset();
    asio::ip::tcp::socket accepted(io);
    listener.accept(accepted);
    // Its start time is behind us before it ends, so the next process on its pid starts later.
    const auto firstStart = proc::processStartTime(first);
    ASSERT_TRUE(firstStart.has_value());
    ASSERT_TRUE(testing::pollUntil([&] { return bootTicks() > *firstStart + 1; }, 5s, 5ms));
    goWrite.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The second process takes the first one's pid and runs another program.
    pid_t wanted = first;
    CloneArgs args{};
    args.exitSignal = SIGCHLD;
    args.setTid = reinterpret_cast<std::uint64_t>(&wanted);
    args.setTidSize = 1;
    const long second = ::syscall(SYS_clone3, &args, sizeof args);
    if (second == 0) {
        char sleep[] = "sleep", seconds[] = "30";
        char* argv[] = {sleep, seconds, nullptr};
        ::execv("/bin/sleep", argv);
        ::_exit(127);
    }
    if (second < 0) GTEST_SKIP() << "cannot start a process on a chosen pid: " << std::strerror(errno);
    ASSERT_EQ(second, first);
    ASSERT_TRUE(
        testing::pollUntil([&] { return testing::lastPathComponent(proc::executablePathOf(first)) == "sleep"; }, 5s));

    const auto peer = accepted.remote_endpoint();
    proc::ConnectionKey key{IPPROTO_TCP, {peer.address(), peer.port()}, {server.address(), server.port()}};
    const auto owner = identity.now(key);
    ::kill(first, SIGKILL);
    ::waitpid(first, &status, 0);
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->token.pid, first);
    EXPECT_EQ(owner->token.startTime, *firstStart);
    // What the flow would carry: the note's name, the pid's new process notwithstanding.
    const auto name = appName(ConnectionNaming::metaDataOf(owner));
    EXPECT_NE(name, "sleep");
    EXPECT_EQ(name, programName("/proc/self/exe"));
}

}  // namespace

}  // namespace kv::netext
