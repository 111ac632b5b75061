#pragma once
// Network settings -> validated, merged capture sets, and the nftables ruleset built from them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/netext/NetworkSettings.hpp"

namespace kv::netext {

__extension__ typedef unsigned __int128 AddressValue;  // IPv4 in the low 32 bits

/// One element of a capture set: an address range and a port range, both inclusive.
struct CaptureElement {
    AddressValue addressFirst = 0;
    AddressValue addressLast = 0;
    std::uint16_t portFirst = 0;
    std::uint16_t portLast = 0;
    bool operator==(const CaptureElement&) const = default;
};

/// Disjoint elements per protocol and family, ready for nftables interval sets.
struct CaptureRuleSet {
    std::vector<CaptureElement> tcp4, tcp6, udp4, udp6;

    /// Rules that name a host instead of an address (the kernel matches addresses only).
    std::vector<std::string> skippedHostnames;  // distinct names, in order of appearance
    std::size_t skippedHostnameRules = 0;
    /// Rules with an unusable prefix, port or direction, one line per distinct problem.
    std::vector<std::string> invalidRules;
    std::size_t invalidRuleCount = 0;
    std::size_t acceptedRules = 0;

    std::size_t elementCount() const { return tcp4.size() + tcp6.size() + udp4.size() + udp6.size(); }
};

/// Validates the included network rules and merges them into the fewest disjoint elements.
/// Host "0.0.0.1" or "::1" with prefix 0 means every address of its family; port "0" every port.
CaptureRuleSet compileCaptureRules(const NETransparentProxyNetworkSettings& settings);

/// What the ruleset refers to besides the sets.
struct CaptureRulesetConfig {
    std::string tableName = "kestrelvane";
    std::uint32_t bypassMark = 0;      // the extension's own sockets
    std::uint32_t divertMark = 0;      // UDP on its way to the TPROXY socket
    std::uint16_t tcpPort4 = 0;        // REDIRECT listeners (0: family not captured)
    std::uint16_t tcpPort6 = 0;
    std::uint16_t udpPort4 = 0;        // TPROXY listeners (0: family not captured)
    std::uint16_t udpPort6 = 0;
};

/// True for names nftables accepts as a table name: [A-Za-z][A-Za-z0-9_]{0,31}.
bool isValidTableName(const std::string& name);

/// The whole table as one nftables script that replaces any table of the same name in one
/// transaction. The table is owned by the netlink socket that loads it: it disappears with
/// the process.
std::string renderNftablesRuleset(const CaptureRuleSet& rules, const CaptureRulesetConfig& config);

/// Script that deletes the table (fails when there is none).
std::string renderTableDeletion(const std::string& tableName);

/// "10.0.0.0-10.255.255.255 . 80-443" and the like.
std::string formatCaptureElement(const CaptureElement& element, bool v6);

}  // namespace kv::netext
