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
    if (limits_.ttlCeiling < limits_.ttlFloor) limits_.ttlCeiling = limits_.ttlFloor;
}

LearnedHostTable::TimePoint LearnedHostTable::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::chrono::seconds LearnedHostTable::clampTTL(std::uint32_t ttl) const {
    return std::clamp(std::chrono::seconds(ttl), limits_.ttlFloor, limits_.ttlCeiling);
}

bool LearnedHostTable::prune(Slot& slot, TimePoint now) {
    std::erase_if(slot.names, [&](const Name& name) { return name.expiresAt <= now; });
    return !slot.names.empty();
}

void LearnedHostTable::erase(std::unordered_map<asio::ip::address, Slot, Hash>::iterator it) {
    order_.erase(it->second.order);
    slots_.erase(it);
}

LearnedHostTable::Update LearnedHostTable::learn(
    const std::string& name, const std::vector<std::pair<asio::ip::address, std::uint32_t>>& addresses) {
    Update update;
    const auto at = now();
    std::lock_guard lock(mutex_);
    // A few of the least recently learned that have expired go first, so that they are not
    // counted as evictions.
    for (int i = 0; i < 8 && !order_.empty(); ++i) {
        auto it = slots_.find(order_.front());
        if (prune(it->second, at)) break;
        erase(it);
    }
    for (const auto& [address, ttl] : addresses) {
        const auto expiresAt = at + clampTTL(ttl);
        auto [it, inserted] = slots_.try_emplace(address);
        auto& slot = it->second;
        bool tell = inserted;
        if (inserted) {
            slot.order = order_.insert(order_.end(), address);
        } else {
            order_.splice(order_.end(), order_, slot.order);
            if (!prune(slot, at)) tell = true;
        }
        // The name moves to the back: the newest answer names the address.
        const auto before = slot.names.size();
        std::erase_if(slot.names, [&](const Name& n) { return n.name == name; });
        if (slot.names.size() == before) tell = true;
        slot.names.push_back({name, expiresAt});
        if (slot.names.size() > limits_.maxNamesPerAddress) slot.names.erase(slot.names.begin());
        TimePoint latest{};
        for (const auto& n : slot.names) latest = std::max(latest, n.expiresAt);
        if ((slot.expiresAt - at) * 2 < latest - at) tell = true;
        slot.expiresAt = latest;
        if (tell) update.learned.push_back({address, std::chrono::ceil<std::chrono::seconds>(latest - at)});
    }
    while (slots_.size() > limits_.maxAddresses) {
        auto it = slots_.find(order_.front());
        if (prune(it->second, at)) {
            Evicted evicted{it->first, {}};
            for (auto& n : it->second.names) evicted.names.push_back(std::move(n.name));
            update.evicted.push_back(std::move(evicted));
            ++evictions_;
        }
        erase(it);
    }
    // An address learned and evicted in one go (more addresses than the bound) is not added.
    if (!update.evicted.empty())
        std::erase_if(update.learned, [&](const Learned& l) { return !slots_.contains(l.address); });
    return update;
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
        auto& slot = slots_.find(address)->second;
        if (slot.expiresAt <= at) continue;
        Entry entry{address, std::chrono::duration_cast<std::chrono::milliseconds>(slot.expiresAt - at), {}};
        for (const auto& n : slot.names)
            if (n.expiresAt > at) entry.names.push_back(n.name);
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

void LearnedHostTable::clear() {
    std::lock_guard lock(mutex_);
    slots_.clear();
    order_.clear();
}

}  // namespace kv::netext
