// The reset that ends a listener's connections before the capture's table goes, in a network
// namespace of the test's own: the kernel's way and this process's own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/async/FileDescriptor.hpp"
#include "platform/netext/ConnectionReset.hpp"
#include "tests/support/Netns.hpp"

namespace kv::netext {
namespace {

// An owned descriptor with the address the kernel gave it. An empty descriptor is how listener
// reports a failed bind or listen.
struct Socket {
    kv::UniqueFd fd;
    asio::ip::tcp::endpoint local;
};

// The socket calls take a plain sockaddr, so the endpoint goes into storage with room for either
// family, and length gets the size of the one in use.
sockaddr_storage addressOf(const asio::ip::tcp::endpoint& endpoint, socklen_t& length) {
    sockaddr_storage storage{};
    std::memcpy(&storage, endpoint.data(), endpoint.size());
    length = static_cast<socklen_t>(endpoint.size());
    return storage;
}

// Binds to port 0 so that the kernel picks a free port, then reads the real one back for the tests
// to connect to.
Socket listener(const asio::ip::address& loopback) {
    Socket s{kv::UniqueFd(::socket(loopback.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}};
    socklen_t length = 0;
    auto address = addressOf(asio::ip::tcp::endpoint(loopback, 0), length);
    if (::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(s.fd.get(), 16) != 0)
        return {};
    // As the capture's listeners are, once their event loop waits on them.
    ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
    // getsockname takes the length as the room it may fill, so the whole storage is offered again.
    length = sizeof address;
    ::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // The copied bytes include the family, so the default IPv4 endpoint turns into an IPv6 one for
    // ::1.
    std::memcpy(s.local.data(), &address, length);
    return s;
}

// The kernel completes the handshake from the backlog, so this blocking connect returns even when
// nobody accepts. That makes a waiting connection possible.
kv::UniqueFd connectTo(const asio::ip::tcp::endpoint& endpoint) {
    kv::UniqueFd fd(::socket(endpoint.address().is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    auto address = addressOf(endpoint, length);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return {};
    return fd;
}

kv::UniqueFd acceptFrom(int listener) {
    // The listener does not block, so accept4 alone would fail at once if the connection were not
    // queued yet.
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return {};
    return kv::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

/// What a read finds within 2 s: 0 for data or the end, else the error (EAGAIN: nothing came).
int readError(int fd) {
    // poll reports errors and hang-ups unasked, so a reset wakes it as data would.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return EAGAIN;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 ? errno : 0;
}

TEST(ConnectionReset, EndsTheListenersConnectionsHeldOrWaitingAndNothingElse) {
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    kv::testing::NamespaceThread thread(*ns);
    ASSERT_TRUE(thread.ok());
    for (const auto* loopback : {"127.0.0.1", "::1"}) {
        for (auto method : {ResetMethod::kernel, ResetMethod::descriptors}) {
            SCOPED_TRACE(std::string(loopback) +
                         (method == ResetMethod::kernel ? " by the kernel" : " by descriptors"));
            // A failed ASSERT leaves only this lambda; the other addresses and methods are still
            // tried.
            thread.call([&] {
                const auto address = asio::ip::make_address(loopback);
                auto captured = listener(address), other = listener(address);
                ASSERT_TRUE(captured.fd && other.fd);
                // One connection a relay holds, one still waiting to be accepted, and one of
                // another listener.
                auto held = connectTo(captured.local);
                // Accepting before the next connect ties relayed to held and leaves waiting in the
                // queue.
                auto relayed = acceptFrom(captured.fd.get());
                auto waiting = connectTo(captured.local);
                auto bystander = connectTo(other.local);
                auto bystanderPeer = acceptFrom(other.fd.get());
                ASSERT_TRUE(held && relayed && waiting && bystander && bystanderPeer);

                const asio::ip::tcp::endpoint locals[] = {captured.local};
                const auto result = resetConnectionsTo(locals, method);
                // Connections are counted, not sockets: held with its accepted end is one, waiting
                // is the other, and the bystander adds none.
                EXPECT_EQ(result.reset, 2u) << result.how;

                EXPECT_EQ(readError(held.get()), ECONNRESET);
                EXPECT_EQ(readError(waiting.get()), ECONNRESET);
                // The listener's side may see the end as an abort or as a reset. 0 would mean an
                // orderly close, EAGAIN an untouched connection.
                const int relayError = readError(relayed.get());
                EXPECT_TRUE(relayError == ECONNABORTED || relayError == ECONNRESET) << std::strerror(relayError);

                // Had the bystander been reset, a plain send could raise SIGPIPE and kill the test
                // run; with the flag it returns -1 and the check fails.
                EXPECT_EQ(::send(bystander.get(), "x", 1, MSG_NOSIGNAL), 1);
                EXPECT_EQ(readError(bystanderPeer.get()), 0) << "another listener's connection was touched";
                auto later = connectTo(captured.local);
                EXPECT_TRUE(later && acceptFrom(captured.fd.get())) << "the listener itself was touched";
            });
        }
    }
}

}  // namespace
}  // namespace kv::netext
