/*
 * Drives one capture table in the kernel by handing text scripts to libnftables, and pairs it with
 * the policy routing that diverted UDP needs. The expected order is to clear what an earlier run
 * left, load the rules, change host elements while they are in force, then close the capture and
 * remove it. Scripts go through one runner that gives back error text on failure. Two flags record
 * for which address family the routing was installed. The netlink socket of the context owns the
 * table, and is found by comparing the process's open sockets before and after the context is
 * made.
 */
#include "platform/netext/NftablesRules.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>

#include <charconv>
#include <string_view>
#include <cstring>

#include "platform/netext/PolicyRouting.hpp"

namespace kv::netext {

kv::Error captureError(CaptureErrorCode code, std::string description) {
    return kv::Error{kCaptureErrorDomain, static_cast<int>(code), std::move(description)};
}

namespace {

// Keeps one line of at most 300 bytes for an error description, because nftables reports can run
// over several lines. Text without a line break is merely shortened.
std::string firstLine(std::string text) {
    auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    if (text.size() > 300) text.resize(300);
    return text;
}

// The values are matched by position, so their order must stay that of the fields in
// DivertRouting: mark, table, priority.
DivertRouting routingOf(const NftablesCaptureOptions& options) {
    return {options.divertMark, options.routeTable, options.routePriority};
}

/// This process's open netfilter netlink sockets.
std::set<int> netfilterSockets() {
    std::set<int> found;
    // Each entry here is a descriptor number. If the folder cannot be opened the set is empty,
    // which callers cannot tell from having no such socket.
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return found;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        int fd = -1;
        const auto* end = entry->d_name + std::strlen(entry->d_name);
        // The whole name must parse as a number, which drops "." and "..". The descriptor of the
        // folder being read is skipped too, since it closes at the end of the scan.
        if (std::from_chars(entry->d_name, end, fd).ptr != end || fd == own) continue;
        int domain = 0, protocol = 0;
        socklen_t length = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_NETLINK) continue;
        // getsockopt overwrites the length, so it is set again before the second call.
        length = sizeof protocol;
        if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == NETLINK_NETFILTER)
            found.insert(fd);
    }
    ::closedir(folder);
    return found;
}

}  // namespace

// Applying it twice leads back to the start: "kestrelvane" gives "kestrelvane_b", and that gives
// "kestrelvane". The name must be longer than the suffix, so a table called just "_b" becomes
// "_b_b" and not an empty name.
std::string alternateTableName(const std::string& tableName) {
    constexpr std::string_view suffix = "_b";
    if (tableName.size() > suffix.size() && tableName.ends_with(suffix))
        return tableName.substr(0, tableName.size() - suffix.size());
    return tableName + std::string(suffix);
}

NftablesRules::NftablesRules(NftablesCaptureOptions options) : options_(std::move(options)) {
    // The name is pasted into command scripts later, so a bad one is refused before anything is
    // opened.
    if (!isValidTableName(options_.tableName)) throw std::invalid_argument("invalid nftables table name");
    // Must come before nft_ctx_new: a socket the context opens is recognised by its absence from
    // this set.
    otherNetfilterSockets_ = netfilterSockets();
    context_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!context_) throw std::runtime_error("libnftables context could not be created");
    // Without buffering, libnftables prints to the standard streams, and the buffer reads in run()
    // and tableExists() would have nothing to return.
    nft_ctx_buffer_output(context_);
    nft_ctx_buffer_error(context_);
    // libnftables does not say which socket it talks through: the one netfilter socket that
    // appeared with the context, taken now, before other parts of the process open their own.
    std::vector<int> added;
    for (int fd : netfilterSockets())
        if (!otherNetfilterSockets_.contains(fd)) added.push_back(fd);
    if (added.size() == 1) owner_ = added.front();
}

NftablesRules::~NftablesRules() {
    if (context_) nft_ctx_free(context_);
}

// The result is inverted against a plain success flag: an empty optional means the script went
// through. A failure without any text gets a fixed one, so callers can quote it.
std::optional<std::string> NftablesRules::run(const std::string& script) {
    int result = nft_run_cmd_from_buffer(context_, script.c_str());
    if (result == 0) return std::nullopt;
    std::string error = nft_ctx_get_error_buffer(context_);
    return error.empty() ? std::string("nftables command failed") : error;
}

bool NftablesRules::tableExists() {
    // A listing that fails counts as no table, so callers then skip the deletion.
    if (run("list tables inet\n")) return false;
    std::string tables = nft_ctx_get_output_buffer(context_);
    const std::string wanted = "table inet " + options_.tableName;
    for (std::size_t position = 0; (position = tables.find(wanted, position)) != std::string::npos;
         position += wanted.size()) {
        // The character after the match decides, because one name can be the start of another.
        // Looking for "table inet kestrelvane" in "table inet kestrelvane_b" finds '_' there, so
        // the search goes on.
        auto end = position + wanted.size();
        if (end == tables.size() || tables[end] == '\n' || tables[end] == ' ') return true;
    }
    return false;
}

int NftablesRules::ownerDescriptor() const {
    if (owner_ >= 0) return owner_;
    // A context that opens its socket at its first command: the one netfilter socket that
    // appeared since.
    std::vector<int> added;
    for (int fd : netfilterSockets())
        if (!otherNetfilterSockets_.contains(fd)) added.push_back(fd);
    return added.size() == 1 ? added.front() : -1;
}

// A table that cannot be deleted ends the call before the routing is touched, since that table
// still marks packets which depend on it.
std::optional<kv::Error> NftablesRules::removeStale(bool keepRouting) {
    if (tableExists()) {
        if (auto error = run(renderTableDeletion(options_.tableName)))
            return captureError(CaptureErrorCode::tableInUse,
                                "The capture table \"" + options_.tableName +
                                    "\" could not be removed (held by another running extension?): " + firstLine(*error));
    }
    if (keepRouting) return std::nullopt;
    const auto routing = routingOf(options_);
    // The routing goes with the table: the next load installs it again.
    routing4_ = routing6_ = false;
    for (int family : {AF_INET, AF_INET6}) {
        // An IPv6 failure is passed over; an IPv4 failure is returned.
        if (auto ec = removeDivertRouting(family, routing); ec && family == AF_INET)
            return captureError(CaptureErrorCode::routing, "Stale divert routing could not be removed: " + ec.message());
    }
    return std::nullopt;
}

std::optional<kv::Error> NftablesRules::changeHostElements(const std::vector<HostElement>& added,
                                                           const std::vector<HostElement>& deleted) {
    if (added.empty() && deleted.empty()) return std::nullopt;
    // One script is one transaction, so a single refused element undoes the whole change. With A
    // to add and B and C to delete, an expired B stops everything here; the steps below then add
    // A, fail on B alone and still delete C.
    if (!run(renderHostElementChanges(options_.tableName, added, deleted))) return std::nullopt;
    std::optional<kv::Error> failure;
    if (!added.empty()) {
        if (auto error = run(renderHostElementChanges(options_.tableName, added, {})))
            failure =
                captureError(CaptureErrorCode::rules, "nftables refused learned host addresses: " + firstLine(*error));
    }
    for (const auto& element : deleted) (void)run(renderHostElementChanges(options_.tableName, {}, {element}));
    return failure;
}

// Routing is installed before the rules, so that a marked packet finds its route from the first
// one on. The flags keep a reload from installing it again, and removeStale() without keepRouting
// or remove() clears them. If the rules are refused, the routing stays and the flags remain set.
std::optional<kv::Error> NftablesRules::load(const CaptureRuleSet& rules, const CaptureRulesetConfig& config,
                                             const std::vector<HostElement>& learned) {
    const auto routing = routingOf(options_);
    if (config.udpPort4 && !routing4_) {
        if (auto ec = addDivertRouting(AF_INET, routing))
            return captureError(CaptureErrorCode::routing, "IPv4 divert routing failed: " + ec.message());
        routing4_ = true;
    }
    if (config.udpPort6 && !routing6_) {
        if (auto ec = addDivertRouting(AF_INET6, routing))
            return captureError(CaptureErrorCode::routing, "IPv6 divert routing failed: " + ec.message());
        routing6_ = true;
    }
    // The table name and mark come from the options, whatever the given configuration says: the
    // mark in the rules must equal the one in the routing rule, or diverted packets miss it.
    CaptureRulesetConfig named = config;
    named.tableName = options_.tableName;
    named.divertMark = options_.divertMark;
    if (auto error = run(renderNftablesRuleset(rules, named, learned)))
        return captureError(CaptureErrorCode::rules, "nftables refused the capture rules: " + firstLine(*error));
    return std::nullopt;
}

std::optional<kv::Error> NftablesRules::closeToNewConnections() {
    // The redirects go, but not in favour of nothing: without a rule that uses connection
    // tracking, the kernel stops tracking connections in the namespace, and the replies of
    // those redirected would leave untranslated (reaching neither end).
    const auto& table = options_.tableName;
    // The chains stay and lose only their rules. The accept rule has to follow the flush of its
    // chain, which would otherwise delete it.
    if (auto error = run(fmt::format("flush chain inet {0} output_nat\n"
                                     "add rule inet {0} output_nat ct state established accept\n"
                                     "flush chain inet {0} output_divert\n",
                                     table)))
        return captureError(CaptureErrorCode::rules, "nftables did not close the capture: " + firstLine(*error));
    return std::nullopt;
}

// Unlike removeStale(), this goes on to the routing even when the table could not be deleted. The
// first failure is the one returned, so a routing error does not hide that of the table.
std::optional<kv::Error> NftablesRules::remove() {
    std::optional<kv::Error> failure;
    if (tableExists()) {
        if (auto error = run(renderTableDeletion(options_.tableName)))
            failure = captureError(CaptureErrorCode::rules, "The capture table could not be removed: " + firstLine(*error));
    }
    const auto routing = routingOf(options_);
    for (int family : {AF_INET, AF_INET6}) {
        auto ec = removeDivertRouting(family, routing);
        if (ec && family == AF_INET && !failure)
            failure = captureError(CaptureErrorCode::routing, "Divert routing could not be removed: " + ec.message());
    }
    routing4_ = routing6_ = false;
    return failure;
}

std::optional<kv::Error> cleanupCapture(const NftablesCaptureOptions& options) {
    try {
        // The alternate first: a held table of either name keeps the routing both divert by.
        NftablesCaptureOptions alternate = options;
        alternate.tableName = alternateTableName(options.tableName);
        NftablesRules other(alternate);
        auto held = other.removeStale(true);
        NftablesRules rules(options);
        // If "kestrelvane_b" is held and "kestrelvane" is not, the second table is deleted, the
        // routing stays, and the error about the first is returned. The constructors throw, hence
        // the surrounding try.
        auto error = rules.removeStale(held.has_value());
        return error ? error : held;
    } catch (const std::exception& e) {
        return captureError(CaptureErrorCode::rules, e.what());
    }
}

}  // namespace kv::netext
