/*
 * Adds and removes, over a route netlink socket, the rule that sends marked packets to a table of
 * their own and the route in that table that delivers them locally. The add and remove functions
 * build their messages with the same two helpers, so a deletion names exactly what an addition
 * created. Adding sets the route before the rule, and removing takes the rule away first, so the
 * rule is not left pointing at an empty table in between.
 */
#include "platform/netext/PolicyRouting.hpp"

#include "platform/async/Netlink.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::netext {

namespace {

using kv::async::NetlinkRequest;

class RouteSocket {
public:
    RouteSocket() : socket_(SOCK_RAW, NETLINK_ROUTE, std::chrono::seconds(2)) {}

    /// Sends the request and returns the kernel's answer (0 = done).
    int request(NetlinkRequest& message) {
        // Local failures are given as errno values, on the same scale as the kernel's answer, so
        // callers compare a single number.
        if (!socket_) return errno;
        if (!socket_.send(message)) return errno;
        return socket_.acknowledgement();
    }

private:
    kv::async::NetlinkSocket socket_;
};

// The full mask compares the whole mark: 0x6b760002 matches a rule for that value, while
// 0x6b760003 does not. The table number travels as an attribute because the header field has 8
// bits and a number such as 27510 does not fit.
NetlinkRequest ruleMessage(std::uint16_t type, std::uint16_t flags, int family, const DivertRouting& routing) {
    NetlinkRequest message(type, flags);
    fib_rule_hdr rule{};
    rule.family = static_cast<std::uint8_t>(family);
    rule.action = FR_ACT_TO_TBL;
    message.payload(rule)
        .attribute(FRA_PRIORITY, routing.priority)
        .attribute(FRA_FWMARK, routing.mark)
        .attribute(FRA_FWMASK, 0xFFFFFFFFu)
        .attribute(FRA_TABLE, routing.table);
    return message;
}

NetlinkRequest routeMessage(std::uint16_t type, std::uint16_t flags, int family, const DivertRouting& routing,
                            unsigned loopback) {
    NetlinkRequest message(type, flags);
    rtmsg route{};
    route.rtm_family = static_cast<std::uint8_t>(family);
    // The 8-bit header field is left unspecified and RTA_TABLE carries the number. No destination
    // is given, so the route covers every address of the family, and RTN_LOCAL has the packets
    // delivered to this machine.
    route.rtm_table = RT_TABLE_UNSPEC;
    route.rtm_protocol = RTPROT_STATIC;
    route.rtm_scope = RT_SCOPE_HOST;
    route.rtm_type = RTN_LOCAL;
    message.payload(route).attribute(RTA_TABLE, routing.table).attribute(RTA_OIF, loopback);
    return message;
}

std::error_code toError(int code) { return code == 0 ? std::error_code{} : std::error_code(code, std::system_category()); }

}  // namespace

std::error_code addDivertRouting(int family, const DivertRouting& routing) {
    unsigned loopback = ::if_nametoindex("lo");
    if (loopback == 0) return toError(errno ? errno : ENODEV);
    RouteSocket socket;
    // With NLM_F_EXCL an entry that exists is answered with EEXIST, which is taken as done below,
    // so adding twice is harmless.
    constexpr std::uint16_t create = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    auto route = routeMessage(RTM_NEWROUTE, create, family, routing, loopback);
    int result = socket.request(route);
    if (result != 0 && result != EEXIST) return toError(result);
    auto rule = ruleMessage(RTM_NEWRULE, create, family, routing);
    result = socket.request(rule);
    if (result != 0 && result != EEXIST) return toError(result);
    return {};
}

std::error_code removeDivertRouting(int family, const DivertRouting& routing) {
    RouteSocket socket;
    constexpr std::uint16_t remove = NLM_F_REQUEST | NLM_F_ACK;
    // Copies may have piled up; remove until none is left.
    for (int i = 0; i < 16; ++i) {
        auto rule = ruleMessage(RTM_DELRULE, remove, family, routing);
        int result = socket.request(rule);
        if (result == ENOENT) break;
        if (result != 0) return toError(result);
    }
    unsigned loopback = ::if_nametoindex("lo");
    // Without a loopback index there is no route through it to name, so this counts as done.
    if (loopback == 0) return {};
    auto route = routeMessage(RTM_DELROUTE, remove, family, routing, loopback);
    int result = socket.request(route);
    if (result != 0 && result != ENOENT && result != ESRCH) return toError(result);
    return {};
}

}  // namespace kv::netext
