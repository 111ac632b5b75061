/*
 * Runs callbacks on cancellation, or at once when they are registered too late. The shared state's
 * mutex decides which: a callback is either in the map before cancel() empties it, or its
 * registration sees the flag set.
 */
#include "platform/qt/Cancellation.hpp"

#include <vector>

namespace kv::task {

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void CancellationRegistration::reset() {
    if (id_ == 0) return;
    if (auto state = state_.lock()) {
        std::lock_guard lock(state->mutex);
        // Finds nothing once cancel() has taken the callbacks, and does not wait for one already
        // running.
        state->callbacks.erase(id_);
    }
    state_.reset();
    id_ = 0;
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const {
    if (!state_) return {};
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load(std::memory_order_acquire)) {
            auto id = state_->nextId++;
            state_->callbacks.emplace(id, std::move(callback));
            return CancellationRegistration(state_, id);
        }
    }
    callback();
    return {};
}

void CancellationSource::cancel() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
        // Taken under the lock but run after it, so a callback can reset or add registrations
        // without deadlocking on this mutex.
        callbacks.swap(state_->callbacks);
    }
    for (auto& [id, callback] : callbacks) callback();
}

}  // namespace kv::task
