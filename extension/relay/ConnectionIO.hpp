#pragma once
// Awaitable I/O on the extension's own outbound sockets: connecting (through the
// outbound-socket preparer), sending, receiving and exact reads. Every operation
// completes exactly once: asio resumes the awaiting coroutine once per operation, and
// kv::async::withTimeout (which bounds them) resumes it once with the first of result
// and time-out, so no separate resume-once guard is needed.

#include "platform/async/Bytes.hpp"
#include "platform/async/Error.hpp"
#include "platform/netext/SocketUser.hpp"
#include "platform/async/NameLookup.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kv::ext {


/// Carries a kv::Error through the awaitable chain.
class ErrorException : public std::exception {
public:
    explicit ErrorException(kv::Error error) : error_(std::move(error)) {}
    const kv::Error& error() const noexcept { return error_; }
    const char* what() const noexcept override { return error_.description.c_str(); }

private:
    kv::Error error_;
};

/// The kv::Error of a transport failure: domain "POSIX" for errno values, else the
/// error category's name; the code and the system's message are kept.
kv::Error transportError(const std::error_code& ec);

/// The kv::Error that an exception caught from these helpers stands for.
kv::Error errorFromException(std::exception_ptr exception);

/// Called with every outbound socket after it is opened and before it connects (the
/// runtime's sets SO_MARK so that the capture rules let it pass). A returned error fails
/// the connect. Empty: nothing is done.
using OutboundSocketPreparer = std::function<std::error_code(int nativeHandle)>;

/// How an outbound connect's host name is looked up: by whom (default: the system's sources) and
/// until when (default: the resolver's own tries; a cancelled connect ends its lookup either way).
struct HostLookup {
    kv::async::NameLookup names;
    kv::MonotonicTime deadline = kv::MonotonicTime::max();
};

/// A port given as text: plain decimal 1..65535, nothing else.
std::optional<std::uint16_t> parsePort(std::string_view text);

/// Opens `socket` (as `user`'s, for an application's connection), hands it to `prepareSocket` and
/// connects it to host (address literal or name, looked up through `lookUp` beside any other
/// lookup) and port, trying each address in turn.
/// Throws ErrorException: the transport's error, or `cancellationError` when the connect is
/// cancelled.
template <class Protocol>
asio::awaitable<void> waitForConnectionReady(asio::basic_socket<Protocol>& socket, std::string host, std::uint16_t port,
                                             kv::Error cancellationError, OutboundSocketPreparer prepareSocket = {},
                                             std::optional<netext::SocketUser> user = {}, HostLookup lookUp = {});

/// Sends all bytes (TCP: on a non-blocking socket what it takes at once in the calling turn) or one
/// datagram (UDP); throws the transport's error.
asio::awaitable<void> sendAsync(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> content);
asio::awaitable<void> sendAsync(asio::ip::udp::socket& socket, std::span<const std::uint8_t> content);

/// One whole datagram of at most maxSize bytes (possibly empty). A longer datagram
/// fails with "UDPReceive" code 1 instead of being cut; transport errors are thrown.
inline constexpr std::size_t maxDatagramSize = 65535;
asio::awaitable<ByteBuffer> receiveAsync(asio::ip::udp::socket& socket, std::size_t maxSize = maxDatagramSize);

/// Exactly `length` bytes; never reads past them. Fails with "NWConnectionReadExact"
/// code 1 for a negative length, code 2 when the stream ends first, or the
/// transport's error.
asio::awaitable<ByteBuffer> readExact(asio::ip::tcp::socket& socket, std::ptrdiff_t length);

}  // namespace kv::ext
