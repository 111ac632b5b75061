/*
 * Hands out fake IPv4 addresses for host names and finds the name again from the address. An
 * address is baseIPv4 plus an offset, and that offset indexes the slot array and the bitmap of
 * taken offsets, while a map leads from name to offset. Slots in use also form a circular list in
 * expiry order with slot 0 as its head, so expired entries are found at the front. Map, slot,
 * bitmap, list and entry count must change together, under lock_.
 */
#include "extension/dns/DNSRuntimeResolver.hpp"

#include "platform/base/Clock.hpp"

#include "extension/dns/DNSMessage.hpp"
#include "platform/base/HostName.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <new>
#include <random>
#include <type_traits>

namespace kv::ext {

namespace {

constexpr std::uint32_t wordBits = 64;
constexpr std::uint32_t slotCount = DNSRuntimeResolver::maxHostCount + 2;  // with .0 and the broadcast
constexpr std::size_t sweepBudget = 256;  // expired entries removed per call at most

}  // namespace

std::string normalizeHostname(std::string_view hostname) { return hostname::dnsLowered(hostname::trimmed(hostname)); }

// The slots come from calloc, so they must go back through free, not delete[].
void DNSRuntimeResolver::FreeSlots::operator()(Slot* slots) const { std::free(slots); }

namespace {

template <typename Slot, typename Deleter>
std::unique_ptr<Slot[], Deleter> zeroedSlots(std::size_t count) {
    // A zeroed slot is a free one (no name, no expiry, no links).
    static_assert(std::is_trivially_copyable_v<Slot> && std::is_trivially_destructible_v<Slot>);
    // calloc leaves a large block's untouched pages unmapped, where a vector writes them all.
    auto* slots = static_cast<Slot*>(std::calloc(count, sizeof(Slot)));
    if (!slots) throw std::bad_alloc();
    return std::unique_ptr<Slot[], Deleter>(slots);
}

}  // namespace

// The bitmap size is rounded up to whole words: 65 slots would need 2. A start offset outside
// 1..maxHostCount is ignored in favour of a random one.
DNSRuntimeResolver::DNSRuntimeResolver(const kv::Clock& clock, std::optional<std::uint32_t> startOffset)
    : clock_(clock), slots_(zeroedSlots<Slot, FreeSlots>(slotCount)), used_((slotCount + wordBits - 1) / wordBits, 0) {
    if (startOffset && *startOffset >= 1 && *startOffset <= maxHostCount) {
        nextOffset_ = *startOffset;
    } else {
        std::random_device device;
        nextOffset_ = std::uniform_int_distribution<std::uint32_t>(1, maxHostCount)(device);
    }
    // The network address and the broadcast address are never handed out.
    setUsed(0, true);
    setUsed(maxHostCount + 1, true);
}

DNSRuntimeResolver::TimePoint DNSRuntimeResolver::now() const { return clock_.now(); }

std::optional<std::string> DNSRuntimeResolver::fakeIP(std::string_view hostname) {
    const auto address = fakeAddress(hostname);
    if (!address) return std::nullopt;
    return ipv4String(*address);
}

// Each successful call renews the name's expiry to now plus ttl, so a name that keeps being asked
// for keeps its address.
std::optional<std::uint32_t> DNSRuntimeResolver::fakeAddress(std::string_view hostname) {
    // The normalised name in a stack buffer when it fits one: the lookup allocates nothing.
    std::array<char, 256> buffer;
    std::string longName;
    std::string_view key = hostname::trimmed(hostname);
    if (key.size() <= buffer.size()) {
        key = hostname::dnsLoweredInto(key, buffer);
    } else {
        longName = hostname::dnsLowered(key);
        key = longName;
    }
    std::uint32_t offset = 0;
    std::optional<Entry> given;
    {
        std::lock_guard guard(lock_);
        const TimePoint t = now();
        purgeExpiredEntries(t, sweepBudget);
        auto it = hostnameToOffset_.find(key);
        // The sweep stops after sweepBudget entries, so this one may be expired and still present.
        // It is removed and treated as new, and may get another address.
        if (it != hostnameToOffset_.end() && slots_[it->second].expiresAt <= t) {
            removeEntry(it->second);
            it = hostnameToOffset_.end();
        }
        if (it != hostnameToOffset_.end()) {
            offset = it->second;
            // Moving the entry to the back keeps the list in expiry order.
            unlink(offset);
            link(offset, t + ttl);
        } else {
            // Empty only when no address is free; if the pool was full of entries with any
            // expired, the sweep above has already released some.
            const auto free = allocateFakeIP();
            if (!free) return std::nullopt;
            offset = *free;
            auto inserted = hostnameToOffset_.emplace(std::string(key), offset).first;
            // The slot points at the map's own key, so the name is stored once. This relies on the
            // key staying in place until the entry is erased.
            slots_[offset].hostname = &inserted->first;
            setUsed(offset, true);
            ++entryCount_;
            link(offset, t + ttl);
        }
        // Copied under the lock because the slot may change once it is released. The observer runs
        // after that, so a slow one does not hold up other lookups.
        if (observer_) given = Entry{*slots_[offset].hostname, baseIPv4 + offset, slots_[offset].expiresAt};
    }
    if (given) observer_(*given);
    return baseIPv4 + offset;
}

std::optional<std::string> DNSRuntimeResolver::hostname(std::string_view fakeIP) {
    const auto address = parseIPv4Address(fakeIP);
    // Testing against baseIPv4 first keeps the unsigned subtraction from wrapping.
    if (!address || *address <= baseIPv4 || *address - baseIPv4 > maxHostCount) return std::nullopt;
    // The parser also accepts pieces such as "007" or "+7"; comparing with the canonical text
    // rejects them.
    if (ipv4String(*address) != fakeIP) return std::nullopt;  // exact text only
    const std::uint32_t offset = *address - baseIPv4;
    std::lock_guard guard(lock_);
    const TimePoint t = now();
    purgeExpiredEntries(t, sweepBudget);
    const Slot& slot = slots_[offset];
    if (!slot.hostname) return std::nullopt;
    if (slot.expiresAt <= t) {
        removeEntry(offset);
        return std::nullopt;
    }
    return *slot.hostname;
}

// The limit covers every possible entry, so the count holds no expired ones.
std::size_t DNSRuntimeResolver::size() {
    std::lock_guard guard(lock_);
    purgeExpiredEntries(now(), maxHostCount);
    return entryCount_;
}

// Walks from the list head until it is back at slot 0, giving the oldest expiry first. Expired
// entries are skipped but not removed.
std::vector<DNSRuntimeResolver::Entry> DNSRuntimeResolver::entries() {
    std::vector<Entry> all;
    std::lock_guard guard(lock_);
    const TimePoint t = now();
    for (std::uint32_t offset = slots_[0].next; offset != 0; offset = slots_[offset].next)
        if (slots_[offset].expiresAt > t)
            all.push_back({*slots_[offset].hostname, baseIPv4 + offset, slots_[offset].expiresAt});
    return all;
}

// Skips entries that are out of range, expired, not normalised, or clash with a name or address
// already held, and returns how many it took. The observer is not told.
std::size_t DNSRuntimeResolver::restore(std::vector<Entry> entries) {
    // The expiry list is kept in order: the entries go in oldest first.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.expiresAt < b.expiresAt; });
    std::size_t taken = 0;
    std::lock_guard guard(lock_);
    const TimePoint t = now();
    for (auto& entry : entries) {
        const std::uint32_t offset = entry.address - baseIPv4;
        // The range tests must stay ahead of slots_[offset]: an address below baseIPv4 wraps to a
        // large offset.
        if (entry.address <= baseIPv4 || offset > maxHostCount || entry.expiresAt <= t || entry.hostname.empty() ||
            entry.hostname.size() > 255 || normalizeHostname(entry.hostname) != entry.hostname ||
            slots_[offset].hostname || hostnameToOffset_.contains(entry.hostname))
            continue;
        auto inserted = hostnameToOffset_.emplace(std::move(entry.hostname), offset).first;
        slots_[offset].hostname = &inserted->first;
        setUsed(offset, true);
        ++entryCount_;
        // Capped so that a restored entry never outlives one handed out now.
        link(offset, std::min(entry.expiresAt, t + ttl));
        ++taken;
    }
    return taken;
}

// Removes expired entries from the front of the expiry list, at most `limit` of them, so
// one call never stalls on a large batch; lookups treat the rest as gone.
void DNSRuntimeResolver::purgeExpiredEntries(TimePoint t, std::size_t limit) {
    // Stopping at the first unexpired entry is enough because the list is in expiry order.
    for (std::uint32_t offset = slots_[0].next; limit > 0 && offset != 0 && slots_[offset].expiresAt <= t;
         offset = slots_[0].next, --limit) {
        removeEntry(offset);
    }
}

// The name is read through the slot before the erase destroys it; the pointer is cleared right
// after, which also marks the slot free.
void DNSRuntimeResolver::removeEntry(std::uint32_t offset) {
    Slot& slot = slots_[offset];
    unlink(offset);
    hostnameToOffset_.erase(hostnameToOffset_.find(*slot.hostname));
    slot.hostname = nullptr;
    setUsed(offset, false);
    --entryCount_;
}

// Round robin from nextOffset_: the first free offset at or after it, wrapping to 1.
std::optional<std::uint32_t> DNSRuntimeResolver::allocateFakeIP() {
    if (entryCount_ >= maxHostCount) return std::nullopt;
    auto firstFree = [this](std::uint32_t from) -> std::optional<std::uint32_t> {
        for (std::uint32_t w = from / wordBits; w < used_.size(); ++w) {
            std::uint64_t taken = used_[w];
            // Hides offsets before the start. From 70, word 1 gets bits 0 to 5 set, so the lowest
            // clear bit can be 6, giving 64 + 6 = 70.
            if (w == from / wordBits) taken |= (std::uint64_t{1} << (from % wordBits)) - 1;
            if (~taken != 0) return w * wordBits + static_cast<std::uint32_t>(std::countr_zero(~taken));
        }
        return std::nullopt;
    };
    auto offset = firstFree(nextOffset_);
    // Padding bits past the last slot are clear, so a hit above maxHostCount means the end was
    // reached, and the search restarts at 1.
    if (!offset || *offset > maxHostCount) offset = firstFree(1);
    if (!offset || *offset > maxHostCount) return std::nullopt;
    nextOffset_ = *offset < maxHostCount ? *offset + 1 : 1;
    return offset;
}

// Appends at the back of the expiry list. The back never expires before the entries ahead
// of it, even if the clock was stepped back.
void DNSRuntimeResolver::link(std::uint32_t offset, TimePoint expiresAt) {
    const std::uint32_t last = slots_[0].prev;
    // With the back expiring at 100, a new expiry of 90 becomes 100.
    if (last != 0) expiresAt = std::max(expiresAt, slots_[last].expiresAt);
    Slot& slot = slots_[offset];
    slot.expiresAt = expiresAt;
    slot.prev = last;
    slot.next = 0;
    // In an empty list `last` is 0, so this sets the head's own link without a special case.
    slots_[last].next = offset;
    slots_[0].prev = offset;
}

void DNSRuntimeResolver::unlink(std::uint32_t offset) {
    Slot& slot = slots_[offset];
    slots_[slot.prev].next = slot.next;
    slots_[slot.next].prev = slot.prev;
    slot.prev = slot.next = 0;
}

void DNSRuntimeResolver::setUsed(std::uint32_t offset, bool used) {
    const std::uint64_t bit = std::uint64_t{1} << (offset % wordBits);
    if (used) {
        used_[offset / wordBits] |= bit;
    } else {
        used_[offset / wordBits] &= ~bit;
    }
}

}  // namespace kv::ext
