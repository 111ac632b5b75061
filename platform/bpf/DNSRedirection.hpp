#pragma once
// The DNS redirection of the connect-time programs: DNS to link-local resolvers, which the
// routing cannot divert, is sent to the extension's loopback listeners (connect, sendmsg), and
// the socket's replies and peer name say the resolver it meant (recvmsg, getpeername).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::bpf {

namespace detail {
struct LoadedPrograms;
}

/// Where the kernel sends DNS to link-local resolvers: the extension's plain loopback listeners
/// (ports in host order; 0: not that one), for the sockets of one network namespace.
struct DNSRedirect {
    std::uint64_t netns = 0;  // 0: nothing is redirected
    std::uint32_t bypassMark = 0;
    std::uint16_t udp4 = 0, udp6 = 0, tcp4 = 0, tcp6 = 0;
    /// Where the interface of an IPv6 query cannot be told: only queries to the resolvers of
    /// `scoped6` (network order; at most 64) are sent, others left alone. Sockets bound to a
    /// device are always left alone (they cannot reach the loopback listeners).
    bool scopedOnly6 = false;
    std::vector<std::array<std::uint8_t, 16>> scoped6;
};

/// The resolver a redirected socket meant to reach.
struct DNSOrigin {
    std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first four bytes
    std::uint16_t port = 0;
    std::uint8_t family = 0;  // 4 or 6
    int ifindex = 0;          // the socket's bound device; 0: none
};

/// The DNS redirection of the loaded connect-time programs (see `ConnectPrograms`, which owns it).
class DNSRedirection {
public:
    DNSRedirection(const DNSRedirection&) = delete;
    DNSRedirection& operator=(const DNSRedirection&) = delete;

    /// Why the kernel refused the redirection's programs at the last attach; nothing: they run.
    std::optional<std::string> refused() const;
    /// Sets where DNS to link-local resolvers goes; false where the kernel refused it.
    bool redirectDNS(const DNSRedirect& redirect);
    /// Where the redirected socket with `cookie` meant to go.
    std::optional<DNSOrigin> dnsOrigin(std::uint64_t cookie);

private:
    friend class ConnectPrograms;
    explicit DNSRedirection(detail::LoadedPrograms& programs) : programs_(programs) {}
    detail::LoadedPrograms& programs_;
};

}  // namespace kv::bpf
