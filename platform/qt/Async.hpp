#pragma once
// Coroutines that return a value or fail, for waiting work on the GUI thread.
//
// Async<T>: a coroutine that starts when it is awaited, by exactly one awaiter, and
// hands back its value or rethrows its exception there. Await a named Async
// (`auto step = work(); co_await step;`), never a temporary.
//
// Job<T>: an Async started on its own, with a cancellation source. Any number of
// coroutines can join it (each gets the value or the error) and anyone can cancel it;
// the body sees the cancellation through its token, at its waits and checks.
//
// Start, join and inspect jobs on the GUI thread; cancel() is safe from any thread.
//
// Also: ready() (an Async done at once), detach() (run one without an awaiter),
// withTimeout() and runInBackground() (work on Qt's thread pool, result on the GUI thread).

#include "platform/qt/Cancellation.hpp"
#include "platform/qt/Task.hpp"

#include <QRunnable>
#include <QThreadPool>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kv::task {

/// The error of cancelled work: a cancelled wait or a cancellation check throws it.
class CancellationError final : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

/// Throws CancellationError once `token` is cancelled.
inline void checkCancellation(const CancellationToken& token) {
    if (token.isCancelled()) throw CancellationError();
}

template <class T = void>
class Async;

namespace detail {

class AsyncPromiseBase {
public:
    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) const noexcept {
            // Hands control straight back to the awaiter (symmetric transfer).
            auto next = done.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };

    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    std::coroutine_handle<> continuation;
    std::exception_ptr error;
};

template <class T>
class AsyncPromise final : public AsyncPromiseBase {
public:
    Async<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& value) {
        value_.emplace(std::forward<U>(value));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value_);
    }

private:
    std::optional<T> value_;
};

template <>
class AsyncPromise<void> final : public AsyncPromiseBase {
public:
    Async<void> get_return_object() noexcept;
    void return_void() const noexcept {}
    void take() const {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Async {
public:
    using promise_type = detail::AsyncPromise<T>;

    Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Async& operator=(Async&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;
    ~Async() { reset(); }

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
    friend promise_type;
    explicit Async(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
    void reset() noexcept {
        if (handle_) handle_.destroy();
        handle_ = {};
    }

    std::coroutine_handle<promise_type> handle_;
};

template <class T>
Async<T> detail::AsyncPromise<T>::get_return_object() noexcept {
    return Async<T>(std::coroutine_handle<AsyncPromise<T>>::from_promise(*this));
}
inline Async<void> detail::AsyncPromise<void>::get_return_object() noexcept {
    return Async<void>(std::coroutine_handle<AsyncPromise<void>>::from_promise(*this));
}

namespace detail {

struct NoValue {};

template <class T>
struct JobState {
    using Stored = std::conditional_t<std::is_void_v<T>, NoValue, T>;

    CancellationSource cancellation;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> joiners;

    void finish() {
        done = true;
        for (auto joiner : std::exchange(joiners, {})) resumeOnMain(joiner);
    }
};

template <class T>
Task driveJob(Async<T> body, std::shared_ptr<JobState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await body;
            state->value.emplace();
        } else {
            T result = co_await body;
            state->value.emplace(std::move(result));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finish();
}

}  // namespace detail

template <class T = void>
class Job {
public:
    /// Awaitable: the job's value, or its error rethrown, once it has ended; resumes on
    /// the GUI thread in a later turn (at once when the job has already ended).
    class Join {
    public:
        explicit Join(std::shared_ptr<detail::JobState<T>> state) : state_(std::move(state)) {}
        bool await_ready() const noexcept { return state_->done; }
        void await_suspend(std::coroutine_handle<> joiner) const { state_->joiners.push_back(joiner); }
        T await_resume() const {
            if (state_->error) std::rethrow_exception(state_->error);
            if constexpr (!std::is_void_v<T>) return *state_->value;
        }

    private:
        std::shared_ptr<detail::JobState<T>> state_;
    };

    Join join() const { return Join(state_); }
    /// Cancels the job's source; the body notices at its next wait or check.
    void cancel() const { state_->cancellation.cancel(); }
    bool isCancelled() const { return state_->cancellation.isCancelled(); }
    bool isDone() const { return state_->done; }

private:
    template <class U>
    friend Job<U> start(Async<U> body, CancellationSource cancellation);
    explicit Job(std::shared_ptr<detail::JobState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::JobState<T>> state_;
};

/// Runs `body` as a job cancelled through `cancellation` (give the body that source's
/// token): at once, up to its first wait, then on the GUI thread. The body runs to its
/// end even when every Job handle is dropped.
template <class T>
Job<T> start(Async<T> body, CancellationSource cancellation) {
    auto state = std::make_shared<detail::JobState<T>>();
    state->cancellation = std::move(cancellation);
    detail::driveJob(std::move(body), state);
    return Job<T>(std::move(state));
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
Async<T> withTimeout(Async<T> work, std::chrono::milliseconds limit, Scheduler& scheduler) {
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
Async<R> runInBackground(Work work, std::chrono::milliseconds limit, std::function<void()> onTimeout,
                         Scheduler& scheduler) {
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
