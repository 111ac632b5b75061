#include "platform/netext/PolicyRouting.hpp"

#include "platform/async/FileDescriptor.hpp"

#include <array>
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
    std::vector<char>& finish(std::uint32_t seq) {
        header()->nlmsg_len = static_cast<std::uint32_t>(buffer_.size());
        header()->nlmsg_seq = seq;
        return buffer_;
    }

private:
    std::vector<char> buffer_;
};

class RouteSocket {
public:
    RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        timeval timeout{2, 0};
        if (fd_) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    /// Sends the request and returns the kernel's answer (0 = done).
    int request(Message& message) {
        if (!fd_) return errno;
        auto& bytes = message.finish(++seq_);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return errno;
        alignas(nlmsghdr) std::array<char, 4096> buffer;
        for (;;) {
            ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
            if (n < 0) return errno;
            auto length = static_cast<unsigned>(n);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_seq != seq_ || header->nlmsg_type != NLMSG_ERROR) continue;
                return -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
            }
        }
    }

private:
    UniqueFd fd_;
    std::uint32_t seq_ = 0;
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
