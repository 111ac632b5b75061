#pragma once
// Link-local resolvers: which nameservers are link-local, and the interface one is reached on.

#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace kv::netext {

/// Whether `address` is link-local (fe80::/10, 169.254.0.0/16).
bool isLinkLocal(const asio::ip::address& address);

/// The nameservers of a resolv.conf that are link-local, as written ("fe80::1%eth0").
std::vector<std::string> linkLocalNameservers(const std::string& resolvConfPath);

/// The interface index `resolver` is reached on: `boundDevice` when the socket was bound to one,
/// else the interface its nameserver line names ("fe80::1%eth0"), else the only interface with
/// a link-local address of its family; 0 when none of these tells it.
unsigned resolverInterface(const asio::ip::address& resolver, int boundDevice, const std::string& resolvConfPath);

/// Where more than one interface has a link-local IPv6 address (`ambiguous`), a query to a
/// link-local IPv6 resolver from a socket bound to no device tells its interface only through
/// the resolver's nameserver line: `scoped` are the resolvers whose line names one (without
/// their scope), `unscoped` the others resolv.conf names, as written. Nothing ambiguous: both
/// empty.
struct LinkLocalScopes {
    bool ambiguous = false;
    std::vector<asio::ip::address_v6> scoped;
    std::vector<std::string> unscoped;
};
LinkLocalScopes linkLocalScopes(const std::string& resolvConfPath);

}  // namespace kv::netext
