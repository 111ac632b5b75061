#pragma once
// Link-local resolvers: which nameservers are link-local, and the interface one is reached on.

#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace kv::netext::detail {

/// Whether `address` is link-local (fe80::/10, 169.254.0.0/16).
bool isLinkLocal(const asio::ip::address& address);

/// The nameservers of a resolv.conf that are link-local, as written ("fe80::1%eth0").
std::vector<std::string> linkLocalNameservers(const std::string& resolvConfPath);

/// The interface index `resolver` is reached on: `boundDevice` when the socket was bound to one,
/// else the interface its nameserver line names ("fe80::1%eth0"), else the only interface with
/// a link-local address of its family; 0 when none of these tells it.
unsigned resolverInterface(const asio::ip::address& resolver, int boundDevice, const std::string& resolvConfPath);

}  // namespace kv::netext::detail
