#pragma once
// Private to the rule engine's sources: the rule tests prepared once per engine
// and the engine's logger.

#include "platform/base/ApplicationPattern.hpp"
#include "platform/log/Log.hpp"
#include "public/ProxyProfile/ProfileText.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"
#include "public/ProxyProfile/RuleTarget.hpp"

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

/// One item of a rule's Targets text, as flow matching tests it.
struct TargetItem {
    std::string t;  // trimmed
    std::string n;  // trimmed of dots, lower-cased
    bool nIsIPv4Literal = false;
    std::optional<hostname::Glob> hostGlob;  // when n has '*' or '?'
    bool tHasStar = false;
    bool ipWildcard = false;  // '*' item that passes the IPv4 wildcard test
    std::vector<std::string> wildcardParts;
    /// What is tested past the text and host tests: nothing, the range test, or the value.
    enum class AddressTest : std::uint8_t { none, range, value };
    AddressTest addressTest = AddressTest::none;
    target::Kind kind = target::Kind::hostName;
    target::RangeShape rangeShape = target::RangeShape::none;  // a '-' item written in IPv4
    std::string rangeStart, rangeEnd;
    std::optional<target::Span<std::uint32_t>> v4;  // addresses matched by value
    std::optional<target::Span<profiletext::IPv6Value>> v6;
};

TargetItem compileTarget(std::string_view piece);
TargetItem compileTarget(target::Target read);
/// A rule's Applications text: split at ';' (empty pieces dropped), each pattern trimmed and
/// lower-cased.
std::vector<std::string> applicationPatterns(std::string_view applications);
/// The same patterns, read.
std::vector<ApplicationPattern> readApplicationPatterns(std::string_view applications);
bool matchApplicationPatterns(const std::vector<ApplicationPattern>& patterns, std::string_view lowerName);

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
    std::vector<ApplicationPattern> apps;
    bool anyTarget = true;  // targets absent or empty
    std::vector<rules::TargetItem> targets;
    bool directForAllApps = false;  // applications absent or blank
};

}  // namespace kv
