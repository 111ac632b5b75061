#pragma once
// An io_context with a thread of its own for the life of the object: a program's IPC, the
// application's activation requests, blocking work kept off an event loop. A handler that
// throws is logged and the loop goes on. Destroy what uses the loop before it; never destroy
// it from its own thread.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <string>
#include <thread>

namespace kv::async {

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
