#pragma once
// The addresses that DNS answers give for the hosts the capture rules name: learned into the
// table at once, and into the kernel's host sets in batches, one nftables transaction for
// every learning queued since the last.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/CaptureRuleSet.hpp"
#include "platform/netext/Handover.hpp"
#include "platform/netext/HostCapture.hpp"

namespace kv::netext {

class NftablesRules;

class HostLearning {
public:
    /// `toKernel`: learnings also go to the kernel's sets (flush); else only to the table.
    /// `clock` (the program's) ages the learned names.
    HostLearning(LearnedHostLimits limits, bool toKernel, const kv::Clock& clock);

    // ---- any thread ---------------------------------------------------------------------------

    /// Whether the published rules name hosts.
    bool capturesHostNames() const { return hostsCaptured_.load(std::memory_order_acquire); }
    /// The newest live host name learned for the address.
    std::optional<std::string> hostname(const asio::ip::address& address) { return table_.hostname(address); }
    /// The live addresses learned for the host name.
    std::vector<asio::ip::address> addresses(const std::string& name) { return table_.addresses(name); }
    /// The addresses `process`'s own DNS answers gave for a name of `address`.
    std::optional<LearnedHostTable::Answer> answerOf(const LookupProcess& process, const asio::ip::address& address,
                                                     const std::optional<std::string>& preferred) {
        return table_.answerOf(process, address, preferred);
    }
    /// What decides the name of a connection to the address from `process`.
    LearnedHostTable::Choice choose(const asio::ip::address& address, const LearnedHostTable::ProcessOf& process) {
        return table_.choose(address, process);
    }
    /// Whether the rules capture the application's TCP to `port` at every address (rules that
    /// name it and hosts): its connections are named by their first bytes. `lowerName`: the
    /// executable's file name, lower-cased as the rule engine compares it.
    bool capturesEveryAddress(std::string_view lowerName, std::uint16_t port);
    /// Whether a rule targets the host name.
    bool targets(std::string_view name);
    /// Learns the answer's addresses for the first name of its chain that a rule names (the
    /// name asked, when a rule names it; when none does, the name asked, which selects nothing). `done` runs once the kernel selects them: at once when
    /// nothing goes to the kernel, else after the flush that `scheduleFlush` is asked to run
    /// (once for each batch).
    void learn(ResolvedAddresses resolved, std::function<void()> done, const std::function<void()>& scheduleFlush);
    /// From now on learnings go to the table only; the queued ones are dropped and their
    /// `done` runs here. Call once the thread that flushes has ended.
    void close();

    /// Each learning is also passed to `to` as records (one per address), before its `done`
    /// runs: a restarted run takes them over (Handover). Set before the first learning.
    void record(std::function<void(std::string_view record)> to) { recorder_ = std::move(to); }
    /// What is learned now, as records.
    std::vector<std::string> records();
    /// Learns the records an earlier run handed over. A record that does not read rejects them
    /// all (`why` says which); expired ones are left out, expiries beyond the ceiling shortened.
    /// Before the first apply. How many were taken.
    std::optional<std::size_t> restore(const HandedOverRecords& records, std::string& why);

    // ---- the rules thread -----------------------------------------------------------------------

    /// What learning matches names against, after the rules with these classes were loaded.
    void publish(const std::vector<HostCaptureClass>& classes);
    /// The learned addresses whose names the classes name, for a table being loaded.
    std::vector<HostElement> elementsFor(const std::vector<HostCaptureClass>& classes);
    /// Every learning queued so far into `rules` (none: the rules are not loaded) in one
    /// transaction; then their `done` run.
    void flush(NftablesRules* rules);
    /// Names whose time ran out leave the table, and their addresses leave `rules`' sets where no
    /// live name keeps them (the kernel's elements have no timeout of their own: the table
    /// alone says what is live). False when nothing is left to expire.
    bool expire(NftablesRules* rules);
    /// How often `expire` runs while something is learned.
    std::chrono::milliseconds expiryInterval() const;
    /// The rules were removed: no host is captured and nothing learned is kept.
    void clear();

private:
    struct Pending {
        std::string name;
        LearnedHostTable::Update update;
    };
    /// Counts what the bound pushed out; one line at most every 10 s (`now`: at once) with
    /// the count since the last line. Called with 0, it reports what is still untold.
    void noteEvictions(std::size_t count, bool now = false);
    /// The kernel's sets follow the table's changes, in order, in one transaction.
    void change(NftablesRules& rules, const std::vector<Pending>& changes);

    const bool toKernel_;
    const kv::Clock& clock_;
    std::function<void(std::string_view)> recorder_;
    LearnedHostTable table_;
    std::vector<HostCaptureClass> loaded_;  // rules thread

    std::mutex classesMutex_;
    std::shared_ptr<const std::vector<HostCaptureClass>> classes_;
    std::atomic<bool> hostsCaptured_{false};

    std::mutex pendingMutex_;
    std::vector<Pending> pending_;
    std::vector<std::function<void()>> waiters_;
    bool flushScheduled_ = false;
    bool closed_ = false;

    std::atomic<std::uint64_t> evictionsUnreported_{0};
    static constexpr std::int64_t kNeverLogged = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> lastEvictionLog_{kNeverLogged};  // the clock's ticks
    std::size_t maxAddresses_;
    std::chrono::seconds ttlFloor_;
    std::chrono::seconds ttlCeiling_;
    std::size_t maxProcessesPerName_;
};

}  // namespace kv::netext
