// DNS to a link-local resolver, end to end: dnsmasq answers on fe80::53:2 and 169.254.53.2 in
// a second namespace behind a veth pair (as a router announces itself), dig and curl ask it
// from the test's namespace inside a cgroup of the test's own, and the real extension, whose
// connect-time program watches that cgroup, answers those queries as any captured DNS.

#include "extension/DNSNamespaceFixture.hpp"
#include "extension/RemoteDNSTestSupport.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "tests/support/Cgroup.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace {

using kv::ipc::Value;
using kv::testing::NamespacedProcess;
using kv::testing::pollUntil;
using S = kv::ProviderCommunicationSelectors;

constexpr const char* kLink = "ll0";
constexpr const char* kResolver6 = "fe80::53:2%ll0";
constexpr const char* kResolver4 = "169.254.53.2";

std::string profile(bool remoteDNS) {
    const std::string options = remoteDNS ? "<Options><Resolve><ViaProxy enabled=\"true\"/><ExclusionList "
                                            "OnlyFromListMode=\"false\"></ExclusionList></Resolve></Options>"
                                          : "";
    auto proxied = kv::testing::dnsRuleXML("Managed", "<type>Proxy</type>ns", "managed.test", "8080");
    // microsocks's own connections go direct.
    proxied.replace(proxied.find("<Action>"), 0, "<Applicaitons>curl</Applicaitons>");
    return kv::testing::dnsProfileXML(
        options,
        kv::testing::socksProxyXML("ns", kv::testing::DNSNamespaceTest::kProxyAddress,
                                   kv::testing::DNSNamespaceTest::kProxyPort),
        proxied + kv::testing::dnsRuleXML("Blocked", "<type>Block</type>", "blocked.test"));
}

class LinkLocalResolver : public kv::testing::DNSNamespaceTest {
protected:
    void start(bool remoteDNS) { start(profile(remoteDNS)); }
    void start(const std::string& profileXML) {
        enterNamespace({"dnsmasq", "microsocks", "dig", "curl", "nft", "python3"});
        if (IsSkipped() || HasFatalFailure()) return;
        std::string reason;
        cgroup_ = kv::testing::TestCgroup::create(reason);
        if (!cgroup_) GTEST_SKIP() << reason;
        peer_ = kv::testing::TestNamespace::create(reason);
        if (!peer_) GTEST_SKIP() << reason;
        for (const auto& command : std::vector<std::vector<std::string>>{
                 {"ip", "-n", ns_->name(), "link", "add", kLink, "type", "veth", "peer", "name", "pl", "netns",
                  peer_->name()},
                 {"ip", "-n", ns_->name(), "addr", "add", "fe80::53:1/64", "dev", kLink, "nodad"},
                 {"ip", "-n", ns_->name(), "addr", "add", "169.254.53.1/16", "dev", kLink},
                 {"ip", "-n", peer_->name(), "addr", "add", "fe80::53:2/64", "dev", "pl", "nodad"},
                 {"ip", "-n", peer_->name(), "addr", "add", "169.254.53.2/16", "dev", "pl"},
                 {"ip", "-n", ns_->name(), "link", "set", kLink, "up"},
                 {"ip", "-n", peer_->name(), "link", "set", "pl", "up"}}) {
            auto result = kv::testing::runCommand(command);
            ASSERT_EQ(result.exitCode, 0) << command[3] << ": " << result.output;
        }
        ASSERT_EQ(ns_->exec({"ip", "addr", "add", "10.77.0.31/32", "dev", "v1"}).exitCode, 0);
        // The application's resolver is the link-local one, with its interface.
        std::ofstream(etcDir_ / "resolv.conf") << "nameserver " << kResolver6 << "\n";
        dnsmasq_ = std::make_unique<NamespacedProcess>(
            peer_->name(), std::vector<std::pair<std::string, std::string>>{},
            std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "--port=53",
                                     "--interface=pl", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                     "--address=/managed.test/10.77.0.2", "--address=/blocked.test/10.77.0.31",
                                     "--address=/plain.test/10.77.0.2"});
        ASSERT_TRUE(pollUntil([&] { return ask(kResolver6, "plain.test").output == "10.77.0.2\n"; }))
            << "dnsmasq did not answer";
        // Everything the test runs in the namespace runs in the cgroup the extension watches.
        ns_->setCgroup(cgroup_->wrap({}));
        server_ = &startServer(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 8080));
        ASSERT_NO_FATAL_FAILURE(startSocks("10.77.0.2 managed.test\n"));
        // "ip netns exec" mounts a sysfs of its own, without the cgroup hierarchy: the extension
        // opens the group through this process's descriptor.
        cgroupFd_ = kv::UniqueFd(::open(cgroup_->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(cgroupFd_) << cgroup_->path();
        const auto cgroupPath = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(cgroupFd_.get());
        ASSERT_NO_FATAL_FAILURE(startExtension({{"KV_EXT_IDENTITY_CGROUP", cgroupPath}}));
        ASSERT_TRUE(app_->call(S::receiveProfile, {Value::data(profileXML)}));
        auto started = control(R"({"command":"start"})");
        ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no reply");
    }

    void TearDown() override {
        DNSNamespaceTest::TearDown();
        peer_.reset();
        cgroupFd_ = {};
        cgroup_.reset();
    }

    kv::testing::CommandResult ask(const std::string& server, const std::string& name, bool tcp = false,
                                   bool shortOutput = true) {
        std::vector<std::string> argv{"dig", "+time=3", "+tries=1", "@" + server, name, "A"};
        if (shortOutput) argv.push_back("+short");
        if (tcp) argv.push_back("+tcp");
        return ns_->exec(argv);
    }

    kv::testing::CommandResult curl(const std::string& host) {
        return ns_->exec(
            {"curl", "-s", "-S", "--max-time", "10", "--data-binary", "by name", "http://" + host + ":8080/"});
    }

    /// python3 connects to `host`:`port` and says how it went: "0" (connected), "refused" or
    /// "reset" (the connection ended before a byte came back), then the seconds it took.
    kv::testing::CommandResult python(const std::string& host, std::uint16_t port) {
        return ns_->exec({"python3", "-c",
                          "import socket, sys, time\n"
                          "t = time.monotonic()\n"
                          "try:\n"
                          "    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), 5)\n"
                          "    s.sendall(b'POST / HTTP/1.0\\r\\nContent-Length: 1\\r\\n\\r\\nx')\n"
                          "    what = 'answered' if s.recv(16) else 'reset'\n"
                          "except ConnectionRefusedError:\n"
                          "    what = 'refused'\n"
                          "except OSError:\n"
                          "    what = 'reset'\n"
                          "print(what, round(time.monotonic() - t, 3))\n",
                          host, std::to_string(port)});
    }

    static std::string rule(const std::string& name, const std::string& action, const std::string& applications,
                            const std::string& targets) {
        auto xml = kv::testing::dnsRuleXML(name, action, targets);
        if (!applications.empty())
            xml.replace(xml.find("<Action>"), 0, "<Applicaitons>" + applications + "</Applicaitons>");
        return xml;
    }
    static std::string profileOf(const std::string& rules) {
        return kv::testing::dnsProfileXML("", kv::testing::socksProxyXML("ns", kProxyAddress, kProxyPort), rules);
    }

    bool proxiedBy(const std::string& rule) {
        return app_->waitFor([&] {
            for (const auto& push : app_->stats)
                for (const auto& row : push.connections)
                    if (row.ruleName == rule) return true;
            return false;
        });
    }

    std::unique_ptr<kv::testing::TestCgroup> cgroup_;
    kv::UniqueFd cgroupFd_;
    std::unique_ptr<kv::testing::TestNamespace> peer_;
    kv::testing::HttpEchoServer* server_ = nullptr;
};

TEST_F(LinkLocalResolver, RemoteDNSAnswersManagedNamesWithFakeAddresses) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    if (IsSkipped()) return;
    for (const char* resolver : {kResolver6, kResolver4}) {
        for (bool tcp : {false, true}) {
            SCOPED_TRACE(std::string(resolver) + (tcp ? " TCP" : " UDP"));
            auto managed = ask(resolver, "managed.test", tcp, false);
            ASSERT_EQ(managed.exitCode, 0) << managed.output;
            EXPECT_NE(managed.output.find("IN\tA\t198.1"), std::string::npos) << managed.output;
            // dig took the answer as its server's.
            EXPECT_NE(managed.output.find(std::string("#53(") + resolver + ")"), std::string::npos) << managed.output;
            // Other names go on to the resolver, over its interface.
            EXPECT_EQ(ask(resolver, "plain.test", tcp).output, "10.77.0.2\n");
        }
    }
    // Unconnected sockets: the answer's sender is the resolver the query was sent to.
    const char* script =
        "import socket, struct\n"
        "q = struct.pack('>6H', 0x4b56, 0x0100, 1, 0, 0, 0) + b'\\x07managed\\x04test\\x00' + struct.pack('>2H', 1, "
        "1)\n"
        "for family, to in ((socket.AF_INET6, ('fe80::53:2%ll0', 53)), (socket.AF_INET, ('169.254.53.2', 53))):\n"
        "    s = socket.socket(family, socket.SOCK_DGRAM)\n"
        "    s.settimeout(3)\n"
        "    s.sendto(q, to)\n"
        "    answer, sender = s.recvfrom(2048)\n"
        "    fake = answer[-4] == 198 and answer[-3] in (18, 19)\n"
        "    print(sender[0], sender[1], 'fake' if fake else '.'.join(map(str, answer[-4:])))\n";
    auto unconnected = ns_->exec({"python3", "-c", script});
    EXPECT_EQ(unconnected.output, "fe80::53:2 53 fake\n169.254.53.2 53 fake\n") << unconnected.exitCode;

    // curl asks the link-local resolver of resolv.conf and reaches the server through the proxy.
    auto reached = curl("managed.test");
    ASSERT_EQ(reached.exitCode, 0) << reached.output;
    EXPECT_EQ(reached.output, "by name");
    ASSERT_TRUE(app_->waitFor([&] {
        for (const auto& push : app_->stats)
            for (const auto& row : push.connections)
                if (row.resolvedHostname == "managed.test" && row.ruleName == "Managed" && row.usesRemoteDNS)
                    return true;
        return false;
    })) << "no proxied row for managed.test";
}

TEST_F(LinkLocalResolver, LearnedNamesDecideTheConnectionsThatFollow) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    if (IsSkipped()) return;
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        EXPECT_EQ(ask(kResolver6, "blocked.test", tcp).output, "10.77.0.31\n");
    }
    // The answer taught the name: its address is in the kernel's sets.
    auto table = ns_->exec({"nft", "list", "table", "inet", "kestrelvane"}).output;
    EXPECT_NE(table.find("10.77.0.31"), std::string::npos) << table;

    const auto before = server_->connections();
    EXPECT_NE(curl("blocked.test").exitCode, 0) << "the Block rule holds for the name";
    EXPECT_EQ(server_->connections(), before);

    auto proxied = curl("managed.test");
    ASSERT_EQ(proxied.exitCode, 0) << proxied.output;
    EXPECT_EQ(proxied.output, "by name");
    ASSERT_TRUE(app_->waitFor([&] {
        for (const auto& push : app_->stats)
            for (const auto& row : push.connections)
                if (row.resolvedHostname == "managed.test" && row.ruleName == "Managed" && !row.usesRemoteDNS)
                    return true;
        return false;
    })) << "no proxied row for managed.test";
}

// Profiles users write × connections: each rule captures only what it can take. An application
// no rule names reaches a closed port as without the capture (refused at once) while a rule for
// every application names a host; DNS over TCP and UDP to link-local resolvers is answered under
// every profile (the extension's own listener is not captured again); curl, which the rules
// name, is decided by its rule.
TEST_F(LinkLocalResolver, EachRuleCapturesOnlyWhatItCanTake) {
    // Each case's rule for curl has a name of its own: rows of an earlier case stay a while.
    const auto named = [&](const std::string& name) { return rule(name, "<type>Proxy</type>ns", "curl", ""); };
    const auto blocked = rule("Blocked", "<type>Block</type>", "", "blocked.test");
    // microsocks's own connections go direct.
    const auto socks = rule("Socks", "<type>Direct</type>", "microsocks", "");
    struct Case {
        const char* name;
        std::string profile;
        bool othersLeftAlone;     // python3, which no rule names, is not captured
        const char* curlDecided;  // the rule that proxies curl; nothing: curl goes direct
    };
    const std::vector<Case> cases = {
        {"one rule naming one application", profileOf(named("Named")), true, "Named"},
        {"and a Block rule by host name for every application", profileOf(blocked + named("NamedToo")), true,
         "NamedToo"},
        {"a Proxy rule for every application without targets",
         profileOf(socks + rule("Everything", "<type>Proxy</type>ns", "", "")), false, "Everything"},
        {"a Direct rule for every application", profileOf(rule("Plain", "<type>Direct</type>", "", "")), false,
         nullptr},
    };
    bool started = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!started) {
            ASSERT_NO_FATAL_FAILURE(start(c.profile));
            if (IsSkipped()) return;
            started = true;
        } else {
            ASSERT_TRUE(app_->call(S::receiveProfile, {Value::data(c.profile)}));
        }
        for (const char* resolver : {kResolver6, kResolver4})
            for (bool tcp : {false, true}) {
                SCOPED_TRACE(std::string(resolver) + (tcp ? " TCP" : " UDP"));
                EXPECT_EQ(ask(resolver, "plain.test", tcp).output, "10.77.0.2\n");
            }
        if (c.othersLeftAlone) {
            auto closed = python("10.77.0.2", 9);
            EXPECT_TRUE(closed.output.starts_with("refused 0.")) << closed.output;
        }
        const auto before = server_->connections();
        auto reached = curl("10.77.0.2");
        EXPECT_EQ(reached.output, "by name") << reached.exitCode;
        if (c.curlDecided) {
            EXPECT_TRUE(proxiedBy(c.curlDecided));
        }
        if (c.profile.find("Blocked") != std::string::npos) {
            const auto atBlock = server_->connections();
            EXPECT_NE(curl("blocked.test").exitCode, 0);
            EXPECT_TRUE(python("blocked.test", 8080).output.starts_with("reset ")) << "the rule for every application";
            EXPECT_EQ(server_->connections(), atBlock);
        }
        EXPECT_GT(server_->connections(), before);
    }
}

// Once the application stops the tunnel no socket gets a mark, and once the extension has
// ended none of its programs is attached.
TEST_F(LinkLocalResolver, NothingOfTheCaptureActsAfterAStopOrStaysAfterTheEnd) {
    ASSERT_NO_FATAL_FAILURE(start(profileOf(rule("Python", "<type>Block</type>", "python3*", "10.77.0.31"))));
    if (IsSkipped()) return;
    const auto mark = [&] {
        auto run = ns_->exec({"python3", "-c",
                              "import socket\n"
                              "s = socket.socket()\n"
                              "s.settimeout(3)\n"
                              "s.connect_ex(('10.77.0.2', 9))\n"
                              "print(hex(s.getsockopt(socket.SOL_SOCKET, 36)))\n"});
        return run.output;
    };
    EXPECT_EQ(mark(), "0x6b800010\n");
    const auto attached = cgroup_->attachedLinks();
    if (attached) {
        EXPECT_GT(*attached, 0u);
    }

    auto stopped = control(R"({"command":"stop"})");
    ASSERT_TRUE(stopped && stopped->value("ok", false)) << (stopped ? stopped->dump() : "no reply");
    EXPECT_EQ(mark(), "0x0\n");

    app_.reset();
    ext_->signal(SIGTERM);
    ASSERT_TRUE(ext_->waitExit(std::chrono::seconds(30)));
    if (!attached) GTEST_SKIP() << "bpftool cannot list the links";
    EXPECT_EQ(cgroup_->attachedLinks(), 0u);
}

}  // namespace
