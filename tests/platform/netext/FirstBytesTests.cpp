// The host a connection's first bytes name: TLS server names and HTTP Host headers, what
// arrives in pieces, hostile bytes; and the peek that leaves the bytes in the socket.

#include "platform/netext/FirstBytes.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <future>
#include <random>

namespace {

using namespace std::chrono_literals;
using kv::netext::hostNamedBy;
using kv::netext::NamedHost;
using Bytes = std::vector<std::uint8_t>;

// Appends a number in network byte order: 1200 is 0x04b0 and becomes 04, then b0. Anything above
// 16 bits is cut off.
void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

/// A ClientHello record: a few extensions around the server name, as browsers send them;
/// `padding` bytes of padding before the name.
Bytes clientHello(const std::string& serverName, bool withName = true, std::size_t padding = 0) {
    Bytes ext;
    put16(ext, 0x000a);  // supported groups
    put16(ext, 4);
    // The list's own length: one group of two bytes, which with this field makes the 4 above.
    put16(ext, 2);
    put16(ext, 0x001d);
    if (padding > 0) {
        put16(ext, 0x0015);
        put16(ext, padding);
        ext.insert(ext.end(), padding, 0);
    }
    if (withName) {
        put16(ext, 0x0000);
        // The lengths nest. For a.test, six bytes long, the extension holds 11 (list length 2,
        // type 1, name length 2, name 6), the list 9 and the name 6.
        put16(ext, serverName.size() + 5);
        put16(ext, serverName.size() + 3);
        ext.push_back(0);
        put16(ext, serverName.size());
        ext.insert(ext.end(), serverName.begin(), serverName.end());
    }
    put16(ext, 0x0033);  // a large key share
    put16(ext, 1200);
    // Filler that makes every hello longer than 1200 bytes, so that tests can cut it well before
    // its end.
    ext.insert(ext.end(), 1200, 0xab);

    Bytes body{0x03, 0x03};
    body.insert(body.end(), 32, 0x11);  // random
    body.push_back(32);                 // session id
    body.insert(body.end(), 32, 0x22);
    put16(body, 4);  // cipher suites
    body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
    body.insert(body.end(), {1, 0});  // compression
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());

    Bytes record{0x16, 0x03, 0x01};
    // The four extra bytes are the handshake header that follows: its type and a three-byte
    // length. The top length byte is fixed at 0, so the body must stay below 65536 bytes.
    put16(record, body.size() + 4);
    record.insert(record.end(),
                  {0x01, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())});
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

/// The hello's handshake message over several records, of the fragment sizes given (the last
/// one takes the rest).
Bytes inRecords(const Bytes& hello, std::vector<std::size_t> sizes) {
    Bytes out;
    // Skips the hello's own five-byte record header; only the message behind it is split again.
    std::size_t at = 5;
    // An oversized last entry, which the min below cuts down to whatever is left.
    sizes.push_back(hello.size());
    for (auto size : sizes) {
        size = std::min(size, hello.size() - at);
        out.insert(out.end(), {0x16, 0x03, 0x01});
        put16(out, size);
        out.insert(out.end(), hello.begin() + static_cast<std::ptrdiff_t>(at),
                   hello.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
        // Stops once the message is used up, so surplus sizes add no empty records.
        if (at == hello.size()) break;
    }
    return out;
}

// Turns an answer into one string, so a failed case shows the kind together with the host or the
// byte count.
std::string describe(const NamedHost& found) {
    switch (found.kind) {
        case NamedHost::Kind::named: return "named " + found.host;
        case NamedHost::Kind::none: return "none";
        case NamedHost::Kind::needMore: return "needMore " + std::to_string(found.needed);
    }
    return "?";
}

TEST(FirstBytes, NamesTheHostOfTLSAndHTTP) {
    const auto hello = clientHello("Video.Example.TEST.");
    // The server name starts about 100 bytes into the message.
    const auto split = inRecords(hello, {40, 30});
    // Two hundred one-byte records reach past the end of the name, so each byte of the name has a
    // record of its own.
    const auto tiny = inRecords(hello, std::vector<std::size_t>(200, 1));
    auto alert = inRecords(hello, {40});
    // The first record takes 5 + 40 bytes, so index 45 is the type byte of the second.
    alert[45] = 0x15;  // the second record is an alert
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    // The needMore counts are totals from the first byte, not what is still to come. In the split
    // hello the first record ends at 45, so the next header needs 50; that header announces 30
    // bytes, so the second record needs 80. Unfinished HTTP asks for just one byte more: 29 bytes
    // give 30. Names are expected in lower case, without a port or a final dot.
    const Case cases[] = {
        {"TLS server name", hello, "named video.example.test"},
        {"TLS without a server name", clientHello("", false), "none"},
        {"TLS whose server name is an address", clientHello("10.0.0.1"), "none"},
        {"TLS, the first segment only", Bytes(hello.begin(), hello.begin() + 100),
         "needMore " + std::to_string(hello.size())},
        {"TLS, five bytes", Bytes(hello.begin(), hello.begin() + 3), "needMore 5"},
        {"TLS over three records", split, "named video.example.test"},
        {"TLS over two hundred records", tiny, "named video.example.test"},
        {"TLS, the first of several records", Bytes(split.begin(), split.begin() + 45), "needMore 50"},
        {"TLS, within the second record", Bytes(split.begin(), split.begin() + 60), "needMore 80"},
        {"TLS, a record that is no handshake", alert, "none"},
        {"HTTP Host", text("GET / HTTP/1.1\r\nUser-Agent: x\r\nHOST:  Shop.Test:8080 \r\n\r\n"), "named shop.test"},
        {"HTTP Host without a port, bare newlines", text("POST /a HTTP/1.0\nhost: b.test\n\n"), "named b.test"},
        {"HTTP without a Host", text("GET / HTTP/1.0\r\nAccept: */*\r\n\r\n"), "none"},
        {"HTTP with an IPv6 literal", text("GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n"), "none"},
        {"HTTP with a bad name", text("GET / HTTP/1.1\r\nHost: a b\r\n\r\n"), "none"},
        // Addresses in every form the resolver reads as one name no host.
        {"HTTP with a hex address", text("GET / HTTP/1.1\r\nHost: 0x7f.1\r\n\r\n"), "none"},
        {"HTTP with a short address", text("GET / HTTP/1.1\r\nHost: 127.1:80\r\n\r\n"), "none"},
        {"HTTP with an octal address and a dot", text("GET / HTTP/1.1\r\nHost: 0177.0.0.01.\r\n\r\n"), "none"},
        {"TLS server name in hex", clientHello("0x7F000001"), "none"},
        {"TLS server name, a bare number", clientHello("2130706433"), "none"},
        {"a name that only starts like an address", text("GET / HTTP/1.1\r\nHost: 0x7f.1x\r\n\r\n"), "named 0x7f.1x"},
        {"HTTP headers cut short", text("GET / HTTP/1.1\r\nAccept: */*\r\n"), "needMore 30"},
        {"HTTP method only", text("GE"), "needMore 3"},
        {"not HTTP/1", text("GET /\r\nHost: a.test\r\n\r\n"), "none"},
        {"a server-first protocol's client bytes", text("SSH-2.0-OpenSSH_9.2\r\n"), "none"},
        {"binary", Bytes{0x00, 0x01, 0x02}, "none"},
        {"nothing yet", Bytes{}, "needMore 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(hostNamedBy(c.bytes)), c.expected) << c.name;
}

TEST(FirstBytes, HostileBytesNeverReadPastWhatArrived) {
    // Every prefix and every single-byte change of a hello: an answer, never a read out of bounds
    // (the sanitizer legs watch this), never a wait for more than the limit.
    const auto hello = clientHello("a.test");
    for (std::size_t n = 0; n <= hello.size(); ++n) {
        auto found = hostNamedBy(std::span(hello.data(), n));
        if (found.kind == NamedHost::Kind::needMore) {
            // The count must exceed what is there; otherwise a waiter would wake at once on the
            // same bytes, over and over.
            EXPECT_GT(found.needed, n);
        }
    }
    // A fixed seed repeats the same changes in every run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        auto bytes = hello;
        // The first 120 bytes hold the headers, the lengths and the whole name; what follows is
        // mostly filler.
        bytes[random() % 120] = static_cast<std::uint8_t>(random());
        bytes.resize(random() % bytes.size());
        auto found = hostNamedBy(bytes);
        if (found.kind == NamedHost::Kind::needMore) {
            EXPECT_GT(found.needed, bytes.size());
            // A changed length field can claim far more than the parser will ever look at, and the
            // answer must not pass that claim on.
            EXPECT_LE(found.needed, kv::netext::kFirstBytesLimit);
        }
    }
    // The same over many records; a hello spread past the limit is given up.
    const auto records = inRecords(hello, std::vector<std::size_t>(400, 3));
    for (std::size_t n = 0; n <= records.size(); ++n) {
        auto found = hostNamedBy(std::span(records.data(), n));
        if (found.kind == NamedHost::Kind::needMore) {
            EXPECT_GT(found.needed, n);
        }
    }
    EXPECT_EQ(describe(hostNamedBy(records)), "named a.test");
    // The padding moves the name about 3100 bytes into the message. In one-byte records each of
    // those costs six bytes, which puts the name more than 18000 bytes into the stream.
    auto far = clientHello("far.test", true, 3000);
    EXPECT_EQ(describe(hostNamedBy(inRecords(far, {1000, 1000}))), "named far.test");
    auto spread = inRecords(far, std::vector<std::size_t>(4000, 1));
    EXPECT_EQ(describe(hostNamedBy(spread)), "none") << "the name lies past the limit";

    // An endless header block gives up at the limit.
    auto endless = text("GET / HTTP/1.1\r\n" + std::string(kv::netext::kFirstBytesLimit, 'x'));
    EXPECT_EQ(hostNamedBy(endless).kind, NamedHost::Kind::none);
}

// A connected loopback pair on one io_context with no thread behind it: a peek moves on only while
// the test itself runs the context.
class FirstBytesPeek : public ::testing::Test {
protected:
    void SetUp() override {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        // Connecting before accepting works on a single thread because the kernel finishes the
        // handshake from the backlog.
        client_.connect(acceptor_.local_endpoint());
        server_ = acceptor_.accept();
    }
    std::future<std::optional<std::string>> peek(std::chrono::milliseconds timeout) {
        // Shared because a promise cannot be copied and has to live until the callback runs. A
        // second callback would make set_value throw.
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        auto result = promise->get_future();
        kv::netext::peekNamedHost(server_, timeout,
                                  [promise](std::optional<std::string> host) { promise->set_value(host); });
        return result;
    }
    std::optional<std::string> run(std::future<std::optional<std::string>>& result) {
        // A context that has run out of work stays stopped, and a later run would return at once
        // without this.
        io_.restart();
        // Returns as soon as no work is left; the five seconds are only the bound for a peek that
        // hangs.
        io_.run_for(5s);
        EXPECT_EQ(result.wait_for(0s), std::future_status::ready);
        // Asks again before get, which would block forever on a peek that never answered.
        return result.valid() && result.wait_for(0s) == std::future_status::ready ? result.get() : std::nullopt;
    }

    // The number of waiting bytes at which the kernel calls the socket readable. It is 1 unless
    // changed, so another value shows what the peek is waiting for.
    int lowWater() {
        int value = 0;
        socklen_t size = sizeof value;
        ::getsockopt(server_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, &size);
        return value;
    }

    // Declared first and so destroyed last, since the acceptor and the sockets refer to it.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    asio::ip::tcp::socket client_{io_}, server_{io_};
};

TEST_F(FirstBytesPeek, AHelloInTwoSegmentsIsReadWholeAndLeftInTheSocket) {
    const auto hello = clientHello("split.test");
    auto result = peek(5s);
    // Sixty bytes include the record header, so the full length is known while the name is still
    // missing.
    asio::write(client_, asio::buffer(hello.data(), 60));
    // The peek asks the kernel to wake it once the whole record is there.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (lowWater() == 1 && std::chrono::steady_clock::now() < deadline) io_.run_one_for(10ms);
    ASSERT_EQ(lowWater(), static_cast<int>(hello.size()));
    asio::write(client_, asio::buffer(hello.data() + 60, hello.size() - 60));
    EXPECT_EQ(run(result), "split.test");
    // A mark left at the hello's length would keep a relay asleep through smaller arrivals.
    EXPECT_EQ(lowWater(), 1) << "put back for the relay";
    Bytes relayed(hello.size());
    // This blocking read gets its full count only if the peek consumed nothing.
    asio::read(server_, asio::buffer(relayed));
    EXPECT_EQ(relayed, hello) << "the bytes stay for the relay, unchanged";
}

TEST_F(FirstBytesPeek, AHelloOverSeveralRecordsIsReadAcrossThem) {
    const auto records = inRecords(clientHello("records.test"), {40, 30});
    auto result = peek(5s);
    asio::write(client_, asio::buffer(records.data(), 45));
    // Woken once the next record's header is there.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (lowWater() == 1 && std::chrono::steady_clock::now() < deadline) io_.run_one_for(10ms);
    // The 45 bytes sent are exactly the first record, and five more complete the next header.
    ASSERT_EQ(lowWater(), 50);
    asio::write(client_, asio::buffer(records.data() + 45, records.size() - 45));
    EXPECT_EQ(run(result), "records.test");
    Bytes relayed(records.size());
    asio::read(server_, asio::buffer(relayed));
    EXPECT_EQ(relayed, records) << "the bytes stay for the relay, unchanged";
}

TEST_F(FirstBytesPeek, SilenceOrAClosedPeerEndsTheWait) {
    auto silent = peek(50ms);
    EXPECT_EQ(run(silent), std::nullopt) << "a server-first protocol: the client says nothing";

    // The same socket is peeked at again, so a peek that timed out must leave it usable.
    auto closed = peek(5s);
    const auto start = std::chrono::steady_clock::now();
    asio::write(client_, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    // Ends only the sending side. The end of the stream has to wake the peek although the bytes it
    // waits for never come.
    client_.shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(run(closed), std::nullopt);
    // Four seconds is below the peek's own five, so a wait that merely timed out fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s)
        << "an unfinished request that ends does not wait out the time";
}

}  // namespace
