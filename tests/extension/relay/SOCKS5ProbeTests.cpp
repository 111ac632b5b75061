/*
 * Checks the SOCKS5 client probe from three sides: a scripted peer that plays exact proxy bytes,
 * local sockets that never accept or never answer, and a real microsocks process. Each exchange
 * goes through the helper `probe`, which runs the probe on the test's own `io_context`, so peers
 * living on that context make progress during the same run. The tests compare the result's fields
 * and its exact detail text, so a reworded message fails here. A separate test covers how a target
 * is classed as ipv4, ipv6 or domain.
 */
#include "extension/relay/SOCKS5Probe.hpp"

#include "extension/NetTestSupport.hpp"
#include "tests/support/Servers.hpp"

#include <gtest/gtest.h>

using namespace kv::testing;
using kv::ext::runSOCKS5Probe;

namespace {

constexpr auto probeTimeout = std::chrono::seconds(3);
// Prefix of failures met once the probe tries the proxy; the port 0 message is compared without
// it.
const std::string failed = "SOCKS5 hostname connect failed: ";

kv::DNSForwarderSelfCheckProbe probe(asio::io_context& io, std::uint16_t port, std::string target, std::uint16_t targetPort,
                                     std::optional<std::string> user = {}, std::optional<std::string> pass = {},
                                     std::chrono::nanoseconds timeout = probeTimeout) {
    return run(io, runSOCKS5Probe("127.0.0.1", port, std::move(target), targetPort, std::move(user), std::move(pass), timeout));
}

TEST(SOCKS5Probe, AgainstScriptedProxy) {
    // A success reply with a domain-type bound address: type 3, length 9 for "bound.tst", then
    // port 1. Its length varies with the name, so the probe has to read the length byte to find
    // the end.
    const ByteBuffer hostReply = ByteBuffer{5, 0, 0, 3, 9} + bytesOf("bound.tst") + ByteBuffer{0, 1};
    // Each script step gives the bytes to read, the answer, and optionally a close. The greeting
    // is 3 bytes; the connect request for "dns.test" is 5 + 8 + 2 = 15, ending in port 443 as 1,
    // 0xBB. User "u" with an empty password makes a 4-byte login: 1, 1, 'u', 0. Lengths there take
    // one byte, so 256 characters cannot be sent, which matters only if the proxy picks method 2.
    // An empty `detail` or unset `sent` leaves that check out.
    struct Case {
        const char* name;
        std::optional<std::string> user, pass;
        std::string target;
        std::vector<ScriptStep> script;
        bool succeeded;
        std::string detail;
        std::optional<ByteBuffer> sent;
    };
    // One case a line reads better than one field a line.
    // clang-format off
    const Case cases[] = {
        {"HostNameAccepted", {}, {}, "dns.test", {{3, {5, 0}}, {15, hostReply}}, true,
         "SOCKS5 accepted connect request; address type: domain, target: dns.test:443",
         ByteBuffer{5, 1, 0} + ByteBuffer{5, 1, 0, 3, 8} + bytesOf("dns.test") + ByteBuffer{1, 0xBB}},
        {"CredentialsRequired", {}, {}, "dns.test", {{3, {5, 2}}}, false, failed + "proxy requires credentials", {}},
        {"EmptyPasswordAnswersAuth", "u", "", "dns.test", {{3, {5, 2}}, {4, {1, 0}}, {15, hostReply}}, true, "", {}},
        {"PasswordTooLongNotSent", "u", std::string(256, 'p'), "dns.test", {{3, {5, 2}}}, false,
         failed + "credentials are too long", ByteBuffer{5, 1, 2}},
        {"UserNameTooLongNoAuthChosen", std::string(256, 'u'), "p", "dns.test", {{3, {5, 0}}, {15, hostReply}}, true, "", {}},
        {"AuthFailed", "u", "p", "dns.test", {{3, {5, 2}}, {5, {1, 1}}}, false, failed + "authentication failed", {}},
        {"BadHandshake", {}, {}, "dns.test", {{3, {4, 0}}}, false, failed + "invalid handshake response", {}},
        {"MethodsRejected", {}, {}, "dns.test", {{3, {5, 0xFF}}}, false, failed + "proxy rejected all authentication methods", {}},
        {"UnsupportedMethod", {}, {}, "dns.test", {{3, {5, 3}}}, false, failed + "proxy selected unsupported authentication method", {}},
        {"InvalidTarget", {}, {}, "", {{3, {5, 0}}}, false, failed + "invalid target hostname", {}},
        {"ReplyAddressType2", {}, {}, "dns.test", {{3, {5, 0}}, {15, {5, 0, 0, 2, 0}}}, false, failed + "invalid connect response", {}},
        {"Refused", {}, {}, "dns.test", {{3, {5, 0}}, {15, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}}}, false, failed + "连接被拒绝", {}},
        {"ClosedEarly", {}, {}, "dns.test", {{3, {}, true}}, false, failed + "connection closed before receiving 2 bytes", {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ScriptedPeer proxy(io, c.script);
        auto result = probe(io, proxy.port(), c.target, 443, c.user, c.pass);
        EXPECT_EQ(result.transport, kv::DNSForwarderSelfCheckProbe::Transport::socks5);
        EXPECT_EQ(result.endpoint, "127.0.0.1:" + std::to_string(proxy.port()));
        EXPECT_EQ(result.succeeded, c.succeeded);
        if (!c.detail.empty()) {
            EXPECT_EQ(result.detail, c.detail);
        }
        // Unset even on success: the probe ends at the proxy's connect reply.
        EXPECT_FALSE(result.responseBytes);
        EXPECT_EQ(result.targetHost, c.target);
        EXPECT_EQ(result.targetPort, 443);
        if (c.sent) {
            // The probe can return before the peer has finished its script, so the context runs on
            // until `received()` is complete.
            ASSERT_TRUE(runUntil(io, [&] { return proxy.finished(); }));
            EXPECT_EQ(proxy.received(), *c.sent);
        }
    }
}

TEST(SOCKS5Probe, AddressTypeNames) {
    EXPECT_EQ(kv::ext::socks5AddressTypeName("10.0.0.1", 80), "ipv4");
    EXPECT_EQ(kv::ext::socks5AddressTypeName("::1", 80), "ipv6");
    // The leading zero keeps this from counting as an IPv4 literal, so it is classed as a name.
    EXPECT_EQ(kv::ext::socks5AddressTypeName("10.0.0.01", 80), "domain");
    EXPECT_FALSE(kv::ext::socks5AddressTypeName("", 80));
}

TEST(SOCKS5Probe, PortZeroAndTimeouts) {
    asio::io_context io;
    auto invalid = probe(io, 0, "dns.test", 443);
    EXPECT_FALSE(invalid.succeeded);
    EXPECT_EQ(invalid.detail, "SOCKS5 proxy port is invalid");
    // The type comes from the target alone, since no proxy was contacted.
    EXPECT_EQ(invalid.socks5AddressType, "domain");

    // The proxy never accepts (full accept queue): the connect is cut at the time-out.
    asio::ip::tcp::acceptor full(io, asio::ip::tcp::v4());
    full.bind({asio::ip::address_v4::loopback(), 0});
    // On Linux a backlog of 0 still holds one connection. `queued` takes that place and must stay
    // open, so the probe's own connect gets no answer.
    full.listen(0);
    asio::ip::tcp::socket queued(io);
    queued.connect(full.local_endpoint());
    auto unreachable = probe(io, full.local_endpoint().port(), "dns.test", 443, {}, {}, std::chrono::milliseconds(200));
    EXPECT_FALSE(unreachable.succeeded);
    EXPECT_EQ(unreachable.detail, failed + "connection timed out or was cancelled");

    // The proxy accepts and stays silent: the exchange is cut at the time-out.
    ScriptedPeer silent(io, {});
    auto started = std::chrono::steady_clock::now();
    auto mute = probe(io, silent.port(), "dns.test", 443, {}, {}, std::chrono::milliseconds(200));
    // Two seconds lies between the 200 ms passed in and the 3 s default, so falling back to the
    // default would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(mute.succeeded);
    EXPECT_EQ(mute.detail, failed + kv::ext::transportError(asio::error::operation_aborted).description);
}

TEST(SOCKS5ProbeMicrosocks, AcceptedAndRefused) {
    if (!haveProgram("microsocks")) GTEST_SKIP() << "microsocks is not installed";
    asio::io_context io;
    EchoServer echo(io);
    BackgroundProcess child;
    auto port = startListeningServer(child, [](std::uint16_t p) {
        return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p),
                                        "-u", "probe", "-P", "probe-pass"};
    });
    // Must be fatal, as `port` is dereferenced below.
    ASSERT_TRUE(port) << "microsocks did not start";

    auto ok = probe(io, *port, "127.0.0.1", echo.port(), "probe", "probe-pass");
    EXPECT_TRUE(ok.succeeded) << ok.detail;
    EXPECT_EQ(ok.detail, "SOCKS5 accepted connect request; address type: ipv4, target: 127.0.0.1:" +
                             std::to_string(echo.port()));

    // Login succeeds here; the failure comes from microsocks's own connect to a port where nothing
    // should be listening.
    auto refused = probe(io, *port, "127.0.0.1", freeLoopbackPort(), "probe", "probe-pass");
    EXPECT_FALSE(refused.succeeded);
    EXPECT_EQ(refused.detail, failed + "连接被拒绝");

    // The target is the echo server that was just reached, so only the password can cause this
    // failure.
    auto wrong = probe(io, *port, "127.0.0.1", echo.port(), "probe", "nope");
    EXPECT_FALSE(wrong.succeeded);
    EXPECT_EQ(wrong.detail, failed + "authentication failed");
}

}  // namespace
