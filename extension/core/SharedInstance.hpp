#pragma once
// The instance behind a class's `shared()`: the one that the extension's runtime installed,
// never one made on demand. Empty while nothing is installed (tests build their own objects
// and pass them in).

#include "platform/async/SharedSlot.hpp"

#include <memory>
#include <utility>

namespace kv::ext {

template <class T>
class SharedInstance {
public:
    /// The installed instance, or none.
    static std::shared_ptr<T> get() { return slot().load(); }

    /// Keeps one instance installed for its own lifetime; a later installation replaces it.
    class Installation {
    public:
        Installation() = default;
        explicit Installation(std::shared_ptr<T> instance) : instance_(std::move(instance)) { slot().store(instance_); }
        ~Installation() { reset(); }
        Installation(Installation&& other) noexcept : instance_(std::move(other.instance_)) {}
        Installation& operator=(Installation&& other) noexcept {
            if (this != &other) {
                reset();
                instance_ = std::move(other.instance_);
            }
            return *this;
        }
        Installation(const Installation&) = delete;
        Installation& operator=(const Installation&) = delete;

        /// Uninstalls the instance unless another one has been installed since.
        void reset() {
            if (!instance_) return;
            auto expected = instance_;
            slot().compare_exchange_strong(expected, nullptr);
            instance_.reset();
        }

    private:
        std::shared_ptr<T> instance_;
    };

private:
    static SharedSlot<T>& slot() {
        static SharedSlot<T> instance;
        return instance;
    }
};

}  // namespace kv::ext
