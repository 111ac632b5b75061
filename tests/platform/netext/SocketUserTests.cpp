// Sockets made for an application's user and group: the kernel gives them those ids, the thread
// keeps its own, and without the capabilities to take them the socket is still made (root's).

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "platform/netext/SocketUser.hpp"
#include "platform/netext/detail/HostLog.hpp"
#include "tests/support/LogCapture.hpp"

namespace kv::netext {
namespace {

struct Owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner&) const = default;
};

// fstat on a socket reports the user and group it was made for, which is how these tests see the
// effect of openSocketAs. On failure both ids are -1, which equals no expected owner.
Owner ownerOf(const UniqueFd& fd) {
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return {status.st_uid, status.st_gid};
}

// Linux has no call that just reads the file-system ids. Passing the invalid id -1 changes
// nothing, and the return value is the id in force for the calling thread.
Owner threadIds() {
    return {static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))),
            static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)))};
}

TEST(SocketUserTest, ASocketIsOwnedByTheUserAndTheThreadKeepsItsOwnIds) {
    if (::geteuid() != 0) GTEST_SKIP() << "taking another user's ids needs root";
    const Owner own{::geteuid(), ::getegid()};
    struct Case {
        const char* what;
        std::optional<SocketUser> user;
        int family, type;
        Owner expected;
    } cases[] = {
        {"user and group", SocketUser{4321, 4331}, AF_INET, SOCK_STREAM, {4321, 4331}},
        {"UDP, IPv6", SocketUser{4322, 4322}, AF_INET6, SOCK_DGRAM, {4322, 4322}},
        {"the group alone differs", SocketUser{own.uid, 4331}, AF_INET, SOCK_STREAM, {own.uid, 4331}},
        {"nobody: the extension's own", std::nullopt, AF_INET, SOCK_STREAM, own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        auto fd = openSocketAs(c.family, c.type, 0, c.user, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(ownerOf(fd), c.expected);
        EXPECT_EQ(threadIds(), own) << "the thread's file-system ids are its own again";
        // The next socket made without a user is the thread's own.
        auto next = openSocketAs(c.family, c.type, 0, std::nullopt, ec);
        EXPECT_EQ(ownerOf(next), own);
    }
    std::error_code ec;
    // No address family is numbered -1, so socket() itself fails, on the path where the ids must
    // be given back all the same.
    auto bad = openSocketAs(-1, SOCK_STREAM, 0, SocketUser{4321, 4331}, ec);
    EXPECT_FALSE(bad);
    EXPECT_TRUE(ec);
    EXPECT_EQ(threadIds(), own) << "a failed socket() gives the ids back too";
}

TEST(SocketUserTest, WithoutTheCapabilitiesTheSocketIsTheExtensionsOwnAndAWarningSaysSoOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    testing::LogCapture log(detail::log());
    // Both stay empty if a capability call or openSocketAs fails in the thread, and an empty
    // optional does not equal `own` below.
    std::optional<Owner> first, second;
    // Capabilities are the thread's own: this thread drops CAP_SETUID and CAP_SETGID alone.
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the interface takes two structures of 32 bits each; both capabilities have
        // numbers below 32, so they lie in the first.
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) return;
        // Clearing the effective bits is enough to make the kernel refuse the change of ids. The
        // raw system call affects the calling thread alone, so the test's main thread keeps its
        // capabilities.
        data[0].effective &= ~((1u << CAP_SETUID) | (1u << CAP_SETGID));
        if (::syscall(SYS_capset, &header, data) != 0) return;
        std::error_code ec;
        auto fd = openSocketAs(AF_INET, SOCK_STREAM, 0, SocketUser{4321, 4331}, ec);
        if (!ec) first = ownerOf(fd);
        fd = openSocketAs(AF_INET, SOCK_STREAM, 0, SocketUser{4321, 4331}, ec);
        if (!ec) second = ownerOf(fd);
    }).join();
    const Owner own{::geteuid(), ::getegid()};
    EXPECT_EQ(first, own);
    EXPECT_EQ(second, own);
    // Two sockets fell back to the thread's own ids, yet the log holds one warning.
    EXPECT_EQ(log.count("per-user rules"), 1);
}

}  // namespace
}  // namespace kv::netext
