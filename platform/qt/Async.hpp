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

#include "platform/qt/Cancellation.hpp"
#include "platform/qt/Task.hpp"

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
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

    bool await_ready() const noexcept { return handle_.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
        return handle_;
    }
    T await_resume() { return handle_.promise().take(); }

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

}  // namespace kv::task
