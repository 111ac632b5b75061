#include "platform/netext/HostCapture.hpp"

#include <algorithm>
#include <cstring>

namespace kv::netext {

std::string foldHostName(std::string_view name) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!name.empty() && blank(name.front())) name.remove_prefix(1);
    while (!name.empty() && blank(name.back())) name.remove_suffix(1);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string folded(name);
    for (auto& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

bool globMatches(std::string_view pattern, std::string_view name) {
    // Greedy with one backtrack point: linear for a single "*", O(n·m) at worst.
    std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

void HostPatterns::add(std::string_view hostOrPattern) {
    auto folded = foldHostName(hostOrPattern);
    if (folded.empty()) return;
    if (folded.find_first_of("*?") != std::string::npos) {
        if (std::find(wildcards_.begin(), wildcards_.end(), folded) == wildcards_.end())
            wildcards_.push_back(std::move(folded));
    } else {
        exact_.insert(std::move(folded));
    }
}

bool HostPatterns::matches(std::string_view foldedName) const {
    if (foldedName.empty()) return false;
    if (!exact_.empty() && exact_.contains(std::string(foldedName))) return true;
    for (const auto& pattern : wildcards_)
        if (globMatches(pattern, foldedName)) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------

std::size_t LearnedHostTable::Hash::operator()(const asio::ip::address& a) const {
    if (a.is_v4()) return std::hash<std::uint32_t>()(a.to_v4().to_uint());
    auto bytes = a.to_v6().to_bytes();
    std::uint64_t high = 0, low = 0;
    std::memcpy(&high, bytes.data(), 8);
    std::memcpy(&low, bytes.data() + 8, 8);
    return std::hash<std::uint64_t>()(high * 0x9E3779B97F4A7C15ull ^ low);
}

LearnedHostTable::LearnedHostTable(LearnedHostLimits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {
    if (limits_.maxAddresses == 0) limits_.maxAddresses = 1;
    if (limits_.maxNamesPerAddress == 0) limits_.maxNamesPerAddress = 1;
    if (limits_.maxApplicationsPerName == 0) limits_.maxApplicationsPerName = 1;
    if (limits_.ttlCeiling < limits_.ttlFloor) limits_.ttlCeiling = limits_.ttlFloor;
}

LearnedHostTable::TimePoint LearnedHostTable::now() const { return clock_(); }

std::chrono::seconds LearnedHostTable::clampTTL(std::uint32_t ttl) const {
    return std::clamp(std::chrono::seconds(ttl), limits_.ttlFloor, limits_.ttlCeiling);
}

void LearnedHostTable::prune(const asio::ip::address& address, Slot& slot, TimePoint now,
                             std::vector<Removed>& removed) {
    auto live = std::partition(slot.names.begin(), slot.names.end(), [&](const Name& n) { return n.expiresAt > now; });
    if (live == slot.names.end()) return;
    Removed gone{address, {}, {}};
    for (auto it = live; it != slot.names.end(); ++it) gone.names.push_back(std::move(it->name));
    slot.names.erase(live, slot.names.end());
    for (const auto& n : slot.names) gone.live.push_back(n.name);
    removed.push_back(std::move(gone));
}

void LearnedHostTable::erase(Slots::iterator it) {
    order_.erase(it->second.order);
    slots_.erase(it);
}

LearnedHostTable::Update LearnedHostTable::learn(
    const std::string& name, const std::vector<std::pair<asio::ip::address, std::uint32_t>>& addresses,
    std::string_view application, bool onlyKnown) {
    Update update;
    const auto at = now();
    std::lock_guard lock(mutex_);
    // A few of the least recently learned that have expired go first, so that they are not
    // counted as evictions.
    for (int i = 0; i < 8 && !order_.empty(); ++i) {
        auto it = slots_.find(order_.front());
        prune(it->first, it->second, at, update.removed);
        if (!it->second.names.empty()) break;
        erase(it);
    }
    for (const auto& [address, ttl] : addresses) {
        const auto expiresAt = at + clampTTL(ttl);
        if (onlyKnown) {
            auto known = slots_.find(address);
            if (known == slots_.end()) continue;
            prune(address, known->second, at, update.removed);
            if (known->second.names.empty()) continue;  // the expiry pass erases it
        }
        auto [it, inserted] = slots_.try_emplace(address);
        auto& slot = it->second;
        if (inserted) {
            slot.order = order_.insert(order_.end(), address);
        } else {
            order_.splice(order_.end(), order_, slot.order);
            prune(address, slot, at, update.removed);
        }
        // The name moves to the back: the newest answer names the address.
        Name entry{name, expiresAt, {}};
        auto found = std::find_if(slot.names.begin(), slot.names.end(), [&](const Name& n) { return n.name == name; });
        if (found == slot.names.end()) {
            update.learned.push_back(address);
        } else {
            entry.expiresAt = std::max(expiresAt, found->expiresAt);
            entry.lookups = std::move(found->lookups);
            slot.names.erase(found);
        }
        if (!application.empty()) {
            std::erase_if(entry.lookups, [&](const Lookup& l) { return l.application == application; });
            entry.lookups.push_back({std::string(application), at});
            if (entry.lookups.size() > limits_.maxApplicationsPerName) entry.lookups.erase(entry.lookups.begin());
        }
        slot.names.push_back(std::move(entry));
        if (slot.names.size() > limits_.maxNamesPerAddress) {
            Removed gone{address, {std::move(slot.names.front().name)}, {}};
            slot.names.erase(slot.names.begin());
            for (const auto& n : slot.names) gone.live.push_back(n.name);
            update.removed.push_back(std::move(gone));
        }
    }
    bool evicted = false;
    while (slots_.size() > limits_.maxAddresses) {
        auto it = slots_.find(order_.front());
        Removed gone{it->first, {}, {}};
        bool live = false;
        for (auto& n : it->second.names) {
            live = live || n.expiresAt > at;
            gone.names.push_back(std::move(n.name));
        }
        if (live) {
            ++evictions_;
            ++update.evicted;
        }
        if (!gone.names.empty()) update.removed.push_back(std::move(gone));
        erase(it);
        evicted = true;
    }
    // An address learned and evicted in one go (more addresses than the bound) is not added.
    if (evicted) std::erase_if(update.learned, [&](const asio::ip::address& a) { return !slots_.contains(a); });
    return update;
}

std::vector<LearnedHostTable::Removed> LearnedHostTable::expire() {
    std::vector<Removed> removed;
    const auto at = now();
    std::lock_guard lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
        prune(it->first, it->second, at, removed);
        if (it->second.names.empty()) {
            order_.erase(it->second.order);
            it = slots_.erase(it);
        } else {
            ++it;
        }
    }
    // A flood's index would otherwise stay at its largest (cleared buckets are kept).
    if (slots_.bucket_count() > 64 && slots_.size() * 4 < slots_.bucket_count()) slots_.rehash(0);
    return removed;
}

LearnedHostTable::Choice LearnedHostTable::choose(const asio::ip::address& address,
                                                  const std::function<std::string()>& application) {
    auto at = now();
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(address);
        if (it == slots_.end()) return {};
        const Name* only = nullptr;
        std::size_t live = 0;
        for (const auto& n : it->second.names)
            if (n.expiresAt > at && ++live == 1) only = &n;
        if (live == 0) return {};
        if (live == 1) return {only->name, false};
    }
    // Several names: whose lookups count is asked outside the lock.
    const std::string app = application ? application() : std::string();
    at = now();
    std::lock_guard lock(mutex_);
    auto it = slots_.find(address);
    if (it == slots_.end()) return {};
    const Name* newest = nullptr;
    const Name* lastByApp = nullptr;
    TimePoint lastLookup{};
    std::size_t live = 0, byApp = 0;
    for (const auto& n : it->second.names) {
        if (n.expiresAt <= at) continue;
        ++live;
        newest = &n;
        if (app.empty()) continue;
        for (const auto& l : n.lookups)
            if (l.application == app) {
                ++byApp;
                if (!lastByApp || l.at >= lastLookup) {
                    lastByApp = &n;
                    lastLookup = l.at;
                }
            }
    }
    if (live == 0) return {};
    if (live == 1) return {newest->name, false};
    if (byApp == 1) return {lastByApp->name, false};
    return {(lastByApp ? lastByApp : newest)->name, true};
}

std::optional<std::string> LearnedHostTable::hostname(const asio::ip::address& address) {
    const auto at = now();
    std::lock_guard lock(mutex_);
    auto it = slots_.find(address);
    if (it == slots_.end()) return std::nullopt;
    for (auto n = it->second.names.rbegin(); n != it->second.names.rend(); ++n)
        if (n->expiresAt > at) return n->name;
    return std::nullopt;
}

std::vector<std::string> LearnedHostTable::hostnames(const asio::ip::address& address) {
    const auto at = now();
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    auto it = slots_.find(address);
    if (it == slots_.end()) return names;
    for (const auto& n : it->second.names)
        if (n.expiresAt > at) names.push_back(n.name);
    return names;
}

std::vector<LearnedHostTable::Entry> LearnedHostTable::entries() {
    const auto at = now();
    std::lock_guard lock(mutex_);
    std::vector<Entry> all;
    all.reserve(slots_.size());
    for (const auto& address : order_) {
        const auto& slot = slots_.find(address)->second;
        Entry entry{address, {}, {}};
        TimePoint latest = at;
        for (const auto& n : slot.names)
            if (n.expiresAt > at) {
                entry.names.push_back(n.name);
                latest = std::max(latest, n.expiresAt);
            }
        if (entry.names.empty()) continue;
        entry.remaining = std::chrono::duration_cast<std::chrono::milliseconds>(latest - at);
        all.push_back(std::move(entry));
    }
    return all;
}

std::size_t LearnedHostTable::size() {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

std::uint64_t LearnedHostTable::evictions() {
    std::lock_guard lock(mutex_);
    return evictions_;
}

std::size_t LearnedHostTable::buckets() {
    std::lock_guard lock(mutex_);
    return slots_.bucket_count();
}

void LearnedHostTable::clear() {
    Slots slots;
    std::list<asio::ip::address> order;
    {
        std::lock_guard lock(mutex_);
        slots.swap(slots_);
        order.swap(order_);
    }
    // Freed outside the lock.
}

}  // namespace kv::netext
