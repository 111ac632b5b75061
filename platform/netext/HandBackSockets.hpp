#pragma once
// What the hand-back's files share: its sockets toward the destination, opened as the
// application's user with the extension's mark, and how they are reset and named.

#include <optional>
#include <string>
#include <system_error>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/netext/HandBack.hpp"
#include "platform/netext/SocketMark.hpp"
#include "platform/netext/SocketUser.hpp"

namespace kv::netext::handback {

/// Closes `socket` with a reset.
inline void reset(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    if (!socket.is_open()) return;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

/// An IPv4-mapped IPv6 address as the IPv4 one; others as they are.
inline asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

/// "192.0.2.1:80", "[2001:db8::1]:80".
inline std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address().to_string();
    const auto port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

/// Opens a socket toward the application's destination as the application's user and group,
/// with the extension's mark.
template <class Socket, class Protocol>
std::error_code openOutgoing(Socket& socket, const Protocol& protocol, const std::optional<SocketUser>& user,
                             const HandBackOptions& options) {
    if (auto ec = openSocketAs(socket, protocol, user)) return ec;
    auto markError = markSocket(socket);
    return options.requireMark ? markError : std::error_code{};
}

}  // namespace kv::netext::handback
