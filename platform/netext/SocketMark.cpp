/*
 * Keeps one process-wide mark in an atomic that is read and replaced without a lock, and stamps
 * its current value on a descriptor; sockets marked before a change keep the old one.
 */
#include "platform/netext/SocketMark.hpp"

#include <atomic>
#include <cerrno>

#include <sys/socket.h>

namespace kv::netext {

namespace {
std::atomic<std::uint32_t> currentMark{kDefaultBypassMark};
}

std::uint32_t bypassMark() { return currentMark.load(std::memory_order_relaxed); }

void setBypassMark(std::uint32_t mark) { currentMark.store(mark, std::memory_order_relaxed); }

std::error_code markSocket(int fd) {
    const std::uint32_t mark = bypassMark();
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return {errno, std::system_category()};
    return {};
}

}  // namespace kv::netext
