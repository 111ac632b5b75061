// The notes of who connected, taken out of the programs' maps; the namespace cookie they key by.
#include "platform/bpf/ConnectNotes.hpp"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/bpf/NetnsCookie.hpp"

#if KV_HAVE_BPF
#include "platform/bpf/detail/LoadedPrograms.hpp"
#endif

#ifndef SO_NETNS_COOKIE
// System headers may lack the name even where the running kernel knows the option.
#define SO_NETNS_COOKIE 71
#endif

namespace kv::bpf {

// Returns 0 with ec set on failure. Success clears ec, so a caller may reuse one that holds an
// earlier error.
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

// A new socket belongs to the network namespace of the calling thread, so its cookie is that of
// the current one. On success reason is left as it was.
std::uint64_t currentNetnsCookie(std::string& reason) {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::error_code ec;
    const auto cookie = probe >= 0 ? netnsCookie(probe, ec) : 0;
    if (probe < 0 || ec) reason = "the kernel gives no network namespace cookie: " + (ec ? ec.message() : "no socket");
    if (probe >= 0) ::close(probe);
    return cookie;
}

#if KV_HAVE_BPF

namespace {

/// A value taken out of a hash map: one call where the kernel has it, else look up and delete.
bool takeValue(int map, const void* key, void* value) {
    if (bpf_map_lookup_and_delete_elem(map, key, value) == 0) return true;
    // A missing entry is a final answer. Other errors, such as a kernel without the combined call
    // for this map, lead to the two separate steps.
    if (errno == ENOENT) return false;
    if (bpf_map_lookup_elem(map, key, value) != 0) return false;
    bpf_map_delete_elem(map, key);
    return true;
}

}  // namespace

const std::string& ConnectNotes::cgroup() const { return programs_.cgroupPath; }

bool ConnectNotes::runs() const { return !programs_.refusedPart(detail::LoadedPrograms::Part::notes); }

std::optional<std::string> ConnectNotes::off() const {
    constexpr auto notes = detail::LoadedPrograms::Part::notes;
    std::lock_guard lock(programs_.mutex);
    // A refusal at attach comes before a later lapse, and both are read under the same lock.
    // Nothing returned means that the notes are on.
    if (const auto& why = programs_.group(notes).refusedBecause; !why.empty()) return why;
    return programs_.lapsed(notes);
}

// Takes the note out of the map, so asking again with the same key finds nothing unless a new one
// was written meanwhile.
std::optional<ConnectOwner> ConnectNotes::take(const OwnerKey& key) {
    detail::RawKey raw{};
    raw.netns = key.netns;
    // For family 4 only the first four bytes are copied. The other twelve stay zero from the
    // initialisation, as they are part of the key that the map compares.
    std::memcpy(raw.local, key.local.data(), key.family == 4 ? 4 : 16);
    std::memcpy(raw.remote, key.remote.data(), key.family == 4 ? 4 : 16);
    raw.localPort = key.localPort;
    raw.remotePort = key.remotePort;
    raw.protocol = key.protocol;
    raw.family = key.family;
    detail::RawOwner owner{};
    if (!takeValue(programs_.connections, &raw, &owner)) return std::nullopt;
    return programs_.owner(owner);
}

std::optional<ConnectOwner> ConnectNotes::ofSocket(std::uint64_t cookie) {
    detail::RawOwner owner{};
    // Only looks the entry up, unlike take, so the same socket can be asked about again.
    if (bpf_map_lookup_elem(programs_.sockets, &cookie, &owner) != 0) return std::nullopt;
    return programs_.owner(owner);
}

void ConnectNotes::noteUDPPort(std::uint16_t port) {
    const std::uint32_t zero = 0;
    detail::Ports ports{};
    if (bpf_map_lookup_elem(programs_.ports, &zero, &ports) != 0) return;
    // One bit for each port, 64 to a word: port 443 is bit 59 of word 6. The whole set is one map
    // value, so it is read, changed and written back to keep the ports noted before.
    ports.bits[port >> 6] |= std::uint64_t{1} << (port & 63);
    bpf_map_update_elem(programs_.ports, &zero, &ports, BPF_ANY);
}

#endif

}  // namespace kv::bpf
