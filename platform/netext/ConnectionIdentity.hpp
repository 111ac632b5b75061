#pragma once
// Whose is a captured connection: the note the kernel took where the process connected (a BPF
// program on a cgroup v2 group), read on the accepting loop; where there is none (no cgroup v2,
// no BPF, an entry missing), the search of /proc on the identity thread.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/bpf/ConnectOwners.hpp"
#include "platform/netext/ApplicationClasses.hpp"
#include "platform/netext/NetworkSettings.hpp"
#include "platform/netext/RedirectOrigin.hpp"
#include "platform/proc/AuditToken.hpp"
#include "platform/proc/IdentityQueue.hpp"
#include "platform/proc/ProcessIdentity.hpp"

namespace kv::netext::detail {

using proc::AuditToken;

/// Whose a connection is, as the capture finds it at accept.
struct ConnectionOwner {
    AuditToken token;
    /// The executable's file name the kernel noted where the process connected; empty where the
    /// /proc caches told the owner.
    std::string notedName;
};

class ConnectionIdentity {
public:
    /// Create it in the network namespace whose connections it identifies. `programs`: the
    /// kernel's connect-time programs on the cgroup v2 folder whose processes they note (loaded
    /// by the program's composition); none, or where the kernel refused their notes: /proc
    /// alone. Logs once which identification runs.
    /// `absent`: why there are no `programs`, for the status line. Unless the previous run's
    /// links were taken over (they keep acting), the programs are attached when the tunnel
    /// starts (`serve`).
    explicit ConnectionIdentity(std::shared_ptr<bpf::ConnectOwners> programs,
                                proc::IdentityQueue::Options fallback = {},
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

    /// Has the kernel's programs act on the sockets of this network namespace (while the tunnel
    /// runs), or on none: off clears the application scope and
    /// the DNS redirection (`LinkLocalRedirect` sets it) and detaches the programs (the tunnel
    /// ends for good).
    void serve(bool on);

    /// The classes of the settings' application rules where the kernel can tell applications
    /// apart; else none (every rule is captured for every application, said once).
    ApplicationClasses classify(const std::vector<NEApplicationRules>& groups);
    /// Tells the kernel the applications of `classes` (after the table that captures by them is
    /// loaded) and says in the log which applications are captured how. False where the
    /// kernel refused it: no socket is marked then.
    bool narrow(const ApplicationClasses& classes, const std::vector<NEApplicationRules>& groups);

    /// The links and maps of the programs that serve this namespace, as a store keeps them
    /// (none without programs).
    std::vector<bpf::ConnectOwners::Stored> programs() const {
        return owners_ ? owners_->stored() : std::vector<bpf::ConnectOwners::Stored>{};
    }

    /// Whether connections are identified where they connect.
    bool atConnect() const { return owners_ && owners_->runs(bpf::ConnectOwners::Part::notes); }
    /// Which identification runs now, as the status line says it: "进程识别: …" (any thread).
    /// /proc once the kernel refused the notes' programs at the tunnel's start or their links
    /// were detached since; "; 应用范围: 所有应用 (…)" behind it where it refused the scope's.
    std::string description() const;

    struct Counters {
        std::size_t noted = 0;  // answered from the kernel's notes
        proc::IdentityQueue::Counters fallback;
    };
    Counters counters() const;

private:
    std::optional<ConnectionOwner> noted(const proc::ConnectionKey& key);
    /// Says once why a part of the kernel's programs does not run (each reason once).
    void tellRefusedParts();

    std::shared_ptr<bpf::ConnectOwners> owners_;
    std::uint64_t netns_ = 0;
    std::mutex diagMutex_;
    std::unique_ptr<proc::SockDiag> diag_;  // UDP sockets noted by cookie
    /// The programs' links: `serve` changes them, `description` reads them.
    mutable std::mutex attachMutex_;
    std::string unavailable_;  // why the kernel's program does not run
    bool toldUnavailable_ = false;
    std::array<std::string, 3> toldRefused_;  // notes, scope, DNS
    std::atomic<std::size_t> noted_{0};
    proc::IdentityQueue fallback_;
    RedirectOrigin origin_;
};

}  // namespace kv::netext::detail
