#include "platform/bpf/SocketJoin.hpp"

#include "platform/async/FileDescriptor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::bpf {
namespace {

/// The relay program for this test process, or why there is none: where the kernel could run a
/// join and our program does not load, the test fails with the loader's reason; it skips only
/// where the kernel cannot run it.
#define KV_LOAD_SOCKET_JOIN(join)                                                                         \
    std::string lack_;                                                                                    \
    if (!SocketJoin::kernelCanJoin(lack_)) GTEST_SKIP() << "the kernel relay cannot run here: " << lack_; \
    std::string reason_;                                                                                  \
    auto join = SocketJoin::load(reason_);                                                                \
    ASSERT_TRUE(join) << "the kernel joins sockets here, but the relay program does not load: " << reason_

/// A connected loopback TCP pair: the first end connected, the second accepted.
std::pair<kv::UniqueFd, kv::UniqueFd> tcpPair() {
    kv::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    kv::UniqueFd connected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(connected.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    kv::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return {std::move(connected), std::move(accepted)};
}

TEST(SocketJoin, TheRelayProgramLoadsWhereverTheKernelCanJoinSockets) {
    KV_LOAD_SOCKET_JOIN(join);
    const auto counts = join->counts();
    EXPECT_EQ(counts.headsCut + counts.bytesCut + counts.oldDropped + counts.buffersKept + counts.linksBroken, 0u);
}

/// A joined pair whose far reader stops: the program passes bytes on up to its bound, then keeps
/// what comes in the receiving socket's own queue, says so on the notice ring, and counts it in
/// `relay_counts`; every byte so far is either redirected or kept.
TEST(SocketJoin, APeerThatStopsReadingMakesTheProgramKeepAndCountIt) {
    KV_LOAD_SOCKET_JOIN(join);
    auto [sender, in] = tcpPair();   // the test writes into `sender`; `in` is joined
    auto [out, reader] = tcpPair();  // `out` is joined; nobody reads `reader`
    ASSERT_TRUE(sender && in && out && reader);
    std::error_code ec;
    const auto takenByIn = bytesTaken(in.get(), ec);
    const auto takenByOut = bytesTaken(out.get(), ec);
    const auto pair = join->join(in.get(), out.get(), takenByIn, takenByOut, ec);
    ASSERT_FALSE(ec) << ec.message();

    // Writes until the program tells of kept bytes (bounded: far beyond the bound and the
    // sockets' buffers).
    ::fcntl(sender.get(), F_SETFL, ::fcntl(sender.get(), F_GETFL) | O_NONBLOCK);
    std::vector<char> chunk(64 * 1024, 'x');
    std::uint64_t written = 0;
    bool told = false;
    while (!told && written < 512u * 1024 * 1024) {
        std::array<pollfd, 2> ready{pollfd{join->keptNotices(), POLLIN, 0}, pollfd{sender.get(), POLLOUT, 0}};
        ASSERT_GT(::poll(ready.data(), ready.size(), 10'000), 0) << "neither a notice nor room to write";
        told = ready[0].revents & POLLIN;
        if (!told && (ready[1].revents & POLLOUT)) {
            const ssize_t n = ::send(sender.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) written += static_cast<std::uint64_t>(n);
        }
    }
    ASSERT_TRUE(told) << "no notice after " << written << " bytes";
    std::vector<std::uint64_t> keeping;
    join->takeKeptNotices([&](std::uint64_t cookie) { keeping.push_back(cookie); });
    EXPECT_EQ(keeping, std::vector<std::uint64_t>{pair.first});

    const auto received = join->received(pair.first);
    EXPECT_GT(received.kept, 0u);
    EXPECT_GT(received.redirected, 0u);
    EXPECT_FALSE(received.broken);
    EXPECT_GE(join->counts().buffersKept, 1u);
    EXPECT_EQ(join->counts().linksBroken, 0u);
    join->unjoin(pair);
}

}  // namespace
}  // namespace kv::bpf
