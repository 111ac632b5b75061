#pragma once
// Whose is a captured connection: the note the kernel took where the process connected (a BPF
// program on a cgroup v2 group), read on the accepting loop; where there is none (no cgroup v2,
// no BPF, an entry missing), the search of /proc on the identity thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/bpf/ConnectNotes.hpp"
#include "platform/netext/IdentificationStatus.hpp"
#include "platform/netext/RedirectOrigin.hpp"
#include "platform/proc/AuditToken.hpp"
#include "platform/proc/IdentityQueue.hpp"
#include "platform/proc/ProcessIdentity.hpp"

namespace kv::netext {

using proc::AuditToken;

/// Whose a connection is, as the capture finds it at accept.
struct ConnectionOwner {
    AuditToken token;
    /// The executable's file name the kernel noted where the process connected; empty where the
    /// /proc caches told the owner.
    std::string notedName;
    /// The group of the connection's socket the kernel noted (the token's user is the socket's
    /// own too); none where the /proc caches told the owner.
    std::optional<gid_t> socketGroup;
};

class ConnectionIdentity {
public:
    /// Create it in the network namespace whose connections it identifies. `notes`: the notes of
    /// the kernel's connect-time programs on the cgroup v2 folder whose processes they note
    /// (loaded by the program's composition); none, or where the kernel refused them: /proc
    /// alone. Logs once which identification runs.
    /// `absent`: why there are no `notes`, for the status line.
    explicit ConnectionIdentity(std::shared_ptr<bpf::ConnectNotes> notes, proc::IdentityQueue::Options fallback = {},
                                std::string absent = "no cgroup v2 group to attach to");
    ~ConnectionIdentity();
    ConnectionIdentity(const ConnectionIdentity&) = delete;
    ConnectionIdentity& operator=(const ConnectionIdentity&) = delete;

    /// At once, on the calling loop: the token and executable name the kernel noted when the
    /// connection's process connected (the note is used up); else, where the /proc caches alone
    /// tell it, that token. Nothing: ask `identify`.
    std::optional<ConnectionOwner> now(const proc::ConnectionKey& key);

    /// Sets `key`'s local side to the source the application's socket has, where the redirect
    /// changed it (see `RedirectOrigin`) for the connection accepted as `accepted`. False: unchanged.
    bool restoreSource(proc::ConnectionKey& key, const asio::ip::tcp::socket& accepted);

    /// The /proc search on the identity thread, which keeps looking while the socket exists
    /// and no process holds it (about 2 s); `done` runs there.
    void identify(const proc::ConnectionKey& key, proc::IdentityQueue::Done done);
    /// Ends the identity thread: what waits for it is dropped, later searches are not made.
    void stop() { fallback_.stop(); }

    /// Whether connections are identified where they connect.
    bool atConnect() const { return notes_ && notes_->runs(); }
    /// Which identification runs now (any thread): /proc once the kernel refused the notes'
    /// programs at the tunnel's start or their links were detached since.
    IdentificationStatus description() const;

    struct Counters {
        std::size_t noted = 0;  // answered from the kernel's notes
        proc::IdentityQueue::Counters fallback;
    };
    Counters counters() const;

private:
    std::optional<ConnectionOwner> noted(const proc::ConnectionKey& key);
    std::shared_ptr<bpf::ConnectNotes> notes_;
    std::uint64_t netns_ = 0;
    std::mutex diagMutex_;
    std::unique_ptr<proc::SockDiag> diag_;  // UDP sockets noted by cookie
    std::string unavailable_;               // why the kernel's program does not run
    std::atomic<std::size_t> noted_{0};
    proc::IdentityQueue fallback_;
    RedirectOrigin origin_;
};

}  // namespace kv::netext
