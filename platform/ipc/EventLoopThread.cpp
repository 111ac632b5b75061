/*
 * Runs an io_context on one thread, from construction until the destructor stops and joins it.
 */
#include "platform/ipc/EventLoopThread.hpp"

#include "platform/log/Log.hpp"

#include <fmt/format.h>
#include <pthread.h>

namespace kv::ipc {

EventLoopThread::EventLoopThread(std::string name) : work_(asio::make_work_guard(io_)) {
    thread_ = std::jthread([this, name = std::move(name)] {
        // Linux refuses a thread name longer than 15 characters, so it is cut.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        kv::log::setCurrentThreadName(name);
        // A handler's exception leaves run(); calling it again serves the handlers still queued.
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                KV_ERROR(kv::log::Logger::named("ipc"), fmt::format("handler on the IPC thread threw: {}", e.what()));
            }
        }
    });
}

EventLoopThread::~EventLoopThread() {
    work_.reset();
    // Handlers still queued are not waited for.
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace kv::ipc
