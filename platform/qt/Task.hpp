#pragma once
// C++20 coroutines for the GUI thread: a fire-and-forget Task and awaitables for a
// timer, a reply from another thread, a Qt signal and cancellation. Every awaitable
// resumes its coroutine by a queued call on the GUI thread, never inside the event
// that completes it.

#include "platform/async/Error.hpp"
#include "platform/qt/Cancellation.hpp"
#include "platform/qt/Scheduler.hpp"

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kv::task {

/// Fire-and-forget coroutine: runs at once on the caller's thread up to its first
/// suspension and frees itself when it ends. An escaping exception ends the process.
struct Task {
    struct promise_type {
        Task get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

/// Queues `work` to run on the GUI thread (the QCoreApplication's thread); safe from any
/// thread. Dropped when no application exists.
void postToMainThread(std::function<void()> work);

/// co_await resumeOnMainThread(): continues on the GUI thread in a later event.
struct MainThreadHop {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const;
    void await_resume() const noexcept {}
};
inline MainThreadHop resumeOnMainThread() { return {}; }

/// Exactly one caller of tryClose() gets true; thread-safe.
class OneShotGate {
public:
    bool tryClose() noexcept { return !closed_.exchange(true, std::memory_order_acq_rel); }
    bool isClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> closed_{false};
};

/// How a wait ended.
enum class Ending { replied, failed, timedOut, cancelled };

template <class T>
struct Outcome {
    Ending ending = Ending::timedOut;
    std::optional<T> value;        // with replied
    std::optional<kv::Error> error;  // with failed

    bool replied() const { return ending == Ending::replied; }
};

namespace detail {

void resumeOnMain(std::coroutine_handle<> handle);

// Shared by the awaitable and whoever completes it; the first finish() wins.
template <class T>
class WaitState {
public:
    bool finish(Outcome<T> outcome) {
        std::coroutine_handle<> waiter;
        {
            std::lock_guard lock(mutex_);
            if (done_) return false;
            done_ = true;
            outcome_ = std::move(outcome);
            waiter = std::exchange(waiter_, {});
        }
        if (waiter) resumeOnMain(waiter);
        return true;
    }
    bool isDone() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    // False when already done: the coroutine goes on without suspending.
    bool attach(std::coroutine_handle<> waiter) {
        std::lock_guard lock(mutex_);
        if (done_) return false;
        waiter_ = waiter;
        return true;
    }
    Outcome<T> take() {
        std::lock_guard lock(mutex_);
        return std::move(outcome_);
    }

private:
    std::mutex mutex_;
    bool done_ = false;
    Outcome<T> outcome_;
    std::coroutine_handle<> waiter_;
};

// Awaitable core: owns the time-out and the cancellation registration, which end
// with it (on the GUI thread, where the coroutine frame lives).
template <class T>
class Wait {
public:
    Wait(std::chrono::milliseconds timeout, const CancellationToken& token, Scheduler& scheduler, Ending atTimeout)
        : state_(std::make_shared<WaitState<T>>()) {
        std::weak_ptr<WaitState<T>> weak = state_;
        timeout_ = scheduler.schedule(timeout, [weak, atTimeout] {
            if (auto state = weak.lock()) state->finish(Outcome<T>{atTimeout, {}, {}});
        });
        cancel_ = token.onCancel([weak] {
            if (auto state = weak.lock()) state->finish(Outcome<T>{Ending::cancelled, {}, {}});
        });
    }
    Wait(Wait&&) noexcept = default;
    Wait& operator=(Wait&&) noexcept = default;

    bool await_ready() const { return state_->isDone(); }
    bool await_suspend(std::coroutine_handle<> handle) const { return state_->attach(handle); }
    Outcome<T> await_resume() const { return state_->take(); }

protected:
    std::shared_ptr<WaitState<T>> state_;
    ScheduledCall timeout_;
    CancellationRegistration cancel_;
};

}  // namespace detail

/// co_await sleep(d): true once `delay` has passed, false when cancelled first.
class Sleep : private detail::Wait<std::monostate> {
public:
    Sleep(std::chrono::milliseconds delay, const CancellationToken& token, Scheduler& scheduler)
        : Wait(delay, token, scheduler, Ending::replied) {}
    using Wait::await_ready;
    using Wait::await_suspend;
    bool await_resume() const { return Wait::await_resume().replied(); }
};

inline Sleep sleep(std::chrono::milliseconds delay, const CancellationToken& token, Scheduler& scheduler) {
    return Sleep(delay, token, scheduler);
}

/// Completes a reply wait from any thread; copies share one wait. The first of
/// reply(), fail(), the time-out and cancellation wins; the others return false.
template <class T>
class Replier {
public:
    bool reply(T value) const { return state_->finish(Outcome<T>{Ending::replied, std::move(value), {}}); }
    bool fail(kv::Error error) const { return state_->finish(Outcome<T>{Ending::failed, {}, std::move(error)}); }

private:
    template <class U>
    friend class ReplyWait;
    explicit Replier(std::shared_ptr<detail::WaitState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::WaitState<T>> state_;
};

/// Awaitable side of a reply; co_await yields Outcome<T>.
template <class T>
class ReplyWait : public detail::Wait<T> {
public:
    ReplyWait(std::chrono::milliseconds timeout, const CancellationToken& token, Scheduler& scheduler)
        : detail::Wait<T>(timeout, token, scheduler, Ending::timedOut) {}
    Replier<T> replier() const { return Replier<T>(this->state_); }
};

/// Starts the time-out now (on the GUI thread); hand the Replier to the other side,
/// then co_await the wait. A reply that came before the co_await is kept.
template <class T>
std::pair<ReplyWait<T>, Replier<T>> expectReply(std::chrono::milliseconds timeout, const CancellationToken& token,
                                                Scheduler& scheduler) {
    ReplyWait<T> wait(timeout, token, scheduler);
    auto replier = wait.replier();
    return {std::move(wait), std::move(replier)};
}

/// Error of a signal wait whose sender was destroyed.
inline kv::Error senderDestroyedError() { return kv::Error{"TaskSignalWait", 1, "signal sender destroyed"}; }

/// Awaitable for the next emission of a Qt signal; co_await yields Outcome<std::tuple<Args...>>.
template <class... Args>
class SignalWait : public detail::Wait<std::tuple<Args...>> {
public:
    template <class Sender, class... SignalArgs>
    SignalWait(Sender* sender, void (Sender::*signal)(SignalArgs...), std::chrono::milliseconds timeout,
               const CancellationToken& token, Scheduler& scheduler)
        : detail::Wait<std::tuple<Args...>>(timeout, token, scheduler, Ending::timedOut),
          context_(std::make_unique<QObject>()) {
        using State = detail::WaitState<std::tuple<Args...>>;
        std::weak_ptr<State> weak = this->state_;
        // The context object lives on this (GUI) thread; a signal from another thread is queued to it.
        QObject::connect(sender, signal, context_.get(), [weak](const std::decay_t<SignalArgs>&... args) {
            if (auto state = weak.lock())
                state->finish(Outcome<std::tuple<Args...>>{Ending::replied, std::tuple<Args...>(args...), {}});
        });
        QObject::connect(sender, &QObject::destroyed, context_.get(), [weak] {
            if (auto state = weak.lock())
                state->finish(Outcome<std::tuple<Args...>>{Ending::failed, {}, senderDestroyedError()});
        });
    }

private:
    std::unique_ptr<QObject> context_;  // its destruction drops both connections
};

template <class Sender, class... SignalArgs>
SignalWait<std::decay_t<SignalArgs>...> nextSignal(Sender* sender, void (Sender::*signal)(SignalArgs...),
                                                   std::chrono::milliseconds timeout, const CancellationToken& token,
                                                   Scheduler& scheduler) {
    return SignalWait<std::decay_t<SignalArgs>...>(sender, signal, timeout, token, scheduler);
}

}  // namespace kv::task
