#pragma once
// Where the capture's sockets hand what they take: captured flows and datagrams to one sink,
// DNS the kernel sent to the link-local listeners to another.

#include <memory>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/netext/Flow.hpp"

namespace kv::netext::detail {

/// Where captured traffic goes: the tunnel host's flow offering.
class CaptureSink {
public:
    virtual ~CaptureSink() = default;
    /// A redirected TCP flow from `peer` to `destination`, on the strand of the loop that accepted
    /// it (the socket's executor).
    virtual void capturedTCP(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                             const asio::ip::tcp::endpoint& destination) = 0;
    /// A diverted datagram (on the UDP strand).
    virtual void capturedDatagram(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                                  ByteBuffer data) = 0;
};

/// Where DNS to link-local resolvers goes once the kernel sent it to a loopback listener.
class RedirectedDNSSink {
public:
    virtual ~RedirectedDNSSink() = default;
    /// A DNS connection the kernel sent to the loopback listener `listener` in place of a
    /// link-local resolver (on the TCP strand).
    virtual void redirectedTCP(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                               const asio::ip::tcp::endpoint& listener) = 0;
    /// A DNS datagram sent so to `listener`, which answers it (on the UDP strand).
    virtual void redirectedDatagram(const asio::ip::udp::endpoint& source, ByteBuffer data,
                                    const std::shared_ptr<asio::ip::udp::socket>& listener) = 0;
};

}  // namespace kv::netext::detail
