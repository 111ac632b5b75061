/*
 * Exercises the UDP and TCP DNS forwarders over loopback, against a scripted peer and, where it is
 * installed, a real dnsmasq. Helpers build a query and derive answers from it, so a test can
 * recompute the exact bytes it should get back. The peer's sockets and coroutines share one
 * io_context with the forwarder, so the peer moves only while a test drives that context. A test
 * sets the peer's reply functions first, then runs a forward call and checks the answer, the
 * elapsed time, the captured log or what the peer recorded.
 */
#include "extension/dns/DNSForwarders.hpp"

#include "extension/NetTestSupport.hpp"
#include "platform/async/SocketTuning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <sys/socket.h>
#include <unistd.h>

using namespace kv::testing;
using kv::ext::DNSTCPForwarder;
using kv::ext::DNSUDPForwarder;

namespace {

// The short limit is for peers that stay silent and have to be waited out. The long one leaves
// room for an upper bound on elapsed time to tell an early result from a time-out.
constexpr auto shortTimeout = std::chrono::milliseconds(200);
constexpr auto longTimeout = std::chrono::seconds(3);

// A standard query for one A record.
ByteBuffer queryFor(const std::string& name, std::uint16_t id) {
    // The ID goes in high byte first, 0x01 sets recursion desired, and the lone 1 is the question
    // count.
    ByteBuffer q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    // For "kv.test", `start` goes 0, 3, 8, writing 2 k v 4 t e s t; 8 is past the size of 7 and
    // ends the loop.
    while (start <= name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    // The loop writes no closing zero, so it comes first here, then type 1 (A) and class 1 (IN).
    return q + ByteBuffer{0, 0, 1, 0, 1};
}

// A response of `size` bytes that starts like an answer to the query.
ByteBuffer answerOfSize(const ByteBuffer& query, std::size_t size) {
    ByteBuffer answer(query.begin(), query.end());
    // Response bit, recursion desired and available, code 0. The record counts stay as the query
    // had them, so the filler below is not announced as a record.
    answer[2] = 0x81;
    answer[3] = 0x80;
    answer.resize(size);
    // The filler depends only on the index, modulo 256, so the expected bytes can be rebuilt from
    // the query and a size alone.
    for (std::size_t i = query.size(); i < size; ++i) answer[i] = static_cast<std::uint8_t>(i);
    return answer;
}

bool contains(const ByteBuffer& haystack, const ByteBuffer& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Loopback DNS peer: over UDP it sends what `udpReply` returns for each query (none:
// stays silent); over TCP it reads one framed query and writes `tcpReply`'s raw bytes.
class Responder {
public:
    std::function<std::vector<ByteBuffer>(const ByteBuffer&)> udpReply = [](const ByteBuffer&) { return std::vector<ByteBuffer>{}; };
    std::function<ByteBuffer(const ByteBuffer&)> tcpReply = [](const ByteBuffer&) { return ByteBuffer{}; };
    bool closeAfterReply = false;

    // Port 0 lets the kernel pick free ports, separately for UDP and TCP. The detached coroutines
    // use `this`, so the object has to stay alive while the context runs.
    explicit Responder(asio::io_context& io)
        : udp_(io, {asio::ip::address_v4::loopback(), 0}), tcp_(io, {asio::ip::address_v4::loopback(), 0}) {
        asio::co_spawn(io, serveUDP(), asio::detached);
        asio::co_spawn(io, acceptTCP(), asio::detached);
    }
    std::string udpPort() const { return std::to_string(udp_.local_endpoint().port()); }
    std::string tcpPort() const { return std::to_string(tcp_.local_endpoint().port()); }
    int tcpConnections = 0;
    ByteBuffer lastTCPPrefix;
    ByteBuffer lastTCPQuery;

private:
    asio::awaitable<void> serveUDP() {
        // Larger than any UDP payload, so no query is cut short. The buffer is reused, which is
        // why udpReply gets a copy of just the bytes received.
        ByteBuffer buffer(65536);
        while (true) {
            asio::ip::udp::endpoint from;
            auto n = co_await udp_.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
            for (const auto& datagram : udpReply(ByteBuffer(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n))))
                co_await udp_.async_send_to(asio::buffer(datagram), from, asio::use_awaitable);
        }
    }
    asio::awaitable<void> acceptTCP() {
        while (true) {
            auto socket = co_await tcp_.async_accept(asio::use_awaitable);
            ++tcpConnections;
            // A coroutine per connection: one that is held open does not keep the next from being
            // accepted.
            asio::co_spawn(tcp_.get_executor(), serveTCP(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serveTCP(asio::ip::tcp::socket socket) {
        ByteBuffer prefix(2);
        co_await asio::async_read(socket, asio::buffer(prefix), asio::use_awaitable);
        // Big-endian length: FF FF gives 65535. async_read completes only when its buffer is full,
        // so the query may arrive in pieces.
        ByteBuffer query(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
        co_await asio::async_read(socket, asio::buffer(query), asio::use_awaitable);
        // Stored before the reply is written, so both are set by the time a client holds its
        // answer.
        lastTCPPrefix = prefix;
        lastTCPQuery = query;
        ByteBuffer reply = tcpReply(query);
        if (!reply.empty()) co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
        // Returning destroys the socket, and the client sees the end of the stream. Otherwise the
        // read loop keeps the connection open until the peer leaves, when the failed read ends the
        // coroutine.
        if (closeAfterReply) co_return;
        std::uint8_t sink[512];
        while (true) co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
    }

    asio::ip::udp::socket udp_;
    asio::ip::tcp::acceptor tcp_;
};

TEST(DNSUDPForwarder, Answers) {
    const ByteBuffer query = queryFor("www.kv.test", 0x1234);
    struct Case {
        const char* name;
        std::function<std::vector<ByteBuffer>(const ByteBuffer&)> reply;
        std::optional<std::size_t> expectedSize;  // nothing: absent answer
    };
    const Case cases[] = {
        {"Answer", [](const ByteBuffer& q) { return std::vector<ByteBuffer>{answerOfSize(q, 45)}; }, 45},
        {"LargeAnswerIsWhole", [](const ByteBuffer& q) { return std::vector<ByteBuffer>{answerOfSize(q, 12000)}; },
         12000},
        {"FirstDatagramWins",
         [](const ByteBuffer& q) {
             return std::vector<ByteBuffer>{answerOfSize(q, 40), answerOfSize(q, 50)};
         },
         40},
        {"EmptyDatagram", [](const ByteBuffer&) { return std::vector<ByteBuffer>{ByteBuffer{}}; }, std::nullopt},
        {"AnotherIDIsPassedOver",
         [](const ByteBuffer& q) {
             return std::vector<ByteBuffer>{answerOfSize(queryFor("www.kv.test", 0x4321), 30), answerOfSize(q, 45)};
         },
         45},
        {"AnotherQuestionIsPassedOver",
         [](const ByteBuffer& q) {
             return std::vector<ByteBuffer>{answerOfSize(queryFor("bank.test", 0x1234), 30), answerOfSize(q, 45)};
         },
         45},
        {"AQueryIsNoAnswer",
         [](const ByteBuffer& q) {
             // The query sent back has the right ID and question; only its clear response bit
             // tells it from an answer.
             return std::vector<ByteBuffer>{q, answerOfSize(q, 45)};
         },
         45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Responder responder(io);
        responder.udpReply = c.reply;
        // The upstream socket holds a burst of answers: its receive buffer is raised before use
        // (past the system's ceiling for root, which may force it).
        int receiveBuffer = 0;
        // Reads back what the kernel granted. If this is never called, the value stays 0 and the
        // check for root fails.
        auto prepare = [&](int fd) {
            socklen_t length = sizeof receiveBuffer;
            ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &length);
            return std::error_code();
        };
        auto answer =
            run(io, DNSUDPForwarder::forward(query, "127.0.0.1", responder.udpPort(), longTimeout, prepare, {}));
        if (::geteuid() == 0) {
            EXPECT_GE(receiveBuffer, kv::async::kBurstReceiveBuffer);
        }
        // Ends the test on a mismatch, since an empty expectedSize must not be dereferenced below.
        ASSERT_EQ(answer.has_value(), c.expectedSize.has_value());
        if (answer) {
            EXPECT_EQ(answer->size(), *c.expectedSize);
            // The peer built its reply from the query it received, so equality also shows that ID
            // and question arrived unchanged.
            EXPECT_EQ(*answer, answerOfSize(query, *c.expectedSize));
        }
    }
}

// A server that refuses without repeating the question is heard at once, over both transports.
TEST(DNSForwarders, AnErrorWithoutTheQuestionIsTheAnswer) {
    const ByteBuffer query = queryFor("www.kv.test", 0x1234);
    // Code 5 (refused) with all four counts zero: the ID is all there is to match it by.
    const ByteBuffer refused{0x12, 0x34, 0x81, 0x85, 0, 0, 0, 0, 0, 0, 0, 0};
    asio::io_context io;
    Responder responder(io);
    // Another query's refusal first (its ID differs in the second byte): passed over.
    responder.udpReply = [&](const ByteBuffer&) {
        return std::vector<ByteBuffer>{ByteBuffer{0x12, 0x35, 0x81, 0x85, 0, 0, 0, 0, 0, 0, 0, 0}, refused};
    };
    responder.tcpReply = [&](const ByteBuffer&) { return ByteBuffer{0, 12} + refused; };
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        const auto start = std::chrono::steady_clock::now();
        auto answer = tcp ? run(io, DNSTCPForwarder::forward(query, "127.0.0.1", responder.tcpPort(), longTimeout))
                          : run(io, DNSUDPForwarder::forward(query, "127.0.0.1", responder.udpPort(), longTimeout));
        EXPECT_EQ(answer, refused);
        // Waiting on for an answer that repeats the question would take the full 3 seconds; the
        // bound is 1.5.
        EXPECT_LT(std::chrono::steady_clock::now() - start, longTimeout / 2) << "not after the time-out";
    }
}

TEST(DNSUDPForwarder, FailuresGiveNoAnswer) {
    asio::io_context io;
    Responder silent(io);
    ExtensionLogCapture logs;
    const ByteBuffer query = queryFor("kv.test", 7);

    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(io, DNSUDPForwarder::forward(query, "127.0.0.1", silent.udpPort(), shortTimeout)));
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, shortTimeout);
    EXPECT_LT(elapsed, std::chrono::seconds(2));
    EXPECT_TRUE(logs.contains("DNS 上游转发失败: 127.0.0.1:" + silent.udpPort() + ", error="));

    // Nobody on the port: the refusal ends the wait early.
    asio::ip::udp::socket closed(io, {asio::ip::address_v4::loopback(), 0});
    auto closedPort = std::to_string(closed.local_endpoint().port());
    closed.close();
    started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(io, DNSUDPForwarder::forward(query, "127.0.0.1", closedPort, longTimeout)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    // Not a number, above 65535, and zero. The message includes the port, so an earlier pass's
    // entry in the shared capture cannot satisfy a later one.
    for (const char* port : {"abc", "70000", "0"}) {
        EXPECT_FALSE(run(io, DNSUDPForwarder::forward(query, "127.0.0.1", port, longTimeout))) << port;
        EXPECT_TRUE(logs.contains(std::string("DNS 上游转发失败: 无效端口 ") + port)) << port;
    }
}

TEST(DNSTCPForwarder, Answers) {
    const ByteBuffer query = queryFor("www.kv.test", 0x4321);
    struct Case {
        const char* name;
        std::function<ByteBuffer(const ByteBuffer&)> reply;
        bool closeAfter;
        std::optional<ByteBuffer> expected;
        const char* logPart;
    };
    // Built from the test's own query, not from what the peer received, hence the separate check
    // of lastTCPQuery below.
    const ByteBuffer body = answerOfSize(query, 60);
    const ByteBuffer large = answerOfSize(query, 30000);
    // ShortBody announces 16 bytes and sends 8. ClosedWithoutAnswer sends none, so there the read
    // of the two-byte prefix is the one that fails.
    const Case cases[] = {
        {"Answer", [&](const ByteBuffer&) { return framed(body); }, false, body, "DNS TCP 上游转发成功"},
        {"LargeAnswer", [&](const ByteBuffer&) { return framed(large); }, false, large, "bytes=30000"},
        {"OnlyTheFirstAnswer", [&](const ByteBuffer& q) { return framed(body) + framed(answerOfSize(q, 70)); }, false, body, ""},
        {"ZeroLength", [](const ByteBuffer&) { return ByteBuffer{0, 0}; }, false, std::nullopt, "DNS TCP 上游转发收到无效长度前缀"},
        {"ShortBody", [](const ByteBuffer&) { return ByteBuffer{0, 16} + ByteBuffer(8, 1); }, true, std::nullopt,
         "connection closed before receiving 16 bytes"},
        {"ClosedWithoutAnswer", [](const ByteBuffer&) { return ByteBuffer{}; }, true, std::nullopt,
         "connection closed before receiving 2 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Responder responder(io);
        responder.tcpReply = c.reply;
        // On a connection left open, the missing bytes would end in a time-out instead of the
        // closed-connection message.
        responder.closeAfterReply = c.closeAfter;
        ExtensionLogCapture logs;
        auto answer = run(io, DNSTCPForwarder::forward(query, "127.0.0.1", responder.tcpPort(), longTimeout));
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(responder.lastTCPQuery, query);
        EXPECT_TRUE(logs.contains(c.logPart));
    }
}

TEST(DNSTCPForwarder, QuerySizeLimitAndFailures) {
    asio::io_context io;
    Responder responder(io);
    // An answer to another query first: passed over for the one that answers this query.
    responder.tcpReply = [](const ByteBuffer& q) {
        // Flipping the lowest ID bit turns ID 1 into 0. Cutting to 40 bytes keeps the 25 bytes of
        // header and question for "kv.test".
        auto other = answerOfSize(q, 40);
        other[1] ^= 1;
        return framed(other) + framed(answerOfSize(q, 40));
    };
    ExtensionLogCapture logs;

    // 65535 is the largest length a two-byte prefix can state.
    ByteBuffer biggest = answerOfSize(queryFor("kv.test", 1), 65535);
    EXPECT_TRUE(run(io, DNSTCPForwarder::forward(biggest, "127.0.0.1", responder.tcpPort(), longTimeout)));
    EXPECT_EQ(responder.lastTCPPrefix, (ByteBuffer{0xFF, 0xFF}));
    EXPECT_EQ(responder.lastTCPQuery, biggest);

    ByteBuffer tooBig(65536, 0);
    EXPECT_FALSE(run(io, DNSTCPForwarder::forward(tooBig, "127.0.0.1", responder.tcpPort(), longTimeout)));
    EXPECT_TRUE(logs.contains("DNS TCP 上游转发失败: packet 太大，bytes=65536"));
    // Still the one connection of the first call: the oversized packet fails before connecting.
    EXPECT_EQ(responder.tcpConnections, 1);

    EXPECT_FALSE(run(io, DNSTCPForwarder::forward(biggest, "127.0.0.1", "abc", longTimeout)));
    EXPECT_TRUE(logs.contains("DNS TCP 上游转发失败: 无效端口 abc"));

    // A server that accepts and stays silent: absent after the time-out.
    Responder silent(io);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(io, DNSTCPForwarder::forward(biggest, "127.0.0.1", silent.tcpPort(), shortTimeout)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // The time-out is logged as a cancelled operation.
    EXPECT_TRUE(logs.contains("DNS TCP 上游转发失败: 127.0.0.1:" + silent.tcpPort() +
                              ", error=" + kv::ext::transportError(asio::error::operation_aborted).description));
}

TEST(DNSForwardersDnsmasq, AnswersOverUDPAndTCP) {
    if (!haveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
    BackgroundProcess child;
    auto port = startListeningServer(child, [](std::uint16_t p) {
        // Runs in the foreground as our child. Configuration, resolver and hosts files are left
        // out so the machine's setup cannot change the answer; the address rule also covers names
        // below kv.test.
        return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=",
                                        "--port=" + std::to_string(p), "--listen-address=127.0.0.1",
                                        "--bind-interfaces", "--no-resolv", "--no-hosts",
                                        "--address=/kv.test/127.0.0.7"};
    });
    ASSERT_TRUE(port) << "dnsmasq did not start";
    asio::io_context io;
    const ByteBuffer query = queryFor("www.kv.test", 0xBEEF);
    auto udp = run(io, DNSUDPForwarder::forward(query, "127.0.0.1", std::to_string(*port), longTimeout));
    auto tcp = run(io, DNSTCPForwarder::forward(query, "127.0.0.1", std::to_string(*port), longTimeout));
    for (const auto& answer : {udp, tcp}) {
        ASSERT_TRUE(answer);
        ASSERT_GE(answer->size(), 12u);
        EXPECT_EQ((*answer)[0], 0xBE);
        EXPECT_EQ((*answer)[1], 0xEF);
        // The record's data as sent: length 4, then the configured address.
        EXPECT_TRUE(contains(*answer, ByteBuffer{0, 4, 127, 0, 0, 7}));
    }
}

}  // namespace
