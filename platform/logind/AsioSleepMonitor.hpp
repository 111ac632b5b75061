#pragma once
// The logind sleep monitor on an asio event loop.

#include "platform/logind/SleepMonitor.hpp"

#include <asio/any_io_executor.hpp>

#include <memory>

namespace kv::logind {

class AsioSleepMonitor {
public:
    /// Handlers run on `executor`'s loop.
    AsioSleepMonitor(asio::any_io_executor executor, SleepHandlers handlers, SleepMonitorOptions options,
                     kv::log::Logger& log);
    ~AsioSleepMonitor();
    AsioSleepMonitor(const AsioSleepMonitor&) = delete;
    AsioSleepMonitor& operator=(const AsioSleepMonitor&) = delete;

    /// On the loop's thread: see SleepMonitor::start().
    bool start();
    /// On the loop's thread or when it is idle. Idempotent.
    void stop();

    const SleepMonitor& monitor() const;

    class Watch;

private:
    std::shared_ptr<Watch> watch_;
};

}  // namespace kv::logind
