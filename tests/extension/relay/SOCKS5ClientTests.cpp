/*
 * Drives the SOCKS5 client against proxies on loopback and checks the bytes it sends, the
 * connection or error it yields and the callbacks it makes. The tests of the client go through
 * open(), which runs the coroutine to its end and turns an exception into a kv::Error, so that
 * success and failure can be read from one Outcome. Scripted peers and echo servers share the
 * test's io_context with the client and make progress only while that context is being run. A
 * table of exchanges covers the protocol's branches with a scripted proxy; separate tests cover
 * timeouts, refusal and socket preparation. The last tests repeat the basic paths with microsocks
 * and danted and are skipped where those programs are missing.
 */
#include "extension/core/ExtensionLog.hpp"
#include "extension/relay/SOCKS5Client.hpp"

#include "extension/NetTestSupport.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Servers.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

using namespace kv::testing;
using kv::ext::ProxyCallbacks;
using kv::ext::ProxyConfiguration;
using kv::ext::ProxyRequestDescription;
using kv::ext::SOCKS5Connection;
using kv::ext::SOCKS5Timeouts;

namespace {

// Version 5, one method offered, method 0 (no authentication). Its three bytes are what the first
// step of the scripts below waits for.
const ByteBuffer greetingNone{5, 1, 0};
// With credentials the client offers method 2 (user name and password) alone. A proxy that answers
// with method 0 all the same is still accepted, see CredentialsButNoAuthChosen.
const ByteBuffer greetingAuth{5, 1, 2};
// CONNECT for 127.0.0.1:80.
const ByteBuffer connectRequest{5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
// Ten bytes: four of header, four of address and two of port in network order, here 0x0438 = 1080.
const ByteBuffer replyIPv4{5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0x38};
// Address type 4 carries 16 address bytes, so the reply is 4 + 16 + 2 = 22 bytes long.
const ByteBuffer replyIPv6 = ByteBuffer{5, 0, 0, 4} + ByteBuffer(16, 0) + ByteBuffer{0, 1};
// For address type 3 the fifth byte is the length of the name: 10 for "proxy.test", which makes 5
// + 10 + 2 = 17 bytes.
const ByteBuffer replyDomain = ByteBuffer{5, 0, 0, 3, 10} + bytesOf("proxy.test") + ByteBuffer{0x01, 0xBB};

// Each length has to fit in one byte: 256 would wrap to 0 in the cast, so expected messages are
// built only from values of up to 255 bytes. For "alice" and "s3cret-pass" the message has 3 + 5 +
// 11 = 19 bytes.
ByteBuffer authMessage(const std::string& user, const std::string& pass) {
    return ByteBuffer{1, static_cast<std::uint8_t>(user.size())} + bytesOf(user) +
           ByteBuffer{static_cast<std::uint8_t>(pass.size())} + bytesOf(pass);
}

// Keeps the errors themselves, not just their number, so a test can check both that one disconnect
// was reported and that it carried the error that open() returned.
struct CallbackLog {
    int connected = 0;
    std::vector<std::optional<kv::Error>> disconnected;

    // The initialisers follow the member order of ProxyCallbacks; the two byte counters are
    // ignored. The lambdas hold a pointer to this log, so it must stay in place for as long as
    // they can be called.
    ProxyCallbacks callbacks() {
        return ProxyCallbacks{
            [](std::int64_t) {},
            [](std::int64_t) {},
            [this] { ++connected; },
            [this](const std::optional<kv::Error>& e) { disconnected.push_back(e); },
        };
    }
};

ProxyConfiguration configFor(std::uint16_t port, std::string target = "127.0.0.1", std::uint16_t targetPort = 80) {
    ProxyConfiguration config;
    config.proxyHost = "127.0.0.1";
    config.proxyPort = port;
    config.targetHost = std::move(target);
    config.targetPort = targetPort;
    config.srcAppName = "curl";
    return config;
}

// After open() exactly one of the two is set. Destroying or resetting the connection closes its
// socket.
struct Outcome {
    std::optional<SOCKS5Connection> connection;
    std::optional<kv::Error> error;
};

// The first timeout limits connecting to the proxy, the second the SOCKS5 exchange that follows.
// An empty preparer leaves the outbound socket as it is. The call blocks until the attempt has
// succeeded or failed, running the peers on the same io_context meanwhile.
Outcome open(asio::io_context& io, ProxyConfiguration config, CallbackLog& calls,
             SOCKS5Timeouts timeouts = {std::chrono::seconds(2), std::chrono::seconds(2)},
             kv::ext::OutboundSocketPreparer prepareSocket = {}) {
    auto info = ProxyRequestDescription::make(config, "curl", "");
    Outcome out;
    try {
        out.connection.emplace(
            run(io, kv::ext::openSOCKS5Connection(config, info, calls.callbacks(), timeouts, std::move(prepareSocket))));
    } catch (...) {
        out.error = kv::ext::errorFromException(std::current_exception());
    }
    return out;
}

// An exchange that should succeed has no expected error. Leaving sent empty skips the comparison
// of the client's bytes. The name becomes part of the test's name, so it must be unique and made
// of letters and digits.
struct ExchangeCase {
    const char* name;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string target;
    // Each step gives the number of bytes to wait for, the bytes to answer with and, optionally,
    // whether to close afterwards.
    std::vector<ScriptStep> script;
    // The description matters because codes overlap: under SOCKS5Connect, 1 stands both for a
    // malformed reply and for the proxy's general failure, and 9 both for a bad target and for an
    // unknown reply code.
    std::optional<kv::Error> expected;  // domain, code, and a part of the description
    std::optional<ByteBuffer> sent;          // everything the client must have sent
};

kv::Error err(std::string domain, int code, std::string part = "") { return kv::Error{domain, code, part}; }

// Step sizes count only the bytes of that step. DomainTarget waits for 16: five up to the name's
// length byte, nine for "echo.test" and two for the port. ClosedInsideReply sends 5 of the 10
// bytes of an IPv4 reply, so the error speaks of 5 missing ones. With an empty password the client
// offers only method 0, yet it answers if the proxy picks method 2: 3 + 5 + 0 = 8 bytes.
std::vector<ExchangeCase> exchangeCases() {
    const std::string user = "alice";
    const std::string pass = "s3cret-pass";
    // 256 bytes is the shortest length that no longer fits the one-byte length field.
    const std::string longName(256, 'u');
    // The longest name that the length byte can express; with the nine-byte password the message
    // takes 3 + 255 + 9 = 267 bytes.
    const std::string name255(255, 'n');
    // One case a line reads better than one field a line.
    // clang-format off
    return {
        {"ReplyIPv4", {}, {}, "127.0.0.1", {{3, {5, 0}}, {10, replyIPv4}}, {}, greetingNone + connectRequest},
        {"ReplyIPv6", {}, {}, "127.0.0.1", {{3, {5, 0}}, {10, replyIPv6}}, {}, {}},
        {"ReplyDomain", {}, {}, "127.0.0.1", {{3, {5, 0}}, {10, replyDomain}}, {}, {}},
        {"DomainTarget", {}, {}, "echo.test", {{3, {5, 0}}, {16, replyIPv4}}, {},
         greetingNone + ByteBuffer{5, 1, 0, 3, 9} + bytesOf("echo.test") + ByteBuffer{0, 80}},
        {"ReplyUnknownAddressType", {}, {}, "127.0.0.1", {{3, {5, 0}}, {10, {5, 0, 0, 2, 0}}},
         err("SOCKS5Connect", 1, "SOCKS5连接收到无效响应数据"), {}},
        {"ReplyWrongVersion", {}, {}, "127.0.0.1", {{3, {5, 0}}, {10, {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}}},
         err("SOCKS5Connect", 1, "SOCKS5连接收到无效响应数据"), {}},
        {"RepGeneralFailure", {}, {}, "127.0.0.1", {{3, {5, 0}}, {10, {5, 1, 0, 1, 0, 0, 0, 0, 0, 0}}},
         err("SOCKS5Connect", 1, "SOCKS5连接请求失败: 一般性失败"), {}},
        {"RepRefused", {}, {}, "127.0.0.1", {{3, {5, 0}}, {10, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}}},
         err("SOCKS5Connect", 5, "proxy[127.0.0.1:PORT] SOCKS5连接请求失败: 连接被拒绝"), {}},
        {"RepUnknown", {}, {}, "127.0.0.1", {{3, {5, 0}}, {10, {5, 9, 0, 1, 0, 0, 0, 0, 0, 0}}},
         err("SOCKS5Connect", 9, "未知错误(9)"), {}},
        {"MethodsRejected", {}, {}, "127.0.0.1", {{3, {5, 0xFF}}}, err("SOCKS5Handshake", 2, "拒绝了所有认证方法"), {}},
        {"MethodReplyWrongVersion", {}, {}, "127.0.0.1", {{3, {4, 0}}}, err("SOCKS5Handshake", 1, "无效响应数据"), {}},
        {"UnsupportedMethod", {}, {}, "127.0.0.1", {{3, {5, 1}}}, err("SOCKS5Handshake", 4, "不支持的认证方法"), {}},
        {"CredentialsRequiredButMissing", {}, {}, "127.0.0.1", {{3, {5, 2}}},
         err("SOCKS5Handshake", 3, "未提供凭据"), greetingNone},
        {"AuthAccepted", user, pass, "127.0.0.1", {{3, {5, 2}}, {3 + 5 + 11, {1, 0}}, {10, replyIPv4}}, {},
         greetingAuth + authMessage(user, pass) + connectRequest},
        {"AuthRejected", user, pass, "127.0.0.1", {{3, {5, 2}}, {3 + 5 + 11, {1, 1}}},
         err("SOCKS5Auth", 1, "服务器拒绝了认证请求"), {}},
        {"AuthReplyNotSubnegotiation", user, pass, "127.0.0.1", {{3, {5, 2}}, {3 + 5 + 11, {5, 0}}},
         err("SOCKS5Auth", 1), {}},
        {"CredentialsButNoAuthChosen", user, pass, "127.0.0.1", {{3, {5, 0}}, {10, replyIPv4}}, {},
         greetingAuth + connectRequest},
        {"EmptyPasswordStillAnswersAuth", user, std::string(), "127.0.0.1",
         {{3, {5, 2}}, {3 + 5, {1, 0}}, {10, replyIPv4}}, {}, greetingNone + authMessage(user, "") + connectRequest},
        {"UserName255Bytes", name255, "pw-of-255", "127.0.0.1", {{3, {5, 2}}, {3 + 255 + 9, {1, 0}}, {10, replyIPv4}}, {}, {}},
        // Long credentials fail only once the proxy asks for them, and are never sent.
        {"UserNameTooLong", longName, std::string(300, 'p'), "127.0.0.1", {{3, {5, 2}}}, err("SOCKS5Auth", 2, "用户名过长"),
         greetingAuth},
        {"PasswordTooLong", user, std::string(256, 'p'), "127.0.0.1", {{3, {5, 2}}}, err("SOCKS5Auth", 3, "密码过长"),
         greetingAuth},
        {"LongCredentialsNoAuthChosen", longName, std::string(300, 'p'), "127.0.0.1", {{3, {5, 0}}, {10, replyIPv4}}, {},
         greetingAuth + connectRequest},
        {"EmptyTarget", {}, {}, "", {{3, {5, 0}}}, err("SOCKS5Connect", 9, "目标地址格式无效"), greetingNone},
        {"TargetNameTooLong", {}, {}, std::string(256, 'h'), {{3, {5, 0}}}, err("SOCKS5Connect", 9), greetingNone},
        {"ClosedAfterGreeting", {}, {}, "127.0.0.1", {{3, {}, true}},
         err("NWConnectionReadExact", 2, "connection closed before receiving 2 bytes"), {}},
        {"ClosedInsideReply", {}, {}, "127.0.0.1", {{3, {5, 0}}, {10, {5, 0, 0, 1, 127}, true}},
         err("NWConnectionReadExact", 2, "connection closed before receiving 5 bytes"), {}},
    };
    // clang-format on
}

// GoogleTest finds this overload through the namespace of ExchangeCase and prints the case name in
// failures, instead of the raw bytes of the struct.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class SOCKS5Exchange : public ::testing::TestWithParam<ExchangeCase> {};

// Plays one table row: the scripted proxy answers by byte count, then the outcome, the callbacks,
// the bytes sent and the log are compared. The log capture starts before open() so that it covers
// the whole exchange.
TEST_P(SOCKS5Exchange, AgainstScriptedProxy) {
    const auto& c = GetParam();
    asio::io_context io;
    ScriptedPeer proxy(io, c.script);
    auto config = configFor(proxy.port(), c.target);
    config.username = c.username;
    config.password = c.password;
    ExtensionLogCapture logs;
    CallbackLog calls;

    Outcome out = open(io, config, calls);

    if (c.expected) {
        ASSERT_TRUE(out.error) << "expected " << c.expected->domain << " " << c.expected->code;
        EXPECT_EQ(out.error->domain, c.expected->domain) << out.error->text();
        EXPECT_EQ(out.error->code, c.expected->code) << out.error->text();
        std::string part = c.expected->description;
        // The table is built before any proxy listens, so it can't know the port. The placeholder
        // is filled in here with the port the peer got.
        if (auto at = part.find("PORT"); at != std::string::npos) part.replace(at, 4, std::to_string(proxy.port()));
        EXPECT_NE(out.error->description.find(part), std::string::npos) << out.error->description;
        // Errors of the SOCKS5 steps must start with the proxy's address. Errors from the read
        // itself, such as NWConnectionReadExact, are not held to that. rfind with position 0 tests
        // for a prefix.
        if (out.error->domain.rfind("SOCKS5", 0) == 0) {
            EXPECT_EQ(out.error->description.rfind("proxy[127.0.0.1:" + std::to_string(proxy.port()) + "]", 0), 0u)
                << out.error->description;
        }
        EXPECT_EQ(calls.connected, 0);
        ASSERT_EQ(calls.disconnected.size(), 1u);
        EXPECT_EQ(calls.disconnected[0], out.error);
    } else {
        ASSERT_FALSE(out.error) << out.error->text();
        EXPECT_TRUE(out.connection->pending.empty());
        EXPECT_EQ(calls.connected, 1);
        EXPECT_TRUE(calls.disconnected.empty());
    }
    // What the peer received is complete only once it has seen the end of the stream. After a
    // failure there is no connection to reset, so the wait also shows that the client closed its
    // socket by itself.
    if (c.sent) {
        out.connection.reset();  // closes the socket so the peer sees the end
        ASSERT_TRUE(runUntil(io, [&] { return proxy.finished(); }));
        EXPECT_EQ(proxy.received(), *c.sent);
    }
    // An empty password has to be left out, because find("") matches at position 0 and would fail
    // on every line.
    if (c.password && !c.password->empty()) {
        for (const auto& line : logs.messages()) EXPECT_EQ(line.find(*c.password), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SOCKS5Exchange, ::testing::ValuesIn(exchangeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SOCKS5Client, ApplicationBytesAfterReplyAreKept) {
    asio::io_context io;
    // The reply and the first application bytes come in one segment.
    ScriptedPeer proxy(io, {{3, {5, 0}}, {10, replyIPv4 + bytesOf("220 ready\r\n")}});
    CallbackLog calls;
    Outcome out = open(io, configFor(proxy.port()), calls);
    ASSERT_FALSE(out.error) << out.error->text();
    auto& conn = *out.connection;
    // How much lands in pending depends on how the reads fell, so only the rest of the 11 bytes is
    // taken from the socket: with 5 pending, 6 are read. The pending bytes come first in the
    // stream.
    ByteBuffer rest = run(io, kv::ext::readExact(conn.socket, 11 - static_cast<std::ptrdiff_t>(conn.pending.size())));
    EXPECT_EQ(conn.pending + rest, bytesOf("220 ready\r\n"));
}

TEST(SOCKS5Client, SilentProxyFailsAfterExchangeTimeout) {
    asio::io_context io;
    // With an empty script the peer sends no answer, so the exchange limit of 200 ms has to end
    // the attempt, not the 2 s limit for connecting.
    ScriptedPeer proxy(io, {});
    CallbackLog calls;
    auto started = std::chrono::steady_clock::now();
    Outcome out = open(io, configFor(proxy.port()), calls, {std::chrono::seconds(2), std::chrono::milliseconds(200)});
    ASSERT_TRUE(out.error);
    // The expected value has no description, and the text is checked separately below: this
    // comparison is about domain and code.
    EXPECT_EQ(*out.error, (kv::Error{"SOCKS5Handshake", 5}));
    EXPECT_EQ(out.error->description, "proxy[127.0.0.1:" + std::to_string(proxy.port()) + "] SOCKS5握手超时");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_EQ(calls.disconnected.size(), 1u);
    // The greeting went out and the connection was closed.
    ASSERT_TRUE(runUntil(io, [&] { return proxy.finished(); }));
    EXPECT_EQ(proxy.received(), greetingNone);
}

TEST(SOCKS5Client, RefusedProxyConnection) {
    asio::io_context io;
    CallbackLog calls;
    // Nothing listens on the port, so the kernel refuses the connection at once and errno becomes
    // the error's code.
    Outcome out = open(io, configFor(freeLoopbackPort()), calls);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.error, (kv::Error{"POSIX", ECONNREFUSED}));
    ASSERT_EQ(calls.disconnected.size(), 1u);
    EXPECT_EQ(calls.disconnected[0], out.error);
}

TEST(SOCKS5Client, ProxyThatNeverAcceptsTimesOut) {
    asio::io_context io;
    // A listener with a full accept queue drops further SYNs: the connect hangs.
    asio::ip::tcp::acceptor full(io, asio::ip::tcp::v4());
    full.bind({asio::ip::address_v4::loopback(), 0});
    full.listen(0);
    asio::ip::tcp::socket queued(io);
    // The kernel completes this handshake without an accept() call. On Linux a backlog of 0 has
    // room for one such connection, and as nothing accepts it, the queue stays full for the
    // client's attempt.
    queued.connect(full.local_endpoint());
    CallbackLog calls;
    auto config = configFor(full.local_endpoint().port());
    Outcome out = open(io, config, calls, {std::chrono::milliseconds(300), std::chrono::seconds(2)});
    ASSERT_TRUE(out.error);
    EXPECT_EQ(*out.error, (kv::Error{"startProxy", 1}));
    EXPECT_EQ(out.error->description, "connect to proxy[127.0.0.1:" + std::to_string(config.proxyPort) + "] timed out.");
    ASSERT_EQ(calls.disconnected.size(), 1u);
}

TEST(SOCKS5Client, OutboundSocketsGoThroughThePreparer) {
    asio::io_context io;
    ScriptedPeer proxy(io, {{3, {5, 0}}, {10, replyIPv4}});
    const SOCKS5Timeouts timeouts{std::chrono::seconds(2), std::chrono::seconds(2)};
    int prepared = 0;
    CallbackLog calls;
    // The preparer is called once for the one socket of this connection, with a descriptor that is
    // already open.
    Outcome ok = open(io, configFor(proxy.port()), calls, timeouts, [&](int fd) {
        ++prepared;
        return fd >= 0 ? std::error_code{} : std::make_error_code(std::errc::bad_file_descriptor);
    });
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(prepared, 1);

    // A socket that cannot be prepared is never connected.
    ScriptedPeer untouched(io, {});
    Outcome refused = open(io, configFor(untouched.port()), calls, timeouts,
                           [](int) { return std::make_error_code(std::errc::operation_not_permitted); });
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(*refused.error, (kv::Error{"POSIX", EPERM}));
    // A context that has run out of work stays stopped, and poll() would return at once without
    // restart(). Polling gives a waiting accept the chance to complete, so that the check below
    // means something.
    io.restart();
    io.poll();
    EXPECT_FALSE(untouched.accepted());
}

// Five bytes are enough to tell the full length of a reply, since the fifth holds the length of a
// domain name. Four are too few even for IPv4. Code 0 means success and so has no failure text of
// its own.
TEST(SOCKS5ReplyHelpers, LengthAndDescription) {
    EXPECT_EQ(kv::ext::socks5ReplyLength(ByteBuffer{5, 0, 0, 1, 0}), 10);
    EXPECT_EQ(kv::ext::socks5ReplyLength(ByteBuffer{5, 0, 0, 4, 0}), 22);
    EXPECT_EQ(kv::ext::socks5ReplyLength(ByteBuffer{5, 0, 0, 3, 10}), 17);
    EXPECT_FALSE(kv::ext::socks5ReplyLength(ByteBuffer{5, 0, 0, 2, 0}));
    EXPECT_FALSE(kv::ext::socks5ReplyLength(ByteBuffer{4, 0, 0, 1, 0}));
    EXPECT_FALSE(kv::ext::socks5ReplyLength(ByteBuffer{5, 0, 0, 1}));
    EXPECT_EQ(kv::ext::socks5ReplyDescription(5), "连接被拒绝");
    EXPECT_EQ(kv::ext::socks5ReplyDescription(0), "未知错误(0)");
}

// ---- Real SOCKS5 servers on loopback ----

std::optional<std::uint16_t> startMicrosocks(BackgroundProcess& child,
                                             std::optional<std::pair<std::string, std::string>> auth) {
    // The helper hands the port to the lambda, so the command line can only be built in there.
    // Without -u and -P microsocks accepts clients that offer no authentication.
    return startListeningServer(child, [&](std::uint16_t port) {
        std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (auth) argv.insert(argv.end(), {"-u", auth->first, "-P", auth->second});
        return argv;
    });
}

// Sends a line through the tunnel and expects it back from the echo server.
void expectEcho(asio::io_context& io, SOCKS5Connection& conn) {
    const ByteBuffer line = bytesOf("ping through the proxy\n");
    run(io, kv::ext::sendAsync(conn.socket, line));
    // The echo may come back in several pieces, so exactly the length of the line is read. Pending
    // bytes are not considered, because the echo server says nothing before it is spoken to.
    ByteBuffer back = run(io, kv::ext::readExact(conn.socket, static_cast<std::ptrdiff_t>(line.size())));
    EXPECT_EQ(back, line);
}

TEST(SOCKS5ClientMicrosocks, ConnectsWithoutAuthentication) {
    if (!haveProgram("microsocks")) GTEST_SKIP() << "microsocks is not installed";
    asio::io_context io;
    EchoServer echo(io);
    BackgroundProcess child;
    auto port = startMicrosocks(child, std::nullopt);
    ASSERT_TRUE(port) << "microsocks did not start";
    CallbackLog calls;
    Outcome out = open(io, configFor(*port, "127.0.0.1", echo.port()), calls);
    ASSERT_FALSE(out.error) << out.error->text();
    expectEcho(io, *out.connection);

    // A closed target port is refused by the proxy.
    Outcome refused = open(io, configFor(*port, "127.0.0.1", freeLoopbackPort()), calls);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->domain, "SOCKS5Connect");
    EXPECT_EQ(refused.error->code, 5) << refused.error->text();
}

TEST(SOCKS5ClientMicrosocks, UserNameAndPassword) {
    if (!haveProgram("microsocks")) GTEST_SKIP() << "microsocks is not installed";
    asio::io_context io;
    EchoServer echo(io);
    BackgroundProcess child;
    auto port = startMicrosocks(child, std::make_pair(std::string("kvuser"), std::string("kv-pass-1")));
    ASSERT_TRUE(port) << "microsocks did not start";

    struct Case {
        std::optional<std::string> user, pass;
        std::optional<kv::Error> expected;
    };
    // A wrong password gets as far as the authentication step and fails there. Without credentials
    // the client offers only method 0, which a microsocks that demands a password rejects during
    // the handshake.
    const Case cases[] = {
        {"kvuser", "kv-pass-1", std::nullopt},
        {"kvuser", "wrong", kv::Error{"SOCKS5Auth", 1}},
        {std::nullopt, std::nullopt, kv::Error{"SOCKS5Handshake", 2}},
    };
    for (const auto& c : cases) {
        auto config = configFor(*port, "127.0.0.1", echo.port());
        config.username = c.user;
        config.password = c.pass;
        CallbackLog calls;
        Outcome out = open(io, config, calls);
        if (c.expected) {
            ASSERT_TRUE(out.error) << c.user.value_or("-") << "/" << c.pass.value_or("-");
            EXPECT_EQ(*out.error, *c.expected) << out.error->text();
        } else {
            ASSERT_FALSE(out.error) << out.error->text();
            expectEcho(io, *out.connection);
        }
    }
}

TEST(SOCKS5ClientDante, ConnectsWithoutAuthentication) {
    if (!haveProgram("danted")) GTEST_SKIP() << "dante-server (danted) is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "danted needs root to switch to its unprivileged user";
    asio::io_context io;
    EchoServer echo(io);
    kv::testing::TempDir folder("kv-danted");
    const std::string dir = folder.path().string();
    const std::string conf = std::string(dir) + "/danted.conf";
    BackgroundProcess child;
    auto port = startListeningServer(child, [&](std::uint16_t p) {
        // The file is written anew for the port being tried. The stream closes when the lambda
        // returns, so the configuration is on disk before danted can be started with the returned
        // command line.
        std::ofstream out(conf);
        out << "logoutput: stderr\n"
            << "internal: 127.0.0.1 port = " << p << "\n"
            << "external: 127.0.0.1\n"
            << "clientmethod: none\nsocksmethod: none\n"
            << "user.privileged: root\nuser.unprivileged: nobody\n"
            << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n";
        return std::vector<std::string>{"danted", "-f", conf, "-p", std::string(dir) + "/danted.pid", "-N", "1"};
    });
    // The failure to start is asserted only after child.stop(), and the checks in this block use
    // EXPECT, because a failing ASSERT would leave the test before the server is stopped.
    if (port) {
        CallbackLog calls;
        Outcome out = open(io, configFor(*port, "127.0.0.1", echo.port()), calls);
        EXPECT_FALSE(out.error) << out.error->text();
        if (!out.error) expectEcho(io, *out.connection);
    }
    child.stop();
    ASSERT_TRUE(port) << "danted did not start";
}

}  // namespace
