#pragma once

#include "platform/base/ClockTime.hpp"
#include "platform/base/FakeAddresses.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv::ext {

/// Trims white space and line breaks, then "." from both ends, and lower-cases ASCII
/// letters: " Mail.Host.TEST. " → "mail.host.test".
std::string normalizeHostname(std::string_view hostname);

/// The table of fake addresses: one address of 198.18.0.1..198.19.255.254 per host name,
/// and back. Entries live 1800 s from their last answer. Thread-safe (one lock); lookups
/// are O(1), and each call removes at most a bounded number of expired entries.
class DNSRuntimeResolver {
public:
    using TimePoint = kv::MonotonicTime;

    static constexpr std::chrono::seconds ttl{1800};
    static constexpr std::uint32_t baseIPv4 = fakeaddress::network;  // 198.18.0.0
    static constexpr std::uint32_t maxHostCount = 131070;   // offsets 1..131070

    /// `clock` (the program's, which outlives the table) ages the entries; `startOffset`
    /// (1..maxHostCount) is the first offset tried, random when absent or out of range.
    explicit DNSRuntimeResolver(const kv::Clock& clock, std::optional<std::uint32_t> startOffset = std::nullopt);

    DNSRuntimeResolver(const DNSRuntimeResolver&) = delete;
    DNSRuntimeResolver& operator=(const DNSRuntimeResolver&) = delete;

    /// The fake address of the normalised name, allocated when it has none; a live entry
    /// has its lifetime renewed. Nothing when every address is in use.
    std::optional<std::string> fakeIP(std::string_view hostname);
    /// The same as an address, most significant byte first; a name that has its address
    /// already costs no allocation.
    std::optional<std::uint32_t> fakeAddress(std::string_view hostname);

    /// The normalised name of a live fake address; the text must be the address exactly as
    /// handed out (no blanks, no leading zeros).
    std::optional<std::string> hostname(std::string_view fakeIP);

    /// Number of live entries.
    std::size_t size();

    /// A live entry, as a restarted extension takes it over.
    struct Entry {
        std::string hostname;
        std::uint32_t address = 0;  // most significant byte first
        TimePoint expiresAt{};
    };
    /// Every live entry.
    std::vector<Entry> entries();
    /// Called after each answer, outside the lock, with the entry it gave. Set before use.
    void observe(std::function<void(const Entry&)> observer) { observer_ = std::move(observer); }
    /// Takes over the entries of an earlier run; those that have expired, that this table could
    /// not have made (an address outside the pool, a name not normalised), or whose name or
    /// address is in use already are left out, and none lives longer than `ttl` from now. How
    /// many were taken.
    std::size_t restore(std::vector<Entry> entries);

private:
    // slots_[offset] holds the entry of baseIPv4 + offset. The used slots form a circular
    // doubly-linked list through slot 0, ordered by expiry (oldest first), so expiry pops
    // from the front and a renewal moves a slot to the back. An expired entry not yet
    // swept counts as absent.
    struct Slot {
        const std::string* hostname = nullptr;  // key in hostnameToOffset_; null when free
        TimePoint expiresAt{};
        std::uint32_t prev = 0;
        std::uint32_t next = 0;
    };

    TimePoint now() const;
    void purgeExpiredEntries(TimePoint now, std::size_t limit);
    void removeEntry(std::uint32_t offset);
    std::optional<std::uint32_t> allocateFakeIP();
    void link(std::uint32_t offset, TimePoint expiresAt);
    void unlink(std::uint32_t offset);
    void setUsed(std::uint32_t offset, bool used);

    const kv::Clock& clock_;
    std::function<void(const Entry&)> observer_;
    std::mutex lock_;
    std::uint32_t nextOffset_;
    std::size_t entryCount_ = 0;  // used slots, expired ones not yet swept included
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> hostnameToOffset_;
    struct FreeSlots {
        void operator()(Slot* slots) const;
    };
    // Zeroed by the allocator: the pages of slots never used stay unmapped.
    std::unique_ptr<Slot[], FreeSlots> slots_;
    std::vector<std::uint64_t> used_;  // one bit per offset, for the allocation scan
};

}  // namespace kv::ext
