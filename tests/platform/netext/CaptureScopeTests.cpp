// What the capture leaves alone and how handed-back connections fail: link-local servers
// under a capture of every TCP connection, an IPv6 address captured as that one address, a
// closed port and a destination that never answers behind the hand-back, refused UDP, and the
// warning about a link-local resolver, and where DNS sent to the extension in its place goes.

#include <fstream>
#include <future>

#include <linux/bpf.h>
#include <net/if.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/netext/LinkLocalDNS.hpp"
#include "tests/platform/netext/CaptureFixture.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/LogCapture.hpp"

namespace kv::netext {
namespace {

using namespace std::chrono_literals;
using testing::captureRule;
using testing::captureSettings;

const std::vector<NENetworkRule> kEveryTcpConnection = {captureRule("0.0.0.1", "0", 0), captureRule("::1", "0", 0)};

TEST_F(CaptureTest, LinkLocalServersAnswerWhileEveryConnectionIsCaptured) {
    // A second namespace behind a veth pair: its server is reached over link-local addresses,
    // with the interface as their scope, as a router's or a printer's page would be.
    std::string reason;
    auto peer = testing::TestNamespace::create(reason);
    if (!peer) GTEST_SKIP() << reason;
    const std::string link = "ll0";
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"ip", "-n", ns_->name(), "link", "add", link, "type", "veth", "peer", "name", "pl", "netns",
              peer->name()},
             {"ip", "-n", ns_->name(), "addr", "add", "fe80::77:1/64", "dev", link, "nodad"},
             {"ip", "-n", ns_->name(), "addr", "add", "169.254.77.1/16", "dev", link},
             {"ip", "-n", peer->name(), "addr", "add", "fe80::77:2/64", "dev", "pl", "nodad"},
             {"ip", "-n", peer->name(), "addr", "add", "169.254.77.2/16", "dev", "pl"},
             {"ip", "-n", ns_->name(), "link", "set", link, "up"},
             {"ip", "-n", peer->name(), "link", "set", "pl", "up"}}) {
        auto result = testing::runCommand(command);
        ASSERT_EQ(result.exitCode, 0) << command[3] << ": " << result.output;
    }
    std::unique_ptr<testing::HttpEchoServer> v6, v4;  // outlive the thread that runs them
    testing::NamespaceThread peerThread(*peer);
    ASSERT_TRUE(peerThread.ok());
    peerThread.call([&] {
        asio::ip::address_v6 address = asio::ip::make_address_v6("fe80::77:2");
        address.scope_id(::if_nametoindex("pl"));
        v6 = std::make_unique<testing::HttpEchoServer>(peerThread.io(), asio::ip::tcp::endpoint(address, 8080));
        v4 = std::make_unique<testing::HttpEchoServer>(
            peerThread.io(), asio::ip::tcp::endpoint(asio::ip::make_address("169.254.77.2"), 8080));
        return 0;
    });

    ASSERT_EQ(start(captureSettings(kEveryTcpConnection)), std::nullopt);
    for (const auto& url : {"http://[fe80::77:2%25" + link + "]:8080/", std::string("http://169.254.77.2:8080/")}) {
        SCOPED_TRACE(url);
        auto curl = ns_->exec({"curl", "-g", "-s", "-S", "--max-time", "5", "--data-binary", "near", url});
        EXPECT_EQ(curl.exitCode, 0) << curl.output;
        EXPECT_EQ(curl.output, "near");
    }
    EXPECT_TRUE(provider_->flows().empty()) << "a link-local connection was offered";
    EXPECT_EQ(v6->connections() + v4->connections(), 2u);

    // Everything else still is captured.
    addHttpServer("10.77.0.2", 8080);
    auto captured =
        ns_->exec({"curl", "-s", "-S", "--max-time", "5", "--data-binary", "far", "http://10.77.0.2:8080/"});
    EXPECT_EQ(captured.output, "far");
    EXPECT_TRUE(provider_->waitForFlows(1));

    peerThread.call([&] {
        v6.reset();
        v4.reset();
        return 0;
    });
}

TEST_F(CaptureTest, AnIPv6AddressIsCapturedAsThatOneAddress) {
    addHttpServer("fd77::2", 8080);
    addHttpServer("fd77::1", 8080);
    // Written as a rule may write it.
    ASSERT_EQ(start(captureSettings({captureRule("FD77:0:0:0::2", "8080", 128)})), std::nullopt);
    for (const char* address : {"fd77::2", "fd77::1"}) {
        auto curl = ns_->exec({"curl", "-g", "-s", "-S", "--max-time", "5", "--data-binary", address,
                               "http://[" + std::string(address) + "]:8080/"});
        EXPECT_EQ(curl.output, address) << curl.output;
    }
    ASSERT_TRUE(provider_->waitForFlows(1));
    auto flows = provider_->flows();
    ASSERT_EQ(flows.size(), 1u) << "only fd77::2 is captured";
    EXPECT_EQ(flows[0].endpoint, (NWHostEndpoint{"fd77::2", "8080"}));
}

TEST_F(CaptureTest, HandedBackConnectionsFailPromptly) {
    // Port 9 has no listener (refused); port 9999's connection requests are dropped (no answer).
    auto drop = ns_->exec({"nft",
                           "add table inet kvdrop; add chain inet kvdrop in { type filter hook input priority 0; }; "
                           "add rule inet kvdrop in tcp dport 9999 drop"});
    ASSERT_EQ(drop.exitCode, 0) << drop.output;
    testing::LogCapture log(kv::log::Logger::named("extension"), kv::log::Level::info);
    TunnelHostOptions options;
    options.connectTimeout = 3s;
    ASSERT_EQ(
        start(captureSettings({captureRule("10.77.0.2", "9", 32), captureRule("10.77.0.2", "9999", 32)}), options),
        std::nullopt);

    auto timed = [&](const char* url) {
        auto started = std::chrono::steady_clock::now();
        auto curl = ns_->exec({"curl", "-s", "-S", "--max-time", "20", url}, 30s);
        return std::pair{curl, std::chrono::steady_clock::now() - started};
    };
    auto [refused, refusedTook] = timed("http://10.77.0.2:9/");
    // The reset: on the request's send or on the first receive.
    EXPECT_TRUE(refused.exitCode == 55 || refused.exitCode == 56) << refused.exitCode << ": " << refused.output;
    EXPECT_LT(refusedTook, 2s) << "a refusal does not wait for the bound";

    auto [silent, silentTook] = timed("http://10.77.0.2:9999/");
    EXPECT_TRUE(silent.exitCode == 55 || silent.exitCode == 56) << silent.exitCode << ": " << silent.output;
    EXPECT_GE(silentTook, 3s);
    EXPECT_LT(silentTook, 6s);
    auto warning = log.find("hand-back: no address connected within 3000 ms: 10.77.0.2:9999 did not answer");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, kv::log::Level::warning);
    EXPECT_TRUE(log.contains("hand-back: 10.77.0.2:9 refused; the application's connection is reset"));
    EXPECT_EQ(TunnelHostOptions{}.connectTimeout, 5s) << "the bound a proxy's connect has too";
}

TEST_F(CaptureTest, RefusedUdpFailsTheSendersNextReceiveAtOnce) {
    auto settings = captureSettings({});
    const auto udp = NENetworkRuleProtocol::UDP;
    settings.refusedUDPRules =
        std::vector<NENetworkRule>{captureRule("10.77.0.2", "443", 32, udp), captureRule("FD77::2", "443", 128, udp)};
    ASSERT_EQ(start(settings), std::nullopt);
    for (const char* address : {"10.77.0.2", "fd77::2"}) {
        SCOPED_TRACE(address);
        // To the refused port: the next receive fails at once. To another port: the datagram
        // arrives and nothing is reported.
        auto outcome = thread_->call([&] {
            asio::io_context io;
            const auto server = asio::ip::make_address(address);
            asio::ip::udp::socket other(io, {server, 444});
            std::error_code refused, untouched, received;
            for (std::uint16_t port : {443, 444}) {
                asio::ip::udp::socket socket(io);
                socket.connect({server, port});
                std::error_code ignored;
                socket.send(asio::buffer(std::string(1200, 'q')), 0, ignored);  // may fail already
                pollfd ready{socket.native_handle(), POLLIN, 0};
                char buffer[16];
                auto& result = port == 443 ? refused : untouched;
                if (::poll(&ready, 1, port == 443 ? 3000 : 200) == 1)
                    socket.receive(asio::buffer(buffer), 0, result);
                else
                    result = asio::error::timed_out;
            }
            pollfd arrived{other.native_handle(), POLLIN, 0};
            char buffer[2048];
            if (::poll(&arrived, 1, 3000) == 1)
                other.receive(asio::buffer(buffer), 0, received);
            else
                received = asio::error::timed_out;
            return std::tuple{refused, untouched, received};
        });
        EXPECT_EQ(std::get<0>(outcome), asio::error::connection_refused) << std::get<0>(outcome).message();
        EXPECT_EQ(std::get<1>(outcome), asio::error::timed_out) << std::get<1>(outcome).message();
        EXPECT_FALSE(std::get<2>(outcome)) << std::get<2>(outcome).message();
    }
    EXPECT_TRUE(provider_->flows().empty()) << "refusing captures nothing";
}

TEST_F(CaptureTest, ALinkLocalResolverIsNamedInAWarning) {
    testing::TempDir dir("kv-resolv");
    std::ofstream(dir / "resolv.conf") << "search lan\nnameserver fe80::1%v0\nnameserver 169.254.1.1\n"
                                          "nameserver 10.77.0.2\n";
    testing::LogCapture log(kv::log::Logger::named("extension"), kv::log::Level::warning);
    TunnelHostOptions options;
    options.resolvConfPath = (dir / "resolv.conf").string();
    auto settings = captureSettings({captureRule("10.77.0.2", "80", 32)});
    settings.hostPatternRules.push_back(captureRule("*.example.test", "0", 0));  // DNS is captured for it
    ASSERT_EQ(start(settings, options), std::nullopt);
    EXPECT_EQ(log.count("capture: DNS to the link-local resolver fe80::1%v0"), 1);
    EXPECT_EQ(log.count("capture: DNS to the link-local resolver 169.254.1.1"), 1);
    EXPECT_EQ(log.count("link-local resolver 10.77.0.2"), 0);
}

TEST(LinkLocalResolvers, TheInterfaceIsTheBoundDeviceElseTheOneTheNameserverLineNames) {
    testing::TempDir dir("kv-resolv");
    std::ofstream(dir / "resolv.conf") << "nameserver fe80::9\nnameserver FE80::1%lo\nnameserver 169.254.1.1\n";
    const auto path = (dir / "resolv.conf").string();
    const auto resolver = asio::ip::make_address("fe80::1");
    EXPECT_EQ(resolverInterface(resolver, 7, path), 7u) << "a bound device wins";
    EXPECT_EQ(resolverInterface(resolver, 0, path), ::if_nametoindex("lo")) << "the line's scope, any spelling";
    EXPECT_EQ(linkLocalNameservers(path), (std::vector<std::string>{"fe80::9", "FE80::1%lo", "169.254.1.1"}));
}

// A resolver line without a scope names the interface only where one interface alone carries a
// link-local address of its family: with several it could be any of them.
TEST(LinkLocalResolvers, AnUnscopedResolverHasAnInterfaceOnlyWhereOneCarriesLinkLocalAddresses) {
    std::string reason;
    auto ns = testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    testing::TempDir dir("kv-resolv");
    std::ofstream(dir / "resolv.conf") << "nameserver fe80::9\nnameserver 169.254.1.9\n";
    const auto path = (dir / "resolv.conf").string();
    // Up, with no link-local addresses but those the cases give (the namespace's own pair has its
    // IPv6 ones removed).
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ip", "-6", "addr", "flush", "scope", "link"},
          std::vector<std::string>{"ip", "link", "add", "a0", "type", "veth", "peer", "name", "a1"},
          std::vector<std::string>{"ip", "link", "set", "a0", "addrgenmode", "none", "up"},
          std::vector<std::string>{"ip", "link", "set", "a1", "addrgenmode", "none", "up"}}) {
        const auto result = ns->exec(command);
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }
    struct Case {
        const char* name;
        std::vector<const char*> carrying;  // interfaces given link-local addresses, in turn
        bool one;
    } cases[] = {
        {"one interface", {"a0"}, true},
        {"two interfaces", {"a1"}, false},
    };
    testing::NamespaceThread thread(*ns);
    ASSERT_TRUE(thread.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : c.carrying)
            for (const std::vector<std::string>& add :
                 {std::vector<std::string>{"ip", "addr", "add", "fe80::1/64", "dev", name, "nodad"},
                  std::vector<std::string>{"ip", "addr", "add", "169.254.1.1/16", "dev", name}}) {
                const auto added = ns->exec(add);
                ASSERT_EQ(added.exitCode, 0) << added.output;
            }
        const unsigned a0 = thread.call([] { return ::if_nametoindex("a0"); });
        for (const char* resolver : {"fe80::9", "169.254.1.9"}) {
            const auto found =
                thread.call([&] { return resolverInterface(asio::ip::make_address(resolver), 0, path); });
            EXPECT_EQ(found, c.one ? a0 : 0u) << resolver;
        }
    }
}

// DNS over UDP to link-local resolvers (a DNS server in a namespace behind a veth pair): the
// kernel sends a query to the extension only for the families whose DNS the rules capture, and
// only where its interface can be told; anything else is left alone. Either way it is answered.
class LinkLocalDNSRedirect : public CgroupCaptureTest {
protected:
    void SetUp() override {
        CgroupCaptureTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string reason;
        peer_ = testing::TestNamespace::create(reason);
        if (!peer_) GTEST_SKIP() << reason;
        for (const auto& command : std::vector<std::vector<std::string>>{
                 {"ip", "-n", ns_->name(), "link", "add", "ll0", "type", "veth", "peer", "name", "pl", "netns",
                  peer_->name()},
                 // One interface with a link-local address: the namespace's own pair has none.
                 {"ip", "-n", ns_->name(), "-6", "addr", "flush", "dev", "v0", "scope", "link"},
                 {"ip", "-n", ns_->name(), "-6", "addr", "flush", "dev", "v1", "scope", "link"},
                 {"ip", "-n", ns_->name(), "addr", "add", "fe80::53:1/64", "dev", "ll0", "nodad"},
                 {"ip", "-n", ns_->name(), "addr", "add", "169.254.53.1/16", "dev", "ll0"},
                 {"ip", "-n", peer_->name(), "addr", "add", "fe80::53:2/64", "dev", "pl", "nodad"},
                 {"ip", "-n", peer_->name(), "addr", "add", "169.254.53.2/16", "dev", "pl"},
                 {"ip", "-n", ns_->name(), "link", "set", "ll0", "up"},
                 {"ip", "-n", peer_->name(), "link", "set", "pl", "up"}}) {
            auto result = testing::runCommand(command);
            ASSERT_EQ(result.exitCode, 0) << command[3] << ": " << result.output;
        }
        peerThread_ = std::make_unique<testing::NamespaceThread>(*peer_);
        ASSERT_TRUE(peerThread_->ok());
        peerThread_->call([&] {
            asio::ip::address_v6 v6 = asio::ip::make_address_v6("fe80::53:2");
            v6.scope_id(::if_nametoindex("pl"));
            servers_.push_back(std::make_unique<testing::DnsServer>(peerThread_->io(), asio::ip::udp::endpoint(v6, 53),
                                                                    std::array<std::uint8_t, 4>{10, 1, 2, 3}));
            servers_.push_back(std::make_unique<testing::DnsServer>(
                peerThread_->io(), asio::ip::udp::endpoint(asio::ip::make_address("169.254.53.2"), 53),
                std::array<std::uint8_t, 4>{10, 1, 2, 3}));
            return 0;
        });
        resolvConf("nameserver fe80::53:2\n");
    }

    void TearDown() override {
        if (peerThread_)
            peerThread_->call([&] {
                servers_.clear();
                return 0;
            });
        peerThread_.reset();
        peer_.reset();
        CgroupCaptureTest::TearDown();
    }

    void resolvConf(const std::string& text) { std::ofstream(dir_ / "resolv.conf") << text; }

    TunnelHostOptions options() const {
        auto options = watchingGroup();
        options.resolvConfPath = (dir_ / "resolv.conf").string();
        return options;
    }

    /// DNS over UDP captured for the families given.
    static NETransparentProxyNetworkSettings dnsOf(bool v4, bool v6) {
        std::vector<NENetworkRule> rules;
        if (v4) rules.push_back(captureRule("0.0.0.1", "53", 0, NENetworkRuleProtocol::UDP));
        if (v6) rules.push_back(captureRule("::1", "53", 0, NENetworkRuleProtocol::UDP));
        return captureSettings(rules);
    }

    void apply(const NETransparentProxyNetworkSettings& settings) {
        auto applied = std::make_shared<std::promise<std::optional<kv::Error>>>();
        provider_->setTunnelNetworkSettings(settings,
                                            [applied](std::optional<kv::Error> error) { applied->set_value(error); });
        auto result = applied->get_future();
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(result.get(), std::nullopt);
    }

    /// A query from a connected socket of the namespace (scoped to ll0, or bound to it), as the C
    /// library's resolver sends it: "answered" or "silent", then whether the extension was
    /// offered it ("offered" or "left alone").
    std::string query(const std::string& resolver, bool bound = false) {
        const auto before = provider_->flows().size();
        auto run = ns_->exec({"python3", "-c",
                              "import socket, struct, sys\n"
                              "host, bound = sys.argv[1], sys.argv[2] == 'bound'\n"
                              "q = struct.pack('>6H', 0x4b56, 0x0100, 1, 0, 0, 0) + b'\\x04test\\x00' + "
                              "struct.pack('>2H', 1, 1)\n"
                              "v6 = ':' in host\n"
                              "s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)\n"
                              "if bound:\n"
                              "    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b'll0')\n"
                              "s.settimeout(3)\n"
                              "s.connect((host, 53, 0, socket.if_nametoindex('ll0')) if v6 else (host, 53))\n"
                              "s.send(q)\n"
                              "try:\n"
                              "    s.recv(512)\n"
                              "    print('answered')\n"
                              "except socket.timeout:\n"
                              "    print('silent')\n",
                              resolver, bound ? "bound" : "unbound"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        std::string outcome = run.output.substr(0, run.output.find('\n'));
        // An offered query is answered through the extension: its flow is there by then.
        const bool offered = provider_->flows().size() > before;
        return outcome + (offered ? " offered" : " left alone");
    }

    std::unique_ptr<testing::TestNamespace> peer_;
    std::unique_ptr<testing::NamespaceThread> peerThread_;
    std::vector<std::unique_ptr<testing::DnsServer>> servers_;
    testing::TempDir dir_{"kv-lldns"};
};

TEST_F(LinkLocalDNSRedirect, OnlyTheFamiliesWhoseDNSTheRulesCaptureAreSent) {
    ASSERT_EQ(start(dnsOf(true, false), options()), std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
    EXPECT_EQ(query("169.254.53.2"), "answered offered");
    EXPECT_EQ(query("fe80::53:2"), "answered left alone");
    ASSERT_NO_FATAL_FAILURE(apply(dnsOf(false, true)));
    EXPECT_EQ(query("169.254.53.2"), "answered left alone");
    EXPECT_EQ(query("fe80::53:2"), "answered offered");
    // A socket bound to the interface cannot reach the extension's loopback listeners.
    EXPECT_EQ(query("fe80::53:2", true), "answered left alone");
}

/// Forgets the resolvers the kernel noted for the sockets it sent to the extension.
void forgetNotedResolvers(const bpf::ConnectPrograms& programs) {
    for (const auto& part : programs.stored()) {
        if (part.name != std::string(bpf::kStoredMapPrefix) + "dns_origins") continue;
        std::uint64_t cookie = 0;
        bpf_attr next{};
        next.map_fd = static_cast<std::uint32_t>(part.fd);
        next.next_key = reinterpret_cast<std::uint64_t>(&cookie);
        while (::syscall(SYS_bpf, BPF_MAP_GET_NEXT_KEY, &next, sizeof next) == 0) {
            bpf_attr drop{};
            drop.map_fd = next.map_fd;
            drop.key = reinterpret_cast<std::uint64_t>(&cookie);
            ::syscall(SYS_bpf, BPF_MAP_DELETE_ELEM, &drop, sizeof drop);
        }
    }
}

// The resolver is looked up once, for a flow's first datagram: the later ones go where the flow
// says, also once the kernel's note is gone.
TEST_F(LinkLocalDNSRedirect, AFlowsLaterQueriesGoToTheResolverItCarries) {
    auto hostOptions = options();
    const auto programs = hostOptions.connectPrograms.programs;
    ASSERT_EQ(start(dnsOf(true, false), hostOptions), std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
    const auto next = dir_ / "next";
    // Two queries from one connected socket; the second once the test has made `next`.
    auto run = std::async(std::launch::async, [&] {
        return ns_->exec({"python3", "-c",
                          "import os, socket, struct, sys, time\n"
                          "def query(id):\n"
                          "    return struct.pack('>6H', id, 0x0100, 1, 0, 0, 0) + b'\\x04test\\x00' + "
                          "struct.pack('>2H', 1, 1)\n"
                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "s.settimeout(3)\n"
                          "s.connect((sys.argv[1], 53))\n"
                          "for id, wait in ((1, False), (2, True)):\n"
                          "    deadline = time.monotonic() + 10\n"
                          "    while wait and not os.path.exists(sys.argv[2]) and time.monotonic() < deadline:\n"
                          "        time.sleep(0.01)\n"
                          "    s.send(query(id))\n"
                          "    try:\n"
                          "        s.recv(512)\n"
                          "        print('answered', flush=True)\n"
                          "    except socket.timeout:\n"
                          "        print('silent', flush=True)\n",
                          "169.254.53.2", next.string()},
                         30s);
    });
    ASSERT_TRUE(provider_->waitForFlows(1));
    forgetNotedResolvers(*programs);
    std::ofstream(next) << "";
    const auto result = run.get();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "answered\nanswered\n");
    EXPECT_EQ(provider_->flows().size(), 1u) << "both queries are one flow";
}

// Two interfaces with a link-local address: a query whose nameserver line names no interface
// is left alone (said once), one whose line names it is sent.
TEST_F(LinkLocalDNSRedirect, AQueryWhoseInterfaceCannotBeToldIsLeftAlone) {
    ASSERT_EQ(start(dnsOf(true, true), options()), std::nullopt);
    if (auto why = kernelProgramOff()) GTEST_SKIP() << *why;
    EXPECT_EQ(query("fe80::53:2"), "answered offered") << "the only interface with a link-local address";

    for (const auto& command : std::vector<std::vector<std::string>>{
             {"ip", "-n", ns_->name(), "link", "add", "ll1", "type", "veth", "peer", "name", "ll2"},
             {"ip", "-n", ns_->name(), "addr", "add", "fe80::99:1/64", "dev", "ll1", "nodad"},
             {"ip", "-n", ns_->name(), "link", "set", "ll1", "up"}}) {
        auto result = testing::runCommand(command);
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }
    testing::LogCapture log(kv::log::Logger::named("extension"), kv::log::Level::warning);
    ASSERT_NO_FATAL_FAILURE(apply(dnsOf(true, true)));
    ASSERT_NO_FATAL_FAILURE(apply(dnsOf(true, true)));
    EXPECT_EQ(log.count("capture: DNS to the link-local resolver fe80::53:2 ("), 1) << "once per resolver";
    EXPECT_EQ(query("fe80::53:2"), "answered left alone");
    EXPECT_EQ(query("169.254.53.2"), "answered offered") << "IPv4 goes by the routing table";

    resolvConf("nameserver fe80::53:2%ll0\n");
    ASSERT_NO_FATAL_FAILURE(apply(dnsOf(true, true)));
    EXPECT_EQ(query("fe80::53:2"), "answered offered");
}

}  // namespace
}  // namespace kv::netext
