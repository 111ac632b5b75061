#pragma once
// From a connection's addresses to the process that owns its socket: sock_diag for
// the socket's inode and uid, /proc/<pid>/fd for the owner, /proc/<pid>/exe for the path.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include <asio/ip/address.hpp>

#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Netlink.hpp"
#include "platform/proc/AuditToken.hpp"

namespace kv::proc {

/// One side of a connection: address and port.
struct SocketAddress {
    asio::ip::address address;
    std::uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

/// A connection as seen from the application: its own address and the peer it talks to.
struct ConnectionKey {
    int protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
    SocketAddress local;
    SocketAddress remote;
};

struct SocketIdentity {
    std::uint64_t inode = 0;
    uid_t uid = 0;
    std::uint64_t cookie = 0;  // the socket's cookie (SO_COOKIE)
};

/// One long-lived NETLINK_SOCK_DIAG socket (bound to the network namespace of the thread
/// that creates it). Not thread-safe.
class SockDiag {
public:
    SockDiag();
    ~SockDiag();
    SockDiag(const SockDiag&) = delete;
    SockDiag& operator=(const SockDiag&) = delete;

    bool isOpen() const { return static_cast<bool>(socket_); }
    /// The socket of `key.local` that talks to `key.remote`; nothing when there is none.
    std::optional<SocketIdentity> lookup(const ConnectionKey& key);

private:
    std::optional<SocketIdentity> query(int family, const ConnectionKey& key, bool mapV4);

    kv::async::NetlinkSocket socket_;
};

/// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat).
std::optional<std::uint64_t> processStartTime(pid_t pid);

/// Executable path of the token's process; nothing when the process has gone or its pid now
/// belongs to another process (start time differs). Cached per pid with the start time, which
/// a kept pidfd vouches for while the process lives (StartTimeCache).
std::optional<std::string> executablePath(const AuditToken& token);

/// The file-system group of a live process (the fourth of /proc/<pid>/status "Gid:"), the one
/// the kernel gives the sockets it makes; nothing when it cannot be read.
std::optional<gid_t> processGroup(pid_t pid);

/// Executable path of a live process, read as `executablePath` reads it (a binary replaced
/// on disk keeps its old path); nothing when it cannot be read.
std::optional<std::string> executablePathOf(pid_t pid);

/// Where a process holds a socket: the process, and the descriptor in the table of `task`
/// (the process itself, or one of its threads).
struct SocketOwner {
    pid_t pid = 0;
    pid_t task = 0;
    int fd = -1;
    bool operator==(const SocketOwner&) const = default;
};

/// Finds the processes that own sockets. Keeps caches between calls (inode -> owner of sockets
/// already seen, uid per pid, recent owners), so repeated lookups stay cheap. Thread-safe.
class SocketOwnerFinder {
public:
    /// `procRoot`: where procfs is mounted.
    explicit SocketOwnerFinder(const std::string& procRoot = "/proc");
    ~SocketOwnerFinder();

    /// The holder of each socket (same order); nothing where no process was found.
    std::vector<std::optional<SocketOwner>> owners(std::span<const SocketIdentity> sockets);

    /// The holder of `socket` where the caches alone tell it: a socket seen before, or one in
    /// the tables of the few processes that owned sockets last. Nothing otherwise, also while
    /// another thread searches (it never waits for a search).
    std::optional<SocketOwner> cachedOwner(const SocketIdentity& socket);

    /// Whether `owner` still holds the socket `inode` at that descriptor. With `wait` false,
    /// also false while another thread searches.
    bool holds(const SocketOwner& owner, std::uint64_t inode, bool wait = true);

    /// Sockets seen in scans whose connections have not been asked for yet.
    std::size_t notedSockets();

private:
    struct State;
    std::vector<std::optional<SocketOwner>> search(std::span<const SocketIdentity> sockets, bool cachedOnly);
    std::mutex mutex_;
    std::unique_ptr<State> state_;
};

/// Start times of the processes that owned sockets lately. An entry holds a pidfd: while it
/// does not report the process's exit, the pid still names that process, so its start time
/// stands without reading /proc again. Thread-safe.
class StartTimeCache {
public:
    StartTimeCache() = default;
    ~StartTimeCache();
    StartTimeCache(const StartTimeCache&) = delete;
    StartTimeCache& operator=(const StartTimeCache&) = delete;

    /// Start time of the live process `pid`; nothing when it has gone. `watchedSince`, when
    /// given, receives the serial of the kept pidfd that vouches for it (numbered after it
    /// opened), or the largest value when none is kept.
    std::optional<std::uint64_t> startTime(pid_t pid, std::uint64_t* watchedSince = nullptr);

    /// The serial the next kept pidfd will get. A start time whose pidfd's serial is below one
    /// taken before a read of /proc/<pid> belongs to the process that was read: the pid has
    /// named that process since before the read.
    std::uint64_t nextSerial();

private:
    struct Entry {
        pid_t pid;
        UniqueFd pidFd;
        std::uint64_t startTime;
        std::uint64_t serial;
    };
    static constexpr std::size_t kCapacity = 32;
    std::mutex mutex_;
    std::vector<Entry> entries_;  // most recent first
    std::uint64_t nextSerial_ = 0;
};

/// What was learnt of one connection.
struct Identification {
    std::optional<AuditToken> token;
    /// No token, though the socket exists: no process was seen holding it (yet). A later
    /// look may find one; without this the socket or its process has gone.
    bool ownerMissing = false;
};

/// Connection -> audit token (pid, uid, start time). Owns one SockDiag socket; create it in the
/// network namespace whose connections it resolves. Thread-safe.
class ConnectionIdentifier {
public:
    explicit ConnectionIdentifier(const std::string& procRoot = "/proc") : finder_(procRoot) {}

    /// One answer per connection (same order); one /proc search serves the whole batch.
    std::vector<Identification> identify(std::span<const ConnectionKey> connections);
    std::vector<std::optional<AuditToken>> auditTokens(std::span<const ConnectionKey> connections);
    std::optional<AuditToken> auditToken(const ConnectionKey& connection);
    /// The token where the caches alone tell the owner (SocketOwnerFinder::cachedOwner) and
    /// nothing else holds the identifier: as exact as `identify`, with nothing when it would
    /// have to search or wait. Cheap enough for an event loop.
    std::optional<AuditToken> cachedToken(const ConnectionKey& connection);

private:
    std::mutex diagMutex_;
    SockDiag diag_;
    SocketOwnerFinder finder_;
    StartTimeCache startTimes_;
};

}  // namespace kv::proc
