#pragma once
// Collects the records a logger writes while the object lives (from any thread).

#include "platform/log/Log.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::testing {

class LogCapture {
public:
    /// Keeps the records at `level` and above that the logger lets through (its own
    /// threshold still applies).
    explicit LogCapture(kv::log::Logger& logger, kv::log::Level level = kv::log::Level::verbose);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<kv::log::Record> records() const;
    std::vector<std::string> messages() const;
    /// Number of records whose message contains `text`.
    int count(std::string_view text) const;
    /// Whether a record's message contains `text`.
    bool contains(std::string_view text) const { return count(text) > 0; }
    /// The first record whose message contains `text`.
    std::optional<kv::log::Record> find(std::string_view text) const;
    /// Waits until a record satisfies `match`; false when none did within `timeout`.
    bool waitFor(const std::function<bool(const kv::log::Record&)>& match,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    /// Waits until `n` records' messages contain `text`.
    bool waitFor(std::string_view text, int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    /// Waits until a record has exactly this message.
    bool waitForMessage(const std::string& message, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::vector<kv::log::Record> records;
        int countLocked(std::string_view text) const;
    };

    kv::log::Logger& logger_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<kv::log::CallbackDestination> destination_;
};

}  // namespace kv::testing
