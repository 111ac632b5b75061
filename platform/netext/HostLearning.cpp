#include "platform/netext/HostLearning.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/netext/detail/ExtensionLog.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/NftablesRules.hpp"

namespace kv::netext {

namespace {
using detail::log;
}  // namespace

HostLearning::HostLearning(LearnedHostLimits limits, bool toKernel)
    : toKernel_(toKernel), table_(limits), maxAddresses_(limits.maxAddresses) {}

void HostLearning::learn(ResolvedAddresses resolved, std::function<void()> done,
                         const std::function<void()>& scheduleFlush) {
    std::shared_ptr<const std::vector<HostCaptureClass>> classes;
    {
        std::lock_guard lock(classesMutex_);
        classes = classes_;
    }
    if (!classes || classes->empty() || resolved.addresses.empty()) return done();
    // The first name of the chain that a rule names is what flows to the addresses get.
    std::optional<std::string> matched;
    for (const auto& name : resolved.names) {
        auto folded = foldHostName(name);
        for (const auto& c : *classes)
            if (c.hosts.matches(folded)) {
                matched = std::move(folded);
                break;
            }
        if (matched) break;
    }
    if (!matched) return done();
    auto update = table_.learn(*matched, resolved.addresses);
    noteEvictions(update.evicted.size());
    if ((update.learned.empty() && update.evicted.empty()) || !toKernel_) return done();
    std::unique_lock lock(pendingMutex_);
    if (closed_) {
        lock.unlock();
        return done();
    }
    pending_.push_back({std::move(*matched), std::move(update)});
    waiters_.push_back(std::move(done));
    if (!std::exchange(flushScheduled_, true)) scheduleFlush();
}

void HostLearning::close() {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(pendingMutex_);
        closed_ = true;
        waiters.swap(waiters_);
        pending_.clear();
    }
    // Their DNS answers go out all the same.
    for (auto& waiter : waiters) waiter();
}

void HostLearning::publish(const std::vector<HostCaptureClass>& classes) {
    loaded_ = classes;
    auto published = std::make_shared<const std::vector<HostCaptureClass>>(classes);
    {
        std::lock_guard lock(classesMutex_);
        classes_ = std::move(published);
    }
    hostsCaptured_.store(!classes.empty(), std::memory_order_release);
}

std::vector<HostElement> HostLearning::elementsFor(const std::vector<HostCaptureClass>& classes) {
    std::vector<HostElement> elements;
    if (classes.empty()) return elements;
    for (const auto& entry : table_.entries()) {
        const auto timeout =
            std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(entry.remaining));
        for (std::size_t c = 0; c < classes.size(); ++c) {
            bool named = false;
            for (const auto& name : entry.names) named = named || classes[c].hosts.matches(name);
            if (named) elements.push_back({c, entry.address, timeout});
        }
    }
    return elements;
}

void HostLearning::flush(NftablesRules* rules) {
    std::vector<Pending> pending;
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(pendingMutex_);
        pending.swap(pending_);
        waiters.swap(waiters_);
        flushScheduled_ = false;
    }
    if (rules && !loaded_.empty()) {
        std::map<std::pair<std::size_t, asio::ip::address>, std::chrono::seconds> added;
        std::set<std::pair<std::size_t, asio::ip::address>> deleted;
        const auto& classes = loaded_;
        for (const auto& p : pending) {
            for (std::size_t c = 0; c < classes.size(); ++c) {
                for (const auto& evicted : p.update.evicted) {
                    bool named = false;
                    for (const auto& name : evicted.names) named = named || classes[c].hosts.matches(name);
                    if (named) {
                        deleted.insert({c, evicted.address});
                        added.erase({c, evicted.address});
                    }
                }
                if (!classes[c].hosts.matches(p.name)) continue;
                for (const auto& l : p.update.learned) {
                    auto& timeout = added[{c, l.address}];
                    timeout = std::max(timeout, l.timeout);
                    deleted.erase({c, l.address});
                }
            }
        }
        std::vector<HostElement> adds, deletes;
        adds.reserve(added.size());
        for (const auto& [key, timeout] : added) adds.push_back({key.first, key.second, timeout});
        for (const auto& key : deleted) deletes.push_back({key.first, key.second, {}});
        if (auto error = rules->changeHostElements(adds, deletes)) KV_WARNING(log(), "capture: " + error->text());
    }
    for (auto& waiter : waiters) waiter();
}

void HostLearning::clear() {
    publish({});
    table_.clear();
}

void HostLearning::noteEvictions(std::size_t count) {
    if (count == 0) return;
    evictionsUnreported_.fetch_add(count, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = lastEvictionLog_.load(std::memory_order_relaxed);
    if (last != 0 &&
        now - last < std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(10)).count())
        return;
    if (!lastEvictionLog_.compare_exchange_strong(last, now)) return;
    KV_INFO(log(), fmt::format("capture: {} learned host addresses evicted (at most {} are kept, oldest go first)",
                               evictionsUnreported_.exchange(0), maxAddresses_));
}

}  // namespace kv::netext
