#include "tests/support/LogCapture.hpp"

#include <algorithm>

namespace kv::testing {

LogCapture::LogCapture(kv::log::Logger& logger)
    : logger_(logger),
      destination_(std::make_shared<kv::log::CallbackDestination>([state = state_](const kv::log::Record& record) {
          {
              std::lock_guard lock(state->mutex);
              state->records.push_back(record);
          }
          state->changed.notify_all();
      })) {
    logger_.addDestination(destination_);
}

LogCapture::~LogCapture() { logger_.removeDestination(destination_); }

std::vector<kv::log::Record> LogCapture::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& record : records()) out.push_back(record.message);
    return out;
}

bool LogCapture::contains(const std::string& message) const {
    auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}

bool LogCapture::waitFor(const std::function<bool(const kv::log::Record&)>& match,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return std::any_of(state_->records.begin(), state_->records.end(), match); });
}

bool LogCapture::waitForMessage(const std::string& message, std::chrono::milliseconds timeout) const {
    return waitFor([&](const kv::log::Record& record) { return record.message == message; }, timeout);
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
}

}  // namespace kv::testing
