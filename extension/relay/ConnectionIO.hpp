#pragma once
// Awaitable I/O on the extension's own outbound sockets: connecting (with the
// outbound-socket hook), sending, receiving, exact reads and a time-out race.
// Every operation completes exactly once: asio resumes the awaiting coroutine once
// per operation, and withTimeout resumes it once with the first of result and
// time-out, so no separate resume-once guard is needed.

#include "platform/async/Error.hpp"

#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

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

using Bytes = std::vector<std::uint8_t>;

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

/// A port given as text: plain decimal 1..65535, nothing else.
std::optional<std::uint16_t> parsePort(std::string_view text);

/// Opens `socket`, hands it to `prepareSocket` and connects it to host (address literal or
/// name) and port, trying each resolved address in turn. Throws ErrorException: the
/// transport's error, or `cancellationError` when the connect is cancelled.
template <class Protocol>
asio::awaitable<void> waitForConnectionReady(asio::basic_socket<Protocol>& socket, std::string host,
                                             std::uint16_t port, kv::Error cancellationError,
                                             OutboundSocketPreparer prepareSocket = {});

/// Sends all bytes (TCP) or one datagram (UDP); throws the transport's error.
asio::awaitable<void> sendAsync(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> content);
asio::awaitable<void> sendAsync(asio::ip::udp::socket& socket, std::span<const std::uint8_t> content);

/// One whole datagram of at most maxSize bytes (possibly empty). A longer datagram
/// fails with "UDPReceive" code 1 instead of being cut; transport errors are thrown.
inline constexpr std::size_t maxDatagramSize = 65535;
asio::awaitable<Bytes> receiveAsync(asio::ip::udp::socket& socket, std::size_t maxSize = maxDatagramSize);

/// Exactly `length` bytes; never reads past them. Fails with "NWConnectionReadExact"
/// code 1 for a negative length, code 2 when the stream ends first, or the
/// transport's error.
asio::awaitable<Bytes> readExact(asio::ip::tcp::socket& socket, std::ptrdiff_t length);

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> asOptional(asio::awaitable<T> op) {
    co_return co_await std::move(op);
}
inline asio::awaitable<bool> asTrue(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}
template <class T>
asio::awaitable<std::optional<T>> race(asio::awaitable<std::optional<T>> op, std::chrono::steady_clock::duration timeout) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, timeout);
    auto [order, opException, result, timerError] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timerError;
    if (order[0] == 1) co_return std::nullopt;
    if (opException) std::rethrow_exception(opException);
    co_return std::move(result);
}
}  // namespace detail

/// Runs `op` against a timer: its result, or nothing when the time-out came first
/// (the operation is then cancelled and has ended when this returns). Exceptions
/// of the operation pass through.
template <class T>
asio::awaitable<std::optional<T>> withTimeout(asio::awaitable<T> op, std::chrono::steady_clock::duration timeout) {
    co_return co_await detail::race(detail::asOptional(std::move(op)), timeout);
}
/// For an operation without a result: true when it finished, false on time-out.
inline asio::awaitable<bool> withTimeout(asio::awaitable<void> op, std::chrono::steady_clock::duration timeout) {
    auto done = co_await detail::race(detail::asOptional(detail::asTrue(std::move(op))), timeout);
    co_return done.has_value();
}

}  // namespace kv::ext
