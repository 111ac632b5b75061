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
#include <sys/types.h>

#include "platform/base/ClockTime.hpp"
#include "platform/base/HostName.hpp"
#include "platform/proc/AuditToken.hpp"

namespace kv::netext {

/// The process that looked a name up, or that connects: its pid and its start time, so that
/// a pid handed to another process names another process.
struct LookupProcess {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
    bool operator==(const LookupProcess&) const = default;
};

/// The process of a flow's audit token; its start time read from /proc when the token does not
/// carry it. Nothing without a token, or for a process that has gone.
std::optional<LookupProcess> lookupProcessOf(const std::optional<proc::AuditToken>& token);

/// Exact names and wildcard patterns (kv::hostname's fold and glob, as the rule engine's).
class HostPatterns {
public:
    /// A name, or a pattern when it holds "*" or "?"; empty names are ignored.
    void add(std::string_view hostOrPattern);
    bool empty() const { return exact_.empty() && wildcards_.empty(); }
    /// `foldedName`: a name kv::hostname::folded gave.
    bool matches(std::string_view foldedName) const;
    bool operator==(const HostPatterns&) const = default;

private:
    std::unordered_set<std::string> exact_;
    std::vector<std::pair<std::string, hostname::Glob>> wildcards_;  // folded pattern, its glob
};

/// What one DNS answer says: the name asked, the names of its CNAME chain in order, and the
/// A and AAAA addresses of the chain with their TTLs (seconds); and who asked.
struct ResolvedAddresses {
    std::vector<std::string> names;  // the name asked first
    std::vector<std::pair<asio::ip::address, std::uint32_t>> addresses;
    std::optional<LookupProcess> process;  // the querying process; nothing: unknown
};

struct LearnedHostLimits {
    std::chrono::seconds ttlFloor{60};
    std::chrono::seconds ttlCeiling{86400};
    std::size_t maxAddresses = 65536;
    std::size_t maxNamesPerAddress = 8;
    std::size_t maxProcessesPerName = 4;
};

/// Address → host names, each name with its own expiry and the processes that looked it up
/// (the latest `maxProcessesPerName`). A name is `named` when a capture rule names it: only
/// those put an address into the kernel's sets; the others tell connections to the address
/// apart. Bounded: past `maxAddresses` an address goes, the least recently learned of those
/// without a named name first. Every name that leaves is reported (by `learn` or `expire`),
/// so that the kernel's sets can follow the table exactly. Thread-safe.
class LearnedHostTable {
public:
    /// `clock` (the program's, which outlives the table) ages the entries.
    LearnedHostTable(LearnedHostLimits limits, const kv::Clock& clock);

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
    /// `process` (nothing: unknown). `named`: a capture rule names it.
    Update learn(const std::string& name, const std::vector<std::pair<asio::ip::address, std::uint32_t>>& addresses,
                 std::optional<LookupProcess> process = std::nullopt, bool named = true);
    using TimePoint = kv::MonotonicTime;
    /// One name of one address with its expiry and lookups, as a restarted run takes it over.
    struct Kept {
        asio::ip::address address;
        std::string name;
        bool named = true;
        TimePoint expiresAt{};
        std::vector<std::pair<LookupProcess, TimePoint>> lookups;  // oldest first
    };
    /// Every live name of every address, the least recently learned address first.
    std::vector<Kept> kept();
    /// Learns what an earlier run kept, as `learn` would have (a later expiry wins, lookups
    /// join); the limits hold as for `learn`.
    void restore(const Kept& kept);

    /// Marks again which names the capture rules name (after new rules were loaded).
    void rename(const std::function<bool(const std::string&)>& named);
    /// Drops every name whose time ran out; the index shrinks when most addresses have left.
    std::vector<Removed> expire();

    /// What decides the host name of a connection to the address from `process` (asked only
    /// when the address has a live named name).
    struct Choice {
        /// The name; with `readFirstBytes`, the one to use when the connection's own bytes name
        /// no host: the name the process looked up last, else the newest.
        std::optional<std::string> name;
        /// The process did not look up exactly one of the address's live names: its bytes decide.
        bool readFirstBytes = false;
        /// `name` is none the process looked up (the newest learned name).
        bool guessed = false;
    };
    using ProcessOf = std::function<std::optional<LookupProcess>()>;
    Choice choose(const asio::ip::address& address, const ProcessOf& process);

    /// What `process` learned from its own DNS answers for a name of `address`: the name (the
    /// `preferred` one where the process looked it up for this address, else the one it looked up
    /// last) and every live address those answers gave for it, `address` among them.
    struct Answer {
        std::string name;
        std::vector<asio::ip::address> addresses;
    };
    /// None: the process looked up none of the address's live names.
    std::optional<Answer> answerOf(const LookupProcess& process, const asio::ip::address& address,
                                   const std::optional<std::string>& preferred = std::nullopt);

    /// The newest live name of the address.
    std::optional<std::string> hostname(const asio::ip::address& address);
    /// Every live address learned for the name (a scan of the table).
    std::vector<asio::ip::address> addresses(std::string_view name);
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
    struct Lookup {
        LookupProcess process;
        TimePoint at;
    };
    struct Name {
        std::string name;
        TimePoint expiresAt;
        std::vector<Lookup> lookups;  // oldest first
        bool named = true;
    };
    using Order = std::list<asio::ip::address>;
    struct Slot {
        std::vector<Name> names;  // oldest learned first
        Order::iterator order;
        bool named = false;  // in namedOrder_, else in plainOrder_
    };
    struct Hash {
        std::size_t operator()(const asio::ip::address& a) const;
    };
    using Slots = std::unordered_map<asio::ip::address, Slot, Hash>;

    Update learnAt(const std::string& name, const std::vector<std::pair<asio::ip::address, TimePoint>>& expiries,
                   const std::vector<Lookup>& lookups, bool named, TimePoint at);
    /// Moves the expired names of the slot into `removed` (when there are any).
    static void prune(const asio::ip::address& address, Slot& slot, TimePoint now, std::vector<Removed>& removed);
    void erase(Slots::iterator it);
    /// Moves the slot to the end of the order its names put it in (`touch`), or keeps its place
    /// while it stays in the same order.
    void place(Slots::iterator it, bool touch);
    Order& orderOf(const Slot& slot) { return slot.named ? namedOrder_ : plainOrder_; }

    LearnedHostLimits limits_;
    const kv::Clock& clock_;
    std::mutex mutex_;
    Slots slots_;
    Order plainOrder_, namedOrder_;  // least recently learned first
    std::uint64_t evictions_ = 0;
};

}  // namespace kv::netext
