#include "platform/activation/CeilingAccept.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>

namespace kv::activation {

AfterCeiling acceptAfterCeiling(int listenerFd, kv::async::AcceptCeiling& ceiling) {
    pollfd waiting{listenerFd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 1 || !(waiting.revents & POLLIN)) return {};
    // Accepted as usual when it can be: the ceiling may have lifted since the failure.
    AfterCeiling after;
    after.accepted.reset(::accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (after.accepted || !kv::async::AcceptCeiling::isCeiling(std::error_code(errno, std::system_category())))
        return after;
    after.refused = ceiling.refuseOne(listenerFd);
    return after;
}

}  // namespace kv::activation
