/*
 * Gives rule-engine tests the log lines an engine wrote and the profile documents it reads. The
 * log capture attaches a callback destination to a named logger; the callback appends to a
 * mutex-guarded list, and the queries work on copies of that list. The XML builders nest: the
 * caller concatenates proxy and rule elements and wraps them into one document. They insert their
 * arguments verbatim, so text holding XML markup characters must arrive already escaped.
 */
#pragma once
// Captures the "extension" logger's records for the duration of a test, at a level it sets
// (tests/support/LogCapture.hpp keeps the logger's own level).

#include "platform/log/Log.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"
#include "tests/support/Clocks.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::testing {

class RuleLogCapture {
public:
    explicit RuleLogCapture(kv::log::Level level = kv::log::Level::verbose)
        : logger_(kv::log::Logger::named("extension")), previous_(logger_.level()) {
        logger_.setLevel(level);
        logger_.addDestination(destination_);
    }
    // Detaches before restoring the level, so nothing is recorded at the restored level. Captures
    // that overlap on this logger must end in reverse order, or a saved level is put back too
    // soon.
    ~RuleLogCapture() {
        logger_.removeDestination(destination_);
        logger_.setLevel(previous_);
    }
    RuleLogCapture(const RuleLogCapture&) = delete;
    RuleLogCapture& operator=(const RuleLogCapture&) = delete;

    std::vector<kv::log::Record> records() const {
        std::lock_guard lock(state_->mutex);
        return state_->records;
    }
    void clear() {
        std::lock_guard lock(state_->mutex);
        state_->records.clear();
    }
    std::vector<std::string> messages(kv::log::Level level) const {
        std::vector<std::string> out;
        // records() locks and returns a copy, so the filtering runs without holding the mutex.
        for (const auto& r : records())
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    // Compares the whole message, not a part of it, and the level must match too.
    bool has(kv::log::Level level, const std::string& message) const {
        auto all = messages(level);
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    // Ignores the level, so one text logged at two levels counts twice.
    std::size_t count(const std::string& message) const {
        auto all = records();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.message == message; }));
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<kv::log::Record> records;
    };
    kv::log::Logger& logger_;
    kv::log::Level previous_;
    // Must stay declared before destination_, whose initialiser copies this pointer. The
    // callback's copy keeps the list and its mutex alive for as long as the callback exists.
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<kv::log::CallbackDestination> destination_ =
        std::make_shared<kv::log::CallbackDestination>([s = state_](const kv::log::Record& r) {
            std::lock_guard lock(s->mutex);
            s->records.push_back(r);
        });
};

/// The engine's clock for tests whose matches do not depend on cache ages.
inline const kv::Clock& realTime() { return systemClock(); }

/// A profile document from proxy and rule elements.
inline std::string profileXML(const std::string& proxies, const std::string& rules, const std::string& resolve = {}) {
    std::string options = resolve.empty() ? std::string() : "<Options><Resolve>" + resolve + "</Resolve></Options>";
    return "<ProxyProfile>" + options + "<ProxyList>" + proxies + "</ProxyList><RuleList>" + rules +
           "</RuleList></ProxyProfile>";
}

/// One rule element; empty optional texts are left out, "-" writes an empty element.
inline std::string ruleXML(const std::string& name, const std::string& type, const std::string& value,
                           const std::string& targets = {}, const std::string& ports = {},
                           const std::string& apps = {}, bool enabled = true) {
    auto field = [](const char* tag, const std::string& v) {
        if (v.empty()) return std::string();
        if (v == "-") return std::string("<") + tag + "/>";
        return std::string("<") + tag + ">" + v + "</" + tag + ">";
    };
    return std::string("<Rule><enabled>") + (enabled ? "true" : "false") + "</enabled><Name>" + name + "</Name>" +
           field("Applicaitons", apps) + "<Action><type>" + type + "</type>" + value + "</Action>" +
           field("Ports", ports) + field("Targets", targets) + "</Rule>";
}

// auth is complete markup placed after the address, not plain text.
inline std::string proxyXML(const std::string& id, const std::string& type, int port = 1080,
                            const std::string& address = "127.0.0.1", const std::string& auth = {}) {
    return "<Proxy><id>" + id + "</id><type>" + type + "</type><Options/><Port>" + std::to_string(port) +
           "</Port><Address>" + address + "</Address>" + auth + "</Proxy>";
}

}  // namespace kv::testing
