#pragma once
// The mark (SO_MARK) that the extension's own sockets carry: the capture rules let marked
// traffic pass, so the extension never captures itself.

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace kv::netext {

inline constexpr std::uint32_t kDefaultBypassMark = 0x6b760001;

/// The mark the kernel's connect-time program gives the sockets of the applications that rules
/// name: kApplicationMark with one bit of kApplicationClassBits for each class of rules that
/// names the application. Its top bits differ from the bypass and divert marks (0x6b76…), and
/// its lowest four bits are clear. Other applications' sockets are never marked, but for an
/// unmarked socket bound to a device: it gets kApplicationMark alone, which the table leaves alone.
inline constexpr std::uint32_t kApplicationMark = 0x6b800000;
inline constexpr std::uint32_t kApplicationMarkMask = 0xfff00000;
inline constexpr std::uint32_t kApplicationClassBits = 0x000ffff0;
inline constexpr std::size_t kApplicationClasses = 16;
/// The bit of class `index` (0 ≤ index < kApplicationClasses).
constexpr std::uint32_t applicationClassBit(std::size_t index) { return std::uint32_t{0x10} << index; }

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
