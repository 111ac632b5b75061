/*
 * Supplies the alarm default, which drops its arguments and returns null, and the one shared clock
 * that reads std::chrono. Callers of alarm must therefore handle null.
 */
#include "platform/base/Clock.hpp"

#include "platform/base/ClockAlarm.hpp"
#include "platform/base/SystemClock.hpp"

namespace kv {

std::unique_ptr<ClockAlarm> Clock::alarm(Monotonic due, std::function<void()> ring) const {
    (void)due;
    (void)ring;
    return nullptr;
}

namespace {

class SystemClock final : public Clock {
public:
    Monotonic now() const override { return std::chrono::steady_clock::now(); }
    Wall wallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& systemClock() {
    // Built on the first call, thread-safely.
    static const SystemClock clock;
    return clock;
}

}  // namespace kv
