// The ways the extension ends, in a network namespace of the test's own, with a client that
// connects to a target under a Proxy rule (microsocks, whose outgoing address tells its
// connections apart) and to one under a Block rule.
// - Kills: the real supervisor runs the shipped extension, which is killed with SIGKILL. Nothing
//   may go direct and nothing may reach the blocked server: connections made meanwhile wait for
//   the next extension, which decides by the profile it kept, with no application linked.
// - A quit: the application's stop ends every captured connection; none hangs, none goes on
//   undecided.
// - What the rules learned (names from DNS answers, fake addresses) outlives a kill.
// - The connect-time programs outlive a kill too: while the next extension is held back, the
//   sockets of an application a Block rule names keep their class mark and wait in the stored
//   listener's queue, and DNS to a link-local resolver still goes to the stored listener.

#include "extension/DNSNamespaceFixture.hpp"
#include "extension/RemoteDNSTestSupport.hpp"
#include "tests/support/CaptureTraffic.hpp"
#include "tests/support/Cgroup.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/ProcessTestSupport.hpp"
#include "tests/support/RawLineClient.hpp"
#include "tests/support/RelayTestSupport.hpp"
#include "tests/support/Wait.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>
#include "platform/activation/ExtensionRecord.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <cstring>

namespace restart_capture {
namespace {

using namespace std::chrono_literals;
using kv::ipc::Value;
using kv::ipc::Values;
using S = kv::ProviderCommunicationSelectors;
using kv::activation::SupervisorPaths;

using kv::testing::capture::kBlockedPort;
using kv::testing::capture::kProxiedPort;
using kv::testing::capture::kProxyOutgoing;
using kv::testing::capture::kServerAddress;
using kv::testing::capture::profile;
using kv::testing::capture::startProxy;

std::string textOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// A TCP server (made in the namespace) that notes each peer's address and answers one HTTP
/// request, on a thread of its own.
class PeerServer {
public:
    PeerServer(kv::testing::NamespaceThread& thread, std::uint16_t port) {
        fd_ = kv::testing::capture::listenAtServer(thread, port, 128);
        if (fd_) thread_ = std::thread([this] { serve(); });
    }
    ~PeerServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return static_cast<bool>(fd_); }
    std::map<std::string, int> peers() const {
        std::lock_guard lock(mutex_);
        return peers_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            kv::UniqueFd connection(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
            if (!connection) continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            {
                std::lock_guard lock(mutex_);
                ++peers_[text];
            }
            timeval limit{2, 0};
            ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(connection.get(), buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            (void)::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }

    kv::UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, int> peers_;
};

/// One request: when it began, how long it took, whether the answer came back.
struct Request {
    std::uint16_t port = 0;
    std::chrono::steady_clock::time_point began;
    std::chrono::milliseconds took{0};
    bool answered = false;
};

/// Connects from the namespace every `interval` to both targets and sends an HTTP request,
/// each on a thread of its own (a request may wait for the next extension).
class Client {
public:
    Client(kv::testing::NamespaceThread& thread, std::chrono::milliseconds interval) : thread_(thread) {
        pacer_ = std::thread([this, interval] {
            while (!stop_) {
                for (std::uint16_t port : {kProxiedPort, kBlockedPort}) launch(port);
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, interval, [this] { return stop_.load(); });
            }
        });
    }
    ~Client() { finish(); }

    /// Stops sending and waits for every request to end; returns them all.
    std::vector<Request> finish() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (pacer_.joinable()) pacer_.join();
        for (auto& t : requests_)
            if (t.joinable()) t.join();
        std::lock_guard lock(mutex_);
        return done_;
    }

private:
    void launch(std::uint16_t port) {
        // Made in the namespace; used from any thread.
        kv::UniqueFd fd(thread_.call([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
        requests_.emplace_back([this, port, fd = std::move(fd)] {
            Request request{port, std::chrono::steady_clock::now()};
            timeval limit{20, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            ::inet_pton(AF_INET, kServerAddress.c_str(), &address.sin_addr);
            std::string answer;
            const std::string get = "GET / HTTP/1.0\r\n\r\n";
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd.get(), get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size())) {
                char buffer[512];
                for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
                    answer.append(buffer, static_cast<std::size_t>(n));
            }
            request.took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - request.began);
            request.answered = answer.ends_with("\r\n\r\nok");
            std::lock_guard lock(mutex_);
            done_.push_back(request);
        });
    }

    kv::testing::NamespaceThread& thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread pacer_;
    std::vector<std::thread> requests_;  // the pacer's only
    std::vector<Request> done_;
};

std::optional<nlohmann::json> askSupervisor(const std::filesystem::path& run, const std::string& command) {
    kv::testing::RawLineClient client;
    if (!client.connect(run / "supervisor.sock")) return std::nullopt;
    return client.request(nlohmann::json{{"command", command}}.dump() + "\n");
}

/// The pid of the extension once it runs and said it is ready, other than `previous`.
std::optional<int> readyExtension(const std::filesystem::path& run, int previous = 0) {
    std::optional<int> pid;
    kv::testing::pollUntil(
        [&] {
            auto status = askSupervisor(run, "status");
            if (!status || !status->value("extensionReady", false) || !status->at("extensionPid").is_number())
                return false;
            const int current = status->at("extensionPid").get<int>();
            if (current == previous) return false;
            pid = current;
            return true;
        },
        30s, 20ms);
    return pid;
}

TEST(RestartCapture, RulesHoldWhileTheExtensionIsKilled) {
    if (!kv::testing::haveProgram("microsocks")) GTEST_SKIP() << "microsocks is needed";
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    kv::testing::NamespaceThread thread(*ns);
    ASSERT_TRUE(thread.ok()) << "cannot enter the test namespace";
    PeerServer proxied(thread, kProxiedPort), blocked(thread, kBlockedPort);
    ASSERT_TRUE(proxied.ok() && blocked.ok());
    kv::testing::BackgroundProcess socks;
    ASSERT_NO_FATAL_FAILURE(startProxy(*ns, thread, socks));

    kv::testing::TempDir dir;
    const auto run = dir.path() / "run";
    const auto log = dir.path() / "supervisor.log";
    kv::testing::BackgroundProcess supervisor(
        {"ip", "netns", "exec", ns->name(), "sh", "-c", "exec \"$@\" 2>>" + log.string(), "sh", "env",
         kv::testing::thisProgramAsApplication(), KV_SUPERVISOR_BINARY, "--foreground", "--run-dir", run.string(),
         "--extension", KV_EXT_BINARY, "--app-user", "0"});
    ASSERT_TRUE(supervisor.started());
    auto first = readyExtension(run);
    ASSERT_TRUE(first) << textOf(log);

    // The application links, sends its profile (kept at once) and starts the tunnel.
    {
        // Linked from the namespace, as the application is from the extension's own: the link
        // check finds the socket's holders there.
        auto app = thread.call(
            [&] { return std::make_unique<kv::testing::TestApp>(kv::ipc::socketPathFor(run, kv::kLinkSocketName)); });
        ASSERT_EQ(app->call(S::initExtension), Values{Value(true)});
        const auto xml = profile();
        app->call(S::receiveProfile, {Value(kv::ByteBuffer(xml.begin(), xml.end()))});
        auto started = thread.call([&] {
            return kv::testing::providerControl(run / "provider-control.sock", {{"command", "start"}});
        });
        ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no answer");
    }
    struct stat kept {};
    ASSERT_EQ(::stat((run / "applied-profile").c_str(), &kept), 0) << "the profile was not kept";
    EXPECT_EQ(kept.st_mode & 0777, 0600u);
    EXPECT_EQ(kept.st_uid, 0u);
    EXPECT_EQ(textOf(run / "applied-profile"), profile());

    // Kills at small ages of the running extension: what matters is that each one is covered.
    // KV_RESTART_TEST_AGES="10,31,61,130" (seconds) runs longer ages by hand.
    std::vector<std::chrono::milliseconds> ages{1500ms, 1500ms};
    if (const char* text = std::getenv("KV_RESTART_TEST_AGES")) {
        ages.clear();
        std::istringstream in(text);
        for (std::string age; std::getline(in, age, ',');) ages.push_back(std::chrono::seconds(std::stoi(age)));
    }
    const int killCount = static_cast<int>(ages.size());
    Client client(thread, 100ms);
    std::vector<std::chrono::steady_clock::time_point> kills;
    int pid = *first;
    std::string table = "kestrelvane";
    for (int kill = 0; kill < killCount; ++kill) {
        std::this_thread::sleep_for(ages[static_cast<std::size_t>(kill)]);  // requests under the running extension
        kills.push_back(std::chrono::steady_clock::now());
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        auto next = readyExtension(run, pid);
        ASSERT_TRUE(next) << "no extension came back\n" << textOf(log);
        pid = *next;
        // The new extension's table replaced the old one, which it took over.
        table = table == "kestrelvane" ? "kestrelvane_b" : "kestrelvane";
        EXPECT_TRUE(kv::testing::pollUntil([&] { return ns->hasTable(table); }, 10s)) << table << "\n" << textOf(log);
        EXPECT_TRUE(kv::testing::pollUntil(
            [&] { return !ns->hasTable(table == "kestrelvane" ? "kestrelvane_b" : "kestrelvane"); }, 10s))
            << "the previous table stayed";
    }
    std::this_thread::sleep_for(1500ms);
    const auto requests = client.finish();

    // The table of kills: requests since each kill until the next.
    std::ostringstream report;
    report << "kill | through the proxy | direct | blocked | failed | longest wait\n";
    const auto peers = proxied.peers();
    const int direct = peers.contains(kServerAddress) ? peers.at(kServerAddress) : 0;
    for (int kill = 0; kill < killCount; ++kill) {
        int through = 0, stopped = 0, failed = 0;
        std::chrono::milliseconds longest{0};
        for (const auto& request : requests) {
            if (request.began < kills[static_cast<std::size_t>(kill)] ||
                (kill + 1 < killCount && request.began >= kills[static_cast<std::size_t>(kill) + 1]))
                continue;
            longest = std::max(longest, request.took);
            if (request.port == kProxiedPort)
                (request.answered ? through : failed) += 1;
            else if (!request.answered)
                ++stopped;
        }
        report << kill + 1 << " | " << through << " | " << (kill == 0 ? std::to_string(direct) : "-") << " | "
               << stopped << " | " << failed << " | " << longest.count() << " ms\n";
        EXPECT_GT(through, 0) << "nothing went through the proxy after kill " << kill + 1;
    }
    std::cout << report.str();
    RecordProperty("kills", report.str());
    EXPECT_EQ(direct, 0) << "connections under the Proxy rule went direct";
    EXPECT_GT(peers.contains(kProxyOutgoing) ? peers.at(kProxyOutgoing) : 0, 0);
    EXPECT_TRUE(blocked.peers().empty()) << "connections under the Block rule reached the server";
    for (const auto& request : requests) {
        if (request.port == kBlockedPort) {
            EXPECT_FALSE(request.answered);
        }
    }

    // A stop that is asked for ends the capture and forgets the profile.
    auto stopped = thread.call([&] {
        return kv::testing::providerControl(run / "provider-control.sock", {{"command", "stop"}});
    });
    ASSERT_TRUE(stopped && stopped->value("ok", false));
    EXPECT_FALSE(std::filesystem::exists(run / "applied-profile"));
    EXPECT_FALSE(ns->hasTable("kestrelvane"));
    EXPECT_FALSE(ns->hasTable("kestrelvane_b"));

    // Started again by the application: the supervisor's stop takes the table with it.
    auto again = thread.call([&] {
        return kv::testing::providerControl(run / "provider-control.sock", {{"command", "start"}});
    });
    ASSERT_TRUE(again && again->value("ok", false));
    supervisor.stop(20s);
    EXPECT_TRUE(
        kv::testing::pollUntil([&] { return !ns->hasTable("kestrelvane") && !ns->hasTable("kestrelvane_b"); }, 10s))
        << "a table outlived the supervisor\n"
        << textOf(log);
}

/// python3, from the test's cgroup in the namespace, connects to `port` of the server, sends a
/// request and says how it went ("answered", "closed", "reset", "refused" or "waiting": no answer
/// within `seconds`) and its socket's mark. With `progress`, it first writes "connected" there.
std::vector<std::string> pythonConnect(std::uint16_t port, double seconds, const std::string& progress = "/dev/null") {
    return {"python3",
            "-c",
            "import socket, sys\n"
            "s = socket.socket()\n"
            "s.settimeout(float(sys.argv[3]))\n"
            "out = open(sys.argv[4], 'w')\n"
            "try:\n"
            "    s.connect((sys.argv[1], int(sys.argv[2])))\n"
            "    out.write('connected\\n'); out.flush()\n"
            "    s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
            "    what = 'answered' if s.recv(64) else 'closed'\n"
            "except socket.timeout:\n"
            "    what = 'waiting'\n"
            "except ConnectionRefusedError:\n"
            "    what = 'refused'\n"
            "except OSError:\n"
            "    what = 'reset'\n"
            "result = what + ' ' + hex(s.getsockopt(socket.SOL_SOCKET, 36))\n"
            "out.write(result + '\\n'); out.flush()\n"
            "print(result)\n",
            kServerAddress,
            std::to_string(port),
            std::to_string(seconds),
            progress};
}

/// The loopback UDP sockets of the namespace with datagrams waiting (their ports).
std::set<std::string> queuedLoopbackUDP(const kv::testing::TestNamespace& ns) {
    std::set<std::string> ports;
    std::istringstream table(ns.exec({"cat", "/proc/net/udp"}).output);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = queues.find(':');
        if (local.starts_with("0100007F:") && colon != std::string::npos &&
            std::stoul(queues.substr(colon + 1), nullptr, 16) > 0)
            ports.insert(local.substr(9));
    }
    return ports;
}

// A kill -9 of the extension under a Block rule that names one application (python3), in the
// test's own cgroup and namespace, with the next extension held back: the connect-time programs
// still act. The application's connections keep their class mark and wait in the stored
// listener's queue (none reaches the server), and a DNS query to a link-local resolver goes to
// the stored DNS listener. Once the next extension has taken over, the waiting connection is
// decided by the rule, the query is taken, and the programs are the same links (none added). A
// stop, an extension that comes without a kept profile and the supervisor's stop each leave no
// link attached.
TEST(RestartCapture, NamedApplicationsStayCapturedWhileTheNextExtensionIsHeld) {
    if (!kv::testing::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
    constexpr std::uint16_t kNamedPort = 8082;
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    auto cgroup = kv::testing::TestCgroup::create(reason);
    if (!cgroup) GTEST_SKIP() << reason;
    kv::testing::NamespaceThread thread(*ns);
    ASSERT_TRUE(thread.ok()) << "cannot enter the test namespace";
    PeerServer server(thread, kNamedPort);
    ASSERT_TRUE(server.ok());
    ns->setCgroup(cgroup->wrap({}));

    // The supervisor starts the extension through a gate: every start after the first waits
    // until the test opens it.
    kv::testing::TempDir dir;
    const auto run = dir.path() / "run";
    const auto log = dir.path() / "supervisor.log";
    const auto gate = dir.path() / "gate";
    const auto held = dir.path() / "held";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const auto wrapper = dir.path() / "extension";
    {
        std::ofstream out(wrapper);
        out << "#!/bin/sh\n"
               "if [ \"$1\" != --cleanup ]; then\n"
               "  if [ -e '"
            << (dir.path() / "started").string() << "' ]; then : > '" << held.string() << "'; read go < '"
            << gate.string()
            << "'; fi\n"
               "  : > '"
            << (dir.path() / "started").string()
            << "'\n"
               "fi\n"
               "exec '" KV_EXT_BINARY "' \"$@\"\n";
    }
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    // nsenter, not `ip netns exec`: that mounts a sysfs of its own, without the cgroups.
    kv::testing::BackgroundProcess supervisor(
        {"nsenter", "--net=/run/netns/" + ns->name(), "sh", "-c", "exec \"$@\" 2>>" + log.string(), "sh", "env",
         kv::testing::thisProgramAsApplication(), "KV_EXT_IDENTITY_CGROUP=" + cgroup->path(), KV_SUPERVISOR_BINARY,
         "--foreground", "--run-dir", run.string(), "--extension", wrapper.string(), "--app-user", "0"});
    ASSERT_TRUE(supervisor.started());
    auto first = readyExtension(run);
    ASSERT_TRUE(first) << textOf(log);
    const auto status = askSupervisor(run, "status");
    ASSERT_TRUE(status);
    if (status->value("extensionStatus", std::string()).find("进程识别: BPF") == std::string::npos)
        GTEST_SKIP() << "no connect-time programs: " << status->value("extensionStatus", std::string());

    auto rule = kv::testing::dnsRuleXML("Python", "<type>Block</type>", kServerAddress, std::to_string(kNamedPort));
    rule.replace(rule.find("<Action>"), 0, "<Applicaitons>python3*</Applicaitons>");
    // A rule by name captures DNS, and with it DNS to link-local resolvers.
    const auto xml = kv::testing::dnsProfileXML(
        "", "", rule + kv::testing::dnsRuleXML("Names", "<type>Block</type>", "blocked.test"));
    {
        auto app = thread.call(
            [&] { return std::make_unique<kv::testing::TestApp>(kv::ipc::socketPathFor(run, kv::kLinkSocketName)); });
        ASSERT_EQ(app->call(S::initExtension), Values{Value(true)});
        app->call(S::receiveProfile, {Value::data(xml)});
        auto started = thread.call([&] {
            return kv::testing::providerControl(run / "provider-control.sock", {{"command", "start"}});
        });
        ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no answer");
    }
    const auto control = [&](const std::string& command) {
        auto answer = thread.call([&] {
            return kv::testing::providerControl(run / "provider-control.sock", {{"command", command}});
        });
        return answer && answer->value("ok", false);
    };
    const auto outcome = [&](const std::string& result) { return result.substr(0, result.find(' ')); };
    const auto markOf = [&](const std::string& result) {
        auto mark = result.substr(result.find(' ') + 1);
        return mark.substr(0, mark.find('\n'));
    };

    // Under the running extension: marked, and blocked.
    const auto running = ns->exec(pythonConnect(kNamedPort, 5)).output;
    EXPECT_TRUE(outcome(running) == "reset" || outcome(running) == "closed") << running << textOf(log);
    const auto mark = markOf(running);
    EXPECT_TRUE(mark.starts_with("0x6b8")) << running;
    const auto links = cgroup->attachedLinks();
    if (links) {
        EXPECT_GT(*links, 0u);
    }

    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    ASSERT_TRUE(kv::testing::pollUntil([&] { return std::filesystem::exists(held); }, 20s))
        << "the next extension was not started\n"
        << textOf(log);
    EXPECT_EQ(cgroup->attachedLinks(), links) << "the programs ended with the extension";
    // Held: captured, marked, waiting in the stored listener's queue.
    const auto heldBack = ns->exec(pythonConnect(kNamedPort, 1.5)).output;
    EXPECT_EQ(heldBack, "waiting " + mark + "\n") << "not captured, or unmarked, meanwhile";
    const auto progress = dir.path() / "waiting";
    kv::testing::BackgroundProcess waiting(cgroup->wrap([&] {
        std::vector<std::string> argv{"ip", "netns", "exec", ns->name()};
        for (auto& arg : pythonConnect(kNamedPort, 20, progress.string())) argv.push_back(arg);
        return argv;
    }()));
    ASSERT_TRUE(kv::testing::pollUntil([&] { return textOf(progress).starts_with("connected"); }, 10s))
        << "a connection of the named application did not connect meanwhile";
    const auto sent = ns->exec({"python3", "-c",
                                "import socket\n"
                                "q = bytes.fromhex('4b5601000001000000000000') + b'\\x05plain\\x04test\\x00' + "
                                "bytes.fromhex('00010001')\n"
                                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                "s.sendto(q, ('169.254.53.2', 53))\n"
                                "print('sent')\n"});
    EXPECT_EQ(sent.output, "sent\n");
    EXPECT_TRUE(kv::testing::pollUntil([&] { return !queuedLoopbackUDP(*ns).empty(); }, 5s))
        << "the query to the link-local resolver did not reach a stored listener";
    EXPECT_TRUE(server.peers().empty()) << "a connection of the named application reached the server";

    // The next extension takes over and decides.
    const auto release = [&] {
        const bool released = kv::testing::pollUntil(
            [&] {
                kv::UniqueFd open(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                return open && ::write(open.get(), "go\n", 3) == 3;
            },
            10s);
        std::filesystem::remove(held);
        return released;
    };
    ASSERT_TRUE(release());
    auto next = readyExtension(run, *first);
    ASSERT_TRUE(next) << "no extension came back\n" << textOf(log);
    ASSERT_TRUE(kv::testing::pollUntil(
        [&] {
            const auto text = textOf(progress);
            return text.find('\n') != text.rfind('\n');
        },
        25s));
    const auto decided = textOf(progress).substr(std::string("connected\n").size());
    EXPECT_TRUE(outcome(decided) == "reset" || outcome(decided) == "closed") << decided;
    EXPECT_EQ(markOf(decided), mark);
    EXPECT_TRUE(kv::testing::pollUntil([&] { return queuedLoopbackUDP(*ns).empty(); }, 10s))
        << "the next extension did not take the query\n"
        << textOf(log);
    const auto after = ns->exec(pythonConnect(kNamedPort, 5)).output;
    EXPECT_TRUE(outcome(after) == "reset" || outcome(after) == "closed") << after;
    EXPECT_EQ(markOf(after), mark);
    EXPECT_TRUE(server.peers().empty()) << "a connection of the named application reached the server";
    EXPECT_EQ(cgroup->attachedLinks(), links) << "links were added, not taken over";

    // A stop detaches them.
    ASSERT_TRUE(control("stop"));
    if (!links) GTEST_SKIP() << "bpftool cannot list the links";
    EXPECT_EQ(cgroup->attachedLinks(), 0u) << "a link stayed attached after a stop";

    // Started again and killed: an extension that comes without a kept profile drops them.
    ASSERT_TRUE(control("start"));
    EXPECT_EQ(cgroup->attachedLinks(), links);
    ASSERT_EQ(::kill(*next, SIGKILL), 0);
    ASSERT_TRUE(kv::testing::pollUntil([&] { return std::filesystem::exists(held); }, 20s)) << textOf(log);
    EXPECT_EQ(cgroup->attachedLinks(), links);
    std::filesystem::remove(run / "applied-profile");
    ASSERT_TRUE(release());
    auto unkept = readyExtension(run, *next);
    ASSERT_TRUE(unkept) << textOf(log);
    EXPECT_TRUE(kv::testing::pollUntil([&] { return cgroup->attachedLinks() == 0u; }, 10s))
        << "an extension without a kept profile left the previous programs attached";

    // The supervisor's stop with the programs attached.
    auto app = thread.call(
        [&] { return std::make_unique<kv::testing::TestApp>(kv::ipc::socketPathFor(run, kv::kLinkSocketName)); });
    ASSERT_EQ(app->call(S::initExtension), Values{Value(true)});
    app->call(S::receiveProfile, {Value::data(xml)});
    ASSERT_TRUE(control("start"));
    EXPECT_EQ(cgroup->attachedLinks(), links);
    app.reset();
    supervisor.stop(20s);
    EXPECT_EQ(cgroup->attachedLinks(), 0u) << "a link outlived the supervisor";
}

/// A supervisor of `run` in the namespace, running the shipped extension; its standard error
/// goes to `log`. `environment`: more variables for both.
bool startSupervisorIn(kv::testing::BackgroundProcess& supervisor, const kv::testing::TestNamespace& ns,
                       const std::filesystem::path& run, const std::filesystem::path& log,
                       const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv{"ip",
                                  "netns",
                                  "exec",
                                  ns.name(),
                                  "sh",
                                  "-c",
                                  "exec \"$@\" 2>>" + log.string(),
                                  "sh",
                                  "env",
                                  kv::testing::thisProgramAsApplication()};
    argv.insert(argv.end(), environment.begin(), environment.end());
    for (const char* arg : {KV_SUPERVISOR_BINARY, "--foreground", "--run-dir"}) argv.push_back(arg);
    for (const auto& arg : {run.string(), std::string("--extension"), std::string(KV_EXT_BINARY),
                            std::string("--app-user"), std::string("0")})
        argv.push_back(arg);
    return supervisor.start(argv);
}

/// The kept profile, as the extension keeps it: the first extension starts the tunnel with it.
void keepProfile(const std::filesystem::path& run, const std::string& xml) {
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms(0755));
    const auto file = run / "applied-profile";
    std::ofstream(file, std::ios::binary) << xml;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

/// The parent of a running process, from /proc/<pid>/stat.
pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

using kv::testing::capture::TableWatch;

/// A supervisor in a namespace of its own whose extension serves a Proxy and a Block rule, with
/// the servers and the proxy they need; the test ends it one way or another and starts `next`.
class SupervisedTraffic : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kv::testing::haveProgram("microsocks")) GTEST_SKIP() << "microsocks is needed";
        std::string reason;
        ns = kv::testing::TestNamespace::create(reason);
        if (!ns) GTEST_SKIP() << reason;
        thread = std::make_unique<kv::testing::NamespaceThread>(*ns);
        ASSERT_TRUE(thread->ok()) << "cannot enter the test namespace";
        proxied = std::make_unique<PeerServer>(*thread, kProxiedPort);
        blocked = std::make_unique<PeerServer>(*thread, kBlockedPort);
        ASSERT_TRUE(proxied->ok() && blocked->ok());
        ASSERT_NO_FATAL_FAILURE(startProxy(*ns, *thread, socks));
        keepProfile(run, profile());
        ASSERT_TRUE(startSupervisorIn(first, *ns, run, log));
        const auto extension = readyExtension(run);
        ASSERT_TRUE(extension) << textOf(log);
        firstExtension = *extension;
        ASSERT_TRUE(kv::testing::pollUntil([&] { return ns->hasTable("kestrelvane"); }, 10s)) << textOf(log);
        firstSupervisor = askSupervisor(run, "status").value_or(nlohmann::json::object()).value("pid", 0);
        ASSERT_GT(firstSupervisor, 0);
    }

    /// Throughout: a table loaded at every look, nothing direct, nothing at the blocked server,
    /// and something through the proxy after `wentAt`.
    void expectTheRulesHeld(const std::vector<Request>& requests, std::chrono::steady_clock::time_point wentAt,
                            int missing, int looks) {
        EXPECT_EQ(missing, 0) << "no capture table was loaded at " << missing << " of " << looks << " looks\n"
                              << textOf(log);
        EXPECT_FALSE(proxied->peers().contains(kServerAddress)) << "connections under the Proxy rule went direct";
        EXPECT_TRUE(blocked->peers().empty()) << "connections under the Block rule reached the server";
        int through = 0, blockedAfter = 0;
        std::chrono::milliseconds longest{0};
        for (const auto& request : requests) {
            if (request.began >= wentAt) longest = std::max(longest, request.took);
            if (request.port == kBlockedPort) {
                EXPECT_FALSE(request.answered);
                blockedAfter += request.began >= wentAt ? 1 : 0;
            } else if (request.began >= wentAt && request.answered) {
                ++through;
            }
        }
        std::printf(
            "[ measure ] afterwards: %d through the proxy, %d blocked, longest wait %lld ms; tables looked at %d "
            "times\n",
            through, blockedAfter, static_cast<long long>(longest.count()), looks);
        EXPECT_GT(through, 0) << "nothing went through the proxy afterwards";
    }

    /// A stop removes every table.
    void expectAStopEndsIt() {
        auto stopped = askSupervisor(run, "stop");
        EXPECT_TRUE(stopped && stopped->value("ok", false));
        EXPECT_TRUE(kv::testing::pollUntil(
            [&] { return !ns->hasTable("kestrelvane") && !ns->hasTable("kestrelvane_b"); }, 10s));
    }

    std::unique_ptr<kv::testing::TestNamespace> ns;
    std::unique_ptr<kv::testing::NamespaceThread> thread;
    std::unique_ptr<PeerServer> proxied, blocked;
    kv::testing::BackgroundProcess socks;
    kv::testing::TempDir dir;
    const std::filesystem::path run = dir.path() / "run";
    const std::filesystem::path log = dir.path() / "supervisor.log";
    kv::testing::BackgroundProcess first, next;  // the supervisors
    int firstExtension = 0;
    int firstSupervisor = 0;
};

// How the supervisor goes: killed, or a stop signal the application did not send while it
// follows (its "watch" is open).
struct SupervisorEnd {
    const char* name;
    int signal;
    bool applicationWatches;
};

class SupervisorEnds : public SupervisedTraffic, public ::testing::WithParamInterface<SupervisorEnd> {};

// The supervisor goes while its extension serves a Proxy and a Block rule, and a new one is
// started at once (as the application does when it hears of the loss). The extension serves on
// meanwhile and hands its store to the new supervisor, which restarts it as its own child:
// throughout, a table captures, no connection goes direct and none reaches the blocked server.
// A stop signal's last watch line says so.
TEST_P(SupervisorEnds, ItsExtensionIsHandedToTheNextSupervisor) {
    const auto& end = GetParam();
    kv::UniqueFd firstEnd(static_cast<int>(::syscall(SYS_pidfd_open, firstExtension, 0)));
    ASSERT_TRUE(firstEnd);
    kv::testing::RawLineClient watch;
    if (end.applicationWatches) {
        ASSERT_TRUE(watch.connect(run / "supervisor.sock"));
        const auto answer = watch.request("{\"command\":\"watch\"}\n");
        ASSERT_TRUE(answer && answer->value("ok", false));
    }

    TableWatch tables(*ns);
    Client client(*thread, 100ms);
    std::this_thread::sleep_for(1s);  // requests under the running extension
    const auto wentAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(firstSupervisor, end.signal), 0);
    if (end.applicationWatches) {
        nlohmann::json last;
        while (auto line = watch.readLine()) last = *line;
        EXPECT_EQ(last.value("stoppedBySignal", 0), end.signal) << last.dump();
        EXPECT_TRUE(last.value("extensionLeft", false)) << last.dump();
    }
    ASSERT_TRUE(startSupervisorIn(next, *ns, run, log));
    auto second = readyExtension(run, firstExtension);
    ASSERT_TRUE(second) << "no extension came back\n" << textOf(log);
    pollfd ended{firstEnd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the adopted extension still runs";
    const auto nextPid = askSupervisor(run, "status").value_or(nlohmann::json::object()).value("pid", 0);
    EXPECT_EQ(parentOf(*second), nextPid) << "the next extension is not the new supervisor's child";
    // It took the capture over: its table (the alternate name) replaced the adopted one's.
    EXPECT_TRUE(kv::testing::pollUntil([&] { return ns->hasTable("kestrelvane_b"); }, 10s)) << textOf(log);
    EXPECT_TRUE(kv::testing::pollUntil([&] { return !ns->hasTable("kestrelvane"); }, 10s)) << "the old table stayed";
    std::this_thread::sleep_for(1500ms);  // requests under the next extension
    const auto requests = client.finish();
    const auto [missing, looks] = tables.finish();
    expectTheRulesHeld(requests, wentAt, missing, looks);
    // The adopted extension's end was asked for: a restart, not a crash.
    const auto exits = kv::activation::readExits(SupervisorPaths{run}.exits());
    const auto adopted =
        std::find_if(exits.begin(), exits.end(), [&](const auto& e) { return e.pid == firstExtension; });
    ASSERT_NE(adopted, exits.end()) << textOf(SupervisorPaths{run}.exits());
    EXPECT_EQ(adopted->signal, SIGTERM);
    EXPECT_TRUE(adopted->requested);
    EXPECT_TRUE(adopted->restarted);
    EXPECT_NE(textOf(log).find("adopting the extension (pid " + std::to_string(firstExtension)), std::string::npos)
        << textOf(log);
    if (std::getenv("SHOWLOG")) std::cout << textOf(log);
    expectAStopEndsIt();
}

INSTANTIATE_TEST_SUITE_P(RestartCapture, SupervisorEnds,
                         ::testing::Values(SupervisorEnd{"Killed", SIGKILL, false},
                                           SupervisorEnd{"StoppedBySignalWhileTheApplicationFollows", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The supervisor and its extension are killed together: the store's keeper holds the capture
// (the table and its listeners) until the next supervisor takes it, and that supervisor's
// extension takes the capture over. Connections made meanwhile wait; none goes direct, none
// reaches the blocked server. A stop leaves no keeper behind.
TEST_F(SupervisedTraffic, TheKeeperHoldsTheCaptureWhenTheSupervisorAndItsExtensionAreKilledTogether) {
    std::string why;
    const auto keeper = kv::activation::readExtensionRecord(SupervisorPaths{run}.keeperRecord(), why);
    ASSERT_TRUE(keeper) << why;

    TableWatch tables(*ns);
    Client client(*thread, 100ms);
    std::this_thread::sleep_for(1s);  // requests under the running extension
    const auto wentAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(firstExtension, SIGKILL), 0);
    ASSERT_EQ(::kill(firstSupervisor, SIGKILL), 0);
    ASSERT_TRUE(startSupervisorIn(next, *ns, run, log));
    auto second = readyExtension(run, firstExtension);
    ASSERT_TRUE(second) << "no extension came back\n" << textOf(log);
    EXPECT_TRUE(kv::testing::pollUntil([&] { return ns->hasTable("kestrelvane_b"); }, 10s)) << textOf(log);
    std::this_thread::sleep_for(1500ms);  // requests under the next extension
    const auto requests = client.finish();
    const auto [missing, looks] = tables.finish();
    expectTheRulesHeld(requests, wentAt, missing, looks);
    EXPECT_NE(textOf(log).find("the store keeper (pid " + std::to_string(keeper->pid) + ") handed over the capture"),
              std::string::npos)
        << textOf(log);
    EXPECT_NE(::kill(keeper->pid, 0), 0) << "the keeper runs on after handing its copy over";

    // A stop takes the next keeper down with the capture.
    const auto nextKeeper = kv::activation::readExtensionRecord(SupervisorPaths{run}.keeperRecord(), why);
    ASSERT_TRUE(nextKeeper) << why;
    kv::UniqueFd nextKeeperEnd(static_cast<int>(::syscall(SYS_pidfd_open, nextKeeper->pid, 0)));
    ASSERT_TRUE(nextKeeperEnd);
    expectAStopEndsIt();
    pollfd ended{nextKeeperEnd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 5000), 1) << "the keeper outlived the stop";
    EXPECT_FALSE(std::filesystem::exists(SupervisorPaths{run}.keeperRecord()));
}

// A stop signal with no application following is a stop: the extension and its capture go,
// the watch-less supervisor ends, and nothing is left for another to adopt.
TEST(RestartCapture, AStopSignalWithNoApplicationFollowingEndsTheCapture) {
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    kv::testing::TempDir dir;
    const auto run = dir.path() / "run";
    const auto log = dir.path() / "supervisor.log";
    keepProfile(run, profile());
    kv::testing::BackgroundProcess supervisor;
    ASSERT_TRUE(startSupervisorIn(supervisor, *ns, run, log));
    auto extension = readyExtension(run);
    ASSERT_TRUE(extension) << textOf(log);
    ASSERT_TRUE(kv::testing::pollUntil([&] { return ns->hasTable("kestrelvane"); }, 10s)) << textOf(log);
    kv::UniqueFd end(static_cast<int>(::syscall(SYS_pidfd_open, *extension, 0)));
    ASSERT_TRUE(end);

    ASSERT_EQ(::kill(supervisor.pid(), SIGTERM), 0);
    pollfd ended{end.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 10000), 1) << "the extension runs on\n" << textOf(log);
    EXPECT_TRUE(kv::testing::pollUntil([&] { return !ns->hasTable("kestrelvane"); }, 5s)) << "the table stayed";
    EXPECT_FALSE(std::filesystem::exists(SupervisorPaths{run}.extensionRecord()));
    const auto exits = kv::activation::readExits(SupervisorPaths{run}.exits());
    ASSERT_FALSE(exits.empty());
    EXPECT_TRUE(exits.back().requested);
    EXPECT_NE(textOf(log).find("stopped by signal 15; stopping the extension"), std::string::npos) << textOf(log);
}

/// Plays a supervisor that takes the store at `socket` and is then killed: what one extension sent
/// until its "READY=1", by store name; nothing when that did not come within 10 s.
std::optional<std::set<std::string>> takeStoreAt(const std::filesystem::path& socket) {
    ::unlink(socket.c_str());
    kv::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    std::set<std::string> names;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char text[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
        iovec part{text, sizeof text};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const auto n = ::recvmsg(fd.get(), &header, MSG_CMSG_CLOEXEC);
        if (n <= 0) continue;
        for (auto* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
                ::close(received);
            }
        }
        const std::string message(text, static_cast<std::size_t>(n));
        if (const auto at = message.find("FDNAME="); at != std::string::npos)
            names.insert(message.substr(at + 7, message.find('\n', at) - at - 7));
        if (message.find("READY=1") != std::string::npos) return names;
    }
    return std::nullopt;
}

// The supervisor that took a killed one's extension is killed too before it restarts it: the
// next supervisor asks the extension for its store again, and it comes whole (the listeners, the
// table's owner and the memory files); the table holds throughout.
TEST(RestartCapture, AnAdoptedExtensionHandsItsStoreAgainWhenItsNewSupervisorIsKilledToo) {
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    kv::testing::TempDir dir;
    const auto run = dir.path() / "run";
    const auto log = dir.path() / "supervisor.log";
    keepProfile(run, profile());
    kv::testing::BackgroundProcess killed, next;
    ASSERT_TRUE(startSupervisorIn(killed, *ns, run, log));
    auto first = readyExtension(run);
    ASSERT_TRUE(first) << textOf(log);
    ASSERT_TRUE(kv::testing::pollUntil([&] { return ns->hasTable("kestrelvane"); }, 10s)) << textOf(log);
    TableWatch tables(*ns);

    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    const auto handed = takeStoreAt(SupervisorPaths{run}.notifySocket());
    ASSERT_TRUE(handed) << "the extension did not hand its store over\n" << textOf(log);
    for (const char* name : {"tcp4", "tcp6", "udp4", "udp6", "rules-kestrelvane"})
        EXPECT_TRUE(handed->contains(name)) << name;
    for (const char* kind : {"hosts-", "fakeaddresses-"})
        EXPECT_TRUE(std::any_of(handed->begin(), handed->end(), [&](const auto& n) { return n.starts_with(kind); }))
            << kind;

    ASSERT_TRUE(startSupervisorIn(next, *ns, run, log));
    auto second = readyExtension(run, *first);
    ASSERT_TRUE(second) << textOf(log);
    EXPECT_TRUE(kv::testing::pollUntil([&] { return ns->hasTable("kestrelvane_b"); }, 10s)) << textOf(log);
    const auto [missing, looks] = tables.finish();
    EXPECT_EQ(missing, 0) << "no capture table was loaded at " << missing << " of " << looks << " looks\n"
                          << textOf(log);
    // The same store again: the kernel programs' links and maps come too where they load.
    EXPECT_NE(textOf(log).find(fmt::format("handed over its store ({} descriptors)", handed->size())),
              std::string::npos)
        << handed->size() << " names were handed\n"
        << textOf(log);
    const auto exits = kv::activation::readExits(SupervisorPaths{run}.exits());
    ASSERT_FALSE(exits.empty());
    EXPECT_EQ(exits.back().pid, *first);
    EXPECT_TRUE(exits.back().requested && exits.back().restarted);
}

// Nobody takes over: the extension of a killed supervisor serves on for its bound, then ends and
// its capture goes with it; the kept profile stays for the next start.
TEST(RestartCapture, AnExtensionThatNoSupervisorTakesOverEndsWithinItsBound) {
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    kv::testing::TempDir dir;
    const auto run = dir.path() / "run";
    const auto log = dir.path() / "supervisor.log";
    keepProfile(run, profile());
    kv::testing::BackgroundProcess supervisor;
    ASSERT_TRUE(startSupervisorIn(supervisor, *ns, run, log, {"KV_EXT_SUPERVISOR_RETURN_MS=3000"}));
    auto extension = readyExtension(run);
    ASSERT_TRUE(extension) << textOf(log);
    ASSERT_TRUE(kv::testing::pollUntil([&] { return ns->hasTable("kestrelvane"); }, 10s)) << textOf(log);
    kv::UniqueFd end(static_cast<int>(::syscall(SYS_pidfd_open, *extension, 0)));
    ASSERT_TRUE(end);

    const auto killedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(supervisor.pid(), SIGKILL), 0);
    EXPECT_TRUE(ns->hasTable("kestrelvane")) << "the capture went with the supervisor";
    pollfd ended{end.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 10000), 1) << "the extension runs on unsupervised\n" << textOf(log);
    const auto servedOn = std::chrono::steady_clock::now() - killedAt;
    EXPECT_GE(servedOn, 2900ms) << "it did not serve on for its bound";
    EXPECT_TRUE(kv::testing::pollUntil([&] { return !ns->hasTable("kestrelvane"); }, 5s)) << "the table stayed";
    EXPECT_TRUE(std::filesystem::exists(run / "applied-profile"));
    EXPECT_NE(textOf(log).find("no supervisor took the capture over"), std::string::npos) << textOf(log);
}

// The kept profile is read as untrusted input: a file that is not a private file of root (open to
// its group or others, another user's, a link), is too large, or does not read is ignored (with
// a line saying why) and the tunnel waits for the application; a good one starts the tunnel
// before any application links.
TEST(RestartCapture, AKeptProfileStartsTheTunnelOnlyWhenItReads) {
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    enum class Shape { plain, oversized, otherOwner, link };
    struct Case {
        const char* name;
        std::string contents;
        mode_t mode;
        Shape shape;
        const char* status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"good", profile(), 0600, Shape::plain, "running", "deciding by the kept profile"},
        {"not a profile", "<ProxyProfile><RuleList><Rule>", 0600, Shape::plain, "stopped", "does not read"},
        {"readable by others", profile(), 0644, Shape::plain, "stopped", "not a private file"},
        {"readable by its group", profile(), 0640, Shape::plain, "stopped", "not a private file"},
        {"another user's", profile(), 0600, Shape::otherOwner, "stopped", "not a private file"},
        {"a link to a good file", profile(), 0600, Shape::link, "stopped", "cannot be opened"},
        {"too large", "", 0600, Shape::oversized, "stopped", "is larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv::testing::TempDir dir;
        const auto run = dir.path() / "run";
        std::filesystem::create_directories(run);
        ::chmod(run.c_str(), 0755);
        const auto file = run / "applied-profile";
        // A link's target is a good file of root's beside the run folder.
        const auto written = c.shape == Shape::link ? dir.path() / "elsewhere" : file;
        {
            std::ofstream out(written, std::ios::binary);
            out << c.contents;
        }
        if (c.shape == Shape::oversized) std::filesystem::resize_file(written, 16 * 1024 * 1024 + 1);
        if (c.shape == Shape::otherOwner) {
            ASSERT_EQ(::chown(written.c_str(), 65534, 65534), 0);
        }
        if (c.shape == Shape::link) std::filesystem::create_symlink(written, file);
        ::chmod(written.c_str(), c.mode);
        const auto log = dir.path() / "ext.log";
        kv::testing::ExtensionProcess ext(
            {{"KESTRELVANE_RUN_DIR", run.string()}},
            {"ip", "netns", "exec", ns->name(), "sh", "-c", "exec \"$0\" 2>>" + log.string()});
        ASSERT_TRUE(ext.waitReady(20s)) << textOf(log);
        auto status = kv::testing::providerControl(run / "provider-control.sock", {{"command", "status"}});
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->value("status", std::string()), c.status);
        EXPECT_EQ(ns->hasTable(), std::string(c.status) == "running");
        EXPECT_NE(textOf(log).find(c.says), std::string::npos) << textOf(log);
        ext.signal(SIGTERM);
        ASSERT_TRUE(ext.waitExit(10s).has_value());
    }
}

using kv::testing::capture::HoldingServer;
using QuitRequest = kv::testing::capture::Request;
using QuitClient = kv::testing::capture::TrafficClient;

// The application's quit under traffic with a Proxy and a Block rule: its stop ends every
// captured connection before the table goes (the application gets a reset, the proxy's
// connection is closed) and sends none of them on undecided. The servers answer after 0.5 s, so
// that proxied requests are in flight when the stop comes.
void quitUnderTraffic(const std::string& relay) {
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    kv::testing::NamespaceThread thread(*ns);
    ASSERT_TRUE(thread.ok()) << "cannot enter the test namespace";
    HoldingServer proxied(thread, kProxiedPort, 500ms), blocked(thread, kBlockedPort, 500ms);
    ASSERT_TRUE(proxied.ok() && blocked.ok());
    kv::testing::BackgroundProcess socks;
    ASSERT_NO_FATAL_FAILURE(startProxy(*ns, thread, socks));

    kv::testing::TempDir dir;
    const auto log = dir.path() / "ext.log";
    kv::testing::ExtensionProcess ext(
        {{"KV_EXT_RELAY", relay}}, {"ip", "netns", "exec", ns->name(), "sh", "-c", "exec \"$0\" 2>>" + log.string()});
    ASSERT_TRUE(ext.waitReady(20s)) << textOf(log);
    auto app = thread.call([&] { return std::make_unique<kv::testing::TestApp>(ext.socketPath()); });
    ASSERT_EQ(app->call(S::initExtension), Values{Value(true)});
    const auto xml = profile();
    app->call(S::receiveProfile, {Value(kv::ByteBuffer(xml.begin(), xml.end()))});
    const auto control = ext.runDirectory() / "provider-control.sock";
    auto started = thread.call([&] { return kv::testing::providerControl(control, {{"command", "start"}}); });
    ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no answer");

    QuitClient client(thread, 20ms);
    ASSERT_TRUE(kv::testing::pollUntil([&] { return client.answered(kProxiedPort) >= 5; }, 20s))
        << "nothing went through the proxy\n"
        << textOf(log);
    client.pause();
    const auto stopSent = std::chrono::steady_clock::now();
    auto stopped = thread.call([&] { return kv::testing::providerControl(control, {{"command", "stop"}}); });
    ASSERT_TRUE(stopped && stopped->value("ok", false)) << (stopped ? stopped->dump() : "no answer");
    EXPECT_FALSE(ns->hasTable());
    const auto requests = client.finish();

    std::set<std::uint16_t> reachedBlocked;
    for (const auto& peer : blocked.finish()) reachedBlocked.insert(peer.port);
    int reset = 0, hung = 0, leaked = 0;
    std::ostringstream hangs;
    for (const auto& request : requests) {
        if (request.outcome == QuitRequest::reset) ++reset;
        if (request.outcome == QuitRequest::timedOut || request.took >= 8s) {
            ++hung;
            hangs << "port " << request.port << " from " << request.sourcePort << ", connected "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(request.connected - stopSent).count()
                  << " ms after the stop was sent, outcome " << request.outcome << ", took " << request.took.count()
                  << " ms\n";
        }
        // Connected before the stop was asked for: captured, so decided by the rules.
        if (request.port == kBlockedPort && request.outcome != QuitRequest::notConnected &&
            request.connected < stopSent && reachedBlocked.contains(request.sourcePort))
            ++leaked;
    }
    EXPECT_EQ(hung, 0) << "connections hung after the stop:\n" << hangs.str() << textOf(log);
    EXPECT_EQ(leaked, 0) << "captured connections under the Block rule reached the server";
    EXPECT_GT(reset, 0) << "no connection was in flight at the stop; the test did not see one ended";
    const auto upstream = proxied.finish();
    EXPECT_EQ(std::count_if(upstream.begin(), upstream.end(), [](const auto& peer) { return !peer.closed; }), 0)
        << "connections towards the server stayed open after the stop";
}

TEST(QuitCapture, AStopUnderTrafficEndsEveryCapturedConnection) {
    if (!kv::testing::haveProgram("microsocks")) GTEST_SKIP() << "microsocks is needed";
    // Each relay ends its side in its own way.
    for (const char* relay : {"kernel", "splice"}) {
        SCOPED_TRACE(std::string("relay: ") + relay);
        quitUnderTraffic(relay);
        if (HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
}

/// The names of the memory files a process holds ("kestrelvane-hosts", …).
std::set<std::string> memoryFilesOf(pid_t pid) {
    std::set<std::string> files;
    const auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        constexpr std::string_view prefix = "/memfd:kestrelvane-";
        if (target.starts_with(prefix)) files.insert(target.substr(7, target.find(' ') - 7));
    }
    return files;
}

// What the rules learned outlives a kill of the extension: an application that reuses a lookup
// it made before the crash meets the same rules after it. Remote DNS off: a Block rule by name
// holds for the address the name's answer gave. Remote DNS on: a fake address handed out
// before the crash still reaches the proxy by its name. A stop then takes the memory files out
// of the supervisor's store.
class RestartKeepsWhatTheRulesLearned : public kv::testing::DNSNamespaceTest {
protected:
    void SetUp() override {
        enterNamespace({"dnsmasq", "microsocks", "dig", "curl", "nft"});
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(ns_->exec({"ip", "addr", "add", "10.77.0.31/32", "dev", "v1"}).exitCode, 0);
        startDnsmasq({"--host-record=blocked.test,10.77.0.31,600", "--host-record=www.example.test,10.77.0.2,600"});
        ASSERT_TRUE(kv::testing::pollUntil([&] { return dig({"blocked.test"}).output == "10.77.0.31\n"; }))
            << "dnsmasq did not answer";
        blocked_ = &startServer(asio::ip::tcp::endpoint(asio::ip::make_address("10.77.0.31"), 8000));
        proxied_ = &startServer(asio::ip::tcp::endpoint(asio::ip::make_address(kResolver), 8000));
        ASSERT_NO_FATAL_FAILURE(startSocks(std::string(kResolver) + " www.example.test\n"));
    }
    void TearDown() override {
        app_.reset();
        supervisor_.stop(20s);
        DNSNamespaceTest::TearDown();
    }

    /// The supervisor runs the shipped extension in the namespace; the application links,
    /// sends `profile` and starts the tunnel.
    void startSupervisor(const std::string& profile) {
        ASSERT_TRUE(
            supervisor_.start({"ip", "netns", "exec", ns_->name(), "sh", "-c", "exec \"$@\" 2>>" + log_.string(), "sh",
                               "env", kv::testing::thisProgramAsApplication(), KV_SUPERVISOR_BINARY, "--foreground",
                               "--run-dir", run_.string(), "--extension", KV_EXT_BINARY, "--app-user", "0"}));
        auto pid = readyExtension(run_);
        ASSERT_TRUE(pid) << textOf(log_);
        extension_ = *pid;
        app_ = thread_->call(
            [&] { return std::make_unique<kv::testing::TestApp>(kv::ipc::socketPathFor(run_, kv::kLinkSocketName)); });
        ASSERT_EQ(app_->call(S::initExtension), Values{Value(true)});
        app_->call(S::receiveProfile, {Value::data(profile)});
        ASSERT_TRUE(control("start")) << textOf(log_);
    }
    bool control(const std::string& command) {
        auto answer = thread_->call([&] {
            return kv::testing::providerControl(run_ / "provider-control.sock", {{"command", command}});
        });
        return answer && answer->value("ok", false);
    }
    /// Kills the extension and waits for the next one, which took over.
    void crash() {
        app_.reset();
        ASSERT_EQ(::kill(extension_, SIGKILL), 0);
        auto next = readyExtension(run_, extension_);
        ASSERT_TRUE(next) << "no extension came back\n" << textOf(log_);
        extension_ = *next;
    }
    kv::testing::CommandResult curl(const std::string& url, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "10", "--data-binary", "by name"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return ns_->exec(argv);
    }

    kv::testing::TempDir dir_;
    std::filesystem::path run_ = dir_.path() / "run";
    std::filesystem::path log_ = dir_.path() / "supervisor.log";
    kv::testing::BackgroundProcess supervisor_;
    pid_t extension_ = 0;
    kv::testing::HttpEchoServer* blocked_ = nullptr;
    kv::testing::HttpEchoServer* proxied_ = nullptr;
};

TEST_F(RestartKeepsWhatTheRulesLearned, ABlockRuleByNameHoldsForALookupMadeBeforeTheCrash) {
    ASSERT_NO_FATAL_FAILURE(startSupervisor(
        kv::testing::dnsProfileXML("", "", kv::testing::dnsRuleXML("Blocked", "<type>Block</type>", "blocked.test"))));
    // The application looks the name up while the extension runs, and keeps the answer.
    ASSERT_EQ(dig({"blocked.test"}).output, "10.77.0.31\n");
    const std::vector<std::string> cached{"--resolve", "blocked.test:8000:10.77.0.31"};
    EXPECT_NE(curl("http://blocked.test:8000/", cached).exitCode, 0);
    EXPECT_TRUE(kv::testing::pollUntil([&] { return memoryFilesOf(supervisor_.pid()).contains("kestrelvane-hosts"); }));

    ASSERT_NO_FATAL_FAILURE(crash());
    EXPECT_TRUE(kv::testing::pollUntil([&] { return !ns_->hasTable("kestrelvane"); }, 10s))
        << "the next extension did not take over";
    auto after = curl("http://blocked.test:8000/", cached);
    EXPECT_NE(after.exitCode, 0) << after.output;
    EXPECT_EQ(blocked_->connections(), 0u) << "a connection under the Block rule reached the server";

    ASSERT_TRUE(control("stop"));
    EXPECT_TRUE(kv::testing::pollUntil([&] { return memoryFilesOf(supervisor_.pid()).empty(); }))
        << "a stop left learned state stored";
}

TEST_F(RestartKeepsWhatTheRulesLearned, AFakeAddressHandedOutBeforeTheCrashStillReachesItsProxy) {
    const auto options = std::string(
        "<Options><Resolve><ViaProxy enabled=\"true\"/><ExclusionList OnlyFromListMode=\"false\"></ExclusionList>"
        "</Resolve></Options>");
    ASSERT_NO_FATAL_FAILURE(startSupervisor(kv::testing::dnsProfileXML(
        options, kv::testing::socksProxyXML("ns", kProxyAddress, kProxyPort),
        kv::testing::dnsRuleXML("Through the proxy", "<type>Proxy</type>ns", "www.example.test", "8000"))));
    auto answer = dig({"www.example.test"});
    ASSERT_TRUE(answer.output.starts_with("198.1")) << answer.output;
    const auto fake = answer.output.substr(0, answer.output.find('\n'));
    auto before = curl("http://" + fake + ":8000/");
    ASSERT_EQ(before.exitCode, 0) << before.output;
    EXPECT_TRUE(
        kv::testing::pollUntil([&] { return memoryFilesOf(supervisor_.pid()).contains("kestrelvane-fakeaddresses"); }));

    ASSERT_NO_FATAL_FAILURE(crash());
    EXPECT_TRUE(kv::testing::pollUntil([&] { return !ns_->hasTable("kestrelvane"); }, 10s))
        << "the next extension did not take over";
    const auto served = proxied_->connections();
    auto after = curl("http://" + fake + ":8000/");
    EXPECT_EQ(after.exitCode, 0) << after.output << "\n" << textOf(log_);
    EXPECT_EQ(after.output, "by name");
    EXPECT_EQ(proxied_->connections(), served + 1);

    ASSERT_TRUE(control("stop"));
    EXPECT_TRUE(kv::testing::pollUntil([&] { return memoryFilesOf(supervisor_.pid()).empty(); }))
        << "a stop left learned state stored";
}

}  // namespace
}  // namespace restart_capture
