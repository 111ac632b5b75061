/*
 * Collects what a logger writes between a capture's construction and its destruction, for a test
 * to search. The constructor sets the logger to verbose and adds a callback destination that
 * appends each record under a mutex; the destructor undoes both. The searches work on a copy from
 * records(), so they hold the lock only while copying and see the records written so far.
 */
#pragma once
// The records a logger writes while a capture lives, at verbose level.

#include "platform/log/Log.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::testing {

class CapturedLog {
public:
    explicit CapturedLog(kv::log::Logger& logger) : logger_(logger), level_(logger.level()) {
        destination_ = std::make_shared<kv::log::CallbackDestination>([this](const kv::log::Record& record) {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        });
        logger_.setLevel(kv::log::Level::verbose);
        logger_.addDestination(destination_);
    }
    ~CapturedLog() {
        // The callback holds a raw `this`, so the destination has to leave the logger before the
        // members go.
        logger_.removeDestination(destination_);
        // Captures of one logger must end in reverse order: if the outer one ends first, it lowers
        // the level under the inner one, which later puts back verbose.
        logger_.setLevel(level_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<kv::log::Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& record : records()) out.push_back(record.message);
        return out;
    }
    /// Records whose message contains `text`.
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& record : records())
            if (record.message.find(text) != std::string::npos) ++n;
        return n;
    }
    /// Records whose message is exactly `text`.
    std::size_t countExactly(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& record : records())
            if (record.message == text) ++n;
        return n;
    }
    /// Position of the first record whose message is exactly `text`.
    std::optional<std::size_t> indexOf(std::string_view text) const {
        // One copy serves the whole search, so that size and positions agree while other threads
        // log.
        const auto all = records();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].message == text) return i;
        return std::nullopt;
    }
    bool has(std::string_view text) const { return count(text) > 0; }
    /// The first record whose message contains `text`.
    std::optional<kv::log::Record> find(std::string_view text) const {
        for (const auto& record : records())
            if (record.message.find(text) != std::string::npos) return record;
        return std::nullopt;
    }

private:
    kv::log::Logger& logger_;
    kv::log::Level level_;
    std::shared_ptr<kv::log::CallbackDestination> destination_;
    mutable std::mutex mutex_;
    std::vector<kv::log::Record> records_;
};

}  // namespace kv::testing
