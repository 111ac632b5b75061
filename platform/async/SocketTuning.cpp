/*
 * Reads and sets options on a descriptor the caller keeps; no state is held between calls.
 */
#include "platform/async/SocketTuning.hpp"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kv::async {

std::string avoidPacing(int fd, std::error_code& ec) {
    for (const char* name : {"cubic", "reno"}) {
        if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, static_cast<socklen_t>(std::strlen(name))) == 0) {
            ec.clear();
            return name;
        }
        // Overwritten by the next try, so after two refusals `ec` holds the error for "reno".
        ec = std::error_code(errno, std::system_category());
    }
    return {};
}

std::string congestionControl(int fd) {
    char name[32] = {};
    socklen_t length = sizeof name;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0) return {};
    // Bounded by the length the kernel returned, so a missing terminator does no harm.
    return std::string(name, ::strnlen(name, length));
}

std::error_code raiseReceiveBuffer(int fd, int bytes) {
    int current = 0;
    socklen_t length = sizeof current;
    // The kernel reports twice what was asked for.
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &length) == 0 && current / 2 >= bytes) return {};
    // The forced call comes first because the plain one is silently capped at the system's
    // ceiling; lacking the privilege (EPERM) alone leads to the fallback.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return {};
    if (errno != EPERM) return {errno, std::system_category()};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return {errno, std::system_category()};
    return {};
}

}  // namespace kv::async
