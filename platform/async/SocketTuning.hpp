#pragma once
// Socket settings the capture and the DNS sockets share: the congestion control of the loopback
// hop toward applications, and receive buffers that hold a burst of datagrams.

#include <cstddef>
#include <string>
#include <system_error>

namespace kv::async {

/// Congestion control without pacing for a socket whose peer is on this machine: "cubic" where
/// the kernel has it, else "reno". Set on a listener, the sockets it accepts inherit it. The
/// name set, or empty with `ec` set when the kernel took neither.
std::string avoidPacing(int fd, std::error_code& ec);

/// The congestion control of `fd` ("" where it cannot be read).
std::string congestionControl(int fd);

/// What a DNS socket may queue: a burst of about a thousand small datagrams and more.
inline constexpr int kBurstReceiveBuffer = 4 << 20;

/// Raises the receive buffer of `fd` to `bytes` (the kernel doubles it for its own overhead):
/// past the system's ceiling where the process may (SO_RCVBUFFORCE, CAP_NET_ADMIN), else up to
/// that ceiling (SO_RCVBUF). Never lowers it.
std::error_code raiseReceiveBuffer(int fd, int bytes = kBurstReceiveBuffer);

}  // namespace kv::async
