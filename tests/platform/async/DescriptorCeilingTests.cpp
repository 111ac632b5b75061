// An accept loop's next step after its accept failed at the descriptor ceiling: a connection
// that can be accepted by now is served, one that cannot is closed at once.

#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "tests/support/DescriptorLimit.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/RawLineClient.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace kv::async {
void PrintTo(AfterCeiling after, std::ostream* out) {
    *out << (after == AfterCeiling::served ? "served" : after == AfterCeiling::refused ? "refused" : "paused");
}
}  // namespace kv::async
using kv::UniqueFd;
using kv::async::AcceptCeiling;
using kv::async::AfterCeiling;
using kv::testing::LoweredDescriptorLimit;

namespace {

/// What `fd` reads within a second: its bytes, or "" at end of stream, or the error's name.
std::string readsFrom(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return "nothing";
    char bytes[16];
    const auto n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0) return errno == ECONNRESET ? "reset" : "error";
    return std::string(bytes, static_cast<std::size_t>(n));
}

// The accept failed when nobody waited (Linux takes the descriptor before it looks at the
// backlog); by the time the loop looks, descriptors are free again and a connection waits.
TEST(AcceptCeiling, AConnectionThatCameAfterTheCeilingLiftedIsServedOneThatCannotBeAcceptedIsClosed) {
    if (LoweredDescriptorLimit::runtimeNeedsDescriptors())
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own at the descriptor ceiling";
    kv::testing::TempDir dir;
    const auto path = dir.path() / "listener.sock";
    asio::io_context io;
    asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path.string()));
    kv::log::Logger logger("ceiling");
    kv::testing::LogCapture log(logger);
    AcceptCeiling ceiling("test listener", logger);
    const int listenerFd = acceptor.native_handle();
    // Clients are made before the ceiling: connecting one needs no descriptor of this process.
    kv::testing::RawLineClient refused, served, refusedAgain;
    asio::local::stream_protocol::socket socket(io);

    {
        LoweredDescriptorLimit limit;
        if (!limit.ok()) GTEST_SKIP() << "cannot lower the descriptor limit";
        EXPECT_EQ(ceiling.afterFailure(listenerFd, socket), AfterCeiling::paused) << "nobody waits";
        ASSERT_TRUE(refused.connect(path));
        EXPECT_EQ(ceiling.afterFailure(listenerFd, socket), AfterCeiling::refused);
        EXPECT_TRUE(refused.closedWithin(0ms)) << "the connection waits in the backlog";
        EXPECT_FALSE(socket.is_open());
    }
    EXPECT_EQ(log.count("test listener: out of file descriptors"), 1);

    ASSERT_TRUE(served.connect(path));
    ASSERT_EQ(ceiling.afterFailure(listenerFd, socket), AfterCeiling::served);
    ASSERT_TRUE(socket.is_open());
    EXPECT_FALSE(served.closedWithin(0ms));
    const std::string answer = R"({"ok":true})"
                               "\n";
    ASSERT_EQ(::send(socket.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL), ssize_t(answer.size()));
    EXPECT_TRUE(served.answers()) << "the served socket is the client's";
    ceiling.accepted();
    EXPECT_TRUE(log.contains("test listener: accepting connections again after refusing 1"));
    EXPECT_EQ(ceiling.refused(), 1u);

    // Its reserve is back: at the ceiling once more, the next one is closed at once too.
    asio::local::stream_protocol::socket next(io);
    LoweredDescriptorLimit limit;
    ASSERT_TRUE(limit.ok());
    ASSERT_TRUE(refusedAgain.connect(path));
    EXPECT_EQ(ceiling.afterFailure(listenerFd, next), AfterCeiling::refused);
    EXPECT_TRUE(refusedAgain.closedWithin(0ms));
    EXPECT_EQ(ceiling.refused(), 2u);
}

// A TCP listener (the capture listeners): the refused client sees a reset, the served one is
// handed over with its address, as the socket of its own family.
TEST(AcceptCeiling, TcpConnectionsAreResetOrServedWithTheirAddress) {
    if (LoweredDescriptorLimit::runtimeNeedsDescriptors())
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own at the descriptor ceiling";
    for (const auto* loopback : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(loopback);
        const auto address = asio::ip::make_address(loopback);
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io);
        std::error_code ec;
        acceptor.open(address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
        if (!ec) acceptor.bind({address, 0}, ec);
        if (!ec) acceptor.listen(8, ec);
        if (ec) GTEST_SKIP() << "cannot listen on " << loopback << ": " << ec.message();
        const auto listening = acceptor.local_endpoint();
        kv::log::Logger logger("ceiling");
        AcceptCeiling ceiling("capture listener", logger);
        const int family = address.is_v4() ? AF_INET : AF_INET6;
        UniqueFd refused(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        UniqueFd served(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto connect = [&](const UniqueFd& fd) {
            return ::connect(fd.get(), listening.data(), static_cast<socklen_t>(listening.size())) == 0;
        };
        asio::ip::tcp::socket socket(io);
        asio::ip::tcp::endpoint peer;
        {
            LoweredDescriptorLimit limit;
            if (!limit.ok()) GTEST_SKIP() << "cannot lower the descriptor limit";
            ASSERT_TRUE(connect(refused));  // the kernel completes the handshake
            EXPECT_EQ(ceiling.afterFailure(acceptor.native_handle(), socket, &peer), AfterCeiling::refused);
            EXPECT_EQ(readsFrom(refused.get()), "reset");
        }
        ASSERT_TRUE(connect(served));
        ASSERT_EQ(ceiling.afterFailure(acceptor.native_handle(), socket, &peer), AfterCeiling::served);
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ASSERT_EQ(::getsockname(served.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
        asio::ip::tcp::endpoint client;
        const auto size = std::min<std::size_t>(length, client.capacity());
        std::memcpy(client.data(), &local, size);
        client.resize(size);
        EXPECT_EQ(peer, client);
        EXPECT_EQ(socket.remote_endpoint(ec), client);
        EXPECT_EQ(socket.local_endpoint(ec), listening);
        ASSERT_EQ(socket.send(asio::buffer(std::string("hello")), 0, ec), 5u) << ec.message();
        EXPECT_EQ(readsFrom(served.get()), "hello");
    }
}

}  // namespace
