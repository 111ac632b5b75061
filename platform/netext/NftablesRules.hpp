#pragma once
// Loads the capture table into the kernel through libnftables (one transaction per load) and
// removes it again, with the policy routing that UDP capture needs.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/async/Error.hpp"
#include "platform/netext/CaptureRuleSet.hpp"

struct nft_ctx;

namespace kv::netext {

/// Error domain of the capture layer.
inline constexpr const char* kCaptureErrorDomain = "KestrelvaneCapture";
enum class CaptureErrorCode : int {
    rules = 1,        // nftables refused the ruleset
    routing = 2,      // policy routing could not be set up
    listener = 3,     // a capture socket could not be opened
    tableInUse = 4,   // another running process holds the table
    notRunning = 5,
    busy = 6,
    timedOut = 7,
};
kv::Error captureError(CaptureErrorCode code, std::string description);

struct NftablesCaptureOptions {
    std::string tableName = "kestrelvane";
    std::uint32_t divertMark = 0x6b760002;  // UDP on its way to the TPROXY socket
    std::uint32_t routeTable = 27510;
    std::uint32_t routePriority = 27510;
};

/// One libnftables context. The table it loads is owned by the context's netlink socket, so
/// the kernel deletes it when the context is freed or the process dies. Not thread-safe;
/// create and use it in the network namespace it manages.
class NftablesRules {
public:
    explicit NftablesRules(NftablesCaptureOptions options);
    ~NftablesRules();
    NftablesRules(const NftablesRules&) = delete;
    NftablesRules& operator=(const NftablesRules&) = delete;

    /// Deletes a table of the same name and the divert routing left by an earlier run; with
    /// `keepRouting` the routing stays (a table another descriptor holds still diverts).
    std::optional<kv::Error> removeStale(bool keepRouting = false);
    /// Replaces the whole table in one transaction, with `learned` in the host sets.
    std::optional<kv::Error> load(const CaptureRuleSet& rules, const CaptureRulesetConfig& config,
                                  const std::vector<HostElement>& learned = {});
    /// Adds and deletes elements of the host sets in one transaction. Should that fail (an
    /// element to delete has expired meanwhile), the additions go alone and each deletion
    /// on its own; the error of the additions is returned.
    std::optional<kv::Error> changeHostElements(const std::vector<HostElement>& added,
                                                const std::vector<HostElement>& deleted);
    /// Captures no new connection or datagram while the connections already redirected keep
    /// their address translation (the connection tracking they depend on stays in use), until
    /// the table goes.
    std::optional<kv::Error> closeToNewConnections();
    /// Deletes the table and the divert routing.
    std::optional<kv::Error> remove();
    bool tableExists();
    const NftablesCaptureOptions& options() const { return options_; }
    /// The netlink socket that owns the loaded table (whoever holds a duplicate keeps the table
    /// alive), or -1 when it cannot be told apart. Ask after a load.
    int ownerDescriptor() const;

private:
    std::optional<std::string> run(const std::string& script);  // error text on failure

    NftablesCaptureOptions options_;
    nft_ctx* context_ = nullptr;
    std::set<int> otherNetfilterSockets_;  // open before the context was made
    int owner_ = -1;                       // the context's own, when it opened it at once
    bool routing4_ = false;
    bool routing6_ = false;
};

/// The name a restarted run loads its table under while the previous run's table, handed over,
/// still captures: the two alternate.
std::string alternateTableName(const std::string& tableName);

/// Removes the capture tables (the name and its alternate) and the divert routing that a
/// stopped or crashed extension left behind (`kestrelvane-ext --cleanup`). A table still held
/// (by a running extension, or by a service manager that keeps it for the next run) is left
/// alone with its routing and reported as `tableInUse`.
std::optional<kv::Error> cleanupCapture(const NftablesCaptureOptions& options = {});

}  // namespace kv::netext
