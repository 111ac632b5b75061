// What the capture leaves alone and how handed-back connections fail: link-local servers
// under a capture of every TCP connection, an IPv6 address captured as that one address, a
// closed port and a destination that never answers behind the hand-back, refused UDP, and the
// warning about a link-local resolver.

#include <fstream>

#include <net/if.h>
#include <poll.h>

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
    auto warning = log.find("hand-back: 10.77.0.2:9999 did not answer within 3000 ms");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, kv::log::Level::warning);
    EXPECT_TRUE(log.contains("hand-back: connecting to 10.77.0.2:9 failed"));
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
    EXPECT_EQ(detail::resolverInterface(resolver, 7, path), 7u) << "a bound device wins";
    EXPECT_EQ(detail::resolverInterface(resolver, 0, path), ::if_nametoindex("lo")) << "the line's scope, any spelling";
    EXPECT_EQ(detail::linkLocalNameservers(path), (std::vector<std::string>{"fe80::9", "FE80::1%lo", "169.254.1.1"}));
}

}  // namespace
}  // namespace kv::netext
