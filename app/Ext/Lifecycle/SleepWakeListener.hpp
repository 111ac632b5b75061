#pragma once
// The lifecycle's listeners of the machine's sleep and wake: each says that the
// notification came (application log and standard output) and hands it to the wake recovery,
// unless it went. The sleep is handled, and said done, before the listener returns,
// so that the monitor lets the machine sleep only then; the wake runs in a later turn of the
// GUI thread.

#include "platform/base/ClockTime.hpp"
#include "platform/log/Log.hpp"
#include "platform/logind/SleepMonitor.hpp"
#include "public/MessageCoding.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kv::app {

namespace lifecycle {
class WakeRecovery;
}

struct SleepWakeListenerOutput {
    /// The program's clock (outlives the listeners): the wall time of the lines.
    const kv::Clock& clock;
    /// Where the standard-output lines go; empty: standard output.
    std::function<void(const std::string&)> standardOutput;
};

kv::logind::SleepHandlers sleepWakeListeners(std::weak_ptr<lifecycle::WakeRecovery> wake, kv::log::Logger& log,
                                             SleepWakeListenerOutput output);

}  // namespace kv::app
