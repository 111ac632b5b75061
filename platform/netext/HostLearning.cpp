#include "platform/netext/HostLearning.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/netext/detail/HostLog.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/NftablesRules.hpp"

namespace kv::netext {

namespace {
using detail::log;
}  // namespace

HostLearning::HostLearning(LearnedHostLimits limits, bool toKernel, LearnedHostTable::Clock clock)
    : toKernel_(toKernel),
      clock_(std::move(clock)),
      table_(limits, clock_),
      maxAddresses_(limits.maxAddresses),
      ttlFloor_(limits.ttlFloor) {}

void HostLearning::learn(ResolvedAddresses resolved, std::function<void()> done,
                         const std::function<void()>& scheduleFlush) {
    std::shared_ptr<const std::vector<HostCaptureClass>> classes;
    {
        std::lock_guard lock(classesMutex_);
        classes = classes_;
    }
    if (!classes || classes->empty() || resolved.addresses.empty() || resolved.names.empty()) return done();
    // The first name of the chain that a rule names is what flows to the addresses get.
    std::optional<std::string> matched;
    for (const auto& name : resolved.names) {
        auto folded = hostname::folded(name);
        for (const auto& c : *classes)
            if (c.hosts.matches(folded)) {
                matched = std::move(folded);
                break;
            }
        if (matched) break;
    }
    // A name no rule names is learned all the same (it selects nothing in the kernel): so that a
    // connection to the address from the process that looked it up is told from those to a named
    // neighbour, whichever was looked up first.
    const bool named = matched.has_value();
    if (!named) matched = hostname::folded(resolved.names.front());
    auto update = table_.learn(*matched, resolved.addresses, resolved.process, named);
    if (!named) update.learned.clear();
    noteEvictions(update.evicted);
    if ((update.learned.empty() && update.removed.empty()) || !toKernel_) return done();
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
    table_.rename([&](const std::string& name) {
        return std::any_of(classes.begin(), classes.end(),
                           [&](const HostCaptureClass& c) { return c.hosts.matches(name); });
    });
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
        for (std::size_t c = 0; c < classes.size(); ++c) {
            bool named = false;
            for (const auto& name : entry.names) named = named || classes[c].hosts.matches(name);
            if (named) elements.push_back({c, entry.address});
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
    if (rules && !loaded_.empty()) change(*rules, pending);
    for (auto& waiter : waiters) waiter();
}

bool HostLearning::expire(NftablesRules* rules) {
    // A burst that ended within 10 s of its first line is counted here, once the 10 s are over.
    noteEvictions(0);
    std::vector<Pending> expired(1);
    expired.front().update.removed = table_.expire();
    if (rules && !loaded_.empty()) change(*rules, expired);
    return table_.size() > 0;
}

std::chrono::milliseconds HostLearning::expiryInterval() const {
    // A quarter of the shortest time a name is kept: an element outlives its name by at most that.
    return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(ttlFloor_) / 4,
                      std::chrono::milliseconds(100), std::chrono::milliseconds(5000));
}

void HostLearning::change(NftablesRules& rules, const std::vector<Pending>& changes) {
    std::set<std::pair<std::size_t, asio::ip::address>> added, deleted;
    const auto& classes = loaded_;
    auto names = [&](std::size_t c, const std::vector<std::string>& list) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& n) { return classes[c].hosts.matches(n); });
    };
    for (const auto& p : changes) {
        for (std::size_t c = 0; c < classes.size(); ++c) {
            // A class's element goes when its last name there goes.
            for (const auto& removed : p.update.removed) {
                if (!names(c, removed.names) || names(c, removed.live)) continue;
                deleted.insert({c, removed.address});
                added.erase({c, removed.address});
            }
            if (p.name.empty() || !classes[c].hosts.matches(p.name)) continue;
            for (const auto& address : p.update.learned) {
                added.insert({c, address});
                deleted.erase({c, address});
            }
        }
    }
    std::vector<HostElement> adds, deletes;
    adds.reserve(added.size());
    for (const auto& key : added) adds.push_back({key.first, key.second});
    for (const auto& key : deleted) deletes.push_back({key.first, key.second});
    if (auto error = rules.changeHostElements(adds, deletes)) KV_WARNING(log(), "capture: " + error->text());
}

void HostLearning::clear() {
    noteEvictions(0, true);
    publish({});
    table_.clear();
}

void HostLearning::noteEvictions(std::size_t count, bool now) {
    if (count > 0) evictionsUnreported_.fetch_add(count, std::memory_order_relaxed);
    if (evictionsUnreported_.load(std::memory_order_relaxed) == 0) return;
    const auto at = clock_().time_since_epoch().count();
    auto last = lastEvictionLog_.load(std::memory_order_relaxed);
    if (!now && last != kNeverLogged &&
        at - last < std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(10)).count())
        return;
    if (!lastEvictionLog_.compare_exchange_strong(last, at)) return;
    const auto evicted = evictionsUnreported_.exchange(0);
    if (evicted == 0) return;
    KV_INFO(log(), fmt::format("capture: {} learned host addresses evicted (at most {} are kept, oldest go first)",
                               evicted, maxAddresses_));
}

}  // namespace kv::netext
