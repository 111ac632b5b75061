#pragma once
// The rule engine of one profile: rule index, first-match flow decisions with a
// result cache, capture rules for the tunnel, proxy lookup and remote-DNS questions.

#include "platform/base/ClockTime.hpp"
#include "platform/netext/NetworkSettings.hpp"
#include "public/DNSDiagnosticsMessages.hpp"
#include "public/ProxyProfile/ProxyProfile.hpp"
#include "public/ProxyProfile/RuleTarget.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kv {

/// One port range of a rule, 0 <= min <= max <= 65535.
struct PortRange {
    std::int64_t min = 0;
    std::int64_t max = 0;
    bool operator==(const PortRange&) const = default;
};

/// For each port, the positions in `enabledRules` of the rules whose ranges cover
/// it, in profile order (once per covering range). Held as a segment tree over the
/// port numbers, so that its size follows the number of ranges, not of ports.
class PortIndex {
public:
    bool empty() const { return ranges_ == 0; }
    /// Ports that have at least one rule.
    std::size_t portCount() const { return portCount_; }
    std::vector<std::uint32_t> rulesForPort(std::int64_t port) const;

private:
    friend class ProxyProfileProvider;
    static constexpr std::size_t kLeaves = 65536;
    std::vector<std::uint32_t> nodes_;    // tree nodes (1-based heap order) that hold ranges, ascending
    std::vector<std::size_t> offsets_;    // nodes_[i] holds entries_[offsets_[i]] up to entries_[offsets_[i + 1]]
    std::vector<std::uint32_t> entries_;  // rule positions of each node's ranges, in profile order
    std::size_t ranges_ = 0;
    std::size_t portCount_ = 0;
};

struct RuleIndexInfo {
    PortIndex portToRules;
    std::vector<ProxyProfile::RuleList::Rule> enabledRules;
    std::map<std::string, std::vector<PortRange>> rulePortRanges;  // by rule id
};

class ProxyProfileProvider {
public:
    using Rule = ProxyProfile::RuleList::Rule;

    struct TrafficAction {
        enum class Kind { block, direct, proxy };
        Kind kind = Kind::direct;
        std::string id;  // the proxy id, for proxy
        std::string ruleName;

        static TrafficAction block(std::string ruleName) { return {Kind::block, {}, std::move(ruleName)}; }
        static TrafficAction direct(std::string ruleName) { return {Kind::direct, {}, std::move(ruleName)}; }
        static TrafficAction proxy(std::string id, std::string ruleName) {
            return {Kind::proxy, std::move(id), std::move(ruleName)};
        }
        bool operator==(const TrafficAction&) const = default;
    };

    /// Connection data of one proxy.
    struct ProxyInfo {
        std::string id;
        std::string host;
        std::uint16_t port = 0;
        std::string type;  // trimmed, upper-cased
        bool isSOCKS5 = false;
        std::optional<std::string> username;  // only when authentication is enabled
        std::optional<std::string> password;
        bool operator==(const ProxyInfo&) const = default;
    };

    static constexpr double cacheExpirationInterval = 600;
    static constexpr std::int64_t cacheCapacityLimit = 5000;

    /// Reads the profile and prepares the index. Throws ProxyProfileError. `clock` (the
    /// program's, which outlives the engine) ages the cached results.
    ProxyProfileProvider(std::string_view proxyProfileData, const kv::Clock& clock);
    ~ProxyProfileProvider();
    ProxyProfileProvider(const ProxyProfileProvider&) = delete;
    ProxyProfileProvider& operator=(const ProxyProfileProvider&) = delete;

    const ProxyProfile& profile() const { return profile_; }
    /// The profile's DNS settings, worked out once.
    const ProxyProfile::DNSSettings& dnsSettings() const { return dnsSettings_; }
    const RuleIndexInfo& ruleIndexInfo() const { return ruleIndexInfo_; }

    /// Which enabled rule a match found (none: no rule took the flow).
    struct MatchedRule {
        std::optional<std::size_t> index;
    };

    /// The first enabled rule that accepts the flow, as an action; none when no
    /// rule takes it (`matched`: which). Results are cached per flow key. Thread-safe.
    std::optional<TrafficAction> matchTrafficAction(std::string_view remoteAddress, std::string_view remotePort,
                                                    std::optional<std::string_view> appName,
                                                    std::optional<std::string_view> remoteHostname,
                                                    MatchedRule* matched = nullptr) const;

    /// How the rules take a flow that differs from one they decided (`matched`) by its address
    /// alone, without a new match: the rules before the deciding one can take it only by their
    /// address targets, and the deciding one by the host name as before. No rule: direct. None
    /// where this cannot tell (the deciding rule took the first address by that address alone).
    std::optional<TrafficAction::Kind> kindAtOtherAddress(const MatchedRule& matched, std::string_view remoteAddress,
                                                          std::string_view remotePort,
                                                          std::optional<std::string_view> appName,
                                                          std::optional<std::string_view> remoteHostname) const;

    /// Capture rules for the tunnel.
    netext::NETransparentProxyNetworkSettings makeProxySettings() const;

    // Remote DNS and proxy lookup.
    bool shouldSynthesizeFakeIP(std::string_view hostname, std::optional<std::string_view> appName) const;
    bool isExcludedFromRemoteDNS(std::string_view hostname,
                                 const std::optional<ProxyProfile::DNSSettings>& dnsSettings = std::nullopt) const;
    std::optional<Rule> ruleForHostname(std::string_view hostname) const;
    std::string resolvedProxyTargetHost(std::string_view endpointHost,
                                        std::optional<std::string_view> flowHostname) const;
    std::optional<ProxyInfo> getProxyInfo(std::string_view proxyID) const;
    std::optional<ProxyInfo> firstSOCKS5Proxy() const;

    /// What would happen to a connection to `hostname:port` through a fake address; the
    /// result is stamped `now`.
    RemoteDNSRouteDiagnosticResult diagnoseRemoteDNSRoute(const RemoteDNSRouteDiagnosticRequest& request,
                                                          Date now) const;
    /// "ipv4", "domain" or "ipv6": how a SOCKS5 CONNECT would name the host.
    static std::optional<std::string> socks5AddressType(std::string_view host);

    /// Entries in the result cache.
    std::size_t cacheEntryCount() const;

    // Building blocks, exposed for their callers and tests.
    static std::vector<PortRange> parsePortRanges(std::string_view ports);
    static bool matchIPWildcard(std::string_view remoteAddress, std::string_view pattern);
    static bool matchIPRange(std::string_view remoteAddress, std::string_view rangePattern);
    static std::optional<TrafficAction> trafficAction(std::string_view type, std::string_view value,
                                                      std::string_view ruleName);
    /// Targets text -> its targets, in order (items empty after trimming dropped).
    static std::vector<target::Target> parseTargetHosts(std::string_view targets);
    static std::vector<std::string> rangeToCIDRList(std::string_view start, std::string_view end);
    static std::uint32_t ipToUInt32(std::string_view ip);
    static std::string uint32ToIP(std::uint32_t value);

    struct CompiledRule;      // rule tests prepared once per engine
    struct ExclusionPattern;  // a remote-DNS exclusion, prepared

private:
    struct CacheEntry {
        int rule = -1;  // position in enabledRules; -1: no rule matched
        kv::MonotonicTime timestamp;
    };

    void prepareRuleIndex();
    void prepareDNSSettings();
    /// The enabled Block or Proxy rule whose targets cover the name (ruleForHostname), in place.
    const ProxyProfile::RuleList::Rule* ruleCoveringHostname(std::string_view hostname) const;
    void cleanupCache() const;
    kv::MonotonicTime now() const;

    ProxyProfile profile_;
    mutable std::unordered_map<std::string, CacheEntry> remote2Rule_;
    mutable std::mutex cacheLock_;
    // No entry is older than this; lets trimming skip the expiry scan.
    mutable kv::MonotonicTime oldestEntryBound_ = kv::MonotonicTime::max();
    RuleIndexInfo ruleIndexInfo_;
    std::vector<CompiledRule> compiledRules_;  // parallel to enabledRules
    ProxyProfile::DNSSettings dnsSettings_;
    std::vector<ExclusionPattern> exclusions_;  // of dnsSettings_
    const kv::Clock& clock_;
};

}  // namespace kv
