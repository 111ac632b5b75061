#pragma once
// The table of connections relayed through a proxy. While statistics are on, the whole
// table goes to the application every 0.5 s (receiveConnectionStats::); after two empty
// lists in a row the sending pauses until a connection is entered. All state lives on the
// main loop; the operations may be called from any thread and complete there.
//
// Byte totals reach the table two ways: `updateConnection` with running totals, or a
// ConnectionCounters object given to `addConnection` that the relay bumps per chunk and
// every push reads. Totals and states never go backwards: a stale update cannot lower a
// byte total or undo a later state.
//
// The operations keep the interface's names: `startLogging`/`stopLogging` switch the
// statistics on and off (no log is involved), and `addConnection`/`updateConnection`/
// `removeConnection` are the extension's side; the application's rows, under the same names,
// are app/Models/ConnectionManager.

#include "extension/core/TimerScheduler.hpp"
#include "extension/core/ExtensionSettings.hpp"
#include "platform/async/Completion.hpp"
#include "public/AppExtensionProtocols.hpp"
#include "public/ProxyConnection.hpp"
#include "public/ProxyConnectionView.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kv::ext {

/// Live byte totals of one relayed connection; the relay adds, the statistics read.
struct ConnectionCounters {
    std::atomic<std::int64_t> bytesIn{0};   // received from the proxy
    std::atomic<std::int64_t> bytesOut{0};  // sent to the proxy

    void addBytesIn(std::int64_t n) { bytesIn.fetch_add(n, std::memory_order_relaxed); }
    void addBytesOut(std::int64_t n) { bytesOut.fetch_add(n, std::memory_order_relaxed); }
};

class ProxyConnectionStats final : public std::enable_shared_from_this<ProxyConnectionStats> {
public:
    using Done = std::function<void()>;
    using AppProxySource = std::function<std::shared_ptr<AppCommunication>()>;

    static std::shared_ptr<ProxyConnectionStats> create(TimerScheduler& scheduler, ExtensionSettings settings,
                                                        AppProxySource appProxy);

    ~ProxyConnectionStats();
    ProxyConnectionStats(const ProxyConnectionStats&) = delete;
    ProxyConnectionStats& operator=(const ProxyConnectionStats&) = delete;

    /// Records in the table now.
    std::int64_t connectionCount() const { return count_.load(std::memory_order_relaxed); }

    // Each `done` runs on the main loop once the operation, with any send it makes, is over.
    /// Statistics on, fresh table, periodic sending; `done` after the first (empty) send.
    void startLogging(Done done = {});
    /// Statistics off, table empty; `done` after one final (empty) send.
    void stopLogging(Done done = {});
    void sendStatsToApp(bool allowWhenStopped, Done done = {});
    /// Enters a connection while statistics are on; `counters`, when given, are read on every send.
    void addConnection(ProxyConnection connection, std::shared_ptr<ConnectionCounters> counters = {}, Done done = {});
    /// Byte values are running totals; an absent value leaves its field alone.
    void updateConnection(UUID id, std::optional<ProxyConnectionStatus> status, std::optional<std::int64_t> bytesIn,
                          std::optional<std::int64_t> bytesOut, Done done = {});
    void removeConnection(UUID id, Done done = {});
    /// Removes a finished connection's row once the settings' removal delay has passed; one
    /// sweep timer serves every row waiting for it.
    void removeConnectionLater(UUID id);
    /// With it, a change of a row that nobody waits for (no `done`) does not wake the main loop:
    /// it runs with the next operation there, before the next push, or once many wait. For the
    /// relay's rows, whose changes are read only by the pushes. Set once, before use.
    void setDeferRowChanges(bool defer) { deferRowChanges_ = defer; }
    /// Runs before each push reads the counters (the kernel relay brings its counts in). Set
    /// once, before the statistics start.
    void setCounterRefresh(std::function<void()> refresh) { counterRefresh_ = std::move(refresh); }

    // The same operations for coroutines: `co_await stats->startLoggingAsync();`.
    asio::awaitable<void> startLoggingAsync() {
        return kv::async::awaitCompletion([self = shared_from_this()](Done d) { self->startLogging(std::move(d)); });
    }
    asio::awaitable<void> stopLoggingAsync() {
        return kv::async::awaitCompletion([self = shared_from_this()](Done d) { self->stopLogging(std::move(d)); });
    }
    asio::awaitable<void> addConnectionAsync(ProxyConnection connection,
                                             std::shared_ptr<ConnectionCounters> counters = {}) {
        return kv::async::awaitCompletion(
            [self = shared_from_this(), c = std::move(connection), k = std::move(counters)](Done d) mutable {
                self->addConnection(std::move(c), std::move(k), std::move(d));
            });
    }

    /// State as seen on the main loop (tests).
    bool isPausedSending() const { return isPausedSending_; }

private:
    /// A row as kept: the names most rows share are held once, and the addresses that repeat
    /// the destination are not held again. Encodes to the same JSON as its ProxyConnection.
    struct Names {
        std::string source;
        std::string proxy;
        std::string ruleName;
    };
    struct Details {
        std::optional<std::string> resolvedHostname;
        std::optional<std::string> endpointAddress;  // when not the destination
        std::optional<std::string> proxyTarget;      // when not the destination
    };
    struct Entry {
        std::shared_ptr<const Names> names;
        std::string destination;
        std::unique_ptr<Details> details;  // only where something is not derived
        std::shared_ptr<ConnectionCounters> counters;
        std::int64_t bytesIn = 0;
        std::int64_t bytesOut = 0;
        Date startTime{};
        ProxyConnectionStatus status = ProxyConnectionStatus::connecting;
        bool endpointIsDestination = false;
        bool proxyTargetIsDestination = false;
        bool usesRemoteDNS = false;
    };
    Entry compact(ProxyConnection connection, std::shared_ptr<ConnectionCounters> counters);
    static ProxyConnectionView view(const UUID& id, const Entry& entry);
    struct Loop;

    ProxyConnectionStats(TimerScheduler& scheduler, ExtensionSettings settings, AppProxySource appProxy);

    /// Queues `work` for the main loop; one post carries everything queued until it runs.
    /// Without `wake`, deferred work may wait for a later post (see setDeferRowChanges).
    void run(std::function<void()> work, bool wake = true);
    void runQueued();
    void sendNow(bool allowWhenStopped, Done done);
    void scheduleTick(const std::shared_ptr<Loop>& loop);
    void cancelLoop();
    void eraseRow(UUID id);
    void armSweep();
    void sweep();
    void updateCount() { count_.store(static_cast<std::int64_t>(connections_.size()), std::memory_order_relaxed); }

    TimerScheduler& scheduler_;
    const ExtensionSettings settings_;
    AppProxySource appProxy_;
    std::function<void()> counterRefresh_;
    bool deferRowChanges_ = false;
    static constexpr std::size_t kMostDeferred = 256;  // waiting changes that wake the loop

    // Touched only on the scheduler's thread.
    std::unordered_map<UUID, Entry> connections_;
    bool isLogging_ = false;
    std::shared_ptr<Loop> statsTimer_;
    std::int64_t emptyListSendCount_ = 0;
    bool isPausedSending_ = false;
    // Finished rows by the time they leave, earliest first (the delay is the same for all).
    std::deque<std::pair<kv::MonotonicTime, UUID>> finished_;
    std::shared_ptr<TimerScheduler::Timer> sweepTimer_;
    // Bytes per row of the last push: room for the next one is reserved at once.
    std::size_t rowBytes_ = 320;
    // The names of the last rows entered, for the next rows to share.
    std::vector<std::shared_ptr<const Names>> recentNames_;

    std::atomic<std::int64_t> count_{0};

    // Operations waiting for the main loop, in the order they were made.
    std::mutex queueMutex_;
    std::vector<std::function<void()>> queued_;
    bool queuePosted_ = false;
};

}  // namespace kv::ext
