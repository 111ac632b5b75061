#pragma once
// The lifecycle manager's listeners of the machine's sleep and wake: each says that the
// notification came (application log and standard output) and hands it to the manager,
// unless the manager went. The sleep runs at once, so that it is done before the monitor
// lets the machine sleep; the wake runs in a later turn of the GUI thread.

#include "app/Ext/Lifecycle/SleepMonitor.hpp"
#include "platform/log/Log.hpp"
#include "public/MessageCoding.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kv::app {

class LifecycleManager;

struct SleepWakeListenerOutput {
    /// Wall time of the lines.
    std::function<kv::Date()> clock;
    /// Where the standard-output lines go; empty: standard output.
    std::function<void(const std::string&)> standardOutput;
};

SleepMonitor::Handlers sleepWakeListeners(std::weak_ptr<LifecycleManager> manager, kv::log::Logger& log,
                                          SleepWakeListenerOutput output);

}  // namespace kv::app
