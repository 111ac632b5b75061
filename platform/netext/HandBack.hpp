#pragma once
// Flows the provider hands back go to their original destination over the extension's own
// (marked) sockets: TCP from the application's own source address, with the other addresses of
// the connection's host name tried as RFC 8305 does where the first does not answer; UDP
// datagram by datagram.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "platform/async/NameLookup.hpp"
#include "platform/base/ClockTime.hpp"
#include "platform/netext/Flow.hpp"

namespace kv::netext {

struct HandBackOptions {
    /// Bound of a handed-back connection's connect, every attempt included: the application's
    /// own connect has already succeeded, so a destination that does not answer is seen only as
    /// the reset after it.
    std::chrono::milliseconds connectTimeout{5000};
    /// How long an attempt has before the next address is tried beside it (RFC 8305).
    std::chrono::milliseconds attemptDelay{250};
    /// Fail when the outgoing socket cannot be marked (it would be captured again).
    bool requireMark = true;
    std::size_t pipeSize = 1 << 20;
    /// The timers' clock (none: the system's).
    const kv::Clock* clock = nullptr;
    /// The addresses learned from DNS answers for a host name (any thread; none: nothing is
    /// learned). Tried before the resolver's.
    std::function<std::vector<asio::ip::address>(const std::string& name)> learnedAddresses;
    /// Whether the rules leave a connection like `flow` to `address`, another address of its
    /// host name, to the hand-back (none: every one). An address a rule blocks or proxies is
    /// never tried.
    std::function<bool(const NEAppProxyTCPFlow& flow, const asio::ip::address& address)> allowed;
    /// Whether a host name's other addresses are also looked up.
    bool lookUpNames = true;
    /// Where they are looked up (on the flow's loop, beside every other lookup; default: the
    /// system's sources), each within what remains of its connection's bound.
    kv::async::NameLookup names;
    /// Relays the opened flow and its connected upstream socket (the extension's relay, which
    /// joins the pair in the kernel where it can). None: splice, here.
    std::function<void(std::shared_ptr<NEAppProxyTCPFlow> flow, asio::ip::tcp::socket upstream)> relay;
};

/// Connects the declined, untouched `flow` (on its strand) to its original destination and
/// relays both ways until both have ended. With a host name that is not a guess (the rules' name,
/// else the one its first bytes gave where no rule targets it), the name's other
/// addresses are tried where the destination refuses or does not answer within the attempt delay,
/// the families taking turns; the first to connect serves. When every attempt failed within the
/// bound, the application's connection is reset, as it is when the upstream's is.
void startTCPHandBack(std::shared_ptr<NEAppProxyTCPFlow> flow, const HandBackOptions& options);

/// Relays the flow's datagrams to the endpoints they were sent to and the answers back, until
/// the flow ends.
void startUDPHandBack(std::shared_ptr<NEAppProxyUDPFlow> flow, const HandBackOptions& options);

}  // namespace kv::netext
