#pragma once
// The process behind each connection, noted by the kernel where the process connects: a BPF
// program on the connect path of a cgroup v2 group (sock_ops at the TCP connect callback,
// connect and sendmsg of UDP sockets) records the process's id, start time and executable name
// under the connection's addresses and network namespace, in a bounded LRU map. The capture
// takes the note when it accepts the connection, so a process that has ended since is still
// named.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace kv::bpf {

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
    uid_t uid = 0;
    /// Start time of the process in clock ticks since boot, as /proc/<pid>/stat gives it.
    std::uint64_t startTime = 0;
    /// The executable's file name (no folder); the command name for a process without one.
    std::string name;
};

/// Which applications the capture may want: the sockets of other processes get `mark`, which
/// the capture lets pass (TCP where it connects, UDP where it is created).
struct ApplicationScope {
    bool enabled = false;  // false: every application's sockets are left to the capture
    /// Executable names the rules name, lower-cased: exact names, and patterns with one "*"
    /// (what a name starts and ends with; both empty for "*", which wants every application).
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> patterns;
    std::uint32_t mark = 0;
    /// IPv4 destinations (host order) whose TCP is never marked (the fake addresses).
    std::uint32_t keptNetwork = 0;
    int keptPrefix = 0;  // 0: none
};

/// Why `scope` cannot be told to the kernel as it stands (a name or a pattern too long, too
/// many patterns); then every application's sockets are left to the capture. Nothing: it can.
std::optional<std::string> scopeTooWide(const ApplicationScope& scope);

/// Where the kernel sends DNS to link-local resolvers: the extension's plain loopback listeners
/// (ports in host order; 0: not that one), for the sockets of one network namespace.
struct DNSRedirect {
    std::uint64_t netns = 0;  // 0: nothing is redirected
    std::uint32_t bypassMark = 0;
    std::uint16_t udp4 = 0, udp6 = 0, tcp4 = 0, tcp6 = 0;
};

/// The resolver a redirected socket meant to reach.
struct DNSOrigin {
    std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first four bytes
    std::uint16_t port = 0;
    std::uint8_t family = 0;  // 4 or 6
    int ifindex = 0;          // the socket's bound device; 0: none
};

class ConnectOwners {
public:
    /// Loads the program and attaches it to the cgroup v2 folder `cgroup` (the hierarchy's root
    /// covers every process). Null when the build, the kernel or the process's rights refuse it
    /// (it needs CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON); `reason` says why.
    static std::unique_ptr<ConnectOwners> attach(const std::string& cgroup, std::string& reason);

    /// Detaches the program.
    ~ConnectOwners();
    ConnectOwners(const ConnectOwners&) = delete;
    ConnectOwners& operator=(const ConnectOwners&) = delete;

    /// The note of a connection, taken out of the map (one system call). A UDP socket bound to
    /// any address is noted with a zero local address.
    std::optional<ConnectOwner> take(const OwnerKey& key);
    /// The note of a UDP socket that connected before it had a port, by its socket cookie (kept
    /// for the socket's later flows; a cookie never names another socket).
    std::optional<ConnectOwner> ofSocket(std::uint64_t cookie);

    /// Tells the kernel which applications the capture may want; a scope that `scopeTooWide`
    /// refuses marks nothing. False where the kernel refused the maps' update.
    bool narrow(const ApplicationScope& scope);

    /// Whether DNS to link-local resolvers can be redirected (its programs attached); else why not.
    bool redirectsDNS() const;
    const std::string& dnsUnavailable() const;
    /// Sets where DNS to link-local resolvers goes; false where the kernel refused it.
    bool redirectDNS(const DNSRedirect& redirect);
    /// Where the redirected socket with `cookie` meant to go.
    std::optional<DNSOrigin> dnsOrigin(std::uint64_t cookie);

    /// Has unconnected UDP sends to `port` noted (53 from the start).
    void noteUDPPort(std::uint16_t port);

private:
    struct Program;
    explicit ConnectOwners(std::unique_ptr<Program> program);
    std::unique_ptr<Program> program_;
};

/// Where the cgroup v2 hierarchy's root is mounted (/sys/fs/cgroup on a unified system,
/// /sys/fs/cgroup/unified beside the v1 hierarchies): from this process's mount table, else
/// the usual places, else, in a mount namespace without it (`ip netns exec` mounts a /sys of its
/// own), as the processes that started this one see it (through /proc/<pid>/root); nothing
/// without one.
std::optional<std::string> cgroup2Mount();

/// The cookie of the network namespace the socket belongs to; 0 with `ec` set on failure.
std::uint64_t netnsCookie(int fd, std::error_code& ec);

}  // namespace kv::bpf
