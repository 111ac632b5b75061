#pragma once
// Bounded waits for tests that talk to other threads: a blocking inbox, futures with a
// time-out, a barrier on an executor and a call run there, an asio loop run on the test's
// thread, and polling where nothing signals. The GUI thread's loop: AppEventLoop.hpp.

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kv::testing {

using namespace std::chrono_literals;
/// How long a test waits for something that should happen at once.
inline constexpr std::chrono::milliseconds kWait = 10s;

/// Items pushed from any thread, taken in order by the test.
template <class T>
class Inbox {
public:
    void push(T v) {
        // Notified under the lock: a test that pops the last item may destroy the inbox at once.
        std::lock_guard lock(m_);
        items_.push_back(std::move(v));
        cv_.notify_all();
    }
    /// The oldest item; throws when none comes within the time-out.
    T pop(std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); }))
            throw std::runtime_error("timed out waiting for an item");
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return items_.size();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> items_;
};

/// The future's value; throws when it is not ready within the time-out.
template <class T>
T await(std::future<T> f, std::chrono::milliseconds timeout = kWait) {
    if (f.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("timed out waiting for a future");
    return f.get();
}

/// The future's value, or nothing when it is not ready within the time-out.
template <class T>
std::optional<T> tryAwait(std::future<T>& future, std::chrono::milliseconds timeout = kWait) {
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

/// Returns once everything queued on the executor (a strand, a loop) so far has run.
template <class Executor>
void drain(const Executor& ex) {
    std::promise<void> done;
    asio::post(ex, [&] { done.set_value(); });
    await(done.get_future());
}

/// Runs `fn` on the executor, behind the work queued there so far, and waits for it;
/// rethrows what `fn` threw.
template <class Executor, class Fn>
void runOn(const Executor& ex, Fn fn, std::chrono::milliseconds timeout = kWait) {
    std::promise<void> done;
    asio::post(ex, [&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    await(done.get_future(), timeout);
}

/// Runs the io_context on the test's thread until `done()` holds; false when `limit` passed
/// first.
template <class Condition>
bool runUntil(asio::io_context& io, Condition done, std::chrono::milliseconds limit = kWait) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(20ms);
    }
    return done();
}

/// For state that another thread or process changes without a signal to wait on (counters,
/// the socket table, a child's files): looks again every `interval` until `done()` holds;
/// false when `limit` passed first.
template <class Condition>
bool pollUntil(Condition done, std::chrono::milliseconds limit = kWait, std::chrono::milliseconds interval = 10ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace kv::testing
