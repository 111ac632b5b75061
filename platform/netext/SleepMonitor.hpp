#pragma once
// Sleep and wake from logind (PrepareForSleep on the system bus): the provider is put to sleep
// before the machine sleeps, holding a delay inhibitor until it has finished, and woken after.

#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "platform/netext/TunnelHost.hpp"

namespace kv::netext {

class LogindSleepMonitor {
public:
    /// `busAddress`: a D-Bus address, or nothing for the system bus.
    LogindSleepMonitor(asio::io_context& io, TunnelHost& host, std::optional<std::string> busAddress = std::nullopt);
    ~LogindSleepMonitor();
    LogindSleepMonitor(const LogindSleepMonitor&) = delete;
    LogindSleepMonitor& operator=(const LogindSleepMonitor&) = delete;

    /// Connects and subscribes; false (logged once) when there is no bus to connect to.
    bool start();
    /// Disconnects, releasing any inhibitor. Call on the io_context's thread or when it is idle.
    void stop();

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kv::netext
