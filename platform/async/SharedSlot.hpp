#pragma once
// A shared_ptr that several threads read and replace, with the members of
// std::atomic<std::shared_ptr> that we use. A mutex, not that type: libstdc++ 12 releases its
// internal lock with relaxed order after a load, so a load's read of the pointer is not
// ordered before the next store's write. A replaced value is released outside the lock.

#include <memory>
#include <mutex>
#include <utility>

namespace kv {

template <class T>
class SharedSlot {
public:
    SharedSlot() = default;
    explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void store(std::shared_ptr<T> value) { exchange(std::move(value)); }

    /// Puts the value in and gives back the one it replaced.
    std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        value_.swap(value);
        return value;
    }

    /// Stores `desired` when the slot holds `expected`; otherwise `expected` becomes what it holds.
    bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
        std::unique_lock lock(mutex_);
        if (value_ == expected) {
            value_.swap(desired);
            lock.unlock();
            return true;
        }
        expected = value_;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace kv
