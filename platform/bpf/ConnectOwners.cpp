// The notes of who connected, taken out of the programs' maps, and the namespace they serve.
#include "platform/bpf/ConnectOwners.hpp"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#if KV_HAVE_BPF
#include "platform/bpf/detail/OwnersProgram.hpp"
#endif

#ifndef SO_NETNS_COOKIE
// Reads who made a connection out of the kernel's maps, and writes two settings the programs work
// by. take packs an OwnerKey into the map's raw key and removes the note it finds, while ofSocket
// leaves its note in place for later flows. serve and noteUDPPort each write a single slot at key
// 0. netnsCookie yields the value that serves both as the namespace in a key and as the argument
// of serve.
#define SO_NETNS_COOKIE 71
#endif

namespace kv::bpf {

std::uint64_t netnsCookie(int fd, std::error_code& ec) {
    std::uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    if (::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &size) != 0) {
        ec = {errno, std::generic_category()};
        return 0;
    }
    ec = {};
    return cookie;
}

#if KV_HAVE_BPF

namespace {

/// A value taken out of a hash map: one call where the kernel has it, else look up and delete.
bool takeValue(int map, const void* key, void* value) {
    if (bpf_map_lookup_and_delete_elem(map, key, value) == 0) return true;
    // Here the kernel knows the call and the key is simply not noted. Any other error, such as a
    // kernel that lacks the call for this map type, falls through to the two separate calls.
    if (errno == ENOENT) return false;
    if (bpf_map_lookup_elem(map, key, value) != 0) return false;
    bpf_map_delete_elem(map, key);
    return true;
}

}  // namespace

std::optional<ConnectOwner> ConnectOwners::take(const OwnerKey& key) {
    detail::RawKey raw{};
    raw.netns = key.netns;
    // An IPv4 address fills four bytes and the other twelve stay zero from raw{}. The map compares
    // keys byte by byte, so stray bytes there would miss the note.
    std::memcpy(raw.local, key.local.data(), key.family == 4 ? 4 : 16);
    std::memcpy(raw.remote, key.remote.data(), key.family == 4 ? 4 : 16);
    raw.localPort = key.localPort;
    raw.remotePort = key.remotePort;
    raw.protocol = key.protocol;
    raw.family = key.family;
    detail::RawOwner owner{};
    if (!takeValue(program_->connections, &raw, &owner)) return std::nullopt;
    return program_->owner(owner);
}

std::optional<ConnectOwner> ConnectOwners::ofSocket(std::uint64_t cookie) {
    detail::RawOwner owner{};
    if (bpf_map_lookup_elem(program_->sockets, &cookie, &owner) != 0) return std::nullopt;
    return program_->owner(owner);
}

bool ConnectOwners::serve(std::uint64_t netns) {
    const std::uint32_t zero = 0;
    return bpf_map_update_elem(program_->serving, &zero, &netns, BPF_ANY) == 0;
}

void ConnectOwners::noteUDPPort(std::uint16_t port) {
    const std::uint32_t zero = 0;
    detail::Ports ports{};
    if (bpf_map_lookup_elem(program_->ports, &zero, &ports) != 0) return;
    // One bit per port in 64-bit words: port 5353 is word 83 (5353 >> 6), bit 41 (5353 & 63). The
    // update replaces the whole value, so the ports already set are read first and kept.
    ports.bits[port >> 6] |= std::uint64_t{1} << (port & 63);
    bpf_map_update_elem(program_->ports, &zero, &ports, BPF_ANY);
}

#endif

}  // namespace kv::bpf
