#include "platform/async/DescriptorCeiling.hpp"

#include <asio/error.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace kv::async {

rlim_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
    }
    return limit.rlim_cur;
}

AcceptCeiling::AcceptCeiling(std::string name, kv::log::Logger& logger) : name_(std::move(name)), logger_(logger) {
    reopenReserve();
}

bool AcceptCeiling::isCeiling(const std::error_code& ec) {
    if (ec.value() != EMFILE && ec.value() != ENFILE) return false;
    return ec.category() == asio::system_category() || ec.category() == std::system_category();
}

void AcceptCeiling::reopenReserve() {
    for (auto& reserve : reserves_)
        if (!reserve) reserve.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

AcceptCeiling::Taken AcceptCeiling::acceptOrRefuse(int listenerFd, sockaddr* peer, socklen_t* peerLength) {
    pollfd waiting{listenerFd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN)) {
        // Accepted as usual when it can be: the ceiling may have lifted since the failure.
        UniqueFd connection(::accept4(listenerFd, peer, peerLength, SOCK_CLOEXEC));
        if (connection) return {std::move(connection), AfterCeiling::served};
        if (!isCeiling(std::error_code(errno, std::system_category()))) return {{}, AfterCeiling::paused};
    }
    return {{}, refuseOne(listenerFd) ? AfterCeiling::refused : AfterCeiling::paused};
}

bool AcceptCeiling::refuseOne(int listenerFd) {
    bool refusedOne = false;
    reopenReserve();  // a reserve lost to another thread's open comes back once a slot is free
    auto spare = std::find_if(reserves_.begin(), reserves_.end(), [](const UniqueFd& fd) { return bool(fd); });
    pollfd waiting{listenerFd, POLLIN, 0};
    if (spare != reserves_.end() && ::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN)) {
        spare->reset();
        UniqueFd connection(::accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection) {
            linger reset{1, 0};  // a TCP client sees a reset, not an orderly end
            ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            refusedOne = true;
            // The connection's slot becomes the reserve in one step (a copy of the listener, which
            // this loop outlives): closed first, the slot could go to another thread's open, and
            // the next connection would wait in the backlog until some descriptor is freed.
            if (::dup3(listenerFd, connection.get(), O_CLOEXEC) >= 0) spare->reset(connection.release());
        }
        connection.reset();
        reopenReserve();
    }
    if (refusedOne) {
        ++refused_;
        ++refusedInRun_;
    }
    if (auto held = throttle_.pass()) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        KV_WARNING(logger_, fmt::format("{}: out of file descriptors (limit {}): new connections are closed at once "
                                        "({} refused so far)",
                                        name_, static_cast<unsigned long long>(limit.rlim_cur), refusedInRun_));
    }
    return refusedOne;
}

void AcceptCeiling::accepted() {
    if (refusedInRun_ == 0) return;
    KV_INFO(logger_, fmt::format("{}: accepting connections again after refusing {}", name_, refusedInRun_));
    refusedInRun_ = 0;
    throttle_.reset();
}

bool isResourceLimit(const std::error_code& ec) {
    if (ec.category() != asio::system_category() && ec.category() != std::system_category() &&
        ec.category() != std::generic_category())
        return false;
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOMEM || ec.value() == ENOBUFS;
}

void LimitLog::refused(const std::error_code& ec) {
    std::optional<std::uint64_t> held;
    {
        std::lock_guard lock(mutex_);
        held = throttle_.pass();
    }
    if (held)
        KV_WARNING(logger_, fmt::format("{}: {}: new work is refused, what runs goes on ({} more refused since the "
                                        "last such line)",
                                        what_, ec.message(), *held));
}

}  // namespace kv::async
