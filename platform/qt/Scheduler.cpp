/*
 * Runs delayed calls from Qt timers and lets a handle cancel them. Starting a call files it under
 * its Qt timer id, while a second map leads from the scheduler's own id to that timer. A cancelled
 * handle goes through the second map to drop both entries; a firing timer goes through the first,
 * then either waits another step or runs the call. Both maps must change together, or a cancel
 * would miss its timer.
 */
#include "platform/qt/Scheduler.hpp"

#include "platform/base/Clock.hpp"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QTimerEvent>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace kv::task {

// The call already held is cancelled before the other is taken over. The self-check keeps an
// assignment to itself from cancelling its own call.
ScheduledCall& ScheduledCall::operator=(ScheduledCall&& other) noexcept {
    if (this != &other) {
        cancel();
        scheduler_ = std::exchange(other.scheduler_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

// Clearing both fields makes a second cancel, or the destructor after it, do nothing.
void ScheduledCall::cancel() {
    if (scheduler_ && id_ != 0) scheduler_->stop(id_);
    scheduler_ = nullptr;
    id_ = 0;
}

kv::MonotonicTime Scheduler::now() const { return clock().now(); }

kv::WallTime Scheduler::wallNow() const { return clock().wallNow(); }

// One QObject whose timers carry every delayed call; a call is removed from the map
// before it runs, so it may cancel or schedule anything, itself included.
class QtScheduler::Host final : public QObject {
public:
    std::uint64_t add(std::chrono::milliseconds delay, std::function<void()> call) {
        // A Qt timer holds at most INT32_MAX ms (about 24.8 days): a longer delay is
        // waited in steps.
        const auto total = std::max<std::chrono::milliseconds::rep>(delay.count(), 0);
        const auto step = std::min<std::chrono::milliseconds::rep>(total, kMaxStep);
        const int timerId = startTimer(static_cast<int>(step), Qt::PreciseTimer);
        if (timerId == 0) return 0;
        const auto id = nextId_++;
        calls_.emplace(timerId, Entry{id, total - step, std::move(call)});
        timerById_.emplace(id, timerId);
        return id;
    }

    void remove(std::uint64_t id) {
        auto found = timerById_.find(id);
        if (found == timerById_.end()) return;
        killTimer(found->second);
        calls_.erase(found->second);
        timerById_.erase(found);
    }

    std::size_t size() const { return calls_.size(); }

protected:
    void timerEvent(QTimerEvent* event) override {
        const int timerId = event->timerId();
        // Qt timers repeat until killed, but each one here stands for a single step.
        killTimer(timerId);
        auto found = calls_.find(timerId);
        if (found == calls_.end()) return;
        if (found->second.remaining > 0) {
            // A 30-day delay is 2592000000 ms: the first timer waits 2147483647 ms and this one
            // the remaining 444516353 ms.
            const auto step = std::min<std::chrono::milliseconds::rep>(found->second.remaining, kMaxStep);
            const int next = startTimer(static_cast<int>(step), Qt::PreciseTimer);
            if (next != 0) {
                auto entry = std::move(found->second);
                entry.remaining -= step;
                // The old entry goes first because Qt may give the new timer the id just freed,
                // and emplace would then keep the old entry.
                calls_.erase(found);
                timerById_[entry.id] = next;
                calls_.emplace(next, std::move(entry));
                return;
            }
        }
        auto call = std::move(found->second.call);
        timerById_.erase(found->second.id);
        calls_.erase(found);
        call();
    }

private:
    static constexpr std::chrono::milliseconds::rep kMaxStep = INT32_MAX;
    struct Entry {
        std::uint64_t id;
        std::chrono::milliseconds::rep remaining;  // still to wait after this timer
        std::function<void()> call;
    };
    // Ids count up from 1, as 0 means no call; unlike Qt's timer ids they aren't reused, so a
    // stale handle can't stop a later call.
    std::uint64_t nextId_ = 1;
    std::unordered_map<int, Entry> calls_;
    std::unordered_map<std::uint64_t, int> timerById_;
};

QtScheduler::QtScheduler(const kv::Clock& clock) : clock_(clock), host_(std::make_unique<Host>()) {}
QtScheduler::~QtScheduler() = default;

std::size_t QtScheduler::pendingCount() const { return host_->size(); }

std::uint64_t QtScheduler::start(std::chrono::milliseconds delay, std::function<void()> call) {
    return host_->add(delay, std::move(call));
}

void QtScheduler::stop(std::uint64_t id) { host_->remove(id); }

}  // namespace kv::task
