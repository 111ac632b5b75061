#pragma once
// Checks of a rule's Target Hosts and Target Ports lists as the rule editor shows
// them: each list is ';'-separated, judged entry by entry, first fault wins.

#include <optional>
#include <string>
#include <string_view>

namespace kv::app {

struct ValidationResult {
    bool isValid = true;
    std::string message;  // empty when valid
    std::string note;     // while valid: what the rule takes other than as written (a dropped zone)

    static ValidationResult valid(std::string note = {}) { return {true, {}, std::move(note)}; }
    static ValidationResult invalid(std::string message) { return {false, std::move(message), {}}; }
    bool operator==(const ValidationResult&) const = default;
};

namespace ruleinput {

/// Target Hosts: IPv4 addresses, whole-segment wildcards, ranges of two addresses,
/// address/prefix networks and host names; IPv6 addresses, blocks and ranges as the rule
/// engine reads them (public/ProxyProfile/RuleTarget.hpp), with its notes. No value and an
/// empty text are valid.
ValidationResult validateTargets(const std::optional<std::string>& targets);
/// Target Ports: ports 1-65535 and ranges start-end with start < end.
ValidationResult validatePorts(const std::optional<std::string>& ports);

/// The entry as a whole matches ^[A-Za-z0-9]([A-Za-z0-9\-\.]*[A-Za-z0-9])?$.
bool isValidHostname(std::string_view entry);
/// Whether the Target Hosts text names at least one domain.
bool containsDomainTargets(std::string_view targets);
/// Some character is neither a Unicode letter nor a number nor '-'.
bool hasNonHostnameCharacter(std::string_view text);

}  // namespace ruleinput
}  // namespace kv::app
