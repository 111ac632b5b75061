// A kill of the extension with the next one held back: the connect-time programs still capture
// an application a Block rule names, and DNS to a link-local resolver, into the stored listeners.

#include "extension/RestartCaptureSupport.hpp"
#include "extension/RemoteDNSTestSupport.hpp"
#include "platform/base/CaptureFacts.hpp"
#include "tests/support/Cgroup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

namespace restart_capture {
namespace {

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
TEST_F(RestartCapture, NamedApplicationsStayCapturedWhileTheNextExtensionIsHeld) {
    if (!kv::testing::haveProgram("python3")) GTEST_SKIP() << "python3 is needed";
    constexpr std::uint16_t kNamedPort = 8082;
    std::string reason;
    auto cgroup = kv::testing::TestCgroup::create(reason);
    if (!cgroup) GTEST_SKIP() << reason;
    PeerServer server(*thread, kNamedPort);
    ASSERT_TRUE(server.ok());
    ns->setCgroup(cgroup->wrap({}));

    // The supervisor starts the extension through a gate: every start after the first waits
    // until the test opens it.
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
    kv::testing::BackgroundProcess supervisor;
    int first = 0;
    ASSERT_NO_FATAL_FAILURE(startSupervisor(
        supervisor, first,
        {.environment = {"KV_EXT_IDENTITY_CGROUP=" + cgroup->path()}, .extension = wrapper, .seesCgroups = true}));
    const auto status = askSupervisor(run, "status");
    ASSERT_TRUE(status);
    const auto capture = kv::captureFactsFrom(status->value("extensionCapture", nlohmann::json()));
    if (!capture || capture->identification != kv::CaptureFacts::Identification::connectNotes)
        GTEST_SKIP() << "no connect-time programs: " << status->value("extensionStatus", std::string());

    auto rule = kv::testing::dnsRuleXML("Python", "<type>Block</type>", kServerAddress, std::to_string(kNamedPort));
    rule.replace(rule.find("<Action>"), 0, "<Applicaitons>python3*</Applicaitons>");
    // A rule by name captures DNS, and with it DNS to link-local resolvers.
    const auto xml = kv::testing::dnsProfileXML(
        "", "", rule + kv::testing::dnsRuleXML("Names", "<type>Block</type>", "blocked.test"));
    {
        std::unique_ptr<kv::testing::TestApp> app;
        ASSERT_NO_FATAL_FAILURE(linkAndStart(app, *thread, run, xml));
    }
    const auto control = [&](const std::string& command) { return controlOk(*thread, run, command); };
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

    ASSERT_EQ(::kill(first, SIGKILL), 0);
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
    auto next = readyExtension(run, first);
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
    std::unique_ptr<kv::testing::TestApp> app;
    ASSERT_NO_FATAL_FAILURE(linkApp(app, *thread, run, xml));
    ASSERT_TRUE(control("start"));
    EXPECT_EQ(cgroup->attachedLinks(), links);
    app.reset();
    supervisor.stop(20s);
    EXPECT_EQ(cgroup->attachedLinks(), 0u) << "a link outlived the supervisor";
}

}  // namespace
}  // namespace restart_capture
