#pragma once
// Looks up the processes of new connections on a thread of its own, batching what has queued,
// and looks again briefly where a connection's socket exists but no process was seen holding it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <memory>
#include <optional>

#include <asio/io_context.hpp>

#include "platform/proc/ProcessIdentity.hpp"

namespace kv::proc {

class IdentityQueue {
public:
    using Done = std::function<void(std::optional<AuditToken>)>;

    struct Options {
        /// Waits before each further look at a connection whose socket exists but no process was
        /// seen holding it (about 2 s in all); after the last the connection has no token.
        std::vector<std::chrono::milliseconds> retryDelays{
            std::chrono::milliseconds(1),   std::chrono::milliseconds(4),   std::chrono::milliseconds(16),
            std::chrono::milliseconds(50),  std::chrono::milliseconds(100), std::chrono::milliseconds(200),
            std::chrono::milliseconds(400), std::chrono::milliseconds(600), std::chrono::milliseconds(600)};
        /// Called on the queue's thread when a connection is to be looked at again.
        std::function<void(const ConnectionKey&)> onRetry;
    };

    /// Create it in the network namespace whose connections it resolves.
    IdentityQueue() : IdentityQueue(Options{}) {}
    explicit IdentityQueue(Options options);
    /// Stops the thread; the answers still pending are dropped unanswered.
    ~IdentityQueue();
    /// The same, at once: the thread ends and what waits for it is dropped (with whatever its
    /// answers hold); later requests are dropped unanswered. Call it from another thread.
    void stop();
    IdentityQueue(const IdentityQueue&) = delete;
    IdentityQueue& operator=(const IdentityQueue&) = delete;

    /// `done` runs on the queue's thread with the token, or nothing when no process was found.
    void identify(const ConnectionKey& key, Done done);

    /// On the caller's thread, the token where the identifier's caches alone tell it (a process
    /// that owned connections lately), without waiting for the queue's thread; nothing means
    /// ask `identify`.
    std::optional<AuditToken> identifyFromCache(const ConnectionKey& key);

    struct Counters {
        std::size_t lookups = 0;           // connections answered on the queue's thread
        std::size_t cached = 0;            // connections answered by identifyFromCache
        std::size_t retried = 0;           // of them, looked at more than once
        std::size_t missed = 0;            // of them, answered without a token
        std::chrono::nanoseconds busy{0};  // processor time spent looking up
    };
    Counters counters() const;

private:
    struct Request {
        ConnectionKey key;
        Done done;
        std::size_t attempts = 0;
    };
    void runQueued();
    void run(std::vector<Request> batch);

    Options options_;
    ConnectionIdentifier identifier_;
    static std::unique_ptr<asio::io_context> loop();

    std::unique_ptr<asio::io_context> io_ = loop();
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;

    std::mutex mutex_;
    std::vector<Request> queue_;
    bool scheduled_ = false;
    bool stopped_ = false;

    mutable std::mutex countersMutex_;
    Counters counters_;

    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace kv::proc
