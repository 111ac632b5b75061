/*
 * Checks what becomes of connections that wait unaccepted on a closing SO_REUSEPORT listener. Each
 * pass opens two non-blocking loopback listeners on one port, completes 64 connects to that port,
 * closes the second listener and counts what the first can still accept. The pass with the program
 * attached must count all 64, the pass without it fewer.
 */
#include "platform/bpf/ListenerMigration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

namespace kv::bpf {
namespace {

/// One descriptor, closed at the end of its scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swaps, so the descriptor held before is closed when the moved-from object ends.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

// Port 0 lets the kernel choose a port, which portOf() then reads for the second listener.
// SO_REUSEPORT must be set on both sockets before bind(), or the second bind fails. An empty Fd
// reports a failed bind or listen.
Fd sharedListener(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 512) != 0)
        return Fd();
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

/// Accepts what waits in `listener`'s queue now.
int acceptAll(int listener) {
    int accepted = 0;
    for (;;) {
        // The listener is non-blocking, so an empty queue makes accept4 return -1 and ends the
        // loop. Each accepted connection is closed before the next round.
        Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) return accepted;
        ++accepted;
    }
}

// Two listeners share a port, connections queue on both, then one closes unaccepted (as when its
// process ends): with the program, what waited in its queue moves to the one that stays open.
TEST(ListenerMigration, AClosingListenersQueueMovesToTheOneThatStays) {
    std::string reason;
    auto migration = ListenerMigration::load(reason);
    if (!migration) GTEST_SKIP() << reason;
    constexpr int kConnections = 64;
    for (const bool attached : {true, false}) {
        SCOPED_TRACE(attached ? "with the program" : "without it");
        auto stays = sharedListener(0);
        ASSERT_TRUE(stays);
        if (attached) {
            ASSERT_FALSE(migration->attach(stays.get()));
        }
        auto closes = sharedListener(portOf(stays.get()));
        ASSERT_TRUE(closes);
        std::vector<Fd> clients;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(portOf(stays.get()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < kConnections; ++i) {
            clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_EQ(::connect(clients.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        closes.reset();
        const int accepted = acceptAll(stays.get());
        if (attached) {
            EXPECT_EQ(accepted, kConnections);
        } else {
            // The kernel spreads the connects over both queues by hash, so some of the 64 are
            // expected to have waited on the closed listener and to be lost with it.
            EXPECT_LT(accepted, kConnections) << "the kernel moved the queue by itself (net.ipv4.tcp_migrate_req?)";
        }
    }
}

}  // namespace
}  // namespace kv::bpf
