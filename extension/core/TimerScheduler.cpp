#include "extension/core/TimerScheduler.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <mutex>

namespace kv::ext {

namespace {

class AsioTimer final : public TimerScheduler::Timer, public std::enable_shared_from_this<AsioTimer> {
public:
    explicit AsioTimer(asio::io_context& io) : timer_(io) {}

    void start(TimerScheduler::Clock::duration delay, std::function<void(bool)> fn) {
        std::lock_guard lock(mutex_);
        timer_.expires_after(delay);
        // The pending wait keeps the timer alive: dropping the handle does not cancel it.
        timer_.async_wait([self = shared_from_this(), fn = std::move(fn)](const std::error_code& ec) {
            fn(ec == asio::error::operation_aborted);
        });
    }
    // The timer object is touched only under the mutex: cancel() may come from any thread.
    void cancel() override {
        std::lock_guard lock(mutex_);
        timer_.cancel();
    }

private:
    std::mutex mutex_;
    asio::steady_timer timer_;
};

}  // namespace

asio::awaitable<bool> waitOn(TimerScheduler& scheduler, TimerScheduler::Clock::duration delay,
                             std::shared_ptr<TimerScheduler::Timer>* handle) {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [&](auto handler) {
            using Handler = decltype(handler);
            auto waiting = std::make_shared<Handler>(std::move(handler));
            auto timer = scheduler.after(delay, [executor, waiting](bool cancelled) {
                // The scheduler's thread: the caller resumes on its own executor.
                auto resumeOn = asio::get_associated_executor(*waiting, executor);
                asio::post(resumeOn, [waiting, cancelled] {
                    auto slot = asio::get_associated_cancellation_slot(*waiting);
                    if (slot.is_connected()) slot.clear();
                    auto resume = std::move(*waiting);
                    std::move(resume)(!cancelled);
                });
            });
            auto slot = asio::get_associated_cancellation_slot(*waiting);
            if (slot.is_connected()) slot.assign([timer](asio::cancellation_type) { timer->cancel(); });
            if (handle) *handle = std::move(timer);
        },
        asio::use_awaitable);
}

void AsioScheduler::post(std::function<void()> fn) {
    asio::post(io_, std::move(fn));
}

std::shared_ptr<TimerScheduler::Timer> AsioScheduler::after(Clock::duration delay, std::function<void(bool)> fn) {
    auto timer = std::make_shared<AsioTimer>(io_);
    timer->start(delay, std::move(fn));
    return timer;
}

}  // namespace kv::ext
