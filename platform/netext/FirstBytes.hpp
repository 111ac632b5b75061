#pragma once
// What a TCP connection's first bytes say about the host it is for: the server name of a TLS
// ClientHello, or the Host of an HTTP/1 request. Read with MSG_PEEK, so the bytes stay in the
// socket and are relayed unchanged whatever is decided.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace kv::netext {

struct NamedHost {
    enum class Kind {
        named,     // `host` is the name
        none,      // the bytes name no host (another protocol, an address, a malformed message)
        needMore,  // the message goes on past the bytes given: `needed` bytes would hold it
    };
    Kind kind = Kind::none;
    std::string host;  // folded: lower case, no trailing dot, no port
    std::size_t needed = 0;
};

/// At most this much of a connection is looked at.
inline constexpr std::size_t kFirstBytesLimit = 16384;

/// Whether `text` is an address in any form the system's resolver takes for one (inet_aton's:
/// `127.1`, `0x7f000001`, `0177.0.0.1`; inet_pton's IPv6), with or without a trailing dot.
bool isAddressText(std::string_view text);

/// The host named by the start of a connection. Pure; any input is safe.
NamedHost hostNamedBy(std::span<const std::uint8_t> bytes);

/// Waits up to `timeout` for the socket's first bytes (until the message that names a host is
/// whole, within kFirstBytesLimit) and peeks at them; `done` runs once with the host they name:
/// at once when the bytes already there decide, else on a strand of the socket's executor. The
/// socket must outlive the wait; it is not read from.
void peekNamedHost(asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout,
                   std::function<void(std::optional<std::string>)> done);

}  // namespace kv::netext
