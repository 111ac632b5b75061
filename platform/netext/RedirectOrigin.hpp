#pragma once
// Where a redirected connection came from. REDIRECT keeps a connection's source unless the
// translated connection would clash with one conntrack still holds (one that ended lately from
// the same port to another captured address): then the source port is changed, and the accepted
// peer is not the application's socket. Conntrack's entry gives the original source back.

#include <mutex>
#include <optional>

#include <asio/ip/tcp.hpp>

#include "platform/async/Netlink.hpp"

namespace kv::netext {

class RedirectOrigin {
public:
    /// Bound to the network namespace of the calling thread.
    RedirectOrigin();

    /// The source the application's socket has, for the connection accepted from `peer` on
    /// `listener`; nothing where conntrack has no entry (or cannot be asked). Thread-safe.
    std::optional<asio::ip::tcp::endpoint> source(const asio::ip::tcp::endpoint& peer,
                                                  const asio::ip::tcp::endpoint& listener);

private:
    std::mutex mutex_;
    kv::async::NetlinkSocket socket_;
};

}  // namespace kv::netext
