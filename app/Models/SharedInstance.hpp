#pragma once
// The process-wide instance of a type that the application's composition root
// installs. shared() hands out what was installed and never creates anything; using
// it before the root installed one (or after the root is gone) is a programming error
// that ends the process with a message naming the type.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace kv::app {

template <class T>
class SharedInstance {
public:
    /// Keeps `instance` installed while it lives. Move-only; one installation per type at a time.
    class Installation {
    public:
        Installation() = default;
        Installation(T& instance, std::string_view name) : installed_(&instance) {
            T* expected = nullptr;
            if (!slot().compare_exchange_strong(expected, &instance, std::memory_order_acq_rel))
                fail(name, "is already installed");
        }
        Installation(Installation&& other) noexcept : installed_(std::exchange(other.installed_, nullptr)) {}
        Installation& operator=(Installation&& other) noexcept {
            if (this != &other) {
                reset();
                installed_ = std::exchange(other.installed_, nullptr);
            }
            return *this;
        }
        Installation(const Installation&) = delete;
        Installation& operator=(const Installation&) = delete;
        ~Installation() { reset(); }

        void reset() {
            if (!installed_) return;
            T* expected = installed_;
            slot().compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
            installed_ = nullptr;
        }

    private:
        T* installed_ = nullptr;
    };

    /// The installed instance, or null.
    static T* find() noexcept { return slot().load(std::memory_order_acquire); }

    /// The installed instance; ends the process when none is installed.
    static T& get(std::string_view name) {
        T* instance = find();
        if (!instance) fail(name, "is used but no instance is installed");
        return *instance;
    }

private:
    static std::atomic<T*>& slot() noexcept {
        static std::atomic<T*> installed{nullptr};
        return installed;
    }

    [[noreturn]] static void fail(std::string_view name, const char* what) {
        std::fprintf(stderr, "%.*s.shared %s\n", static_cast<int>(name.size()), name.data(), what);
        std::abort();
    }
};

}  // namespace kv::app
