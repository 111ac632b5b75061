#pragma once
// Helpers for the IPC tests: a temporary folder, a blocking inbox with a
// time-out and a barrier on a connection's strand.

#include "platform/xpc/XPCConnection.hpp"

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace kv::xpc::test {

using namespace std::chrono_literals;
inline constexpr auto kWait = 10s;

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kvxpc-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

template <class T>
class Inbox {
public:
    void push(T v) {
        {
            std::lock_guard lock(m_);
            items_.push_back(std::move(v));
        }
        cv_.notify_all();
    }
    /// The oldest item; throws when none comes within the time-out.
    T pop(std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); }))
            throw std::runtime_error("timed out waiting for an item");
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return items_.size();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> items_;
};

template <class T>
T await(std::future<T> f, std::chrono::milliseconds timeout = kWait) {
    if (f.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("timed out waiting for a future");
    return f.get();
}

/// Returns once everything queued on the executor (a connection's or a
/// listener's strand) so far has run.
template <class Executor>
void drain(const Executor& ex) {
    std::promise<void> done;
    asio::post(ex, [&] { done.set_value(); });
    await(done.get_future());
}

inline void drain(const std::shared_ptr<Connection>& c) { drain(c->executor()); }

}  // namespace kv::xpc::test
