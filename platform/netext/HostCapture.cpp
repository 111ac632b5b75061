/*
 * Maps addresses back to the host names whose DNS answers gave them, and matches host names
 * against exact names and wildcards. New knowledge enters through learn or restore, which both end
 * in learnAt; that call prunes, merges and evicts under the mutex and reports to learn's caller
 * what was added and what left. The address index and the two recency lists form one structure: a
 * slot holds an iterator into the list its flag selects, so they have to change together. Queries
 * such as choose, answerOf and hostname skip expired names without removing them; removal is left
 * to learnAt, expire and clear.
 */
#include "platform/netext/HostCapture.hpp"

#include "platform/base/Clock.hpp"

#include <algorithm>
#include <cstring>

#include "platform/proc/ProcessIdentity.hpp"

namespace kv::netext {

// A start time of 0 in the token counts as not carried and is read from the running process
// instead. If that read fails the result is empty rather than a bare pid, since a pid without its
// start time could match a later process with the same number.
std::optional<LookupProcess> lookupProcessOf(const std::optional<proc::AuditToken>& token) {
    if (!token || token->pid <= 0) return std::nullopt;
    if (token->startTime != 0) return LookupProcess{token->pid, token->startTime};
    auto start = proc::processStartTime(token->pid);
    if (!start) return std::nullopt;
    return LookupProcess{token->pid, *start};
}

// Sorts the folded text by whether it holds "*" or "?". Plain names go into a set, which drops
// duplicates by itself; patterns sit in a vector, so a repeated one has to be looked for first.
void HostPatterns::add(std::string_view hostOrPattern) {
    auto folded = hostname::folded(hostOrPattern);
    if (folded.empty()) return;
    if (folded.find_first_of("*?") != std::string::npos) {
        if (std::none_of(wildcards_.begin(), wildcards_.end(), [&](const auto& w) { return w.first == folded; })) {
            // The glob is built before the next line moves the text away.
            hostname::Glob glob(folded);
            wildcards_.emplace_back(std::move(folded), std::move(glob));
        }
    } else {
        exact_.insert(std::move(folded));
    }
}

// Compares the name as given, so an unfolded one can miss an entry that add stored folded. The set
// is tried before the patterns because it costs one lookup, while the patterns are tried one by
// one.
bool HostPatterns::matches(std::string_view foldedName) const {
    if (foldedName.empty()) return false;
    if (!exact_.empty() && exact_.contains(std::string(foldedName))) return true;
    for (const auto& [pattern, glob] : wildcards_)
        if (glob.matches(foldedName)) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------

std::size_t LearnedHostTable::Hash::operator()(const asio::ip::address& a) const {
    if (a.is_v4()) return std::hash<std::uint32_t>()(a.to_v4().to_uint());
    auto bytes = a.to_v6().to_bytes();
    std::uint64_t high = 0, low = 0;
    std::memcpy(&high, bytes.data(), 8);
    std::memcpy(&low, bytes.data() + 8, 8);
    // The product is taken before the XOR, so the two halves are not interchangeable: an address
    // whose halves are swapped does not simply hash alike.
    return std::hash<std::uint64_t>()(high * 0x9E3779B97F4A7C15ull ^ low);
}

// Raises limits the later code cannot work with. With zero names per address, learnAt would push
// out the name it had just added and leave an empty slot; a ceiling below the floor would break
// the precondition of std::clamp, so the floor wins.
LearnedHostTable::LearnedHostTable(LearnedHostLimits limits, const kv::Clock& clock) : limits_(limits), clock_(clock) {
    if (limits_.maxAddresses == 0) limits_.maxAddresses = 1;
    if (limits_.maxNamesPerAddress == 0) limits_.maxNamesPerAddress = 1;
    if (limits_.maxProcessesPerName == 0) limits_.maxProcessesPerName = 1;
    if (limits_.ttlCeiling < limits_.ttlFloor) limits_.ttlCeiling = limits_.ttlFloor;
}

std::chrono::seconds LearnedHostTable::clampTTL(std::uint32_t ttl) const {
    // With the default limits a TTL of 5 becomes 60 seconds, 300 stays as it is and 200000 becomes
    // 86400.
    return std::clamp(std::chrono::seconds(ttl), limits_.ttlFloor, limits_.ttlCeiling);
}

// A name whose expiry equals now is already expired. Nothing is reported when no name expired. The
// slot may be left without names but is not erased here: the caller has to erase it or add a name,
// and call place, since the slot may have lost its last named name.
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
    // The list node goes first, because its iterator is stored in the slot that the next line
    // destroys.
    orderOf(it->second).erase(it->second.order);
    slots_.erase(it);
}

// Brings the slot's flag and its list back in step after its names changed. Without touch, a slot
// that stays in its list keeps its position, so pruning does not make an address look recently
// learned.
void LearnedHostTable::place(Slots::iterator it, bool touch) {
    auto& slot = it->second;
    const bool named = std::any_of(slot.names.begin(), slot.names.end(), [](const Name& n) { return n.named; });
    if (named == slot.named && !touch) return;
    // The old list has to be fetched before the flag changes, as orderOf reads that flag. The
    // splice moves the node itself, so the iterator kept in the slot stays valid.
    auto& from = orderOf(slot);
    slot.named = named;
    auto& to = orderOf(slot);
    to.splice(to.end(), from, slot.order);
}

LearnedHostTable::Update LearnedHostTable::learn(
    const std::string& name, const std::vector<std::pair<asio::ip::address, std::uint32_t>>& addresses,
    std::optional<LookupProcess> process, bool named) {
    // One clock reading serves the expiries, the lookup time and the pruning in learnAt, so one
    // answer is judged at a single moment.
    const auto at = clock_.now();
    std::vector<std::pair<asio::ip::address, TimePoint>> expiries;
    expiries.reserve(addresses.size());
    for (const auto& [address, ttl] : addresses) expiries.emplace_back(address, at + clampTTL(ttl));
    std::vector<Lookup> lookups;
    if (process) lookups.push_back({*process, at});
    return learnAt(name, expiries, lookups, named, at);
}

// The stored expiry is an absolute time and goes in unchanged, without a new clamp. Replaying the
// entries in the order kept returned them rebuilds the recency lists, because each learned address
// moves to the end of its list.
void LearnedHostTable::restore(const Kept& kept) {
    std::vector<Lookup> lookups;
    for (const auto& [process, at] : kept.lookups) lookups.push_back({process, at});
    learnAt(kept.name, {{kept.address, kept.expiresAt}}, lookups, kept.named, clock_.now());
}

std::vector<LearnedHostTable::Kept> LearnedHostTable::kept() {
    const auto at = clock_.now();
    std::lock_guard lock(mutex_);
    std::vector<Kept> all;
    all.reserve(slots_.size());
    for (const auto* order : {&plainOrder_, &namedOrder_})
        for (const auto& address : *order)
            for (const auto& n : slots_.find(address)->second.names) {
                if (n.expiresAt <= at) continue;
                Kept entry{address, n.name, n.named, n.expiresAt, {}};
                for (const auto& l : n.lookups) entry.lookups.emplace_back(l.process, l.at);
                all.push_back(std::move(entry));
            }
    return all;
}

// Works in three steps under one lock: a small clean-up, the merge of the name into each address,
// then eviction down to the limit. Eviction comes last so that expired addresses have had a chance
// to make room.
LearnedHostTable::Update LearnedHostTable::learnAt(const std::string& name,
                                                   const std::vector<std::pair<asio::ip::address, TimePoint>>& expiries,
                                                   const std::vector<Lookup>& lookups, bool named, TimePoint at) {
    Update update;
    std::lock_guard lock(mutex_);
    // A few of the least recently learned that have expired go first, so that they are not
    // counted as evictions.
    for (auto* order : {&plainOrder_, &namedOrder_}) {
        // At most eight addresses per list are examined, which bounds the work of one answer. The
        // loop stops at the first address that still has a live name; expire does the full sweep.
        for (int i = 0; i < 8 && !order->empty(); ++i) {
            auto it = slots_.find(order->front());
            prune(it->first, it->second, at, update.removed);
            if (!it->second.names.empty()) {
                place(it, false);
                break;
            }
            erase(it);
        }
    }
    for (const auto& [address, expiresAt] : expiries) {
        auto [it, inserted] = slots_.try_emplace(address);
        auto& slot = it->second;
        if (inserted) {
            // A new slot starts with its flag false, so it must enter the plain list; place moves
            // it below if its name is a named one.
            slot.order = plainOrder_.insert(plainOrder_.end(), address);
        } else {
            // Pruning before the search means an expired entry of the same name is not found
            // again: the address then appears both in removed and in learned.
            prune(address, slot, at, update.removed);
        }
        // The name moves to the back: the newest answer names the address.
        Name entry{name, expiresAt, {}, named};
        auto found = std::find_if(slot.names.begin(), slot.names.end(), [&](const Name& n) { return n.name == name; });
        if (found == slot.names.end()) {
            update.learned.push_back(address);
        } else {
            // A shorter answer never cuts a name's time: with 300 seconds left, a new 60 second
            // answer leaves 300. The earlier lookups are carried over before the old entry is
            // erased.
            entry.expiresAt = std::max(expiresAt, found->expiresAt);
            entry.lookups = std::move(found->lookups);
            slot.names.erase(found);
        }
        for (const auto& lookup : lookups) {
            // The latest lookups stay: a process that looks again moves to the back, the oldest goes.
            std::erase_if(entry.lookups, [&](const Lookup& l) { return l.process == lookup.process; });
            entry.lookups.push_back(lookup);
            // With a limit of 4 and lookups by processes 1, 2, 3, 4, a repeat by 1 gives 2, 3, 4,
            // 1, and a lookup by 5 then gives 3, 4, 1, 5.
            if (entry.lookups.size() > limits_.maxProcessesPerName) entry.lookups.erase(entry.lookups.begin());
        }
        slot.names.push_back(std::move(entry));
        // Only one name was added, so removing one restores the limit. This does not count in
        // evictions_, which counts whole addresses.
        if (slot.names.size() > limits_.maxNamesPerAddress) {
            Removed gone{address, {std::move(slot.names.front().name)}, {}};
            slot.names.erase(slot.names.begin());
            for (const auto& n : slot.names) gone.live.push_back(n.name);
            update.removed.push_back(std::move(gone));
        }
        place(it, true);
    }
    bool evicted = false;
    // A new address can itself be the one to go. With room for two addresses and both holding
    // named names, a third learned under a plain name is alone in the plain list and leaves at
    // once.
    while (slots_.size() > limits_.maxAddresses) {
        // Addresses without a named name go first: they put nothing into the kernel's sets.
        auto& order = plainOrder_.empty() ? namedOrder_ : plainOrder_;
        auto it = slots_.find(order.front());
        Removed gone{it->first, {}, {}};
        // An address whose names have all expired is still removed and reported, but not counted
        // as an eviction.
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

// The callback runs with the mutex held, so it must not call back into this table. An address
// whose status changes goes to the end of its new list; the others keep their place.
void LearnedHostTable::rename(const std::function<bool(const std::string&)>& named) {
    std::lock_guard lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        for (auto& n : it->second.names) n.named = named(n.name);
        place(it, false);
    }
}

// Sweeps the whole table and shrinks the index only after the loop, since a rehash invalidates the
// iterators. With 1000 buckets the shrink happens below 250 addresses.
std::vector<LearnedHostTable::Removed> LearnedHostTable::expire() {
    std::vector<Removed> removed;
    const auto at = clock_.now();
    std::lock_guard lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
        prune(it->first, it->second, at, removed);
        if (it->second.names.empty()) {
            orderOf(it->second).erase(it->second.order);
            // Done by hand instead of through the erase helper, because the loop needs the
            // iterator that follows.
            it = slots_.erase(it);
        } else {
            place(it, false);
            ++it;
        }
    }
    // A flood's index would otherwise stay at its largest (cleared buckets are kept).
    if (slots_.bucket_count() > 64 && slots_.size() * 4 < slots_.bucket_count()) slots_.rehash(0);
    return removed;
}

LearnedHostTable::Choice LearnedHostTable::choose(const asio::ip::address& address, const ProcessOf& process) {
    auto at = clock_.now();
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(address);
        // Without a live named name the address is not captured for a name: nothing to decide.
        if (it == slots_.end() || !std::any_of(it->second.names.begin(), it->second.names.end(),
                                               [&](const Name& n) { return n.named && n.expiresAt > at; }))
            return {};
    }
    // Who connects is asked outside the lock.
    const auto connecting = process ? process() : std::nullopt;
    // The table may have changed while the lock was released, so the time and the slot are both
    // fetched again; nothing found in the first pass is reused.
    at = clock_.now();
    std::lock_guard lock(mutex_);
    auto it = slots_.find(address);
    if (it == slots_.end()) return {};
    const Name* newest = nullptr;
    const Name* lastOwn = nullptr;
    TimePoint lastLookup{};
    // Counts names, not lookups: learnAt keeps at most one lookup per process under each name.
    std::size_t own = 0;
    for (const auto& n : it->second.names) {
        if (n.expiresAt <= at) continue;
        newest = &n;
        if (!connecting) continue;
        for (const auto& l : n.lookups)
            if (l.process == *connecting) {
                ++own;
                if (!lastOwn || l.at >= lastLookup) {
                    lastOwn = &n;
                    lastLookup = l.at;
                }
            }
    }
    if (!newest) return {};
    // Suppose an address has live names a and b. A process that looked up only a gets a without
    // reading bytes; one that looked up both gets the later lookup, with its bytes to decide; one
    // that looked up neither gets a guess.
    if (own == 1) return {lastOwn->name, false, false};
    if (lastOwn) return {lastOwn->name, true, false};
    return {newest->name, true, true};
}
std::optional<LearnedHostTable::Answer> LearnedHostTable::answerOf(const LookupProcess& process,
                                                                   const asio::ip::address& address,
                                                                   const std::optional<std::string>& preferred) {
    const auto at = clock_.now();
    auto lookedUp = [&](const Name& n) {
        return n.expiresAt > at &&
               std::any_of(n.lookups.begin(), n.lookups.end(), [&](const Lookup& l) { return l.process == process; });
    };
    std::lock_guard lock(mutex_);
    auto it = slots_.find(address);
    if (it == slots_.end()) return std::nullopt;
    const Name* chosen = nullptr;
    TimePoint last{};
    for (const auto& n : it->second.names) {
        if (!lookedUp(n)) continue;
        // The preferred name counts only if this process looked it up for this address, and then
        // ends the search at once. Otherwise the latest lookup wins.
        if (preferred && n.name == *preferred) {
            chosen = &n;
            break;
        }
        for (const auto& l : n.lookups)
            if (l.process == process && (!chosen || l.at >= last)) {
                chosen = &n;
                last = l.at;
            }
    }
    if (!chosen) return std::nullopt;
    Answer answer{chosen->name, {}};
    // Scans the whole table under the lock. The address asked about is among the results, because
    // the chosen name has already passed the same test there.
    for (const auto& [other, slot] : slots_)
        for (const auto& n : slot.names)
            if (n.name == answer.name && lookedUp(n)) {
                answer.addresses.push_back(other);
                break;
            }
    return answer;
}

std::optional<std::string> LearnedHostTable::hostname(const asio::ip::address& address) {
    const auto at = clock_.now();
    std::lock_guard lock(mutex_);
    auto it = slots_.find(address);
    if (it == slots_.end()) return std::nullopt;
    for (auto n = it->second.names.rbegin(); n != it->second.names.rend(); ++n)
        if (n->expiresAt > at) return n->name;
    return std::nullopt;
}

// The name is compared exactly as stored, without folding.
std::vector<asio::ip::address> LearnedHostTable::addresses(std::string_view name) {
    const auto at = clock_.now();
    std::lock_guard lock(mutex_);
    std::vector<asio::ip::address> found;
    for (const auto& [address, slot] : slots_)
        for (const auto& n : slot.names)
            if (n.expiresAt > at && n.name == name) {
                found.push_back(address);
                break;
            }
    return found;
}

std::vector<std::string> LearnedHostTable::hostnames(const asio::ip::address& address) {
    const auto at = clock_.now();
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    auto it = slots_.find(address);
    if (it == slots_.end()) return names;
    for (const auto& n : it->second.names)
        if (n.expiresAt > at) names.push_back(n.name);
    return names;
}

std::vector<LearnedHostTable::Entry> LearnedHostTable::entries() {
    const auto at = clock_.now();
    std::lock_guard lock(mutex_);
    std::vector<Entry> all;
    all.reserve(slots_.size());
    std::vector<asio::ip::address> order;
    order.reserve(slots_.size());
    for (const auto& address : plainOrder_) order.push_back(address);
    for (const auto& address : namedOrder_) order.push_back(address);
    for (const auto& address : order) {
        const auto& slot = slots_.find(address)->second;
        Entry entry{address, {}, {}};
        // The remaining time is that of the longest-lived name: with 10 and 300 seconds left, the
        // entry reports 300000 milliseconds.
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

// Counts addresses whose names have expired but were not yet pruned, so it can exceed the number
// of entries returned.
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

// Index and lists are swapped out under one lock, so no other thread sees slots pointing into an
// emptied list. The eviction count is kept.
void LearnedHostTable::clear() {
    Slots slots;
    Order plain, named;
    {
        std::lock_guard lock(mutex_);
        slots.swap(slots_);
        plain.swap(plainOrder_);
        named.swap(namedOrder_);
    }
    // Freed outside the lock.
}

}  // namespace kv::netext
