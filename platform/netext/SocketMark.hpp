#pragma once
// The mark (SO_MARK) that the extension's own sockets carry: the capture rules let marked
// traffic pass, so the extension never captures itself.

#include <cstdint>
#include <system_error>

namespace kv::netext {

inline constexpr std::uint32_t kDefaultBypassMark = 0x6b760001;
/// The mark the kernel gives sockets of applications that no rule can want.
inline constexpr std::uint32_t kUnwantedAppMark = 0x6b760003;

/// The process-wide mark of the extension's own sockets (default kDefaultBypassMark).
std::uint32_t bypassMark();
/// Changes it; call before the capture starts.
void setBypassMark(std::uint32_t mark);

/// Sets the bypass mark on an open socket (needs CAP_NET_ADMIN).
std::error_code markSocket(int fd);

/// Marks an asio socket, opening it with `protocol` first when it is not open yet:
///     asio::ip::tcp::socket s(io);
///     if (auto ec = markSocket(s, asio::ip::tcp::v4())) ...;
///     co_await s.async_connect(target, asio::use_awaitable);
template <class Socket, class Protocol>
std::error_code markSocket(Socket& socket, const Protocol& protocol) {
    std::error_code ec;
    if (!socket.is_open()) {
        socket.open(protocol, ec);
        if (ec) return ec;
    }
    return markSocket(socket.native_handle());
}

/// Marks an asio socket that is already open.
template <class Socket>
std::error_code markSocket(Socket& socket) {
    if (!socket.is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
    return markSocket(socket.native_handle());
}

}  // namespace kv::netext
