#pragma once
// An io_context with a thread of its own for the life of the object: a program's IPC, the
// application's activation requests, blocking work kept off an event loop. A handler that
// throws is logged and the loop goes on (runLoop). Destroy what uses the loop before it; never destroy
// it from its own thread.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <string>
#include <string_view>
#include <thread>

namespace kv::log {
class Logger;
}

namespace kv::async {

/// Runs `io` until it runs out of work or is stopped. A handler that throws (an asio object it
/// made could not have its descriptor, memory or thread) ends that handler only: the loop goes
/// on, and `logger` says so at most once a second, with how many failed since the last line.
/// `name` names the loop's thread in that line. A `std::logic_error` (a bug of ours) is not
/// caught.
void runLoop(asio::io_context& io, std::string_view name, kv::log::Logger& logger);

class EventLoopThread {
public:
    /// `name` names the thread (its first 15 bytes for the system) and its log lines.
    explicit EventLoopThread(std::string name = "loop");
    ~EventLoopThread();
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    asio::io_context& context() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    bool isCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::jthread thread_;
};

}  // namespace kv::async
