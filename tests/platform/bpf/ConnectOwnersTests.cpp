// The connect-time notes, on a cgroup of the test's own: a note is taken once, and nothing is
// noted for a namespace the programs do not serve.

#include "platform/bpf/ConnectOwners.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/async/FileDescriptor.hpp"
#include "tests/support/Cgroup.hpp"
#include "tests/support/Command.hpp"

namespace kv::bpf {
namespace {

TEST(ConnectOwners, ANoteIsTakenOnceAndOnlyWhileTheNamespaceIsServed) {
    std::string reason;
    // The test needs a cgroup it can create and programs it can attach there; where either fails
    // it is skipped with the reason given, not failed.
    auto cgroup = kv::testing::TestCgroup::create(reason);
    if (!cgroup) GTEST_SKIP() << reason;
    auto owners = ConnectOwners::attach(cgroup->path(), reason);
    if (!owners) GTEST_SKIP() << reason;

    kv::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the value-initialisation, so the kernel picks a free one;
    // getsockname below reads it back for the client and the key.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);
    std::error_code ec;
    const auto netns = netnsCookie(listener.get(), ec);
    ASSERT_FALSE(ec) << ec.message();

    // A process of the group connects; the note is keyed by its side of the connection.
    auto connectOnce = [&] {
        // The command has ended before accept4 runs: the kernel completes the handshake from the
        // listen backlog, so one thread can play both sides.
        auto run = kv::testing::runCommand(cgroup->wrap(
            {"python3", "-c",
             "import socket\nsocket.create_connection(('127.0.0.1', " + std::to_string(port) + "), 5).close()\n"}));
        EXPECT_EQ(run.exitCode, 0) << run.output;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        kv::UniqueFd accepted(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
        // EXPECT, not ASSERT, since a fatal assertion returns void and this lambda returns a key.
        EXPECT_TRUE(accepted);
        OwnerKey key;
        key.netns = netns;
        key.protocol = IPPROTO_TCP;
        key.family = 4;
        // The accepted peer is the client, so it fills the local half and the listener the remote
        // half. Addresses stay in network byte order, ports are converted to host order.
        std::memcpy(key.local.data(), &peer.sin_addr, 4);
        std::memcpy(key.remote.data(), &address.sin_addr, 4);
        key.localPort = ntohs(peer.sin_port);
        key.remotePort = port;
        return key;
    };

    ASSERT_TRUE(owners->serve(netns));
    const auto key = connectOnce();
    const auto first = owners->take(key);
    ASSERT_TRUE(first);
    // The path is resolved first because python3 may be a symlink, and the note carries the name
    // of the file it leads to.
    EXPECT_EQ(first->name, std::filesystem::canonical("/usr/bin/python3").filename().string());
    EXPECT_EQ(owners->take(key), std::nullopt) << "a note is taken once";

    ASSERT_TRUE(owners->serve(0));
    EXPECT_EQ(owners->take(connectOnce()), std::nullopt) << "noted while no namespace is served";
    // One more than the listener's cookie is nonzero in practice yet does not match, unlike the
    // zero above that serves none.
    ASSERT_TRUE(owners->serve(netns + 1));
    EXPECT_EQ(owners->take(connectOnce()), std::nullopt) << "noted for another namespace";
}

}  // namespace
}  // namespace kv::bpf
