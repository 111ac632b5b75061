#pragma once
// Private to the rule engine's sources: the rule tests prepared once per engine
// and the engine's logger.

#include "platform/log/Log.hpp"
#include "public/ProxyProfile/ProfileText.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kv {

namespace rules {

inline kv::log::Logger& log() {
    static kv::log::Logger& logger = kv::log::Logger::named("extension");
    return logger;
}

#define KV_RULE_LOG(lvl, function, ...) KV_LOG_FN(::kv::rules::log(), ::kv::log::Level::lvl, function, __VA_ARGS__)

/// One item of a rule's Ports text, as flow matching tests it.
struct PortItem {
    std::string text;  // trimmed
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
};

/// A range target: two IPv4 addresses, or two IPv6 addresses. An IPv4 range matches nothing
/// when a component does not read or is above 255.
struct RangeTarget {
    enum class Shape { notTwoParts, notFourComponents, ok, v6 };
    Shape shape = Shape::notTwoParts;
    std::string start, end;  // trimmed sides, for the log line
    bool valid = false;
    std::uint32_t low = 0, high = 0;
    profiletext::IPv6Value low6, high6;  // Shape::v6
};

/// An IPv6 literal (prefix 128) or block target.
struct IPv6Target {
    profiletext::IPv6Value network;  // host bits cleared
    int prefixLength = 128;
};

/// One item of a rule's Targets text.
struct TargetItem {
    std::string t;  // trimmed
    std::string n;  // trimmed of dots, lower-cased
    bool nIsIPv4Literal = false;
    std::optional<hostname::Glob> hostGlob;  // when n has '*' or '?'
    bool tHasStar = false;
    bool ipWildcard = false;  // '*' item that passes the IPv4 wildcard test
    std::vector<std::string> wildcardParts;
    std::optional<RangeTarget> range;  // no '*', has '-'
    std::optional<std::pair<std::uint32_t, std::uint32_t>> cidr;  // network, mask
    std::optional<IPv6Target> ipv6;                               // an IPv6 address or address/length
};

bool isWildcardIPTarget(std::string_view item);
bool isCIDRTarget(std::string_view item);
bool isRangeTarget(std::string_view item);
bool isPlainIPTarget(std::string_view item);
/// An IPv6 address, or an IPv6 address and a prefix length 0..128 after '/'.
std::optional<IPv6Target> ipv6Target(std::string_view item);
/// Two IPv6 addresses joined by '-'.
bool isIPv6RangeTarget(std::string_view item);
TargetItem compileTarget(std::string_view piece);
RangeTarget compileRange(std::string_view pattern);
std::vector<std::string> applicationPatterns(std::string_view applications);
bool matchApplicationPatterns(const std::vector<std::string>& patterns, std::string_view lowerName);

std::string describeRanges(const std::vector<PortRange>& ranges);

// Function names carried by log records.
inline constexpr std::string_view fnMatchTrafficAction = "matchTrafficAction(remoteAddress:remotePort:appName:remoteHostname:)";
inline constexpr std::string_view fnMatchRule = "matchRule(rules:remoteAddress:remotePort:appName:remoteHostname:checkPort:)";
inline constexpr std::string_view fnMatchIPRange = "matchIPRange(remoteAddress:rangePattern:)";
inline constexpr std::string_view fnCleanupCache = "cleanupCache()";

}  // namespace rules

struct ProxyProfileProvider::ExclusionPattern {
    enum class Kind { simpleHostnames, computerName, glob };
    Kind kind;
    std::optional<hostname::Glob> glob;  // for glob
};

struct ProxyProfileProvider::CompiledRule {
    bool checkPorts = false;  // ports text present and not empty
    std::vector<rules::PortItem> ports;
    bool checkApps = false;  // applications text present and not empty
    std::vector<std::string> apps;
    bool anyTarget = true;  // targets absent or empty
    std::vector<rules::TargetItem> targets;
    bool directForAllApps = false;  // applications absent or blank
};

}  // namespace kv
