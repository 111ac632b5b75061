#pragma once
// Receiving one datagram into a buffer of its own size (sockets waiting for datagrams keep no
// buffer of their own).

#include <algorithm>
#include <system_error>

#include <asio/ip/udp.hpp>

#include "platform/netext/Flow.hpp"

namespace kv::netext {

/// The next datagram of a non-blocking socket that is readable; would_block when there is none.
inline ByteBuffer receiveDatagram(asio::ip::udp::socket& socket, std::error_code& ec) {
    std::size_t size = socket.available(ec);  // the size of the next datagram
    if (ec) return {};
    ByteBuffer data(std::max<std::size_t>(size, 1));
    std::size_t n = socket.receive(asio::buffer(data), 0, ec);
    data.resize(ec ? 0 : n);
    return data;
}

}  // namespace kv::netext
