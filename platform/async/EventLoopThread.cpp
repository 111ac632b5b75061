#include "platform/async/EventLoopThread.hpp"

#include "platform/log/Log.hpp"

#include <fmt/format.h>
#include <pthread.h>

namespace kv::async {

EventLoopThread::EventLoopThread(std::string name) : work_(asio::make_work_guard(io_)) {
    thread_ = std::jthread([this, name = std::move(name)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        kv::log::setCurrentThreadName(name);
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                // The transport's log: both programs give it a destination.
                KV_ERROR(kv::log::Logger::named("ipc"),
                         fmt::format("handler on the {} thread threw: {}", name, e.what()));
            }
        }
    });
}

EventLoopThread::~EventLoopThread() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace kv::async
