// Netlink requests and their answers: the answer to the request sent last, past the messages
// that come before it and those of earlier requests, a bounded wait where none comes, and
// answers read as outside input (a length that lies ends the walk with an error, never a read
// past the datagram).

#include "platform/async/Netlink.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

namespace {

using kv::async::NetlinkMessage;
using kv::async::NetlinkNext;
using kv::async::NetlinkRequest;

NetlinkRequest linkRequest(int index) {
    NetlinkRequest request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK);
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    link.ifi_index = index;
    request.payload(link);
    return request;
}

TEST(NetlinkSocket, TheAcknowledgementIsTheKernelsAnswerToTheLastRequest) {
    kv::async::NetlinkSocket route(SOCK_RAW, NETLINK_ROUTE, std::chrono::seconds(2));
    ASSERT_TRUE(route) << "no NETLINK_ROUTE socket: " << std::strerror(errno);
    const int loopback = static_cast<int>(::if_nametoindex("lo"));
    ASSERT_NE(loopback, 0);

    // A lookup of the loopback link answers with the link, then the acknowledgement.
    auto link = linkRequest(loopback);
    ASSERT_TRUE(route.send(link)) << std::strerror(errno);
    EXPECT_EQ(route.sequence(), 1u);
    nlmsghdr sent;
    std::memcpy(&sent, link.bytes().data(), sizeof sent);
    EXPECT_EQ(sent.nlmsg_len, NLMSG_LENGTH(sizeof(ifinfomsg))) << "the send sets the length";
    std::optional<std::uint32_t> flags;
    EXPECT_EQ(route.answer([&](const NetlinkMessage& message) {
        if (auto read = message.payload<ifinfomsg>(); message.type == RTM_NEWLINK && read) flags = read->ifi_flags;
        return NetlinkNext::more;
    }),
              0)
        << "the link's own message is not the acknowledgement";
    ASSERT_TRUE(flags.has_value());
    EXPECT_TRUE(*flags & IFF_LOOPBACK);

    // An unknown link is the kernel's error, numbered for the second request.
    auto unknown = linkRequest(0x7ffffff0);
    ASSERT_TRUE(route.send(unknown));
    std::memcpy(&sent, unknown.bytes().data(), sizeof sent);
    EXPECT_EQ(sent.nlmsg_seq, 2u);
    EXPECT_EQ(route.acknowledgement(), ENODEV);

    // The error of a request nobody waited for is not the next request's answer.
    ASSERT_TRUE(route.send(unknown));
    ASSERT_TRUE(route.send(link));
    EXPECT_EQ(route.acknowledgement(), 0) << "the earlier request's error was taken for the answer";

    // Nothing asked: the wait ends at its bound.
    kv::async::NetlinkSocket quiet(SOCK_RAW, NETLINK_ROUTE, std::chrono::milliseconds(200));
    const int nothing = quiet.acknowledgement();
    EXPECT_TRUE(nothing == EAGAIN || nothing == EWOULDBLOCK) << std::strerror(nothing);
}

/// A datagram as the kernel would send it, message by message.
class Datagram {
public:
    /// A message of `type` numbered `sequence`; `length` stands in its header when given.
    Datagram& message(std::uint16_t type, std::uint32_t sequence, std::vector<std::byte> body = {},
                      std::optional<std::uint32_t> length = std::nullopt) {
        nlmsghdr header{};
        header.nlmsg_len = length.value_or(static_cast<std::uint32_t>(NLMSG_LENGTH(body.size())));
        header.nlmsg_type = type;
        header.nlmsg_seq = sequence;
        const auto at = bytes_.size();
        bytes_.resize(at + NLMSG_SPACE(body.size()));
        std::memcpy(bytes_.data() + at, &header, sizeof header);
        if (!body.empty()) std::memcpy(bytes_.data() + at + NLMSG_HDRLEN, body.data(), body.size());
        return *this;
    }
    Datagram& error(std::uint32_t sequence, int error) {
        nlmsgerr body{};
        body.error = error;
        return message(NLMSG_ERROR, sequence, bytesOf(body));
    }
    Datagram& cut(std::size_t size) {
        bytes_.resize(size);
        return *this;
    }

    template <class T>
    static std::vector<std::byte> bytesOf(const T& value) {
        std::vector<std::byte> bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        return bytes;
    }

    /// Walks it as the answer to request 7: how it ended, and the messages each saw.
    std::pair<std::optional<int>, int> walk(NetlinkNext after = NetlinkNext::more) const {
        int seen = 0;
        const auto ended = kv::async::walkNetlinkAnswer(bytes_, 7, [&](const NetlinkMessage&) {
            ++seen;
            return after;
        });
        return {ended, seen};
    }

private:
    std::vector<std::byte> bytes_;
};

TEST(NetlinkAnswer, OnlyTheRequestsOwnMessagesAnswerAndLengthsAreChecked) {
    const std::vector<std::byte> link = Datagram::bytesOf(ifinfomsg{});
    struct Case {
        const char* name;
        Datagram datagram;
        std::optional<int> ended;
        int seen = 0;
        NetlinkNext after = NetlinkNext::more;
    };
    const std::vector<Case> cases{
        {"an earlier request's error, then ours acknowledged", Datagram().error(6, -ENODEV).error(7, 0), 0},
        {"only an earlier request's error: the answer goes on", Datagram().error(6, -ENODEV), std::nullopt},
        {"an earlier request's end: the answer goes on", Datagram().message(NLMSG_DONE, 6), std::nullopt},
        {"the kernel's error", Datagram().error(7, -EEXIST), EEXIST},
        {"a message, then the acknowledgement", Datagram().message(RTM_NEWLINK, 7, link).error(7, 0), 0, 1},
        {"messages of a dump, then its end",
         Datagram()
             .message(RTM_NEWLINK, 7, link)
             .message(RTM_NEWLINK, 7, link)
             .message(NLMSG_DONE, 7, Datagram::bytesOf(0)),
         0, 2},
        {"a dump's end with its error", Datagram().message(NLMSG_DONE, 7, Datagram::bytesOf(-EINTR)), EINTR},
        {"the reader stops at the first", Datagram().message(RTM_NEWLINK, 7, link).message(RTM_NEWLINK, 7, link), 0, 1,
         NetlinkNext::stop},
        {"a message of ours, the rest in the next datagram", Datagram().message(RTM_NEWLINK, 7, link), std::nullopt, 1},
        {"less than a header", Datagram().message(RTM_NEWLINK, 7).cut(NLMSG_HDRLEN - 1), EBADMSG},
        {"a length past the datagram", Datagram().message(RTM_NEWLINK, 7, link, NLMSG_LENGTH(sizeof(ifinfomsg)) + 4),
         EBADMSG},
        {"a length past the datagram, of another request", Datagram().message(RTM_NEWLINK, 6, link, 4096).error(7, 0),
         EBADMSG},
        {"a length shorter than a header", Datagram().message(RTM_NEWLINK, 7, link, NLMSG_HDRLEN - 4), EBADMSG},
        {"a message cut short behind a good one",
         Datagram().message(RTM_NEWLINK, 7, link).error(7, 0).cut(NLMSG_SPACE(sizeof(ifinfomsg)) + NLMSG_HDRLEN + 2),
         EBADMSG, 1},
        {"an error too short to hold one", Datagram().message(NLMSG_ERROR, 7, Datagram::bytesOf(0)), EBADMSG},
        {"an error the kernel cannot send", Datagram().error(7, 5), EBADMSG},
        // Its negation does not fit an int.
        {"an error of INT_MIN", Datagram().error(7, INT_MIN), EBADMSG},
        {"a dump's end with an error of INT_MIN", Datagram().message(NLMSG_DONE, 7, Datagram::bytesOf(INT_MIN)),
         EBADMSG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [ended, seen] = c.datagram.walk(c.after);
        EXPECT_EQ(ended, c.ended);
        EXPECT_EQ(seen, c.seen);
    }
}

// A request's attributes read back as the kernel would: padded, nested, typed; a list whose
// lengths lie reads as nothing past the lie.
TEST(NetlinkAnswer, AttributesAreBuiltAndReadWithinTheirBounds) {
    NetlinkRequest request(RTM_NEWRULE, NLM_F_REQUEST);
    request.payload(std::uint8_t{9});
    request.attribute(1, std::uint8_t{6});
    const auto nest = request.open(2);
    request.attribute(3, std::uint32_t{0x01020304});
    request.attribute(4, std::uint16_t{80});
    request.close(nest);
    request.attribute(5, std::uint64_t{42});
    const auto bytes = request.bytes();
    ASSERT_EQ(bytes.size() % 4, 0u);
    const NetlinkMessage message{RTM_NEWRULE, 0, bytes.subspan(NLMSG_HDRLEN)};
    const auto attributes = message.attributes<std::uint8_t>();
    EXPECT_EQ(message.payload<std::uint8_t>(), std::uint8_t{9});
    EXPECT_EQ(attributes.value<std::uint8_t>(1), std::uint8_t{6});
    EXPECT_EQ(attributes.nested(2).value<std::uint32_t>(3), 0x01020304u);
    EXPECT_EQ(attributes.nested(2).value<std::uint16_t>(4), std::uint16_t{80});
    EXPECT_EQ(attributes.value<std::uint64_t>(5), 42u);
    EXPECT_EQ(attributes.value<std::uint32_t>(5), std::nullopt) << "a value of another size";
    EXPECT_EQ(attributes.value<std::uint32_t>(3), std::nullopt) << "nested attributes are not at the top";
    const NetlinkMessage tooShort{RTM_NEWRULE, 0, bytes.subspan(NLMSG_HDRLEN, 3)};
    EXPECT_EQ(tooShort.payload<std::uint32_t>(), std::nullopt) << "a body too short for the fixed part";
    EXPECT_FALSE(tooShort.attributes<std::uint32_t>().find(1).has_value());

    // Attribute 1 (8 bytes with its padding), then one whose length lies.
    std::vector<std::byte> list(bytes.begin() + NLMSG_HDRLEN + 4, bytes.begin() + NLMSG_HDRLEN + 12);
    for (const std::uint16_t lie : {std::uint16_t{2}, std::uint16_t{64}}) {
        SCOPED_TRACE(lie);
        auto lying = list;
        const nlattr header{lie, 5};
        lying.resize(lying.size() + 8);
        std::memcpy(lying.data() + 8, &header, sizeof header);
        const kv::async::NetlinkAttributes read(lying);
        EXPECT_EQ(read.value<std::uint8_t>(1), std::uint8_t{6}) << "what comes before the lie reads";
        EXPECT_FALSE(read.find(5).has_value());
    }
}

}  // namespace
