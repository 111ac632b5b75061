/*
 * Decides which host names get a fake address and travel to a proxy by name, and looks up the
 * proxies of the profile. prepareDNSSettings stores the profile's DNS settings with their
 * exclusions in prepared form; the queries only read that state and the compiled rules, so it has
 * to run before them. shouldSynthesizeFakeIP and resolvedProxyTargetHost share the tests for
 * remote DNS, IPv4 literals and exclusions, so a name that got a fake address is later handed to
 * the proxy as a name.
 */
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include "public/ProxyProfile/RuleEngineInternal.hpp"

#include <fmt/format.h>


namespace kv {

namespace text = kv::profiletext;

namespace {

constexpr std::string_view fnShouldSynthesize = "shouldSynthesizeFakeIP(for:appName:)";
constexpr std::string_view fnResolvedTarget = "resolvedProxyTargetHost(endpointHost:flowHostname:)";
constexpr std::string_view fnGetProxyInfo = "getProxyInfo(proxyID:)";

ProxyProfileProvider::ProxyInfo proxyInfo(const ProxyProfile::ProxyList::Proxy& proxy) {
    ProxyProfileProvider::ProxyInfo info;
    info.id = proxy.id;
    info.host = proxy.address;
    info.port = proxy.port;
    info.type = text::uppercased(text::trimWhitespace(proxy.type));
    info.isSOCKS5 = info.type == "SOCKS5";
    if (proxy.authentication && proxy.authentication->enabled) {
        info.username = proxy.authentication->username;
        info.password = proxy.authentication->password;
    }
    return info;
}

}  // namespace

namespace {

// Keywords are compared after folding, so their spelling here has to stay in folded form. Any
// other text becomes a glob, and the order of the settings is kept.
std::vector<ProxyProfileProvider::ExclusionPattern> prepareExclusions(const ProxyProfile::DNSSettings& settings) {
    using Pattern = ProxyProfileProvider::ExclusionPattern;
    std::vector<Pattern> patterns;
    for (const auto& raw : settings.exclusionPatterns()) {
        auto pattern = hostname::folded(raw);
        if (pattern == "%simplehostnames%")
            patterns.push_back({Pattern::Kind::simpleHostnames, std::nullopt});
        else if (pattern == "%computername%")
            patterns.push_back({Pattern::Kind::computerName, std::nullopt});
        else
            patterns.push_back({Pattern::Kind::glob, hostname::Glob(pattern)});
    }
    return patterns;
}

// The mode turns the meaning of the list around. With onlyFromListMode off, a listed name is
// excluded (true != false); with it on, a listed name is let through (true != true gives false)
// and an unlisted one is excluded.
bool excluded(std::string_view hostname, const std::vector<ProxyProfileProvider::ExclusionPattern>& patterns,
              bool onlyFromListMode) {
    using Kind = ProxyProfileProvider::ExclusionPattern::Kind;
    const auto trimmed = hostname::trimmed(hostname);
    // A blank name is excluded in neither mode, so callers that need a real name test for that
    // themselves.
    if (trimmed.empty()) return false;
    // The same answer an unlisted name gets at the end, reached without folding the host.
    if (patterns.empty()) return onlyFromListMode;
    hostname::FoldedName host(trimmed);
    bool listed = false;
    for (const auto& pattern : patterns) {
        if (pattern.kind == Kind::simpleHostnames) {
            // A name without a dot is listed: "intranet" is, "intranet.example" is not.
            listed = !text::contains(host.text(), '.');
        } else if (pattern.kind == Kind::computerName) {
            continue;
        } else {
            listed = host.matchedBy(*pattern.glob);
        }
        if (listed) break;
    }
    return listed != onlyFromListMode;
}

}  // namespace

void ProxyProfileProvider::prepareDNSSettings() {
    dnsSettings_ = profile_.dnsSettings();
    // Built from the copy stored just above. The default query pairs these patterns with
    // dnsSettings_.onlyFromListMode, so the two members must be replaced together.
    exclusions_ = prepareExclusions(dnsSettings_);
}

bool ProxyProfileProvider::isExcludedFromRemoteDNS(std::string_view hostname,
                                                   const std::optional<ProxyProfile::DNSSettings>& dnsSettings) const {
    if (!dnsSettings) return excluded(hostname, exclusions_, dnsSettings_.onlyFromListMode);
    // Settings passed in are prepared again on each call; the engine's own use the stored
    // patterns.
    return excluded(hostname, prepareExclusions(*dnsSettings), dnsSettings->onlyFromListMode);
}

// Walks the enabled rules in profile order and looks at targets alone, without testing ports or
// application names. The pointer refers into enabledRules, so it is valid only while that vector
// stays unchanged.
const ProxyProfile::RuleList::Rule* ProxyProfileProvider::ruleCoveringHostname(std::string_view hostname) const {
    hostname::FoldedName host(hostname);
    const auto& enabled = ruleIndexInfo_.enabledRules;
    for (std::size_t i = 0; i < enabled.size(); ++i) {
        const auto& compiled = compiledRules_[i];
        bool covers = compiled.anyTarget;
        for (const auto& item : compiled.targets) {
            if (covers) break;
            // Address targets say nothing about a name, and an empty text would match nothing
            // useful.
            if (item.n.empty() || item.nIsIPv4Literal) continue;
            if (item.n == host.text()) {
                covers = true;
            } else if (item.hostGlob) {
                covers = host.matchedBy(*item.hostGlob);
            }
        }
        if (!covers) continue;
        const auto& type = enabled[i].action.type;
        if (type == "Block" || type == "Proxy") return &enabled[i];
        // A Direct rule for all applications settles the name, so later rules are not consulted.
        // One limited to some applications is passed over, because other applications can still
        // reach a later Block or Proxy rule.
        if (type == "Direct" && compiled.directForAllApps) return nullptr;
    }
    return nullptr;
}

std::optional<ProxyProfile::RuleList::Rule> ProxyProfileProvider::ruleForHostname(std::string_view hostname) const {
    if (const auto* rule = ruleCoveringHostname(hostname)) return *rule;
    return std::nullopt;
}

bool ProxyProfileProvider::shouldSynthesizeFakeIP(std::string_view hostname, std::optional<std::string_view>) const {
    const auto trimmed = hostname::trimmed(hostname);
    // An IPv4 literal needs no name lookup, so it never gets a fake address.
    if (!dnsSettings_.usesRemoteDNS() || trimmed.empty() || text::isIPv4Literal(trimmed)) return false;
    if (isExcludedFromRemoteDNS(trimmed)) return false;
    if (!ruleCoveringHostname(trimmed)) {
        KV_RULE_LOG(info, fnShouldSynthesize, "DNS fake-IP 跳过未匹配代理规则的域名: " + std::string(trimmed));
        return false;
    }
    return true;
}

std::string ProxyProfileProvider::resolvedProxyTargetHost(std::string_view endpointHost,
                                                          std::optional<std::string_view> flowHostname) const {
    if (dnsSettings_.usesRemoteDNS() && flowHostname) {
        const auto trimmed = hostname::trimmed(*flowHostname);
        if (!trimmed.empty() && !text::isIPv4Literal(trimmed) && !isExcludedFromRemoteDNS(trimmed)) {
            KV_RULE_LOG(info, fnResolvedTarget,
                        fmt::format("DNS目标选择: 使用 remote hostname {} 交由 SOCKS5 代理解析", trimmed));
            return std::string(trimmed);
        }
    }
    KV_RULE_LOG(debug, fnResolvedTarget, fmt::format("DNS目标选择: 使用 endpoint host {}", endpointHost));
    // Without a usable name the proxy gets the endpoint exactly as the caller passed it.
    return std::string(endpointHost);
}

std::optional<ProxyProfileProvider::ProxyInfo> ProxyProfileProvider::getProxyInfo(std::string_view proxyID) const {
    for (const auto& proxy : profile_.proxyList.proxy) {
        // Ids are compared exactly, and the first of two equal ids wins.
        if (proxy.id != proxyID) continue;
        KV_RULE_LOG(verbose, fnGetProxyInfo,
                    fmt::format("找到代理: {} {}:{} (ID: {})", proxy.type, proxy.address, proxy.port, proxy.id));
        return proxyInfo(proxy);
    }
    KV_RULE_LOG(warning, fnGetProxyInfo, fmt::format("未找到ID为 {} 的代理", proxyID));
    return std::nullopt;
}

std::optional<ProxyProfileProvider::ProxyInfo> ProxyProfileProvider::firstSOCKS5Proxy() const {
    for (const auto& proxy : profile_.proxyList.proxy) {
        // The type is normalized by proxyInfo first, so " socks5 " in the profile counts too.
        auto info = proxyInfo(proxy);
        if (info.isSOCKS5) return info;
    }
    return std::nullopt;
}

}  // namespace kv
