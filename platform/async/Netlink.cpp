#include "platform/async/Netlink.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kv::async {

UniqueFd openNetlink(int type, int protocol) { return UniqueFd(::socket(AF_NETLINK, type | SOCK_CLOEXEC, protocol)); }

bool sendToKernel(int fd, std::span<const std::byte> message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(message.size());
}

void NetlinkSocket::bound(std::chrono::seconds receive, std::chrono::seconds send) {
    if (!fd_) return;
    const timeval receiveBound{static_cast<time_t>(receive.count()), 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &receiveBound, sizeof receiveBound);
    if (send == std::chrono::seconds::zero()) return;
    const timeval sendBound{static_cast<time_t>(send.count()), 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof sendBound);
}

bool NetlinkSocket::send(std::span<std::byte> request) {
    nlmsghdr header;
    std::memcpy(&header, request.data(), sizeof header);
    header.nlmsg_len = static_cast<std::uint32_t>(request.size());
    header.nlmsg_seq = ++sequence_;
    std::memcpy(request.data(), &header, sizeof header);
    return sendToKernel(fd_.get(), request);
}

ssize_t NetlinkSocket::receive(std::span<std::byte> buffer) {
    return ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
}

int NetlinkSocket::acknowledgement() {
    alignas(nlmsghdr) std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = receive(buffer);
        if (n < 0) return errno;
        auto length = static_cast<unsigned>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != sequence_ || header->nlmsg_type != NLMSG_ERROR) continue;
            return -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
        }
    }
}

}  // namespace kv::async
