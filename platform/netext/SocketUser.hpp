#pragma once
// The sockets the extension makes for an application (its handed-back connections, the DNS it
// forwards for it) belong to the application's user and group, so that the machine's per-user
// rules (nftables `meta skuid` and `meta skgid`, `ip rule uidrange`) see them as they see the
// application's own.

#include <sys/types.h>

#include <optional>
#include <system_error>

#include "platform/async/FileDescriptor.hpp"

namespace kv::netext {

struct NEFlowMetaData;

/// The user and group a socket is made for.
struct SocketUser {
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const SocketUser&) const = default;
};

/// The user and group of the socket behind a flow: its token's user with the group the flow
/// carries (the kernel's note of the socket; with the /proc identification, the process's read
/// at accept), else that user's primary group, else the extension's own group. Nothing without a
/// token.
std::optional<SocketUser> socketUserOf(const NEFlowMetaData& metaData);

/// socket(family, type | SOCK_CLOEXEC, protocol) owned by `user`: the calling thread takes the
/// user's file-system ids for that one call (the kernel gives a socket its creator's) and its own
/// back at once. Where the process may not take them (CAP_SETUID, CAP_SETGID), the socket is the
/// extension's own and a warning says so once. Nothing: the extension's own.
UniqueFd openSocketAs(int family, int type, int protocol, const std::optional<SocketUser>& user, std::error_code& ec);

/// The same into a closed asio socket.
template <class Socket, class Protocol>
std::error_code openSocketAs(Socket& socket, const Protocol& protocol, const std::optional<SocketUser>& user) {
    std::error_code ec;
    auto fd = openSocketAs(protocol.family(), protocol.type(), protocol.protocol(), user, ec);
    if (ec) return ec;
    socket.assign(protocol, fd.get(), ec);
    if (!ec) (void)fd.release();
    return ec;
}

}  // namespace kv::netext
