#pragma once
// A timer on the program's clock, for a wait whose length is the behaviour (an idle expiry, a
// deadline), so that a test moving its clock by hand moves the wait too. Used like asio's
// steady timer from one executor: expires_at() cancels waits in flight, cancel() ends them
// with operation_aborted, a wait on a time that has passed ends at once.
//
//   kv::async::ClockTimer timer(strand, clock);
//   timer.expires_after(idle);
//   timer.async_wait([](std::error_code ec) { ... });
//
// On the system's clock it is a steady timer. On a clock moved by hand the steady timer waits
// for no time of its own: the clock's alarm, posted to the executor, moves its expiry to the
// past.

#include "platform/base/ClockTime.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associator.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kv::async {

namespace detail {

struct ClockTimerState {
    explicit ClockTimerState(asio::any_io_executor executor);
    ~ClockTimerState();
    asio::steady_timer timer;
    std::unique_ptr<kv::ClockAlarm> alarm;
    std::uint64_t generation = 0;  // one for each expiry set
    std::uint64_t rang = 0;        // the generation whose alarm rang
    bool manual = false;           // the clock rings alarms
};

/// A wait's handler on a clock moved by hand: the end of the wait that the alarm brings about
/// is its expiry, not a cancellation.
template <class Handler>
struct AlarmExpiry {
    Handler handler;
    std::weak_ptr<ClockTimerState> state;
    std::uint64_t generation;

    void operator()(std::error_code ec) {
        if (ec == asio::error::operation_aborted) {
            auto s = state.lock();
            if (s && s->rang == generation) ec = {};
        }
        std::move(handler)(ec);
    }
};

}  // namespace detail

class ClockTimer {
public:
    ClockTimer(asio::any_io_executor executor, const kv::Clock& clock);
    ~ClockTimer();
    ClockTimer(const ClockTimer&) = delete;
    ClockTimer& operator=(const ClockTimer&) = delete;

    const kv::Clock& clock() const { return clock_; }

    void expires_at(kv::MonotonicTime due);
    void expires_after(kv::ClockDuration delay);

    /// Ends the waits in flight with operation_aborted; the expiry stays unset.
    void cancel();

    /// Signature: void(std::error_code).
    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [](auto handler, const std::shared_ptr<detail::ClockTimerState>& state) {
                if (!state->manual) return state->timer.async_wait(std::move(handler));
                using Handler = std::decay_t<decltype(handler)>;
                state->timer.async_wait(
                    detail::AlarmExpiry<Handler>{std::move(handler), std::weak_ptr(state), state->generation});
            },
            token, state_);
    }

private:
    const kv::Clock& clock_;
    std::shared_ptr<detail::ClockTimerState> state_;
};

}  // namespace kv::async

namespace asio {

/// The wait's executor, cancellation slot and allocator are its handler's.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, kv::async::detail::AlarmExpiry<Handler>, DefaultCandidate> {
    using type = typename Associator<Handler, DefaultCandidate>::type;
    static type get(const kv::async::detail::AlarmExpiry<Handler>& h,
                    const DefaultCandidate& c = DefaultCandidate()) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};

}  // namespace asio
