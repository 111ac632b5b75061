#pragma once
// Flows the provider hands back go to their original destination over the extension's own
// (marked) sockets: TCP through the kernel with splice, UDP datagram by datagram.

#include <chrono>
#include <memory>

#include <asio/ip/tcp.hpp>

#include "platform/netext/Flow.hpp"

namespace kv::netext {

struct HandBackOptions {
    /// Bound of a handed-back connection's connect: the application's own connect has already
    /// succeeded, so a destination that does not answer is seen only as the reset after it.
    std::chrono::milliseconds connectTimeout{5000};
    /// Fail when the outgoing socket cannot be marked (it would be captured again).
    bool requireMark = true;
    std::size_t pipeSize = 1 << 20;
};

/// Connects `application` (its executor must be a strand) to `destination` and relays both
/// ways until both have ended. A refused or timed-out connection resets the application's.
void startTCPHandBack(asio::ip::tcp::socket application, asio::ip::tcp::endpoint destination,
                      const HandBackOptions& options);

/// Relays the flow's datagrams to the endpoints they were sent to and the answers back, until
/// the flow ends.
void startUDPHandBack(std::shared_ptr<NEAppProxyUDPFlow> flow, const HandBackOptions& options);

}  // namespace kv::netext
