/*
 * Works out which nameservers are link-local and which interface leads to them, from two sources:
 * the nameserver lines of a resolv.conf and the machine's own interface addresses. Both are read
 * afresh on each call and nothing is kept between calls, so changes to the file or the interfaces
 * show at once. An interface written in the file takes precedence over one inferred from the
 * addresses.
 */
#include "platform/netext/LinkLocalDNS.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace kv::netext {

namespace {

/// The nameserver addresses of a resolv.conf, as written (at most 1,000 lines are read).
std::vector<std::string> nameservers(const std::string& path) {
    std::vector<std::string> found;
    std::ifstream file(path);
    std::string line;
    for (std::size_t lines = 0; lines < 1000 && std::getline(file, line); ++lines) {
        std::istringstream words(line);
        std::string keyword, server;
        // Both words must be present, so a bare keyword is passed over, and anything after the
        // address is ignored. A file that cannot be opened yields an empty list.
        if ((words >> keyword >> server) && keyword == "nameserver") found.push_back(server);
    }
    return found;
}

// IPv6 addresses compare unequal when their scopes differ, so fe80::1%eth0 matches a plain fe80::1
// only once the scope is cleared.
asio::ip::address withoutScope(asio::ip::address address) {
    if (address.is_v6()) {
        auto v6 = address.to_v6();
        v6.scope_id(0);
        return v6;
    }
    return address;
}

/// The interfaces with a link-local address of the family (loopback left out).
std::set<unsigned> linkLocalInterfaces(bool v6) {
    // A set of indexes, so an interface with two link-local addresses counts once; the callers go
    // by how many interfaces there are.
    std::set<unsigned> interfaces;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return interfaces;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs() may list an interface without an address, so the pointer is tested before
        // its family is read.
        if (!entry->ifa_addr || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        asio::ip::address address;
        if (v6 && entry->ifa_addr->sa_family == AF_INET6) {
            asio::ip::address_v6::bytes_type bytes;
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
            address = asio::ip::address_v6(bytes);
        } else if (!v6 && entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        } else {
            continue;
        }
        // The index is 0 if the interface vanished since the list was made, and it is then left
        // out.
        if (isLinkLocal(address))
            if (unsigned index = ::if_nametoindex(entry->ifa_name)) interfaces.insert(index);
    }
    ::freeifaddrs(list);
    return interfaces;
}

}  // namespace

bool isLinkLocal(const asio::ip::address& address) {
    return address.is_v6() ? address.to_v6().is_link_local() : (address.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u;
}

std::vector<std::string> linkLocalNameservers(const std::string& resolvConfPath) {
    std::vector<std::string> found;
    for (auto& server : nameservers(resolvConfPath)) {
        std::error_code ec;
        auto address = asio::ip::make_address(server, ec);
        if (!ec && isLinkLocal(address)) found.push_back(std::move(server));
    }
    return found;
}

unsigned resolverInterface(const asio::ip::address& resolver, int boundDevice, const std::string& resolvConfPath) {
    if (boundDevice > 0) return static_cast<unsigned>(boundDevice);
    const auto plain = withoutScope(resolver);
    for (const auto& server : nameservers(resolvConfPath)) {
        std::error_code ec;
        auto address = asio::ip::make_address(server, ec);
        // Only a line that carries a scope can answer here; the first whose address matches wins.
        if (!ec && address.is_v6() && address.to_v6().scope_id() != 0 && withoutScope(address) == plain)
            return static_cast<unsigned>(address.to_v6().scope_id());
    }
    const auto interfaces = linkLocalInterfaces(resolver.is_v6());
    // With two or more candidates, any choice would be a guess, so the answer is 0.
    return interfaces.size() == 1 ? *interfaces.begin() : 0;
}

LinkLocalScopes linkLocalScopes(const std::string& resolvConfPath) {
    LinkLocalScopes scopes;
    scopes.ambiguous = linkLocalInterfaces(true).size() > 1;
    if (!scopes.ambiguous) return scopes;
    for (const auto& server : nameservers(resolvConfPath)) {
        std::error_code ec;
        auto address = asio::ip::make_address(server, ec);
        // Lines that do not parse are skipped, as are IPv4 and other IPv6 resolvers.
        if (ec || !address.is_v6() || !isLinkLocal(address)) continue;
        if (address.to_v6().scope_id() != 0)
            scopes.scoped.push_back(withoutScope(address).to_v6());
        else
            scopes.unscoped.push_back(server);
    }
    return scopes;
}

}  // namespace kv::netext
