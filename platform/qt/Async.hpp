#pragma once
// Async<T>: a coroutine with a result or an exception that another coroutine awaits.
// It starts when it is first awaited and resumes its awaiter when it ends, on the
// thread where it ended (the GUI thread, as every awaitable of the task layer resumes
// there). Fire it from plain code with detach().
//
// g++ 12: keep the Async in a named variable and co_await that variable.

#include "platform/qt/Task.hpp"

#include <QRunnable>
#include <QThreadPool>

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kv::task {

template <class T = void>
class Async;

namespace detail {

struct AsyncPromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) const noexcept {
            if (auto next = self.promise().continuation) return next;
            return std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct AsyncPromise : AsyncPromiseBase {
    std::optional<T> value;
    Async<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct AsyncPromise<void> : AsyncPromiseBase {
    Async<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Async {
public:
    using promise_type = detail::AsyncPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    explicit Async(Handle handle) noexcept : handle_(handle) {}
    Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Async& operator=(Async&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;
    ~Async() {
        if (handle_) handle_.destroy();
    }

    bool await_ready() const noexcept { return !handle_ || handle_.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
        return handle_;
    }
    T await_resume() {
        if (!handle_) throw std::logic_error("Async awaited after it was moved from");
        return handle_.promise().take();
    }

private:
    Handle handle_;
};

template <class T>
Async<T> detail::AsyncPromise<T>::get_return_object() noexcept {
    return Async<T>(std::coroutine_handle<AsyncPromise<T>>::from_promise(*this));
}
inline Async<void> detail::AsyncPromise<void>::get_return_object() noexcept {
    return Async<void>(std::coroutine_handle<AsyncPromise<void>>::from_promise(*this));
}

/// An Async that is done at once with `value`.
template <class T>
Async<T> ready(T value) {
    co_return value;
}
inline Async<void> ready() { co_return; }

/// Runs `work` to its end without an awaiter. An escaping exception goes to `onError`
/// (with its text); without one it is dropped.
inline void detach(Async<void> work, std::function<void(const std::string&)> onError = {}) {
    [](Async<void> body, std::function<void(const std::string&)> report) -> Task {
        try {
            co_await body;
        } catch (const std::exception& e) {
            if (report) report(e.what());
        } catch (...) {
            if (report) report("unknown error");
        }
    }(std::move(work), std::move(onError));
}

/// A wait that ran out of time.
class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(const std::string& what) : std::runtime_error(what) {}
};

/// Awaits `work` for at most `limit`: past it TimeoutError is thrown and `work` runs on
/// to its end unobserved (whatever it refers to must outlive it).
template <class T>
Async<T> withTimeout(Async<T> work, std::chrono::milliseconds limit, Scheduler& scheduler = mainScheduler()) {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct Result {
        std::optional<Stored> value;
        std::exception_ptr error;
    };
    auto [wait, replier] = expectReply<Result>(limit, {}, scheduler);
    [](Async<T> body, Replier<Result> done) -> Task {
        Result result;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await body;
                result.value.emplace();
            } else {
                result.value.emplace(co_await body);
            }
        } catch (...) {
            result.error = std::current_exception();
        }
        done.reply(std::move(result));
    }(std::move(work), replier);
    auto outcome = co_await wait;
    if (!outcome.replied()) throw TimeoutError("the operation did not finish in time");
    if (outcome.value->error) std::rethrow_exception(outcome.value->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value->value);
}

/// Runs `work` on a thread of Qt's global pool and gives its result (or rethrows its
/// exception) on the GUI thread. When `limit` passes first, `onTimeout` runs on the GUI
/// thread (to ask the work to stop; it must not block) and TimeoutError is thrown; the
/// work itself runs on to its end on its thread and its result is dropped.
template <class Work, class R = std::invoke_result_t<Work&>>
Async<R> runInBackground(Work work, std::chrono::milliseconds limit, std::function<void()> onTimeout = {},
                         Scheduler& scheduler = mainScheduler()) {
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    struct Result {
        std::optional<Stored> value;
        std::exception_ptr error;
    };
    auto [wait, replier] = expectReply<Result>(limit, {}, scheduler);
    QThreadPool::globalInstance()->start([replier = std::move(replier), work = std::move(work)]() mutable {
        Result result;
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                result.value.emplace();
            } else {
                result.value.emplace(work());
            }
        } catch (...) {
            result.error = std::current_exception();
        }
        replier.reply(std::move(result));
    });
    auto outcome = co_await wait;
    if (!outcome.replied()) {
        if (onTimeout) onTimeout();
        throw TimeoutError("background work did not finish in time");
    }
    if (outcome.value->error) std::rethrow_exception(outcome.value->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value->value);
}

}  // namespace kv::task
