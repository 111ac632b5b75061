#pragma once
// The process behind each connection, noted by the kernel where the process connects: the notes
// part of the connect-time programs (sock_ops at the TCP connect callback, connect and sendmsg of
// UDP sockets) records the process's id, start time and executable name, and the user and group
// of its socket, under the connection's addresses and network namespace, in a bounded LRU map. The capture takes the note when it
// accepts the connection, so a process that has ended since is still named.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

namespace kv::bpf {

namespace detail {
struct LoadedPrograms;
}

/// A connection from its owner's side, as the notes key it. Addresses in network order (an
/// IPv4 address in the first four bytes), ports in host order.
struct OwnerKey {
    std::uint64_t netns = 0;  // cookie of the network namespace (SO_NETNS_COOKIE)
    std::array<std::uint8_t, 16> local{};
    std::array<std::uint8_t, 16> remote{};
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    std::uint8_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
    std::uint8_t family = 0;    // 4 or 6
};

/// What the kernel saw of the process when it connected.
struct ConnectOwner {
    pid_t pid = 0;  // the process (thread group), not the thread
    /// The socket's user and group as nftables' `meta skuid` and `meta skgid` match them: its
    /// owner (sk_uid) and its file's file-system group, those of the thread that made it. An
    /// IPv4 UDP socket's are the connecting thread's file-system ids.
    uid_t uid = 0;
    gid_t gid = 0;
    /// Start time of the process in clock ticks since boot, as /proc/<pid>/stat gives it.
    std::uint64_t startTime = 0;
    /// The executable's file name (no folder); the command name for a process without one.
    std::string name;
};

/// The notes of the loaded connect-time programs (see `ConnectPrograms`, which owns them).
class ConnectNotes {
public:
    ConnectNotes(const ConnectNotes&) = delete;
    ConnectNotes& operator=(const ConnectNotes&) = delete;

    /// The cgroup whose processes are noted.
    const std::string& cgroup() const;
    /// Whether the notes' programs were attached at the last attach (they may be detached since).
    bool runs() const;
    /// Why connections are not noted: the kernel refused the notes' programs at the last attach,
    /// or one of their links was detached since (its cgroup went, or another holder of the link
    /// ended it). Nothing while they are noted, or while the programs are not attached.
    std::optional<std::string> off() const;

    /// The note of a connection, taken out of the map (one system call). A UDP socket bound to
    /// any address is noted with a zero local address.
    std::optional<ConnectOwner> take(const OwnerKey& key);
    /// The note of a UDP socket that connected before it had a port, by its socket cookie (kept
    /// for the socket's later flows; a cookie never names another socket).
    std::optional<ConnectOwner> ofSocket(std::uint64_t cookie);

    /// Has unconnected UDP sends to `port` noted (53 from the start).
    void noteUDPPort(std::uint16_t port);

private:
    friend class ConnectPrograms;
    explicit ConnectNotes(detail::LoadedPrograms& programs) : programs_(programs) {}
    detail::LoadedPrograms& programs_;
};

}  // namespace kv::bpf
