#pragma once
// Capture by host name: the kernel matches addresses only, so the addresses come from the DNS
// answers the extension forwards. Host patterns of the capture rules, the addresses learned
// for them (address → host names, with expiry, bounded), and what one answer teaches.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/ip/address.hpp>

namespace kv::netext {

/// Trims blanks, then "." from both ends, and lower-cases ASCII letters.
std::string foldHostName(std::string_view name);

/// Whole-name glob on folded names: "*" any run (dots included), "?" one character.
bool globMatches(std::string_view pattern, std::string_view name);

/// Exact names and wildcard patterns, folded.
class HostPatterns {
public:
    /// A name, or a pattern when it holds "*" or "?"; empty names are ignored.
    void add(std::string_view hostOrPattern);
    bool empty() const { return exact_.empty() && wildcards_.empty(); }
    bool matches(std::string_view foldedName) const;
    bool operator==(const HostPatterns&) const = default;

private:
    std::unordered_set<std::string> exact_;
    std::vector<std::string> wildcards_;
};

/// What one DNS answer says: the question name, the names of its CNAME chain in order, and
/// the A and AAAA addresses of the chain with their TTLs (seconds).
struct ResolvedAddresses {
    std::vector<std::string> names;  // question first
    std::vector<std::pair<asio::ip::address, std::uint32_t>> addresses;
};

struct LearnedHostLimits {
    std::chrono::seconds ttlFloor{60};
    std::chrono::seconds ttlCeiling{86400};
    std::size_t maxAddresses = 65536;
    std::size_t maxNamesPerAddress = 8;
};

/// Address → host names, each name with its own expiry; the newest live name answers.
/// Bounded: past `maxAddresses` the least recently learned address goes. Thread-safe.
class LearnedHostTable {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LearnedHostTable(LearnedHostLimits limits = {}, Clock clock = {});

    struct Learned {
        asio::ip::address address;
        std::chrono::seconds timeout;  // until the address's last name expires
    };
    struct Evicted {
        asio::ip::address address;
        std::vector<std::string> names;
    };
    struct Update {
        /// New addresses, addresses with a name they did not have, and addresses whose
        /// remaining time was under half the new one: what the kernel's sets must be told.
        std::vector<Learned> learned;
        std::vector<Evicted> evicted;  // pushed out by the bound
    };
    /// Remembers `name` for each address, for its TTL clamped to the limits.
    Update learn(const std::string& name, const std::vector<std::pair<asio::ip::address, std::uint32_t>>& addresses);

    /// The newest live name of the address.
    std::optional<std::string> hostname(const asio::ip::address& address);
    /// Every live name of the address, oldest first.
    std::vector<std::string> hostnames(const asio::ip::address& address);
    /// Every live address with its remaining time and names (oldest name first).
    struct Entry {
        asio::ip::address address;
        std::chrono::milliseconds remaining;
        std::vector<std::string> names;
    };
    std::vector<Entry> entries();

    std::size_t size();
    /// Addresses pushed out by the bound so far.
    std::uint64_t evictions();
    void clear();

    std::chrono::seconds clampTTL(std::uint32_t ttl) const;

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Name {
        std::string name;
        TimePoint expiresAt;
    };
    struct Slot {
        std::vector<Name> names;  // oldest learned first
        TimePoint expiresAt{};    // the latest of the names
        std::list<asio::ip::address>::iterator order;
    };
    struct Hash {
        std::size_t operator()(const asio::ip::address& a) const;
    };

    TimePoint now() const;
    /// Drops expired names of the slot; false when none is left.
    static bool prune(Slot& slot, TimePoint now);
    void erase(std::unordered_map<asio::ip::address, Slot, Hash>::iterator it);

    LearnedHostLimits limits_;
    Clock clock_;
    std::mutex mutex_;
    std::unordered_map<asio::ip::address, Slot, Hash> slots_;
    std::list<asio::ip::address> order_;  // least recently learned first
    std::uint64_t evictions_ = 0;
};

}  // namespace kv::netext
