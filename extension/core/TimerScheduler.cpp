#include "extension/core/TimerScheduler.hpp"

#include <asio/post.hpp>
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

void AsioScheduler::post(std::function<void()> fn) {
    asio::post(io_, std::move(fn));
}

std::shared_ptr<TimerScheduler::Timer> AsioScheduler::after(Clock::duration delay, std::function<void(bool)> fn) {
    auto timer = std::make_shared<AsioTimer>(io_);
    timer->start(delay, std::move(fn));
    return timer;
}

}  // namespace kv::ext
