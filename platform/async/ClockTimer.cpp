/*
 * Ends waits either at the steady timer's own due time or when the clock's alarm rings, using a
 * generation number to ignore alarms of earlier expiries.
 */
#include "platform/async/ClockTimer.hpp"

#include "platform/base/Clock.hpp"
#include "platform/base/ClockAlarm.hpp"

namespace kv::async {

detail::ClockTimerState::ClockTimerState(asio::any_io_executor executor) : timer(std::move(executor)) {}

detail::ClockTimerState::~ClockTimerState() = default;

ClockTimer::ClockTimer(asio::any_io_executor executor, const kv::Clock& clock)
    : clock_(clock), state_(std::make_shared<detail::ClockTimerState>(std::move(executor))) {}

ClockTimer::~ClockTimer() { cancel(); }

void ClockTimer::expires_at(kv::MonotonicTime due) {
    auto& s = *state_;
    const auto generation = ++s.generation;
    s.alarm.reset();
    s.alarm = clock_.alarm(due, [weak = std::weak_ptr(state_), executor = s.timer.get_executor(), generation] {
        asio::post(executor, [weak, generation] {
            auto s = weak.lock();
            // An alarm already posted when expires_at or cancel ran carries an old number and is
            // dropped.
            if (!s || s->generation != generation) return;
            s->rang = generation;
            // Moving the expiry aborts the waits; AlarmExpiry sees rang and reports success.
            s->timer.expires_at(asio::steady_timer::time_point::min());
        });
    });
    // Without an alarm the steady timer waits for due itself.
    s.manual = s.alarm != nullptr;
    s.timer.expires_at(s.manual ? asio::steady_timer::time_point::max() : due);
}

void ClockTimer::expires_after(kv::ClockDuration delay) { expires_at(clock_.now() + delay); }

void ClockTimer::cancel() {
    auto& s = *state_;
    ++s.generation;
    s.alarm.reset();
    s.timer.cancel();
}

}  // namespace kv::async
