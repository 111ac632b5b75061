#pragma once
// DNS to link-local resolvers, which the routing cannot divert (a query needs its interface):
// the DNS redirection part of the kernel's connect-time programs sends such sockets to the
// capture's plain loopback listeners. This part says where (after each apply) and, for a
// socket that reaches a listener, which resolver it meant.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/ip/address.hpp>

#include "platform/netext/detail/LinkLocalDNSPorts.hpp"
#include "platform/proc/ProcessIdentity.hpp"

namespace kv::bpf {
class DNSRedirection;
}

namespace kv::netext {

class LinkLocalRedirect {
public:
    /// Create it in the network namespace whose DNS it redirects. `redirection`: the DNS
    /// redirection of the kernel's connect-time programs; none: nothing is redirected, `absent`
    /// says why. `resolvConfPath` names the resolvers and their interfaces.
    LinkLocalRedirect(std::shared_ptr<bpf::DNSRedirection> redirection, std::string absent, std::string resolvConfPath);
    ~LinkLocalRedirect();
    LinkLocalRedirect(const LinkLocalRedirect&) = delete;
    LinkLocalRedirect& operator=(const LinkLocalRedirect&) = delete;

    /// Whether DNS to link-local resolvers can be sent to listeners; else why not.
    bool available(std::string& reason) const;

    /// The listeners the kernel sends to while the tunnel runs; nothing: none (provider strand).
    void listeners(std::optional<detail::DNSListenerPorts> ports) { ports_ = ports; }

    /// After an apply: the kernel sends DNS to link-local resolvers to the listeners where the
    /// rules capture DNS of that transport and family, leaving sockets with `bypassMark` alone;
    /// says in the log what is left alone and why (provider strand).
    void apply(const detail::DNSCapture& captured, std::uint32_t bypassMark);

    /// The resolver that the socket of `key.local`, talking to the listener `key.remote`, meant
    /// to reach before the kernel sent it there, with the interface as an IPv6 resolver's scope
    /// (any thread).
    std::optional<asio::ip::address> resolver(const proc::ConnectionKey& key);

private:
    std::shared_ptr<bpf::DNSRedirection> redirection_;
    std::uint64_t netns_ = 0;
    std::string unavailable_;  // why nothing is redirected
    const std::string resolvConfPath_;
    std::mutex diagMutex_;
    std::unique_ptr<proc::SockDiag> diag_;  // the redirected sockets' cookies
    std::optional<detail::DNSListenerPorts> ports_;
    std::set<std::string> unscoped_;  // resolvers said to be left alone, once each
};

}  // namespace kv::netext
