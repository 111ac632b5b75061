#pragma once
// Collects the records a logger writes while the object lives (from any thread).

#include "platform/log/Log.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::testing {

class LogCapture {
public:
    explicit LogCapture(kv::log::Logger& logger);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<kv::log::Record> records() const;
    std::vector<std::string> messages() const;
    bool contains(const std::string& message) const;
    /// Waits until a record satisfies `match`; false when none did within `timeout`.
    bool waitFor(const std::function<bool(const kv::log::Record&)>& match,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    /// Waits until a record has exactly this message.
    bool waitForMessage(const std::string& message, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::vector<kv::log::Record> records;
    };

    kv::log::Logger& logger_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<kv::log::CallbackDestination> destination_;
};

}  // namespace kv::testing
