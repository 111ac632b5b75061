#pragma once
// The process behind each connection, noted by the kernel where the process connects: a BPF
// program on the connect path of a cgroup v2 group (sock_ops at the TCP connect callback,
// connect and sendmsg of UDP sockets) records the process's id, start time and executable name
// under the connection's addresses and network namespace, in a bounded LRU map. The capture
// takes the note when it accepts the connection, so a process that has ended since is still
// named. The same object's programs mark the sockets of the applications the rules name and send
// DNS to link-local resolvers to the extension; each of the three jobs is attached on its own
// (`Part`), and all of them act only on the network namespace the extension serves (`serve`).
//
// The programs can outlive the process: their links and maps are handed to the service
// manager's store (`stored`), which keeps them attached, acting on the maps as the run left
// them. The next run takes them back (`attach` with what was carried): it loads its programs
// over the same maps and swaps them into the same links (the attachment never lapses).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

/// Which applications the rules name, each with the classes (bits) of the rules that name it:
/// their sockets get the mark `markBase | classes` (TCP where it connects, UDP where it is
/// created and where it connects), which the table's rules of those classes capture. Other
/// sockets, and sockets with a mark that is not ours, are left as they are. A socket bound to a
/// device gets `deviceMark` where it connects, whether `enabled` or not (0: it is left as it is).
struct ApplicationScope {
    bool enabled = false;  // false: no socket gets a class mark
    std::uint32_t markBase = 0;
    std::uint32_t markMask = 0;    // (mark & markMask) == markBase: a mark of ours
    std::uint32_t everyClass = 0;  // the classes of a process whose name cannot be compared
    struct Name {
        std::string name;  // lower-cased executable name
        std::uint32_t classes = 0;
        bool operator==(const Name&) const = default;
    };
    /// A pattern with one "*": what a name starts and ends with.
    struct Pattern {
        std::string prefix, suffix;
        std::uint32_t classes = 0;
        bool operator==(const Pattern&) const = default;
    };
    std::vector<Name> names;
    std::vector<Pattern> patterns;
    std::uint32_t deviceMark = 0;  // of ours (markBase alone) or 0
    bool operator==(const ApplicationScope&) const = default;
};

/// What the kernel's maps hold: names and patterns, and the bytes of a name (a process whose
/// name is as long or longer is not compared: it gets `everyClass`) and of a pattern's part.
inline constexpr std::size_t kScopeNames = 4096;
inline constexpr std::size_t kScopePatterns = 32;
inline constexpr std::size_t kScopeNameSize = 128;
inline constexpr std::size_t kScopePartSize = 64;

/// Why `scope` cannot be told to the kernel as it stands (an empty name, a part too long, too
/// many names or patterns). Nothing: it can.
std::optional<std::string> scopeTooWide(const ApplicationScope& scope);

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

/// Store names of the links ("bpf-link-<program>") and maps ("bpf-map-<map>").
inline constexpr std::string_view kStoredLinkPrefix = "bpf-link-";
inline constexpr std::string_view kStoredMapPrefix = "bpf-map-";

class ConnectOwners {
public:
    /// The programs' three jobs, loaded together (one object, the `serving_netns` map shared)
    /// and attached each on its own: a part whose programs the kernel refuses loses only its job.
    enum class Part {
        notes,  // who connected: sock_ops, UDP connect and sendmsg
        scope,  // the marks of the named applications' sockets: connect and sock_create
        dns,    // DNS to link-local resolvers to the extension: connect, sendmsg, recvmsg, getpeername
    };
    static constexpr std::array<Part, 3> kParts{Part::notes, Part::scope, Part::dns};

    /// What an earlier run left, by store name: a descriptor (borrowed; -1: none came).
    using Carried = std::function<int(const std::string& name)>;
    /// Whether to take `part` as refused by the kernel at its last link (a test's fault; the
    /// links made before it go as they would).
    using Refuse = std::function<bool(Part part)>;

    /// Loads the programs and attaches them to the cgroup v2 folder `cgroup` (the hierarchy's
    /// root covers every process), each part on its own (see `runs`). Null when the build, the
    /// kernel or the process's rights refuse the load (it needs CAP_BPF, CAP_NET_ADMIN and
    /// CAP_PERFMON); `reason` says why.
    /// `carried`: the links and maps an earlier run left. Each is checked as hostile (a map of
    /// the program's type, sizes and name; a link to this cgroup at the program's attach point);
    /// a map that fits is used in place of a new one, with what it holds, and a link that fits
    /// is given this run's program; one that does not fit is left (`refused` says why).
    static std::unique_ptr<ConnectOwners> attach(const std::string& cgroup, std::string& reason,
                                                 const Carried& carried = {}, Refuse refuse = {});

    /// Closes its links and maps: the programs stay attached only where the store holds them.
    ~ConnectOwners();
    ConnectOwners(const ConnectOwners&) = delete;
    ConnectOwners& operator=(const ConnectOwners&) = delete;

    /// The cgroup it attaches to.
    const std::string& cgroup() const;

    /// Whether the part's programs were attached at the last attach (they may be detached
    /// since); else why the kernel refused them.
    bool runs(Part part) const;
    const std::string& refusedBecause(Part part) const;
    /// Why a part attached at the last attach no longer acts: one of its links was detached
    /// since (its cgroup went, or another holder of the link ended it). Nothing while the part
    /// acts, or while it is not attached.
    std::optional<std::string> lapsed(Part part) const;

    /// The note of a connection, taken out of the map (one system call). A UDP socket bound to
    /// any address is noted with a zero local address.
    std::optional<ConnectOwner> take(const OwnerKey& key);
    /// The note of a UDP socket that connected before it had a port, by its socket cookie (kept
    /// for the socket's later flows; a cookie never names another socket).
    std::optional<ConnectOwner> ofSocket(std::uint64_t cookie);

    /// Has every program act on the sockets of the network namespace `netns` (its cookie) only;
    /// 0: on none. False where the kernel refused the map's update.
    bool serve(std::uint64_t netns);

    /// Tells the kernel which applications the rules name; a scope that `scopeTooWide` refuses,
    /// or one not `enabled`, marks nothing. False where the scope's programs do not run or the
    /// kernel refused the maps' update (no socket is marked then).
    bool narrow(const ApplicationScope& scope);

    /// Whether DNS to link-local resolvers can be redirected (its programs attached); else why not.
    bool redirectsDNS() const { return runs(Part::dns); }
    const std::string& dnsUnavailable() const { return refusedBecause(Part::dns); }
    /// Sets where DNS to link-local resolvers goes; false where the kernel refused it.
    bool redirectDNS(const DNSRedirect& redirect);
    /// Where the redirected socket with `cookie` meant to go.
    std::optional<DNSOrigin> dnsOrigin(std::uint64_t cookie);

    /// Has unconnected UDP sends to `port` noted (53 from the start).
    void noteUDPPort(std::uint16_t port);

    /// A link or map as the store keeps it: `carried` when it came from the earlier run.
    struct Stored {
        std::string name;
        int fd = -1;  // owned here
        bool carried = false;
    };
    /// The links of the parts attached and every map, by their store names.
    std::vector<Stored> stored() const;
    /// What of the carried links and maps did not fit, and why (each "\"<name>\": why").
    const std::vector<std::string>& refused() const;

    /// Ends every link at once, also where the store holds one of them: nothing acts until
    /// `reattach`.
    void detach();
    /// Whether a part's links are attached.
    bool attached() const;
    /// New links after `detach`, to the same maps, each part on its own; false where the kernel
    /// refused every part (`runs` and `refusedBecause` tell each part's).
    bool reattach();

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
