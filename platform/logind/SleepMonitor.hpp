#pragma once
// The machine's sleep and wake as logind announces them (PrepareForSleep on the system bus),
// with a delay inhibitor held while awake, so that the sleep handling is done before the
// machine sleeps. Without a bus there are no notifications.
//
// The monitor runs on whichever event loop drives it: the loop watches descriptor() for
// reading and calls process() when it is readable (AsioSleepMonitor, kv::task::QtSleepMonitor).
// Handlers run from process(), on that loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kv::log {
class Logger;
}

namespace kv::logind {

struct SleepHandlers {
    /// Before the machine sleeps. The inhibitor is held until `done` runs (once, from any
    /// thread); a wake in between makes a late `done` do nothing.
    std::function<void(std::function<void()> done)> willSleep;
    std::function<void()> didWake;
};

struct SleepMonitorOptions {
    /// A D-Bus address, or nothing for the system bus.
    std::optional<std::string> busAddress;
    /// Why the inhibitor is held, as `systemd-inhibit --list` shows it.
    std::string inhibitorWhy = "Saving the proxy's state";
};

class SleepMonitor {
public:
    SleepMonitor(SleepHandlers handlers, SleepMonitorOptions options, kv::log::Logger& log);
    ~SleepMonitor();
    SleepMonitor(const SleepMonitor&) = delete;
    SleepMonitor& operator=(const SleepMonitor&) = delete;

    /// Connects, subscribes and asks for an inhibitor; false (logged) when there is no bus.
    bool start();
    /// Disconnects, releasing any inhibitor. Idempotent; not from inside a handler's caller
    /// other than through the handler itself.
    void stop();

    /// Readable when process() has work; -1 while not started.
    int descriptor() const;
    /// Runs what the bus and the completions have ready, then the handlers, in order.
    void process();

    bool isListening() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::logind
