#include "platform/netext/PolicyRouting.hpp"

#include "platform/async/Netlink.hpp"

#include <span>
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

class Message {
public:
    Message(std::uint16_t type, std::uint16_t flags) : buffer_(NLMSG_SPACE(0), 0) {
        header()->nlmsg_type = type;
        header()->nlmsg_flags = flags;
    }
    template <class T>
    void append(const T& value) {
        auto offset = buffer_.size();
        buffer_.resize(offset + NLMSG_ALIGN(sizeof(T)), 0);
        std::memcpy(buffer_.data() + offset, &value, sizeof(T));
    }
    void attribute(std::uint16_t type, std::uint32_t value) {
        rtattr attr{};
        attr.rta_len = RTA_LENGTH(sizeof value);
        attr.rta_type = type;
        auto offset = buffer_.size();
        buffer_.resize(offset + RTA_SPACE(sizeof value), 0);
        std::memcpy(buffer_.data() + offset, &attr, sizeof attr);
        std::memcpy(buffer_.data() + offset + RTA_LENGTH(0), &value, sizeof value);
    }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_.data()); }
    std::span<std::byte> bytes() { return std::as_writable_bytes(std::span(buffer_)); }

private:
    std::vector<char> buffer_;
};

class RouteSocket {
public:
    RouteSocket() : socket_(SOCK_RAW, NETLINK_ROUTE) { socket_.bound(std::chrono::seconds(2)); }

    /// Sends the request and returns the kernel's answer (0 = done).
    int request(Message& message) {
        if (!socket_) return errno;
        if (!socket_.send(message.bytes())) return errno;
        return socket_.acknowledgement();
    }

private:
    kv::async::NetlinkSocket socket_;
};

Message ruleMessage(std::uint16_t type, std::uint16_t flags, int family, const DivertRouting& routing) {
    Message message(type, flags);
    fib_rule_hdr rule{};
    rule.family = static_cast<std::uint8_t>(family);
    rule.action = FR_ACT_TO_TBL;
    message.append(rule);
    message.attribute(FRA_PRIORITY, routing.priority);
    message.attribute(FRA_FWMARK, routing.mark);
    message.attribute(FRA_FWMASK, 0xFFFFFFFFu);
    message.attribute(FRA_TABLE, routing.table);
    return message;
}

Message routeMessage(std::uint16_t type, std::uint16_t flags, int family, const DivertRouting& routing,
                     unsigned loopback) {
    Message message(type, flags);
    rtmsg route{};
    route.rtm_family = static_cast<std::uint8_t>(family);
    route.rtm_table = RT_TABLE_UNSPEC;
    route.rtm_protocol = RTPROT_STATIC;
    route.rtm_scope = RT_SCOPE_HOST;
    route.rtm_type = RTN_LOCAL;
    message.append(route);
    message.attribute(RTA_TABLE, routing.table);
    message.attribute(RTA_OIF, loopback);
    return message;
}

std::error_code toError(int code) { return code == 0 ? std::error_code{} : std::error_code(code, std::system_category()); }

}  // namespace

std::error_code addDivertRouting(int family, const DivertRouting& routing) {
    unsigned loopback = ::if_nametoindex("lo");
    if (loopback == 0) return toError(errno ? errno : ENODEV);
    RouteSocket socket;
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
    if (loopback == 0) return {};
    auto route = routeMessage(RTM_DELROUTE, remove, family, routing, loopback);
    int result = socket.request(route);
    if (result != 0 && result != ENOENT && result != ESRCH) return toError(result);
    return {};
}

}  // namespace kv::netext
