#include "platform/async/EventLoopThread.hpp"

#include "platform/log/Log.hpp"
#include "platform/log/Throttle.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <exception>
#include <stdexcept>

namespace kv::async {

void runLoop(asio::io_context& io, std::string_view name, kv::log::Logger& logger) {
    kv::log::Throttle throttle(std::chrono::seconds(1));
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::logic_error&) {
            throw;  // a bug of ours: the process's state can no longer be trusted
        } catch (const std::exception& e) {
            // asio lets run() go on after a handler threw, without a restart.
            if (auto held = throttle.pass()) {
                try {
                    KV_ERROR(logger, fmt::format("a handler on the {} thread failed: {}; the loop goes on ({} more "
                                                 "failed since the last such line)",
                                                 name, e.what(), *held));
                } catch (const std::exception&) {
                    // No memory for the line either: the loop still goes on.
                }
            }
        }
    }
}

EventLoopThread::EventLoopThread(std::string name) : work_(asio::make_work_guard(io_)) {
    thread_ = std::jthread([this, name = std::move(name)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        kv::log::setCurrentThreadName(name);
        // The transport's log: both programs give it a destination.
        runLoop(io_, name, kv::log::Logger::named("ipc"));
    });
}

EventLoopThread::~EventLoopThread() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace kv::async
