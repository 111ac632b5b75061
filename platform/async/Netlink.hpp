#pragma once
// Netlink to the kernel, for the requests the platform makes of it directly (policy routing,
// socket lookup and destruction, connection tracking): a request built with typed appends, its
// number, the bounded wait, and the walk of the answer (only the messages of that number; the end
// and the kernel's error read in one place; lengths checked before anything is read) are here;
// each caller reads only what its messages mean.
//
//   kv::async::NetlinkSocket route(SOCK_RAW, NETLINK_ROUTE, std::chrono::seconds(2));
//   kv::async::NetlinkRequest request(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK);
//   request.payload(rule).attribute(FRA_TABLE, table);
//   if (!route.send(request)) return errno;
//   return route.acknowledgement();

#include "platform/async/FileDescriptor.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace kv::async {

/// A netlink socket of `type` (SOCK_DGRAM or SOCK_RAW) and `protocol` (NETLINK_ROUTE,
/// NETLINK_SOCK_DIAG, ...), closed on exec; empty, with errno, when it cannot be opened.
UniqueFd openNetlink(int type, int protocol);

/// A request: its header, the family's fixed part, then attributes, each padded as netlink wants.
/// The number and the whole length are set when it is sent.
class NetlinkRequest {
public:
    NetlinkRequest(std::uint16_t type, std::uint16_t flags);

    /// The family's fixed part (`ifinfomsg`, `rtmsg`, `inet_diag_req_v2`...): once, first.
    template <class T>
    NetlinkRequest& payload(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        return append(std::as_bytes(std::span(&value, 1)));
    }
    /// An attribute holding the bytes of `value`, or of `bytes`.
    template <class T>
    NetlinkRequest& attribute(std::uint16_t type, const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        return attribute(type, std::as_bytes(std::span(&value, 1)));
    }
    NetlinkRequest& attribute(std::uint16_t type, std::span<const std::byte> bytes);

    /// Opens a nested attribute (NLA_F_NESTED set): what is appended until `close` is inside it.
    struct Nest {
        std::size_t at;
    };
    Nest open(std::uint16_t type);
    void close(Nest nest);

    std::span<std::byte> bytes() { return bytes_; }

private:
    NetlinkRequest& append(std::span<const std::byte> bytes);

    std::vector<std::byte> bytes_;
};

/// A list of attributes from the kernel (outside input): each read only within its bounds.
class NetlinkAttributes {
public:
    NetlinkAttributes() = default;
    explicit NetlinkAttributes(std::span<const std::byte> bytes) : bytes_(bytes) {}

    /// The payload of the first attribute of `type` (the nested and byte-order flags aside);
    /// nothing where there is none before the list ends or stops reading (a length that lies).
    std::optional<std::span<const std::byte>> find(std::uint16_t type) const;
    /// That payload as a `T`; nothing where it is not exactly a `T`'s size.
    template <class T>
    std::optional<T> value(std::uint16_t type) const {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto found = find(type);
        if (!found || found->size() != sizeof(T)) return std::nullopt;
        T read;
        std::memcpy(&read, found->data(), sizeof read);
        return read;
    }
    /// The attributes nested in the one of `type`; none where there is none.
    NetlinkAttributes nested(std::uint16_t type) const {
        return NetlinkAttributes(find(type).value_or(std::span<const std::byte>()));
    }

private:
    std::span<const std::byte> bytes_;
};

/// One message of an answer: its type, flags and body (what follows its header, within its length).
struct NetlinkMessage {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::span<const std::byte> body;

    /// The family's fixed part, copied; nothing where the body is shorter.
    template <class T>
    std::optional<T> payload() const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (body.size() < sizeof(T)) return std::nullopt;
        T read;
        std::memcpy(&read, body.data(), sizeof read);
        return read;
    }
    /// The attributes behind the fixed part `T`.
    template <class T>
    NetlinkAttributes attributes() const {
        const std::size_t at = (sizeof(T) + 3) & ~std::size_t{3};
        return NetlinkAttributes(at < body.size() ? body.subspan(at) : std::span<const std::byte>());
    }
};

/// What the reader of an answer wants after a message.
enum class NetlinkNext { more, stop };
using NetlinkEach = std::function<NetlinkNext(const NetlinkMessage&)>;

/// Walks one datagram of the answer to the request numbered `sequence`: each of its messages but
/// NLMSG_DONE and NLMSG_ERROR goes to `each`; messages of other numbers are skipped. Nothing
/// while the answer goes on in a later datagram; else how it ended: 0 at NLMSG_DONE, at an
/// acknowledgement or where `each` stopped, the kernel's error, or EBADMSG where a message's
/// length does not fit the datagram or an error or end is too short (nothing past it is read).
std::optional<int> walkNetlinkAnswer(std::span<const std::byte> datagram, std::uint32_t sequence,
                                     const NetlinkEach& each);

class NetlinkSocket {
public:
    /// Each read and send waits at most `bound`; past it the call fails (EAGAIN).
    NetlinkSocket(int type, int protocol, std::chrono::milliseconds bound);
    /// The same on a netlink socket made elsewhere (in another namespace).
    NetlinkSocket(UniqueFd fd, std::chrono::milliseconds bound);

    explicit operator bool() const { return static_cast<bool>(fd_); }

    /// Sends `request` with the next number; false, with errno, when it did not go.
    bool send(NetlinkRequest& request);
    /// The number of the request sent last.
    std::uint32_t sequence() const { return sequence_; }

    /// Reads the kernel's answer to the request sent last (see walkNetlinkAnswer; datagrams that
    /// are not the kernel's are dropped): 0 when it ended, the kernel's error, EBADMSG for one
    /// that does not read, EMSGSIZE for a datagram larger than the buffer, or the read's errno.
    int answer(const NetlinkEach& each);
    /// The same for an answer that is only an acknowledgement (messages before it are passed).
    int acknowledgement();

private:
    UniqueFd fd_;
    std::uint32_t sequence_ = 0;
    std::vector<std::byte> buffer_;
};

}  // namespace kv::async
