/*
 * Builds a whole IP and UDP packet in memory and sends it through a raw socket opened for that one
 * call, so no socket has to be bound to the source. sendRawDatagram fills both headers, while sum
 * and fold turn the pseudo-header, UDP header and payload into the checksum. Nothing is kept
 * between calls, and failures come back as an error code.
 */
#include "platform/netext/RawDatagram.hpp"

#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/async/FileDescriptor.hpp"
#include "platform/netext/SocketMark.hpp"

namespace kv::netext {

namespace {

// Adds big-endian 16-bit words, an odd last byte as a high byte: 01 02 03 gives 0x0102 + 0x0300 =
// 0x0402. Chaining parts through `total` needs every part but the last to have an even length.
std::uint32_t sum(const std::uint8_t* data, std::size_t length, std::uint32_t total = 0) {
    for (std::size_t i = 0; i + 1 < length; i += 2) total += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2) total += static_cast<std::uint32_t>(data[length - 1] << 8);
    return total;
}

// One round of carrying may not be enough: 0x1FFFE becomes 0x10000, then 1, and the result is
// 0xFFFE.
std::uint16_t fold(std::uint32_t total) {
    while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
    auto checksum = static_cast<std::uint16_t>(~total & 0xFFFF);
    // A zero UDP checksum field means that none was computed, so a computed zero is sent as
    // 0xFFFF.
    return checksum == 0 ? 0xFFFF : checksum;
}

}  // namespace

std::error_code sendRawDatagram(asio::const_buffer payload, const asio::ip::udp::endpoint& from,
                                const asio::ip::udp::endpoint& to) {
    const bool v6 = from.address().is_v6();
    if (v6 != to.address().is_v6()) return asio::error::address_family_not_supported;
    const std::size_t udpLength = sizeof(udphdr) + payload.size();
    if (udpLength > 65535) return std::make_error_code(std::errc::message_size);
    const std::size_t ipLength = v6 ? sizeof(ip6_hdr) : sizeof(iphdr);
    std::vector<std::uint8_t> packet(ipLength + udpLength, 0);

    // Pseudo-header sum for the UDP checksum.
    std::uint32_t pseudo = 0;
    if (v6) {
        auto source = from.address().to_v6().to_bytes();
        auto destination = to.address().to_v6().to_bytes();
        pseudo = sum(source.data(), 16, sum(destination.data(), 16));
        auto* header = reinterpret_cast<ip6_hdr*>(packet.data());
        header->ip6_flow = htonl(6u << 28);
        header->ip6_plen = htons(static_cast<std::uint16_t>(udpLength));
        header->ip6_nxt = IPPROTO_UDP;
        header->ip6_hlim = 64;
        std::memcpy(&header->ip6_src, source.data(), 16);
        std::memcpy(&header->ip6_dst, destination.data(), 16);
    } else {
        auto source = from.address().to_v4().to_bytes();
        auto destination = to.address().to_v4().to_bytes();
        pseudo = sum(source.data(), 4, sum(destination.data(), 4));
        auto* header = reinterpret_cast<iphdr*>(packet.data());
        header->version = 4;
        header->ihl = 5;
        header->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
        header->ttl = 64;
        header->protocol = IPPROTO_UDP;
        std::memcpy(&header->saddr, source.data(), 4);
        std::memcpy(&header->daddr, destination.data(), 4);
    }
    pseudo += IPPROTO_UDP + static_cast<std::uint32_t>(udpLength);

    auto* udp = reinterpret_cast<udphdr*>(packet.data() + ipLength);
    udp->source = htons(from.port());
    udp->dest = htons(to.port());
    udp->len = htons(static_cast<std::uint16_t>(udpLength));
    std::memcpy(packet.data() + ipLength + sizeof(udphdr), payload.data(), payload.size());
    // Must come after the header and payload are filled in, and counts on the check field still
    // being zero from the vector's initialisation.
    udp->check = htons(fold(sum(packet.data() + ipLength, udpLength, pseudo)));

    // With IPPROTO_RAW the kernel takes the IP header from the packet instead of writing its own.
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    if (!fd) return {errno, std::system_category()};
    std::error_code ec = markSocket(fd.get());
    if (!ec) {
        // The port stays zero because a Linux raw IPv6 socket reads it as a protocol number and
        // refuses one unlike its own.
        asio::ip::udp::endpoint target(to.address(), 0);
        if (::sendto(fd.get(), packet.data(), packet.size(), 0, target.data(), static_cast<socklen_t>(target.size())) <
            0)
            ec = {errno, std::system_category()};
    }
    return ec;
}

}  // namespace kv::netext
