#pragma once
// Sends one UDP datagram with a source address and port of our choosing through a raw socket:
// the answer path when the server's address and port are held by a local socket.

#include <system_error>

#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>

namespace kv::netext {

/// Needs CAP_NET_RAW. The packet carries the bypass mark.
std::error_code sendRawDatagram(asio::const_buffer payload, const asio::ip::udp::endpoint& from,
                                const asio::ip::udp::endpoint& to);

}  // namespace kv::netext
