/*
 * Adds a callback destination to a logger and copies each record it receives into a shared state.
 * Writing threads append under the mutex and then notify; readers take the same mutex and return
 * copies, and waits sleep until their condition holds or time runs out.
 */
#include "tests/support/LogCapture.hpp"

#include <algorithm>

namespace kv::testing {

// The callback captures the shared state rather than this, so the state lives as long as the
// callback does.
LogCapture::LogCapture(kv::log::Logger& logger, kv::log::Level level)
    : logger_(logger),
      destination_(std::make_shared<kv::log::CallbackDestination>([state = state_](const kv::log::Record& record) {
          {
              std::lock_guard lock(state->mutex);
              state->records.push_back(record);
          }
          // Notifies after the lock is released, so a woken waiter can take the mutex at once.
          state->changed.notify_all();
      })) {
    // Set before the destination is added, so no record below the level slips in.
    destination_->setLevel(level);
    logger_.addDestination(destination_);
}

LogCapture::~LogCapture() { logger_.removeDestination(destination_); }

// The caller must hold the mutex. An empty text matches every record.
int LogCapture::State::countLocked(std::string_view text) const {
    return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const kv::log::Record& record) {
        return record.message.find(text) != std::string::npos;
    }));
}

std::vector<kv::log::Record> LogCapture::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& record : records()) out.push_back(record.message);
    return out;
}

int LogCapture::count(std::string_view text) const {
    std::lock_guard lock(state_->mutex);
    return state_->countLocked(text);
}

std::optional<kv::log::Record> LogCapture::find(std::string_view text) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& record : state_->records)
        if (record.message.find(text) != std::string::npos) return record;
    return std::nullopt;
}

bool LogCapture::waitFor(const std::function<bool(const kv::log::Record&)>& match,
                         std::chrono::milliseconds timeout) const {
    // Records already captured count too. The match runs under the mutex, so it must not call back
    // into this capture.
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return std::any_of(state_->records.begin(), state_->records.end(), match); });
}

bool LogCapture::waitFor(std::string_view text, int n, std::chrono::milliseconds timeout) const {
    // With n at 0 or below this returns true immediately.
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->countLocked(text) >= n; });
}

bool LogCapture::waitForMessage(const std::string& message, std::chrono::milliseconds timeout) const {
    return waitFor([&](const kv::log::Record& record) { return record.message == message; }, timeout);
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
}

}  // namespace kv::testing
