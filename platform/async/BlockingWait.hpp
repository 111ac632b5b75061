#pragma once
// The one bounded wait for a thread that must block. Code that can await uses withTimeout
// (Timeout.hpp); a thread blocks only where no event loop can do the waiting: a worker thread
// of its own (the extension's log forwarding, which callers on any thread must never wait
// for), or a synchronous step that may not return before another thread's work is done (a
// shutdown that flushes what is queued).
//
//   std::unique_lock lock(mutex);
//   bool drained = kv::async::waitUntil(changed, lock, 500ms, [&] { return queue.empty(); });

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace kv::async {

/// Waits on `changed` (with `lock` held) until `done()` holds, for at most `timeout`; true when
/// it holds. The deadline is taken on the steady clock and saturates: a very large time-out
/// waits long instead of overflowing into one that has already passed.
template <class Predicate>
bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
               std::chrono::steady_clock::duration timeout, Predicate done) {
    using TimePoint = std::chrono::steady_clock::time_point;
    const TimePoint now = std::chrono::steady_clock::now();
    const TimePoint deadline = timeout >= TimePoint::max() - now ? TimePoint::max() : now + timeout;
    return changed.wait_until(lock, deadline, std::move(done));
}

}  // namespace kv::async
