#pragma once
// The process's descriptor ceiling: raising the soft limit at start, and an accept loop that
// keeps working at the ceiling. Without a free descriptor accept() fails with EMFILE while
// the connection stays in the backlog, so its client waits until it gives up; with one
// descriptor held in reserve the loop can take the connection off the backlog and close it
// at once. Linux takes the descriptor before it looks at the backlog, so the failure comes
// even when nobody waits: a connection found waiting afterwards may have come once
// descriptors were free again, and is refused only when an accept fails again while it waits.

#include "platform/async/FileDescriptor.hpp"
#include "platform/log/Log.hpp"
#include "platform/log/Throttle.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>

namespace kv::async {

/// Raises the soft RLIMIT_NOFILE to the hard limit. Returns the soft limit in force afterwards.
rlim_t raiseDescriptorLimit();

/// What an accept loop does after its accept failed at the ceiling.
enum class AfterCeiling {
    served,   // a waiting connection was accepted: descriptors are free again
    refused,  // a waiting connection was closed with the reserve
    paused,   // nobody waits or nothing could be freed: pause briefly before accepting again
};

/// One per accept loop, used on that loop's strand only.
class AcceptCeiling {
public:
    /// `name` names the listener in log lines ("IPC listener", "capture listener").
    AcceptCeiling(std::string name, kv::log::Logger& logger);

    /// Whether an accept error means that no descriptor is left (EMFILE, ENFILE).
    static bool isCeiling(const std::error_code& ec);

    /// After an accept on `listenerFd` failed at the ceiling (isCeiling): a waiting connection
    /// is accepted into `socket` (closed, of the listener's protocol) when a descriptor is free
    /// by now, its address in `peer` when asked; otherwise it is taken off the backlog with the
    /// reserve descriptor and closed (a TCP one with a reset).
    template <typename Socket>
    AfterCeiling afterFailure(int listenerFd, Socket& socket, typename Socket::endpoint_type* peer = nullptr) {
        typename Socket::endpoint_type from;
        auto length = static_cast<socklen_t>(from.capacity());
        auto taken = acceptOrRefuse(listenerFd, from.data(), &length);
        if (!taken.connection) return taken.outcome;
        from.resize(std::min<std::size_t>(length, from.capacity()));
        std::error_code ec;
        socket.assign(from.protocol(), taken.connection.get(), ec);
        if (ec) return AfterCeiling::paused;  // closed unread: the loop has no socket for it
        (void)taken.connection.release();     // the socket owns it now
        if (peer) *peer = from;
        return AfterCeiling::served;
    }

    /// After a successful accept: reports once that connections are accepted again.
    void accepted();

    std::uint64_t refused() const { return refused_; }

private:
    struct Taken {
        UniqueFd connection;  // set when served
        AfterCeiling outcome;
    };
    Taken acceptOrRefuse(int listenerFd, sockaddr* peer, socklen_t* peerLength);
    bool refuseOne(int listenerFd);
    void reopenReserve();

    std::string name_;
    kv::log::Logger& logger_;
    // Two: a slot that another thread's open takes while one is spent still leaves the other.
    std::array<UniqueFd, 2> reserves_;
    kv::log::Throttle throttle_;
    std::uint64_t refused_ = 0;
    std::uint64_t refusedInRun_ = 0;  // since accepts last worked
};

/// Whether `ec` says that a descriptor or memory could not be had (EMFILE, ENFILE, ENOMEM,
/// ENOBUFS): the new work is refused, and what runs goes on.
bool isResourceLimit(const std::error_code& ec);

/// Work refused for want of a descriptor or memory, said at most once a second, with how many
/// were refused since the last line; from any thread.
class LimitLog {
public:
    /// `what` names the work in the line ("hand-back").
    LimitLog(std::string what, kv::log::Logger& logger) : what_(std::move(what)), logger_(logger) {}

    /// Counts one refusal for `ec`, and says so when a line is due.
    void refused(const std::error_code& ec);

private:
    std::string what_;
    kv::log::Logger& logger_;
    std::mutex mutex_;
    kv::log::Throttle throttle_{std::chrono::seconds(1)};
};

}  // namespace kv::async
