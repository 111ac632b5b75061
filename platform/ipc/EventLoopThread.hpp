#pragma once
// An io_context with its own thread, for work that does not run on an event loop
// of its own: a program's IPC, the application's activation requests. Destroy the
// connections and listeners that use it before it; never destroy it from its own thread.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <string>
#include <thread>

namespace kv::ipc {

class EventLoopThread {
public:
    explicit EventLoopThread(std::string name = "ipc");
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

}  // namespace kv::ipc
