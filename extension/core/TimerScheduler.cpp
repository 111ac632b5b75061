#include "extension/core/TimerScheduler.hpp"

#include "platform/async/Event.hpp"
#include "platform/base/Clock.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>

#include <mutex>

namespace kv::ext {

namespace {

class AsioTimer final : public TimerScheduler::Timer, public std::enable_shared_from_this<AsioTimer> {
public:
    explicit AsioTimer(asio::io_context& io) : timer_(io) {}

    void start(kv::ClockDuration delay, std::function<void(bool)> fn) {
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

asio::awaitable<bool> waitOn(TimerScheduler& scheduler, kv::Clock::Duration delay,
                             std::shared_ptr<TimerScheduler::Timer>* handle) {
    // The waiter parks on its own executor; the scheduler holds it weakly, so that a scheduler
    // or loop that goes first leaves it where its own loop can end it.
    struct Wake {
        explicit Wake(asio::any_io_executor executor) : executor(executor), event(std::move(executor)) {}
        const asio::any_io_executor executor;
        kv::async::Event event;
        bool passed = false;
    };
    auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor);
    auto timer = scheduler.after(delay, [weak = std::weak_ptr(wake)](bool cancelled) {
        auto waiter = weak.lock();
        if (!waiter) return;
        auto executor = waiter->executor;
        asio::post(executor, [waiter = std::move(waiter), cancelled] {
            waiter->passed = !cancelled;
            waiter->event.set();
        });
    });
    if (handle) *handle = timer;
    co_await wake->event.wait();
    if (!wake->event.isSet()) {
        // The waiting coroutine was cancelled.
        timer->cancel();
        co_return false;
    }
    co_return wake->passed;
}

kv::MonotonicTime TimerScheduler::now() const { return clock().now(); }

kv::WallTime TimerScheduler::wallNow() const { return clock().wallNow(); }

void AsioScheduler::post(std::function<void()> fn) {
    asio::post(io_, std::move(fn));
}

std::shared_ptr<TimerScheduler::Timer> AsioScheduler::after(kv::Clock::Duration delay, std::function<void(bool)> fn) {
    auto timer = std::make_shared<AsioTimer>(io_);
    timer->start(delay, std::move(fn));
    return timer;
}

}  // namespace kv::ext
