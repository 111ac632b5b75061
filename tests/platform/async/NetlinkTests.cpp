// The acknowledgement a netlink request waits for: the kernel's answer to the request sent last,
// past the messages that come before it, and a bounded wait where none comes.

#include "platform/async/Netlink.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

namespace {

struct LinkRequest {
    nlmsghdr header;
    ifinfomsg link;
};

TEST(NetlinkSocket, TheAcknowledgementIsTheKernelsAnswerToTheLastRequest) {
    kv::async::NetlinkSocket route(SOCK_RAW, NETLINK_ROUTE);
    ASSERT_TRUE(route) << "no NETLINK_ROUTE socket: " << std::strerror(errno);
    route.bound(std::chrono::seconds(2));

    // A lookup of the loopback link answers with the link, then the acknowledgement.
    LinkRequest link{};
    link.header.nlmsg_type = RTM_GETLINK;
    link.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    link.link.ifi_family = AF_UNSPEC;
    link.link.ifi_index = static_cast<int>(::if_nametoindex("lo"));
    ASSERT_NE(link.link.ifi_index, 0);
    ASSERT_TRUE(route.send(link)) << std::strerror(errno);
    EXPECT_EQ(route.sequence(), 1u);
    EXPECT_EQ(link.header.nlmsg_len, sizeof link) << "the send sets the length";
    EXPECT_EQ(route.acknowledgement(), 0) << "the link's own message is not the acknowledgement";

    // An unknown link is the kernel's error, numbered for the second request.
    link.link.ifi_index = 0x7ffffff0;
    ASSERT_TRUE(route.send(link));
    EXPECT_EQ(link.header.nlmsg_seq, 2u);
    EXPECT_EQ(route.acknowledgement(), ENODEV);

    // Nothing asked: the wait ends at its bound.
    route.bound(std::chrono::seconds(1));
    const int nothing = route.acknowledgement();
    EXPECT_TRUE(nothing == EAGAIN || nothing == EWOULDBLOCK) << std::strerror(nothing);
}

}  // namespace
