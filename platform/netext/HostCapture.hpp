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

/// What one DNS answer says: the name asked, the names of its CNAME chain in order, and the
/// A and AAAA addresses of the chain with their TTLs (seconds); and who asked.
struct ResolvedAddresses {
    std::vector<std::string> names;  // the name asked first
    std::vector<std::pair<asio::ip::address, std::uint32_t>> addresses;
    std::string application;  // executable file name of the querying process; empty: unknown
};

struct LearnedHostLimits {
    std::chrono::seconds ttlFloor{60};
    std::chrono::seconds ttlCeiling{86400};
    std::size_t maxAddresses = 65536;
    std::size_t maxNamesPerAddress = 8;
    std::size_t maxApplicationsPerName = 4;
};

/// Address → host names, each name with its own expiry and the applications that looked it
/// up. Bounded: past `maxAddresses` the least recently learned address goes. Every name that
/// leaves is reported (by `learn` or `expire`), so that the kernel's sets can follow the
/// table exactly. Thread-safe.
class LearnedHostTable {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// `clock` gives the monotonic time of the entries' ages.
    LearnedHostTable(LearnedHostLimits limits, Clock clock);

    /// Names that left an address, and the names it still has.
    struct Removed {
        asio::ip::address address;
        std::vector<std::string> names;
        std::vector<std::string> live;
    };
    struct Update {
        /// Addresses that did not have the name (or only an expired one): the kernel's sets of
        /// the name's classes must hold them.
        std::vector<asio::ip::address> learned;
        /// Names that left: expired ones found on the way, and addresses pushed out by the bound.
        std::vector<Removed> removed;
        /// Of them, live addresses pushed out by the bound.
        std::size_t evicted = 0;
    };
    /// Remembers `name` for each address, for its TTL clamped to the limits, as looked up by
    /// `application` (empty: unknown). `onlyKnown`: only for addresses that have a live name.
    Update learn(const std::string& name, const std::vector<std::pair<asio::ip::address, std::uint32_t>>& addresses,
                 std::string_view application = {}, bool onlyKnown = false);
    /// Drops every name whose time ran out; the index shrinks when most addresses have left.
    std::vector<Removed> expire();

    /// What decides the host name of a connection to the address from `application` (asked
    /// only when the address has more than one live name).
    struct Choice {
        /// The name; with `readFirstBytes`, the one to use when the connection's own bytes name
        /// no host: the name the application looked up last, else the newest.
        std::optional<std::string> name;
        /// More than one name remains after preferring the application's own lookups.
        bool readFirstBytes = false;
    };
    Choice choose(const asio::ip::address& address, const std::function<std::string()>& application);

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
    /// Buckets of the address index: they shrink when most addresses have left.
    std::size_t buckets();
    /// Addresses pushed out by the bound so far.
    std::uint64_t evictions();
    /// Forgets everything and frees what the table held.
    void clear();

    std::chrono::seconds clampTTL(std::uint32_t ttl) const;

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Lookup {
        std::string application;
        TimePoint at;
    };
    struct Name {
        std::string name;
        TimePoint expiresAt;
        std::vector<Lookup> lookups;  // oldest first
    };
    struct Slot {
        std::vector<Name> names;  // oldest learned first
        std::list<asio::ip::address>::iterator order;
    };
    struct Hash {
        std::size_t operator()(const asio::ip::address& a) const;
    };
    using Slots = std::unordered_map<asio::ip::address, Slot, Hash>;

    TimePoint now() const;
    /// Moves the expired names of the slot into `removed` (when there are any).
    static void prune(const asio::ip::address& address, Slot& slot, TimePoint now, std::vector<Removed>& removed);
    void erase(Slots::iterator it);

    LearnedHostLimits limits_;
    Clock clock_;
    std::mutex mutex_;
    Slots slots_;
    std::list<asio::ip::address> order_;  // least recently learned first
    std::uint64_t evictions_ = 0;
};

}  // namespace kv::netext
