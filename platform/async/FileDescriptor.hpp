#pragma once
// Owner of one file descriptor: closes it when destroyed or replaced; moves, never copies.

#include <unistd.h>

#include <system_error>
#include <utility>

namespace kv {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    /// Takes ownership of `fd`; a negative value means none.
    explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    /// The descriptor, still owned here; -1 when none.
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    /// Gives up ownership without closing; this owner is then empty.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    /// Closes the current descriptor (if any) and takes `fd`.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
        // close() releases the descriptor even when it reports EINTR: never retry.
        if (old >= 0 && old != fd_) ::close(old);
    }

private:
    int fd_ = -1;
};

/// Takes an open asio socket's descriptor out of its event loop (asio forgets it; waits still
/// pending end) and owns it from then on; empty when the socket was closed or asio refused.
template <class Socket>
UniqueFd releaseFromLoop(Socket& socket) {
    if (!socket.is_open()) return {};
    std::error_code ec;
    const int fd = socket.release(ec);
    return ec ? UniqueFd{} : UniqueFd{fd};
}

}  // namespace kv
