#pragma once
// Forwarding of one DNS query, unchanged, to an upstream server over UDP or TCP.

#include "extension/relay/ConnectionIO.hpp"

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace kv::ext {

/// `user`: the application's user and group, whose socket it is (none: the extension's own).
///
/// Sends the query as one datagram and returns the first datagram from the server that
/// answers it (the query's ID and question: `DNSMessage::answersQuery`), whole (up to
/// 65,535 bytes); others are dropped while the time-out runs. Every failure (invalid port, no or empty answer,
/// transport error, time-out) is logged and gives nothing.
struct DNSUDPForwarder {
    static asio::awaitable<std::optional<ByteBuffer>> forward(ByteBuffer query, std::string host, std::string port,
                                                              std::chrono::nanoseconds timeout,
                                                              OutboundSocketPreparer prepareSocket = {},
                                                              std::optional<netext::SocketUser> user = {});
};

/// Sends the query with its 2-byte length prefix over a new TCP connection and
/// returns the body of the first framed message that answers it; failures as for UDP.
struct DNSTCPForwarder {
    static asio::awaitable<std::optional<ByteBuffer>> forward(ByteBuffer query, std::string host, std::string port,
                                                              std::chrono::nanoseconds timeout,
                                                              OutboundSocketPreparer prepareSocket = {},
                                                              std::optional<netext::SocketUser> user = {});
};

}  // namespace kv::ext
