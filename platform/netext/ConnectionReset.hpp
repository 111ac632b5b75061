#pragma once
// Ends the connections the capture redirected to its listeners, before the table that
// translates their addresses goes: without it, the application's side of a connection would
// wait for packets that can no longer reach it.

#include <cstddef>
#include <span>
#include <string>

#include <asio/ip/tcp.hpp>

namespace kv::netext {

struct ConnectionReset {
    std::size_t reset = 0;
    /// How: "the kernel" (sock_diag SOCK_DESTROY) or "this process" (its own descriptors,
    /// where the kernel cannot destroy sockets), with why.
    std::string how;
};

enum class ResetMethod {
    kernel,       // SOCK_DESTROY, else this process's descriptors
    descriptors,  // this process's descriptors only
};

/// Resets every TCP connection of this network namespace whose local end is one of `locals`
/// (a listener's loopback address and port; the listeners themselves stay): the application
/// gets a reset, whoever relays it an error on its socket. The kernel's way also reaches the
/// connections still waiting in a listener's queue; this process's way accepts those from the
/// listeners it holds and resets them. Bounded: each netlink request waits at most 1 s.
ConnectionReset resetConnectionsTo(std::span<const asio::ip::tcp::endpoint> locals,
                                   ResetMethod method = ResetMethod::kernel);

}  // namespace kv::netext
