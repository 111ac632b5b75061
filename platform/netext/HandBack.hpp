#pragma once
// Flows the provider hands back go to their original destination over the extension's own
// (marked) sockets: TCP from the application's own source address, with the other addresses the
// application had for its name tried as RFC 8305 does where the first does not answer; UDP
// datagram by datagram.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "platform/async/NameLookup.hpp"
#include "platform/base/ClockTime.hpp"
#include "platform/netext/Flow.hpp"

namespace kv::netext {

/// Where a handed-back connection's bytes go once its upstream is connected.
class HandBackRelay {
public:
    virtual ~HandBackRelay() = default;
    /// Relays the opened `flow` and its connected `upstream` both ways until both have ended.
    /// Runs on the flow's strand.
    virtual void relay(std::shared_ptr<NEAppProxyTCPFlow> flow, asio::ip::tcp::socket upstream) = 0;
};

/// The addresses a DNS answer that the connecting process received itself gave for a name.
struct ProcessAnswer {
    std::string name;
    std::vector<asio::ip::address> addresses;
};

struct HandBackOptions {
    /// Bound of a handed-back connection's connect, every attempt included: the application's
    /// own connect has already succeeded, so a destination that does not answer is seen only as
    /// the reset after it.
    std::chrono::milliseconds connectTimeout{5000};
    /// How long an attempt has before the next address is tried beside it (RFC 8305).
    std::chrono::milliseconds attemptDelay{250};
    /// Fail when the outgoing socket cannot be marked (it would be captured again).
    bool requireMark = true;
    /// The timers' clock (none: the system's).
    const kv::Clock* clock = nullptr;
    /// The answer the flow's own process received for a name its destination is among (learned
    /// as the extension forwarded it), on the flow's strand; none: not seen. The other addresses
    /// the application had.
    std::function<std::optional<ProcessAnswer>(const NEAppProxyTCPFlow& flow)> processAnswer;
    /// Where the process's answer was not seen, whether the system's resolver is asked for the
    /// name the flow's first bytes carry (its answer is taken only when it holds the destination).
    bool lookUpNames = true;
    /// Where it is looked up (on the flow's loop, beside every other lookup; default: the
    /// system's sources), within what remains of its connection's bound.
    kv::async::NameLookup names;
    /// Relays the connected pair: the extension's relay, the one proxied connections go through
    /// (extension/relay). Without one a handed-back connection is reset.
    std::shared_ptr<HandBackRelay> relay;
};

/// Whether two addresses are of one scope: loopback, link-local, unspecified, multicast, the fake
/// range and the rest each stand apart (an IPv4-mapped address as its IPv4 one).
bool sameScope(const asio::ip::address& a, const asio::ip::address& b);

/// Connects the declined, untouched `flow` (on its strand) to its original destination, the
/// address the application chose, and relays both ways until both have ended. Where the
/// destination refuses or does not answer within the attempt delay, the other addresses the
/// application had are tried beside it, the families taking turns (RFC 8305): those of the DNS
/// answer its own process received for the destination's name, else, where that lookup was not
/// seen, the system resolver's for the name its first bytes carry when that answer holds the
/// destination. Never one of another scope than the destination's, and only where the flow's
/// decision (`NEFlowMetaData::decision`; none: no other address) holds there too. The first to
/// connect serves. When every attempt failed within the bound, the application's connection is
/// reset, as it is when the upstream's is.
void startTCPHandBack(std::shared_ptr<NEAppProxyTCPFlow> flow, const HandBackOptions& options);

/// Relays the flow's datagrams to the endpoints they were sent to and the answers back, until
/// the flow ends.
void startUDPHandBack(std::shared_ptr<NEAppProxyUDPFlow> flow, const HandBackOptions& options);

}  // namespace kv::netext
