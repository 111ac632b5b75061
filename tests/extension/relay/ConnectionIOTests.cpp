/*
 * Runs the relay's connection helpers against real loopback sockets: exact reads, time-outs,
 * connecting, receiving datagrams and sending in parts; port parsing is checked on plain strings.
 * Each socket test owns an io_context and drives it from the test thread, with `run` for
 * operations that should succeed and `failureOf` for the error that ended one. The read tests get
 * their sockets from connectedTo, with a scripted peer at the other end. Only the send test needs
 * a second thread, because its peer must read while the sender is still writing.
 */
#include "extension/relay/ConnectionIO.hpp"
#include "platform/async/Timeout.hpp"

#include "extension/NetTestSupport.hpp"
#include "tests/support/Servers.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <sys/socket.h>

using namespace kv::testing;
using kv::ext::readExact;
using kv::ext::waitForConnectionReady;
using kv::async::withTimeout;

namespace {

// Handed to waitForConnectionReady as the error to report on cancellation; its "Test" domain
// cannot be confused with a system error.
const kv::Error cancelled{"Test", 9, "test connection was cancelled"};

// The socket stays tied to `io`, which must outlive it.
asio::ip::tcp::socket connectedTo(asio::io_context& io, std::uint16_t port) {
    asio::ip::tcp::socket socket(io);
    run(io, waitForConnectionReady(socket, "127.0.0.1", port, cancelled));
    return socket;
}

TEST(ReadExact, LengthsAndEndOfStream) {
    struct Case {
        const char* name;
        ByteBuffer peerSends;
        bool peerCloses;
        // Made in order on one socket, so a later read sees what an earlier one left: from
        // "abcdef", a read of 4 gives "abcd" and a read of 2 gives "ef".
        std::vector<std::ptrdiff_t> reads;
        std::vector<ByteBuffer> expected;             // one per successful read
        std::optional<kv::Error> error;          // of the last read
    };
    const Case cases[] = {
        {"ZeroLengthTouchesNothing", {}, false, {0}, {{}}, {}},
        {"NegativeLength", {}, false, {-1}, {}, kv::Error{"NWConnectionReadExact", 1, "invalid read length -1"}},
        {"ShortThenClosed", bytesOf("abc"), true, {5}, {},
         kv::Error{"NWConnectionReadExact", 2, "connection closed before receiving 5 bytes"}},
        {"LastBytesWithTheEnd", bytesOf("ok"), true, {2}, {bytesOf("ok")}, {}},
        {"NeverReadsPastTheLength", bytesOf("abcdef"), false, {4, 2}, {bytesOf("abcd"), bytesOf("ef")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ScriptedPeer peer(io, {{0, c.peerSends, c.peerCloses}});
        auto socket = connectedTo(io, peer.port());
        std::size_t ok = 0;
        for (auto length : c.reads) {
            // The lambda is a temporary that holds the captures and lives until this statement
            // ends, so failureOf has to finish the coroutine before it returns.
            auto error = failureOf(io, [&]() -> asio::awaitable<void> {
                ByteBuffer got = co_await readExact(socket, length);
                // at() throws if a read succeeds when no more successes are expected, so a missing
                // error cannot pass unnoticed.
                EXPECT_EQ(got, c.expected.at(ok));
                ++ok;
            }());
            if (error) {
                ASSERT_TRUE(c.error) << error->text();
                EXPECT_EQ(*error, *c.error);
                // Compared separately because == on errors leaves the description out: further
                // down, errors built without one still compare equal.
                EXPECT_EQ(error->description, c.error->description);
            }
        }
        EXPECT_EQ(ok, c.expected.size());
    }
}

TEST(WithTimeout, FirstOfResultAndTimer) {
    asio::io_context io;
    ScriptedPeer peer(io, {{0, bytesOf("xy")}});
    auto socket = connectedTo(io, peer.port());

    // The result comes first.
    auto got = run(io, withTimeout(readExact(socket, 2), std::chrono::seconds(5)));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytesOf("xy"));

    // The peer stays silent: the read is cancelled at the time-out.
    auto started = std::chrono::steady_clock::now();
    // An empty result means the timer won. The bound of 2 seconds leaves a slow machine ample room
    // beyond the 100 ms.
    EXPECT_FALSE(run(io, withTimeout(readExact(socket, 1), std::chrono::milliseconds(100))));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    // A failure passes through at once, without waiting for the timer.
    started = std::chrono::steady_clock::now();
    // The failure arrives as an exception, not as the empty result of a time-out, and well within
    // the 5 seconds of the timer.
    auto error = failureOf(io, withTimeout(readExact(socket, -1), std::chrono::seconds(5)));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (kv::Error{"NWConnectionReadExact", 1}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(WaitForConnectionReady, ResolvesRefusesAndCancels) {
    asio::io_context io;
    // Port 0 lets the system choose a free port, read back on the next line. The listener is on
    // IPv4 only, so if "localhost" also gives ::1, that address has to be passed over.
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = listener.local_endpoint().port();

    // A name from the hosts file; every address is tried until one connects.
    asio::ip::tcp::socket byName(io);
    EXPECT_FALSE(failureOf(io, waitForConnectionReady(byName, "localhost", port, cancelled)));
    EXPECT_TRUE(byName.is_open());

    asio::ip::tcp::socket refused(io);
    auto error = failureOf(io, waitForConnectionReady(refused, "127.0.0.1", freeLoopbackPort(), cancelled));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (kv::Error{"POSIX", ECONNREFUSED}));

    // A connect that hangs (full accept queue) and is cancelled fails with the caller's error.
    asio::ip::tcp::acceptor full(io, asio::ip::tcp::v4());
    full.bind({asio::ip::address_v4::loopback(), 0});
    // With a backlog of 0 Linux still queues one finished connection. `queued` takes that place
    // and nothing accepts it, so the next connect gets no answer.
    full.listen(0);
    asio::ip::tcp::socket queued(io);
    queued.connect(full.local_endpoint());
    asio::ip::tcp::socket hanging(io);
    asio::cancellation_signal signal;
    std::optional<kv::Error> outcome;
    bool done = false;
    asio::co_spawn(io, waitForConnectionReady(hanging, "127.0.0.1", full.local_endpoint().port(), cancelled),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       if (e) outcome = kv::ext::errorFromException(e);
                       done = true;
                   }));
    // A context that has run out of work stays stopped, and poll would do nothing until it is
    // restarted.
    io.restart();
    // Runs what is ready without blocking: the connect gets under way, and `done` staying false
    // shows that it hangs.
    io.poll();
    EXPECT_FALSE(done);
    signal.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(runUntil(io, [&] { return done; }));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, cancelled);
}

TEST(ReceiveDatagram, WholeOrFailed) {
    asio::io_context io;
    asio::ip::udp::socket server(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::udp::socket client(io);
    // Connecting a UDP socket sends nothing; it fixes the peer and gives the client the local
    // address that the server sends to below.
    run(io, waitForConnectionReady(client, "127.0.0.1", server.local_endpoint().port(), cancelled));
    auto clientEndpoint = client.local_endpoint();

    ByteBuffer large(10000);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
    server.send_to(asio::buffer(large), clientEndpoint);
    EXPECT_EQ(run(io, kv::ext::receiveAsync(client)), large);

    // An empty datagram is a message in its own right and arrives as an empty buffer, not as an
    // error or an end.
    server.send_to(asio::buffer(large.data(), 0), clientEndpoint);
    EXPECT_TRUE(run(io, kv::ext::receiveAsync(client)).empty());

    // A datagram longer than the caller allows is an error, never a cut answer.
    server.send_to(asio::buffer(large.data(), 200), clientEndpoint);
    auto error = failureOf(io, kv::ext::receiveAsync(client, 100));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (kv::Error{"UDPReceive", 1}));
}

// A message much larger than small socket buffers, read in small pieces: what the first write
// did not take goes after what it did, each byte once.
TEST(SendAsync, WhatAPartialWriteLeftGoesOnWhereItStopped) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    // Set on the listener before the connection exists, so that the accepted socket inherits the
    // small buffer.
    listener.set_option(asio::socket_base::receive_buffer_size(4096));
    asio::ip::tcp::socket sender(io, asio::ip::tcp::v4());
    sender.set_option(asio::socket_base::send_buffer_size(4096));
    sender.connect(listener.local_endpoint());
    auto receiver = listener.accept();
    // A full send buffer then makes a write return early instead of blocking, which is the case
    // under test.
    sender.non_blocking(true);
    ByteBuffer message(1 << 20);
    // The pattern repeats every 251 bytes, which does not divide the buffer sizes: a piece
    // misplaced by 4096 bytes is 80 steps out of phase and shows up in the comparison.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i % 251);

    ByteBuffer got;
    // Has to run beside the send: the small buffers cannot hold the 1,048,576 bytes, so without a
    // reader the send would never finish.
    std::thread reader([&] {
        // Ends a recv that gets nothing for 10 seconds, so a stalled send cannot leave join
        // waiting for good.
        timeval limit{10, 0};
        ::setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::uint8_t chunk[2048];
        for (ssize_t n; (n = ::recv(receiver.native_handle(), chunk, sizeof chunk, 0)) > 0;)
            got.insert(got.end(), chunk, chunk + n);
    });
    const auto error = failureOf(io, kv::ext::sendAsync(sender, message));
    // Ends the stream, so recv returns 0 and the reader leaves its loop. It must come before the
    // join, which also makes `got` readable without a lock.
    sender.shutdown(asio::socket_base::shutdown_send);
    reader.join();
    EXPECT_FALSE(error) << error->text();
    ASSERT_EQ(got.size(), message.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of bytes.
    EXPECT_TRUE(got == message) << "the bytes arrived out of order";
}

TEST(ParsePort, DecimalOneToMax) {
    EXPECT_EQ(kv::ext::parsePort("53"), 53);
    EXPECT_EQ(kv::ext::parsePort("65535"), 65535);
    // Out-of-range values must be refused, not wrapped: cut to 16 bits, 70000 would become 4464, a
    // valid port. Signs, spaces and trailing letters fail as well, so the whole text has to be
    // digits.
    for (const char* bad : {"", "0", "65536", "70000", "abc", "+53", "-1", " 53", "53 ", "5x"})
        EXPECT_FALSE(kv::ext::parsePort(bad)) << '"' << bad << '"';
}

}  // namespace
