/*
 * Has DNS queries to link-local resolvers redirected to the capture's own ports, and finds out
 * afterwards which resolver a redirected connection was meant for. The constructor settles whether
 * redirection can work in this network namespace; apply() then passes the ports and the resolvers
 * to the kernel, and resolver() goes from a connection to its socket's cookie and from there to
 * the recorded destination. Without a redirection object, apply() does nothing and resolver()
 * returns none.
 */
#include "platform/netext/LinkLocalRedirect.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <sys/socket.h>

#include "platform/bpf/DNSRedirection.hpp"
#include "platform/bpf/NetnsCookie.hpp"
#include "platform/netext/LinkLocalDNS.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext {

using detail::log;

// redirection_ is set only once the namespace's cookie is known, so a set redirection_ also means
// that netns_ is not 0 and diag_ exists. The other methods rely on this and test redirection_
// alone.
LinkLocalRedirect::LinkLocalRedirect(std::shared_ptr<bpf::DNSRedirection> redirection, std::string absent,
                                     std::string resolvConfPath)
    : unavailable_(std::move(absent)), resolvConfPath_(std::move(resolvConfPath)) {
    if (!redirection) return;
    netns_ = bpf::currentNetnsCookie(unavailable_);
    if (netns_ == 0) return;
    redirection_ = std::move(redirection);
    diag_ = std::make_unique<proc::SockDiag>();
}

LinkLocalRedirect::~LinkLocalRedirect() = default;

// Asks for a refusal on each call, since one may come after construction.
bool LinkLocalRedirect::available(std::string& reason) const {
    if (!redirection_) {
        reason = unavailable_;
        return false;
    }
    if (auto why = redirection_->refused()) {
        reason = *why;
        return false;
    }
    return true;
}

void LinkLocalRedirect::apply(const detail::DNSCapture& captured, std::uint32_t bypassMark) {
    if (!redirection_ || !ports_) return;
    const auto& ports = *ports_;
    // Where the interface of a query from an unbound socket cannot be told (several interfaces
    // with a link-local IPv6 address), only resolvers whose nameserver line names one are sent.
    auto scopes = linkLocalScopes(resolvConfPath_);
    // A port of 0 stands for a family and protocol that is not captured: with only udp4 captured,
    // the other three are 0.
    bpf::DNSRedirect redirect{netns_,
                              bypassMark,
                              captured.udp4 ? ports.udp4 : std::uint16_t{0},
                              captured.udp6 ? ports.udp6 : std::uint16_t{0},
                              captured.tcp4 ? ports.tcp4 : std::uint16_t{0},
                              captured.tcp6 ? ports.tcp6 : std::uint16_t{0},
                              scopes.ambiguous,
                              {}};
    for (const auto& resolver : scopes.scoped) redirect.scoped6.push_back(resolver.to_bytes());
    std::string reason;
    if (!available(reason) || !redirection_->redirectDNS(redirect)) {
        // An empty reason means that available() passed and the map update itself failed, so errno
        // tells why.
        if (reason.empty()) reason = std::string("the kernel refused the DNS redirection map: ") + std::strerror(errno);
        KV_WARNING(log(), "capture: DNS to link-local resolvers is not captured: " + reason);
        return;
    }
    if (!captured.udp6 && !captured.tcp6) return;
    // Each resolver is warned about once, however often the rules are applied; unscoped_ remembers
    // those already named.
    for (const auto& resolver : scopes.unscoped)
        if (unscoped_.insert(resolver).second)
            KV_WARNING(log(), fmt::format("capture: DNS to the link-local resolver {} ({}) is left alone: more than "
                                          "one interface has a link-local address and its nameserver line names "
                                          "none (write it as {}%<interface>)",
                                          resolver, resolvConfPath_, resolver));
}

std::optional<asio::ip::address> LinkLocalRedirect::resolver(const proc::ConnectionKey& key) {
    if (!redirection_) return std::nullopt;
    std::optional<proc::SocketIdentity> socket;
    {
        // The lock covers only the socket lookup, so that threads take turns with the one diag_.
        std::lock_guard lock(diagMutex_);
        socket = diag_->lookup(key);
    }
    // The cookie is the key to the recorded destination, so without one there is nothing to look
    // up.
    if (!socket || socket->cookie == 0) return std::nullopt;
    const auto origin = redirection_->dnsOrigin(socket->cookie);
    if (!origin) return std::nullopt;
    // The address buffer serves both families: IPv4 takes its first 4 bytes, and any other family
    // is read as 16 bytes of IPv6.
    if (origin->family == 4) {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), origin->address.data(), bytes.size());
        return asio::ip::address_v4(bytes);
    }
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), origin->address.data(), bytes.size());
    asio::ip::address_v6 resolver(bytes);
    // A link-local IPv6 address cannot be reached without its interface. The scope stays 0 where
    // resolverInterface() cannot tell it.
    resolver.scope_id(resolverInterface(resolver, origin->ifindex, resolvConfPath_));
    return resolver;
}

}  // namespace kv::netext
