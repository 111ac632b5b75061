#pragma once
// The application's end of the link for the extension's tests: exports AppCommunication,
// records what arrives, calls the extension. Compiled once (TestApp.cpp), so that the tests
// that use it do not parse the transport.

#include "platform/ipc/Interface.hpp"
#include "platform/ipc/Value.hpp"
#include "public/DNSRuntimeEvent.hpp"
#include "public/LogRecord.hpp"
#include "public/ProxyConnection.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace kv::async {
class EventLoopThread;
}  // namespace kv::async

namespace kv::ipc {
class Connection;
}  // namespace kv::ipc

namespace kv::testing {

class TestApp {
public:
    struct StatsPush {
        std::chrono::steady_clock::time_point at;
        std::vector<kv::ProxyConnection> connections;
    };

    explicit TestApp(const std::filesystem::path& socketPath);
    ~TestApp();
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    /// One call; nothing when it failed or no reply came in time.
    std::optional<kv::ipc::Values> call(std::string_view selector, kv::ipc::Values args = {},
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Sends a call without waiting for its reply.
    void callAndForget(std::string_view selector, kv::ipc::Values args = {});

    /// Waits until `done()` holds (checked under the lock) or the time-out passes.
    template <class Pred>
    bool waitFor(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return cv_.wait_for(lock, timeout, done);
    }

    std::mutex mutex;
    std::vector<kv::LogRecord> logs;
    std::vector<StatsPush> stats;
    std::vector<std::vector<kv::DNSRuntimeEvent>> batches;
    int healthChecks = 0;
    bool answerHealth = true;
    std::vector<kv::ipc::Reply> heldReplies;
    bool ended = false;

private:
    template <class F>
    void record_(F f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        cv_.notify_all();
    }

    // Destroyed in reverse: the connection, then the thread (joined), then the rest.
    std::condition_variable cv_;
    std::unique_ptr<kv::async::EventLoopThread> thread_;
    std::shared_ptr<kv::ipc::Connection> connection_;
};

}  // namespace kv::testing
