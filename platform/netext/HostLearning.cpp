/*
 * Turns DNS answers into learned host addresses and keeps the capture rules' host sets in step
 * with them. An answer's names are matched against the last published classes, its addresses go
 * into the table, and what changed waits in a queue until flush() hands the whole batch to the
 * rules and runs the waiting callbacks. Two locks divide the shared state: one guards the pointer
 * to the published classes, the other guards the queue, its callbacks and the flags for scheduling
 * and closing. Expiry goes through the same code as a flush, so both turn table changes into set
 * elements alike. The table's contents can also be written out as records, which restore() reads
 * back.
 */
#include "platform/netext/HostLearning.hpp"

#include "platform/base/Clock.hpp"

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

// Nanoseconds whatever the clock's own tick is, so that fromTicks() reads the same time back from
// a record.
std::int64_t ticks(LearnedHostTable::TimePoint at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

LearnedHostTable::TimePoint fromTicks(std::int64_t ticks) {
    return LearnedHostTable::TimePoint(
        std::chrono::duration_cast<LearnedHostTable::TimePoint::duration>(std::chrono::nanoseconds(ticks)));
}

/// Highest pid the kernel hands out (PID_MAX_LIMIT).
constexpr std::uint32_t kMostPid = 4194304;

// A record: the address's family (4 or 6) and bytes, the name, whether a rule names it, its
// expiry, then its lookups (pid, start time, when), each time in nanoseconds of the
// monotonic clock, which all processes of the machine share.
std::string encodeKept(const LearnedHostTable::Kept& kept) {
    RecordWriter record;
    if (kept.address.is_v4()) {
        const auto bytes = kept.address.to_v4().to_bytes();
        record.u8(4).raw(bytes.data(), bytes.size());
    } else {
        const auto bytes = kept.address.to_v6().to_bytes();
        record.u8(6).raw(bytes.data(), bytes.size());
    }
    record.text(kept.name).u8(kept.named ? 1 : 0).i64(ticks(kept.expiresAt));
    // The count has to fit one byte, and the loop below stops at the same 255: with 300 lookups,
    // 255 is written and 255 entries follow, so a reader stays in step.
    record.u8(static_cast<std::uint8_t>(std::min<std::size_t>(kept.lookups.size(), 255)));
    for (std::size_t i = 0; i < kept.lookups.size() && i < 255; ++i) {
        const auto& [process, at] = kept.lookups[i];
        record.u32(static_cast<std::uint32_t>(process.pid)).u64(process.startTime).i64(ticks(at));
    }
    return record.take();
}

/// The record as kept; none where it does not read or has more than `maxLookups` lookups.
std::optional<LearnedHostTable::Kept> decodeKept(std::string_view bytes, std::size_t maxLookups) {
    RecordReader record(bytes);
    LearnedHostTable::Kept kept;
    const auto family = record.u8();
    if (family == 4) {
        asio::ip::address_v4::bytes_type address;
        if (!record.raw(address.data(), address.size())) return std::nullopt;
        kept.address = asio::ip::address_v4(address);
    } else if (family == 6) {
        asio::ip::address_v6::bytes_type address;
        if (!record.raw(address.data(), address.size())) return std::nullopt;
        kept.address = asio::ip::address_v6(address);
    } else {
        return std::nullopt;
    }
    auto name = record.text();
    const auto named = record.u8();
    const auto expiresAt = record.i64();
    const auto lookups = record.u8();
    // The name must already be in folded form, because it is later matched and looked up without
    // folding it again. Every field is checked before the first is dereferenced, as each read may
    // have come back empty.
    if (!name || name->empty() || hostname::folded(*name) != *name || !named || *named > 1 || !expiresAt || !lookups ||
        *lookups > maxLookups)
        return std::nullopt;
    kept.name = std::move(*name);
    kept.named = *named == 1;
    kept.expiresAt = fromTicks(*expiresAt);
    for (std::uint8_t i = 0; i < *lookups; ++i) {
        const auto pid = record.u32();
        const auto startTime = record.u64();
        const auto at = record.i64();
        // Pid 0 and pids beyond the kernel's limit are refused, which also keeps the cast to the
        // signed pid_t from going negative.
        if (!pid || *pid == 0 || *pid > kMostPid || !startTime || !at) return std::nullopt;
        kept.lookups.emplace_back(LookupProcess{static_cast<pid_t>(*pid), *startTime}, fromTicks(*at));
    }
    // Bytes left over after the last lookup reject the record too.
    if (!record.complete()) return std::nullopt;
    return kept;
}

}  // namespace

// The table takes clock_ by reference in its own initializer, so clock_ must stay declared before
// table_ in the class. Limits that contradict each other are evened out here: a floor of 60 s with
// a ceiling of 30 s gives a ceiling of 60 s, and 0 processes per name becomes 1.
HostLearning::HostLearning(LearnedHostLimits limits, bool toKernel, const kv::Clock& clock)
    : toKernel_(toKernel),
      clock_(clock),
      table_(limits, clock_),
      maxAddresses_(limits.maxAddresses),
      ttlFloor_(limits.ttlFloor),
      ttlCeiling_(std::max(limits.ttlCeiling, limits.ttlFloor)),
      maxProcessesPerName_(std::max<std::size_t>(limits.maxProcessesPerName, 1)) {}

void HostLearning::learn(ResolvedAddresses resolved, std::function<void()> done,
                         const std::function<void()>& scheduleFlush) {
    // Only the pointer is copied under the lock. publish() swaps in a new vector and never edits
    // the old one, so matching can go on unlocked while the rules change.
    std::shared_ptr<const std::vector<HostCaptureClass>> classes;
    {
        std::lock_guard lock(classesMutex_);
        classes = classes_;
    }
    if (!classes || classes->empty() || resolved.addresses.empty() || resolved.names.empty()) return done();
    // The first name of the chain that a rule names is what flows to the addresses get.
    std::optional<std::string> matched;
    // Names are the outer loop, so the order of the chain decides and not the order of the
    // classes: for the chain a, b, where class 0 names b and class 1 names a, the result is a.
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
    // One record for each address, with the clamped expiry and at most this one lookup. It is
    // written before any path below can call `done`.
    if (recorder_) {
        const auto at = clock_.now();
        for (const auto& [address, ttl] : resolved.addresses) {
            LearnedHostTable::Kept kept{address, *matched, named, at + table_.clampTTL(ttl), {}};
            if (resolved.process) kept.lookups.emplace_back(*resolved.process, at);
            recorder_(encodeKept(kept));
        }
    }
    // An address learned for an unnamed host adds no element. What the update removed stays in it,
    // since those addresses may still have elements to delete.
    if (!named) update.learned.clear();
    noteEvictions(update.evicted);
    if ((update.learned.empty() && update.removed.empty()) || !toKernel_) return done();
    std::unique_lock lock(pendingMutex_);
    // Checked under the queue's lock, so a learning is either queued before close() empties the
    // queue or answered here. The lock is released first so that `done` runs without it.
    if (closed_) {
        lock.unlock();
        return done();
    }
    // The change and its callback are queued under one lock, so a flush that takes the callback
    // also takes the change it waits for.
    pending_.push_back({std::move(*matched), std::move(update)});
    waiters_.push_back(std::move(done));
    // Only the first learning since the last flush asks for one. `scheduleFlush` runs with the
    // queue's lock held, so it must hand the work on: calling flush() or learn() from inside it
    // would deadlock.
    if (!std::exchange(flushScheduled_, true)) scheduleFlush();
}

bool HostLearning::capturesEveryAddress(std::string_view lowerName, std::uint16_t port) {
    std::shared_ptr<const std::vector<HostCaptureClass>> classes;
    {
        std::lock_guard lock(classesMutex_);
        classes = classes_;
    }
    return classes && std::any_of(classes->begin(), classes->end(),
                                  [&](const HostCaptureClass& c) { return c.capturesEveryAddress(lowerName, port); });
}

bool HostLearning::targets(std::string_view name) {
    std::shared_ptr<const std::vector<HostCaptureClass>> classes;
    {
        std::lock_guard lock(classesMutex_);
        classes = classes_;
    }
    if (!classes) return false;
    const auto folded = hostname::folded(name);
    // Classes that refuse UDP do not count, so a name that only such classes match is no target.
    return std::any_of(classes->begin(), classes->end(),
                       [&](const HostCaptureClass& c) { return !c.refuseUdp && c.hosts.matches(folded); });
}

void HostLearning::close() {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(pendingMutex_);
        closed_ = true;
        // The callbacks are moved out and run after the lock is released, so one of them may call
        // learn() again; it then finds closed_ set and is answered at once.
        waiters.swap(waiters_);
        pending_.clear();
    }
    // Their DNS answers go out all the same.
    for (auto& waiter : waiters) waiter();
}

std::vector<std::string> HostLearning::records() {
    std::vector<std::string> records;
    for (const auto& kept : table_.kept()) records.push_back(encodeKept(kept));
    return records;
}

// Reads the records twice: the first pass only checks, so a bad record leaves the table untouched,
// and the second can use each decoded record without testing it. If the third record fails, index
// is 2 and the message says 3.
std::optional<std::size_t> HostLearning::restore(const HandedOverRecords& records, std::string& why) {
    std::size_t index = 0;
    const bool read = records.forEach([&](std::string_view record) {
        if (!decodeKept(record, maxProcessesPerName_)) return false;
        ++index;
        return true;
    });
    if (!read) {
        why = fmt::format("its record {} does not read", index + 1);
        return std::nullopt;
    }
    const auto now = clock_.now();
    std::size_t taken = 0;
    records.forEach([&](std::string_view record) {
        auto kept = decodeKept(record, maxProcessesPerName_);
        if (kept->expiresAt <= now) return true;
        // Times are held to what this run allows: with a ceiling of 1 h, an expiry 5 h ahead
        // becomes 1 h ahead, and a lookup dated later than now counts as made now.
        kept->expiresAt = std::min(kept->expiresAt, now + ttlCeiling_);
        for (auto& lookup : kept->lookups) lookup.second = std::min(lookup.second, now);
        table_.restore(*kept);
        ++taken;
        return true;
    });
    return taken;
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
    // Stored with release after the classes are in place, so a thread that sees true in
    // capturesHostNames() also finds the classes that made it true.
    hostsCaptured_.store(!classes.empty(), std::memory_order_release);
}

// Yields at most one element for each pair of class and address, however many of the address's
// names match. The class is given by its index in `classes`, so the order must be that of the
// table being loaded.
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
        // Reset under the lock that empties the queue: a learning that arrives just afterwards
        // schedules a flush of its own instead of waiting for one that has already taken its
        // batch.
        flushScheduled_ = false;
    }
    // Without loaded rules the batch is dropped, as the table already holds it and elementsFor()
    // supplies it at the next load. The callbacks run either way, or their DNS answers would hang.
    if (rules && !loaded_.empty()) change(*rules, pending);
    for (auto& waiter : waiters) waiter();
}

bool HostLearning::expire(NftablesRules* rules) {
    // A burst that ended within 10 s of its first line is counted here, once the 10 s are over.
    noteEvictions(0);
    // A single change with an empty name, which change() takes as removals only.
    std::vector<Pending> expired(1);
    expired.front().update.removed = table_.expire();
    if (rules && !loaded_.empty()) change(*rules, expired);
    return table_.size() > 0;
}

// A floor of 2 s gives 500 ms; a floor of 60 s would give 15 s and is cut to 5 s; a floor of 0
// gives 100 ms.
std::chrono::milliseconds HostLearning::expiryInterval() const {
    // A quarter of the shortest time a name is kept: an element outlives its name by at most that.
    return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(ttlFloor_) / 4,
                      std::chrono::milliseconds(100), std::chrono::milliseconds(5000));
}

// Reduces the changes to their net effect before touching the rules. Each insert into one set
// erases the key from the other, so the last change wins: an address learned, removed and learned
// again ends up only in `added`, and no key is in both.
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
                // Skipped when this class named none of the names that went, or when a name still
                // live for the address keeps the element.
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
    // A failure is logged and goes no further, so flush() still runs its callbacks.
    if (auto error = rules.changeHostElements(adds, deletes)) KV_WARNING(log(), "capture: " + error->text());
}

void HostLearning::clear() {
    // Reports the outstanding count at once, without waiting out the 10 s.
    noteEvictions(0, true);
    publish({});
    table_.clear();
}

// Adds to a shared count and lets one caller report it. If 5 are evicted at 0 s, a line says 5; 3
// more at 4 s are only counted, and a call at 10 s reports those 3.
void HostLearning::noteEvictions(std::size_t count, bool now) {
    if (count > 0) evictionsUnreported_.fetch_add(count, std::memory_order_relaxed);
    if (evictionsUnreported_.load(std::memory_order_relaxed) == 0) return;
    const auto at = clock_.now().time_since_epoch().count();
    auto last = lastEvictionLog_.load(std::memory_order_relaxed);
    // kNeverLogged is tested before the subtraction, which would overflow with the lowest 64-bit
    // value.
    if (!now && last != kNeverLogged &&
        at - last < std::chrono::duration_cast<kv::Clock::Duration>(std::chrono::seconds(10)).count())
        return;
    // Of several threads that read the same last time, one succeeds in replacing it and logs; the
    // others leave, their counts already added.
    if (!lastEvictionLog_.compare_exchange_strong(last, at)) return;
    const auto evicted = evictionsUnreported_.exchange(0);
    if (evicted == 0) return;
    KV_INFO(log(), fmt::format("capture: {} learned host addresses evicted (at most {} are kept, oldest go first)",
                               evicted, maxAddresses_));
}

}  // namespace kv::netext
