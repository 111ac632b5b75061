#pragma once
// Value types of the tunnel's network settings: which outbound connections the
// capture layer diverts to the extension.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::netext {

/// A host (address or name) and a port, both as text ("0" = every port).
struct NWHostEndpoint {
    std::string hostname;
    std::string port;

    static NWHostEndpoint endpointWithHostname(std::string hostname, std::string port) {
        return {std::move(hostname), std::move(port)};
    }
    bool operator==(const NWHostEndpoint&) const = default;
};

enum class NENetworkRuleProtocol : int { any = 0, TCP = 1, UDP = 2 };
enum class NETrafficDirection : int { any = 0, inbound = 1, outbound = 2 };

struct NENetworkRule {
    std::optional<NWHostEndpoint> remoteNetwork;
    int remotePrefix = 0;
    std::optional<NWHostEndpoint> localNetwork;
    int localPrefix = 0;
    NENetworkRuleProtocol protocol = NENetworkRuleProtocol::any;
    NETrafficDirection direction = NETrafficDirection::outbound;

    static NENetworkRule initWithRemoteNetwork(NWHostEndpoint remote, int remotePrefix,
                                               std::optional<NWHostEndpoint> local, int localPrefix,
                                               NENetworkRuleProtocol protocol, NETrafficDirection direction) {
        return {std::move(remote), remotePrefix, std::move(local), localPrefix, protocol, direction};
    }
    bool operator==(const NENetworkRule&) const = default;
};

/// Ports first..last, both included.
struct NEPortRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    bool operator==(const NEPortRange&) const = default;
};

/// Port ranges in order, with the number of ports they hold (duplicates counted).
class NEPortList {
public:
    explicit NEPortList(std::vector<NEPortRange> ranges) : ranges_(std::move(ranges)) {
        std::erase_if(ranges_, [](NEPortRange range) { return range.last < range.first; });
        for (auto range : ranges_) portCount_ += std::size_t{range.last} - range.first + 1;
    }
    const std::vector<NEPortRange>& ranges() const { return ranges_; }
    std::size_t portCount() const { return portCount_; }
    bool empty() const { return portCount_ == 0; }
    bool operator==(const NEPortList& other) const { return ranges_ == other.ranges_; }

private:
    std::vector<NEPortRange> ranges_;  // first <= last
    std::size_t portCount_ = 0;
};

/// IPv4 addresses first..last (host order), both included.
struct NEAddressRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool operator==(const NEAddressRange&) const = default;
};

/// The minimal list of aligned blocks that covers first..last, ascending: calls
/// block(address, prefixLength) for each; stops early when block returns false.
template <class Block>
void forEachCIDRBlock(NEAddressRange range, Block&& block) {
    std::uint64_t start = range.first;
    const std::uint64_t end = range.last;
    while (start <= end) {
        int aligned = start == 0 ? 32 : __builtin_ctzll(start);
        int fits = 0;
        while (fits < 32 && start + (std::uint64_t{1} << (fits + 1)) - 1 <= end) ++fits;
        int bits = std::min(aligned, fits);
        if (!block(static_cast<std::uint32_t>(start), 32 - bits)) return;
        start += std::uint64_t{1} << bits;
    }
}

/// Rules that differ only in their remote block and port, kept as ranges. The group
/// stands for: for each block of `addresses` (its minimal CIDR cover, ascending), or the
/// rule's own host and prefix when there is no address range, for each port of `ports`
/// in order, or the rule's own port text when there is no port list, one rule with that
/// host, prefix and port in decimal.
struct NENetworkRuleGroup {
    NENetworkRule rule;
    std::optional<NEAddressRange> addresses;
    std::shared_ptr<const NEPortList> ports;  // shared by the groups of one profile rule

    std::size_t blockCount() const {
        if (!addresses) return 1;
        std::size_t count = 0;
        forEachCIDRBlock(*addresses, [&](std::uint32_t, int) { return ++count, true; });
        return count;
    }
    std::size_t portCount() const { return ports ? ports->portCount() : 1; }
    /// The number of rules the group stands for.
    std::size_t size() const { return blockCount() * portCount(); }

    friend bool operator==(const NENetworkRuleGroup& a, const NENetworkRuleGroup& b) {
        if (!(a.rule == b.rule) || a.addresses != b.addresses || !a.ports != !b.ports) return false;
        return a.ports == b.ports || *a.ports == *b.ports;
    }
};

/// An ordered list of network rules held as groups, so that a rule per port of a wide
/// range costs nothing of its own. Iterating yields the rules one by one, in order.
class NENetworkRuleList {
public:
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = NENetworkRule;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = NENetworkRule;

        const_iterator() = default;
        NENetworkRule operator*() const {
            const auto& group = (*groups_)[group_];
            NENetworkRule rule = group.rule;
            if (group.addresses) {
                if (!rule.remoteNetwork) rule.remoteNetwork.emplace();
                rule.remoteNetwork->hostname = dotted(block_);
                rule.remotePrefix = 32 - blockBits_;
            }
            if (group.ports) {
                if (!rule.remoteNetwork) rule.remoteNetwork.emplace();
                rule.remoteNetwork->port = std::to_string(port_);
            }
            return rule;
        }
        const_iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.group_ == b.group_ && a.block_ == b.block_ && a.range_ == b.range_ && a.port_ == b.port_;
        }

    private:
        friend class NENetworkRuleList;
        const_iterator(const std::vector<NENetworkRuleGroup>* groups, std::size_t group) : groups_(groups), group_(group) {
            settle();
        }

        static std::string dotted(std::uint64_t value) {
            return std::to_string((value >> 24) & 0xFF) + "." + std::to_string((value >> 16) & 0xFF) + "." +
                   std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
        }
        // The largest aligned block at block_ that ends within the group's range.
        void measureBlock() {
            const auto& range = *(*groups_)[group_].addresses;
            int aligned = block_ == 0 ? 32 : __builtin_ctzll(block_);
            int fits = 0;
            while (fits < 32 && block_ + (std::uint64_t{1} << (fits + 1)) - 1 <= range.last) ++fits;
            blockBits_ = std::min(aligned, fits);
        }
        // Position on the first rule of group_ or a later group that has one.
        void settle() {
            for (; group_ < groups_->size(); ++group_) {
                const auto& group = (*groups_)[group_];
                if (group.addresses && group.addresses->first > group.addresses->last) continue;
                if (group.ports && group.ports->empty()) continue;
                block_ = group.addresses ? group.addresses->first : 0;
                if (group.addresses) measureBlock();
                range_ = 0;
                port_ = group.ports ? group.ports->ranges().front().first : 0;
                return;
            }
            block_ = 0;
            range_ = 0;
            port_ = 0;
        }
        void advance() {
            const auto& group = (*groups_)[group_];
            if (group.ports) {
                const auto& ranges = group.ports->ranges();
                if (port_ < ranges[range_].last) {
                    ++port_;
                    return;
                }
                if (range_ + 1 < ranges.size()) {
                    port_ = ranges[++range_].first;
                    return;
                }
            }
            if (group.addresses) {
                std::uint64_t next = block_ + (std::uint64_t{1} << blockBits_);
                if (next <= group.addresses->last) {
                    block_ = next;
                    measureBlock();
                    range_ = 0;
                    port_ = group.ports ? group.ports->ranges().front().first : 0;
                    return;
                }
            }
            ++group_;
            settle();
        }

        const std::vector<NENetworkRuleGroup>* groups_ = nullptr;
        std::size_t group_ = 0;
        std::uint64_t block_ = 0;
        int blockBits_ = 0;
        std::size_t range_ = 0;
        std::uint32_t port_ = 0;
    };
    using iterator = const_iterator;
    using value_type = NENetworkRule;

    NENetworkRuleList() = default;
    NENetworkRuleList(std::initializer_list<NENetworkRule> rules) {
        for (const auto& rule : rules) push_back(rule);
    }
    NENetworkRuleList(const std::vector<NENetworkRule>& rules) {  // NOLINT: a plain list converts
        for (const auto& rule : rules) push_back(rule);
    }

    void push_back(NENetworkRule rule) {
        groups_.push_back({std::move(rule), std::nullopt, nullptr});
        ++size_;
    }
    void append(NENetworkRuleGroup group) {
        auto count = group.size();
        if (count == 0) return;
        groups_.push_back(std::move(group));
        size_ += count;
    }
    void append(const NENetworkRuleList& other) {
        groups_.insert(groups_.end(), other.groups_.begin(), other.groups_.end());
        size_ += other.size_;
    }

    /// The number of rules.
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::vector<NENetworkRuleGroup>& groups() const { return groups_; }

    const_iterator begin() const { return const_iterator(&groups_, 0); }
    const_iterator end() const { return const_iterator(&groups_, groups_.size()); }

    friend bool operator==(const NENetworkRuleList& a, const NENetworkRuleList& b) {
        if (a.size_ != b.size_) return false;
        if (a.groups_ == b.groups_) return true;
        return std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(const NENetworkRuleList& a, const std::vector<NENetworkRule>& b) {
        return a.size_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    std::vector<NENetworkRuleGroup> groups_;
    std::size_t size_ = 0;
};

/// Rules that only the connections of some applications can match: the capture takes them for
/// those applications' sockets alone, where the kernel can tell applications apart (else for
/// every application's, as the settings' own rules).
struct NEApplicationRules {
    /// The applications as the rules name them: lower-cased executable names, "*" patterns.
    std::vector<std::string> applications;
    NENetworkRuleList includedNetworkRules;
    NENetworkRuleList hostPatternRules;
    NENetworkRuleList refusedUDPRules;
    bool operator==(const NEApplicationRules&) const = default;
};

struct NETransparentProxyNetworkSettings {
    std::string tunnelRemoteAddress;
    NENetworkRuleList includedNetworkRules;
    NENetworkRuleList excludedNetworkRules;
    /// Rules whose remote host is a name pattern ("*" any run, "?" one character): the
    /// capture layer selects the addresses that DNS answers give for matching names, as it
    /// does for the host names of included rules.
    NENetworkRuleList hostPatternRules;
    /// UDP that is refused at once (an ICMP port unreachable) instead of leaving directly:
    /// what rules that must not go direct name. Hosts (and name patterns) are refused at the
    /// addresses DNS answers give for them. Port 53 and rules for every address are never
    /// refused.
    NENetworkRuleList refusedUDPRules;
    /// The rules above are for every application; these, each for the applications it names.
    std::vector<NEApplicationRules> applicationRules;

    static NETransparentProxyNetworkSettings initWithTunnelRemoteAddress(std::string address) {
        return {std::move(address), {}, {}, {}, {}, {}};
    }
    bool operator==(const NETransparentProxyNetworkSettings&) const = default;
};

}  // namespace kv::netext
