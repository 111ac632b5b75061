/*
 * Builds netlink requests in one byte vector, sends them under a fresh number and walks the
 * datagrams that come back until the answer ends. A caller appends the fixed part and the
 * attributes, passes the request to send(), then calls answer() or acknowledgement() on the same
 * socket, which match replies against the number send() stored. Headers are copied in and out with
 * memcpy, so the byte buffers need no particular alignment.
 */
#include "platform/async/Netlink.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>

namespace kv::async {

namespace {

constexpr std::size_t kBuffer = 32768;  // the largest datagram of a kernel's dump

constexpr std::size_t aligned(std::size_t length) {
    // Rounds up to a multiple of 4: 5 gives (5 + 3) & ~3 = 8, and 8 stays 8. The mask is widened
    // to size_t before it is inverted, so it keeps the upper bits of the length.
    return (length + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1};
}

void bound(int fd, std::chrono::milliseconds bound) {
    // To the kernel a zero limit means waiting forever, so a bound of zero or less leaves the
    // socket without one.
    if (fd < 0 || bound <= std::chrono::milliseconds::zero()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
    // The rest goes into microseconds, which must stay below a million: 2500 ms becomes 2 s and
    // 500000 us.
    const timeval limit{static_cast<time_t>(seconds.count()),
                        static_cast<suseconds_t>(std::chrono::microseconds(bound - seconds).count())};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

/// The kernel's error as a positive errno (it sends it negated); EBADMSG for one it cannot send.
int errorOf(std::span<const std::byte> body) {
    int error = 0;
    std::memcpy(&error, body.data(), sizeof error);
    // INT_MIN has no positive counterpart in an int, so negating it would overflow. Callers check
    // first that the body holds an int.
    if (error > 0 || error == INT_MIN) return EBADMSG;
    return -error;
}

}  // namespace

UniqueFd openNetlink(int type, int protocol) { return UniqueFd(::socket(AF_NETLINK, type | SOCK_CLOEXEC, protocol)); }

// ------------------------------------------------------------------------------- the request

NetlinkRequest::NetlinkRequest(std::uint16_t type, std::uint16_t flags) : bytes_(NLMSG_HDRLEN) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    std::memcpy(bytes_.data(), &header, sizeof header);
}

NetlinkRequest& NetlinkRequest::append(std::span<const std::byte> bytes) {
    const auto at = bytes_.size();
    // Growing by the padded size zero-fills the padding: 5 bytes add 8, the last three zero.
    bytes_.resize(at + aligned(bytes.size()));
    if (!bytes.empty()) std::memcpy(bytes_.data() + at, bytes.data(), bytes.size());
    return *this;
}

NetlinkRequest& NetlinkRequest::attribute(std::uint16_t type, std::span<const std::byte> bytes) {
    // The length counts the header but not the padding: a 5-byte value is recorded as 9 and takes
    // up 12.
    const nlattr header{static_cast<std::uint16_t>(NLA_HDRLEN + bytes.size()), type};
    append(std::as_bytes(std::span(&header, 1)));
    return append(bytes);
}

NetlinkRequest::Nest NetlinkRequest::open(std::uint16_t type) {
    // An offset, not a pointer, because later appends may move the vector's storage.
    const Nest nest{bytes_.size()};
    attribute(static_cast<std::uint16_t>(type | NLA_F_NESTED), std::span<const std::byte>());
    return nest;
}

void NetlinkRequest::close(Nest nest) {
    // Covers the nest's own header and all appended since, padding included. The length is the
    // first field of nlattr, so it overwrites the placeholder that open() wrote.
    const auto length = static_cast<std::uint16_t>(bytes_.size() - nest.at);
    std::memcpy(bytes_.data() + nest.at, &length, sizeof length);
}

// ----------------------------------------------------------------------------- the answer

std::optional<std::span<const std::byte>> NetlinkAttributes::find(std::uint16_t type) const {
    auto rest = bytes_;
    while (rest.size() >= NLA_HDRLEN) {
        nlattr header;
        std::memcpy(&header, rest.data(), sizeof header);
        // A length below the header's would let the loop stand still: zero would advance by
        // nothing.
        if (header.nla_len < NLA_HDRLEN || header.nla_len > rest.size()) return std::nullopt;
        if ((header.nla_type & NLA_TYPE_MASK) == type) return rest.subspan(NLA_HDRLEN, header.nla_len - NLA_HDRLEN);
        // The last attribute may come without its padding: with 5 bytes left and a length of 5,
        // the step is 5, not 8.
        rest = rest.subspan(std::min<std::size_t>(NLA_ALIGN(header.nla_len), rest.size()));
    }
    return std::nullopt;
}

std::optional<int> walkNetlinkAnswer(std::span<const std::byte> datagram, std::uint32_t sequence,
                                     const NetlinkEach& each) {
    while (!datagram.empty()) {
        if (datagram.size() < NLMSG_HDRLEN) return EBADMSG;
        nlmsghdr header;
        std::memcpy(&header, datagram.data(), sizeof header);
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > datagram.size()) return EBADMSG;
        const NetlinkMessage message{header.nlmsg_type, header.nlmsg_flags,
                                     datagram.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN)};
        // Moves on before the message is judged, so that each `continue` below goes to the next
        // one.
        datagram = datagram.subspan(std::min<std::size_t>(aligned(header.nlmsg_len), datagram.size()));
        // An answer to an earlier request, one that timed out.
        if (header.nlmsg_seq != sequence) continue;
        if (header.nlmsg_type == NLMSG_ERROR) {
            if (message.body.size() < sizeof(nlmsgerr)) return EBADMSG;
            return errorOf(message.body);
        }
        if (header.nlmsg_type == NLMSG_DONE) {
            // A dump's end may carry its error.
            return message.body.size() >= sizeof(int) ? errorOf(message.body) : 0;
        }
        if (header.nlmsg_type == NLMSG_NOOP) continue;
        // Later datagrams of a stopped dump stay queued in the socket; the next request's number
        // makes the walk skip them.
        if (each(message) == NetlinkNext::stop) return 0;
    }
    return std::nullopt;
}

// ----------------------------------------------------------------------------- the socket

NetlinkSocket::NetlinkSocket(int type, int protocol, std::chrono::milliseconds bound)
    : NetlinkSocket(openNetlink(type, protocol), bound) {}

NetlinkSocket::NetlinkSocket(UniqueFd fd, std::chrono::milliseconds limit) : fd_(std::move(fd)) {
    bound(fd_.get(), limit);
}

bool NetlinkSocket::send(NetlinkRequest& request) {
    auto bytes = request.bytes();
    nlmsghdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    header.nlmsg_len = static_cast<std::uint32_t>(bytes.size());
    // A request sent again gets a new number, so late replies to its first sending do not match.
    header.nlmsg_seq = ++sequence_;
    std::memcpy(bytes.data(), &header, sizeof header);
    // The zeroed nl_pid addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(bytes.size());
}

int NetlinkSocket::answer(const NetlinkEach& each) {
    if (!fd_) return EBADF;
    buffer_.resize(kBuffer);
    for (;;) {
        sockaddr_nl sender{};
        socklen_t length = sizeof sender;
        // With MSG_TRUNC the call returns the datagram's full length even where the buffer cut it
        // short, which is what the size check below relies on.
        const ssize_t n = ::recvfrom(fd_.get(), buffer_.data(), buffer_.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) > buffer_.size()) return EMSGSIZE;
        if (sender.nl_pid != 0) continue;  // not the kernel's
        if (auto ended = walkNetlinkAnswer(std::span(buffer_).first(static_cast<std::size_t>(n)), sequence_, each))
            return *ended;
    }
}

int NetlinkSocket::acknowledgement() {
    // Relies on the request carrying NLM_F_ACK: without it a plain request that succeeds gets no
    // closing message, and the wait runs into the receive limit.
    return answer([](const NetlinkMessage&) { return NetlinkNext::more; });
}

}  // namespace kv::async
