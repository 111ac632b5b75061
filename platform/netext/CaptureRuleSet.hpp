#pragma once
// Network settings -> validated, merged capture sets, and the nftables ruleset built from them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/ApplicationPattern.hpp"
#include "platform/netext/HostCapture.hpp"
#include "platform/netext/NetworkSettings.hpp"

namespace kv::log {
class Logger;
}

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

/// Addresses × ports that get a rule of their own: used for a family whose rules would
/// make too many address-port pairs to list (a long port list on many blocks).
struct CaptureClass {
    std::vector<std::pair<AddressValue, AddressValue>> addresses;  // disjoint, ascending, inclusive
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;    // disjoint, ascending, inclusive
    bool operator==(const CaptureClass&) const = default;
};

/// Rules that name hosts, with one protocol choice, one port set and one application class:
/// the addresses that DNS answers give for their names go into the class's two sets (IPv4, IPv6).
/// An application class's TCP on these ports is captured at every address besides (its
/// connections are named by their first bytes, whatever route gave the address).
struct HostCaptureClass {
    bool tcp = false;
    bool udp = false;
    bool refuseUdp = false;                                      // UDP to the addresses is refused instead of captured
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;  // disjoint, ascending, inclusive
    HostPatterns hosts;
    std::uint32_t applicationMark = 0;  // only sockets with this class bit (see kApplicationMark); 0: every socket
    std::vector<ApplicationPattern> applications;  // the class's applications (with applicationMark)
    /// Whether a connection of `lowerName` to `port` is captured by the class at every address.
    bool capturesEveryAddress(std::string_view lowerName, std::uint16_t port) const;
    bool operator==(const HostCaptureClass&) const = default;
};

/// Disjoint elements per protocol and family, ready for nftables interval sets.
struct CaptureSets {
    std::vector<CaptureElement> tcp4, tcp6, udp4, udp6;
    /// One class per distinct port set, for a family whose pairs exceed the limit (its
    /// element set above is then empty).
    std::vector<CaptureClass> tcp4Classes, tcp6Classes, udp4Classes, udp6Classes;
    /// UDP refused at once (ICMP port unreachable), as elements or, past the limit, classes.
    std::vector<CaptureElement> refuse4, refuse6;
    std::vector<CaptureClass> refuse4Classes, refuse6Classes;

    std::size_t classCount() const {
        return tcp4Classes.size() + tcp6Classes.size() + udp4Classes.size() + udp6Classes.size() +
               refuse4Classes.size() + refuse6Classes.size();
    }
    std::size_t elementCount() const {
        std::size_t count = tcp4.size() + tcp6.size() + udp4.size() + udp6.size() + refuse4.size() + refuse6.size();
        for (const auto* classes :
             {&tcp4Classes, &tcp6Classes, &udp4Classes, &udp6Classes, &refuse4Classes, &refuse6Classes})
            for (const auto& c : *classes) count += c.addresses.size() + c.ports.size();
        return count;
    }
    bool empty() const { return elementCount() == 0; }
};

/// The sets of rules that only the sockets of one application class can match.
struct ApplicationCaptureSets : CaptureSets {
    std::uint32_t mark = 0;  // the class's bit (see kApplicationMark)
    std::vector<std::string> applications;
};

/// The sets of the rules for every application, and those of each application class.
struct CaptureRuleSet : CaptureSets {
    std::vector<ApplicationCaptureSets> applications;  // by ascending mark
    std::size_t refusedRules = 0;

    /// Rules that name a host (or a name pattern) instead of an address. With any of them,
    /// DNS (UDP and TCP port 53) is captured too, so that the answers teach their addresses.
    std::vector<HostCaptureClass> hostClasses;
    std::vector<std::string> hostnames;  // distinct names and patterns, in order of appearance
    std::size_t hostnameRules = 0;
    /// Rules with an unusable prefix, port or direction, one line per distinct problem.
    std::vector<std::string> invalidRules;
    std::size_t invalidRuleCount = 0;
    std::size_t acceptedRules = 0;

    /// Classes and elements of every application's sets and of each application class's.
    std::size_t classCount() const {
        std::size_t count = CaptureSets::classCount();
        for (const auto& a : applications) count += a.classCount();
        return count;
    }
    std::size_t elementCount() const {
        std::size_t count = CaptureSets::elementCount();
        for (const auto& a : applications) count += a.elementCount();
        return count;
    }
};

struct CaptureLimits {
    /// Work allowed for merging one family's rules into address-port pairs, in port
    /// ranges touched; past it the family is compiled into classes instead.
    std::size_t pairWork = std::size_t{1} << 20;
};

/// Validates the included network rules and merges them into the fewest disjoint elements.
/// Host "0.0.0.1" or "::1" with prefix 0 means every address of its family; port "0" every port.
/// The refused UDP rules likewise, except that a rule for every address is skipped.
/// Cost follows the number of rule groups and port ranges, never the ports a range spans.
/// `applicationMarks`: the class bit of each of the settings' `applicationRules` (0, or none
/// given: its rules are compiled as rules for every application); groups of one bit share sets.
CaptureRuleSet compileCaptureRules(const NETransparentProxyNetworkSettings& settings, const CaptureLimits& limits = {},
                                   const std::vector<std::uint32_t>& applicationMarks = {});

/// Sums the compiled rules up in the log: counts and named hosts, then each skipped rule.
void logCaptureRules(const CaptureRuleSet& rules, kv::log::Logger& logger);

/// What the ruleset refers to besides the sets.
struct CaptureRulesetConfig {
    std::string tableName = "kestrelvane";
    std::uint32_t bypassMark = 0;      // the extension's own sockets
    std::uint32_t divertMark = 0;      // UDP on its way to the TPROXY socket
    /// The bits of a mark that say it is an application class's (kApplicationMarkMask) and
    /// their value (kApplicationMark): the rules of a class match `mark & (mask | bit) == base | bit`.
    std::uint32_t applicationMarkMask = 0;
    std::uint32_t applicationMark = 0;
    /// The class bit of each of the settings' `applicationRules` (0: compiled for every
    /// application), as `compileCaptureRules` takes them.
    std::vector<std::uint32_t> applicationMarks;
    /// Ports of the extension's own listeners on 127.0.0.1 and ::1 (the REDIRECT and TPROXY
    /// listeners, those the kernel sends DNS to link-local resolvers to): connections to them are
    /// never captured, so that what the kernel sent there is not captured again.
    std::vector<std::uint16_t> ownTcpPorts, ownUdpPorts;
    std::uint16_t tcpPort4 = 0;        // REDIRECT listeners (0: family not captured)
    std::uint16_t tcpPort6 = 0;
    std::uint16_t udpPort4 = 0;        // TPROXY listeners (0: family not captured)
    std::uint16_t udpPort6 = 0;
    std::uint32_t hostSetSize = 131072;  // elements per learned-address set
};

/// A learned address in the sets of one host class.
struct HostElement {
    std::size_t hostClass = 0;
    asio::ip::address address;
};

/// True for names nftables accepts as a table name: [A-Za-z][A-Za-z0-9_]{0,31}.
bool isValidTableName(const std::string& name);

/// The whole table as one nftables script that replaces any table of the same name in one
/// transaction. The table is owned by the netlink socket that loads it: it disappears with
/// the process.
/// `learned`: addresses to put into the host sets at once.
std::string renderNftablesRuleset(const CaptureRuleSet& rules, const CaptureRulesetConfig& config,
                                  const std::vector<HostElement>& learned = {});

/// Names of the two sets of a host class.
std::string hostSetName(std::size_t hostClass, bool v6);

/// One script that adds and deletes elements of the host sets.
std::string renderHostElementChanges(const std::string& tableName, const std::vector<HostElement>& added,
                                     const std::vector<HostElement>& deleted);

/// Script that deletes the table (fails when there is none).
std::string renderTableDeletion(const std::string& tableName);

/// "10.0.0.0-10.255.255.255 . 80-443" and the like.
std::string formatCaptureElement(const CaptureElement& element, bool v6);

}  // namespace kv::netext
