#pragma once
// A netlink socket to the kernel, for the requests the platform makes of it directly (policy
// routing, socket lookup and destruction, connection tracking): the socket, the numbered send
// and the wait for an acknowledgement in one place; each caller reads its own answers.
//
//   kv::async::NetlinkSocket route(SOCK_RAW, NETLINK_ROUTE);
//   route.bound(std::chrono::seconds(2));
//   if (!route.send(request)) return errno;
//   return route.acknowledgement();

#include "platform/async/FileDescriptor.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kv::async {

/// A netlink socket of `type` (SOCK_DGRAM or SOCK_RAW) and `protocol` (NETLINK_ROUTE,
/// NETLINK_SOCK_DIAG, ...), closed on exec; empty, with errno, when it cannot be opened.
UniqueFd openNetlink(int type, int protocol);

/// Sends one whole message (a netlink header and its body) to the kernel on `fd`; false, with
/// errno, when it did not go.
bool sendToKernel(int fd, std::span<const std::byte> message);

class NetlinkSocket {
public:
    NetlinkSocket(int type, int protocol) : fd_(openNetlink(type, protocol)) {}

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int get() const { return fd_.get(); }

    /// Bounds each read, and each send when `send` is given: past it the call fails (EAGAIN).
    void bound(std::chrono::seconds receive, std::chrono::seconds send = std::chrono::seconds::zero());

    /// Sends `request` (a netlink header and its body) with the next number and its length set in
    /// its header; false, with errno, when it did not go.
    bool send(std::span<std::byte> request);
    template <class Request>
    bool send(Request& request) {
        return send(std::as_writable_bytes(std::span(&request, 1)));
    }
    /// The number of the request sent last.
    std::uint32_t sequence() const { return sequence_; }

    /// Reads one datagram of the kernel's into `buffer`: its length, or -1 with errno.
    ssize_t receive(std::span<std::byte> buffer);
    template <class Buffer>
    ssize_t receive(Buffer& buffer) {
        return receive(std::as_writable_bytes(std::span(buffer)));
    }
    /// Reads the kernel's messages up to the acknowledgement of the request sent last (messages
    /// of earlier requests are skipped): 0 when it was done, the kernel's error, or errno when a
    /// read failed.
    int acknowledgement();

private:
    UniqueFd fd_;
    std::uint32_t sequence_ = 0;
};

}  // namespace kv::async
