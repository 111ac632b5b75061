#pragma once
// Waiting on the GUI thread's event loop in tests: until a condition holds (bounded),
// for the queued calls already posted, for a future, or for a completion handler.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>

namespace kv::testing {

/// True when `done()` became true before `timeout`.
template <class Pred>
bool runUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    bool expired = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] { expired = true; });
    guard.start(timeout);
    while (!done() && !expired) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

/// Delivers the queued calls that are already posted.
inline void drainPosted() { QCoreApplication::sendPostedEvents(); }

/// Runs the GUI thread until the future is ready; throws after `timeout`.
template <class T>
T waitOnGui(std::future<T>& future, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    using namespace std::chrono_literals;
    if (!runUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, timeout))
        throw std::runtime_error("timed out waiting on the GUI thread");
    return future.get();
}

/// A completion handler's value and how often it was called (GUI thread).
template <class T>
struct Completion {
    std::optional<T> value;
    int calls = 0;
    std::function<void(T)> handler() {
        return [this](T v) {
            ++calls;
            value = std::move(v);
        };
    }
    bool done() const { return calls > 0; }
};

}  // namespace kv::testing
