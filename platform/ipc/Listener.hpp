#pragma once
// Listens on a Unix stream socket and hands each allowed peer's connection to
// its delegate, which sets it up and resumes it (or refuses it).

#include "platform/async/Error.hpp"
#include "platform/base/ClockTime.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "platform/ipc/SocketSecurity.hpp"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kv::ipc {

struct ListenerOptions {
    std::filesystem::path socketPath;
    /// Peers (SO_PEERCRED) of any other user are refused before the delegate sees them.
    std::vector<uid_t> allowedUids = defaultAllowedUids();
    /// When set, a peer must also run one of these programs, and so must every process that
    /// holds its end of the connection (checkConnectedPeer); any other is refused before the
    /// delegate sees it and holds no place. Unset: any program.
    std::optional<std::vector<std::filesystem::path>> allowedPrograms;
    ConnectionOptions connection;
    /// Open connections that one peer user may hold; further ones are closed at once. 0: no bound.
    std::size_t maxConnectionsPerUser = 32;
    /// An accepted connection that has not completed its first frame in this time, or a frame
    /// it began, is closed. 0: no deadline.
    std::chrono::milliseconds frameDeadline{30000};
};

class Listener : public std::enable_shared_from_this<Listener> {
    struct Private {};

public:
    /// Called on the listener's strand with a suspended connection from an
    /// allowed peer. Return true after configuring and resuming it; false
    /// refuses it (the connection is invalidated).
    using Delegate = std::function<bool(const std::shared_ptr<Connection>& newConnection)>;
    /// A peer refused for its user or its program.
    struct Rejection {
        PeerCredentials peer;
        std::string reason;
        std::uint64_t heldBack = 0;  // refusals since the last report that were not reported
    };
    /// Called on the listener's strand for a refused peer: the first at once, then at most
    /// one every 10 s while refusals go on.
    using RejectionHandler = std::function<void(const Rejection& rejection)>;

    /// `clock` (the program's, which outlives the connections) measures the frame deadline.
    static std::shared_ptr<Listener> create(asio::any_io_executor executor, ListenerOptions options,
                                            const kv::Clock& clock);
    Listener(Private, asio::any_io_executor executor, ListenerOptions options, const kv::Clock& clock);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setDelegate(Delegate delegate);
    void setRejectionHandler(RejectionHandler handler);

    /// Prepares the folder, replaces a stale socket file, binds and listens
    /// (socket file mode 0600; when running as root, owned by the first allowed
    /// non-root user so that user can connect), then accepts in the background.
    std::optional<kv::Error> resume();
    /// Stops accepting and removes the socket file. The delegate is not called
    /// again once this returns (a call already running finishes). Accepted
    /// connections live on.
    void invalidate();

    struct Statistics {
        std::size_t liveConnections = 0;  // accepted and not yet closed
        std::size_t bufferedBytes = 0;    // their receive buffers
        std::uint64_t refusedPeers = 0;   // not an allowed user or program
        std::uint64_t refusedOverLimit = 0;
        std::uint64_t refusedAtCeiling = 0;  // out of descriptors
        std::uint64_t timedOut = 0;          // no complete frame in time
    };
    /// Any thread.
    Statistics statistics() const;

    const std::filesystem::path& socketPath() const { return options_.socketPath; }
    const asio::strand<asio::any_io_executor>& executor() const { return strand_; }

private:
    asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> self);
    /// Why `peer`, at the other end of the accepted socket `fd`, may not connect, or nothing.
    std::optional<std::string> refusalOf(int fd, const std::optional<PeerCredentials>& peer) const;
    void closeAndUnlink();

    asio::any_io_executor ioExecutor_;
    asio::strand<asio::any_io_executor> strand_;
    ListenerOptions options_;
    const kv::Clock& clock_;
    asio::local::stream_protocol::acceptor acceptor_;

    std::shared_ptr<detail::ConnectionLedger> ledger_ = std::make_shared<detail::ConnectionLedger>();
    std::atomic<std::uint64_t> refusedPeers_{0}, refusedOverLimit_{0}, refusedAtCeiling_{0};

    mutable std::mutex mutex_;
    Delegate delegate_;
    RejectionHandler rejectionHandler_;
    bool resumed_ = false;
    bool invalidated_ = false;

    // Identity of the socket file we bound, so that we never remove another's.
    bool bound_ = false;
    dev_t boundDev_ = 0;
    ino_t boundIno_ = 0;
};

}  // namespace kv::ipc
