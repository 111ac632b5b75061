/*
 * Connects outbound TCP and UDP sockets and moves bytes over them, in coroutines that throw
 * ErrorException when an operation fails. Inside, failures travel as std::error_code; fail() turns
 * one into a kv::Error at the throw, and errorFromException gets a kv::Error back from whatever
 * was caught. waitForConnectionReady leaves the socket non-blocking, which the TCP sendAsync uses
 * for a direct first write. Sockets and outgoing bytes are held by reference or span, so the
 * caller keeps them alive until the awaitable finishes.
 */
#include "extension/relay/ConnectionIO.hpp"

#include "platform/async/UseTuple.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <memory>

namespace kv::ext {

namespace {

using kv::async::useTuple;

[[noreturn]] void fail(const std::error_code& ec) { throw ErrorException(transportError(ec)); }

// Reads the result a non-blocking connect leaves in SO_ERROR, where zero means connected. If
// getsockopt itself fails, its errno is returned instead, so that failure does not pass for a
// connection.
std::error_code connectOutcome(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    return error ? std::error_code(error, asio::error::get_system_category()) : std::error_code{};
}

}  // namespace

kv::Error transportError(const std::error_code& ec) {
    const auto& category = ec.category();
    // Error categories compare by identity, so those used for errno values are listed: recv below
    // uses the standard one, connect uses asio's. flowCloseError depends on the "POSIX" domain to
    // recover the errno.
    bool posix = category == std::system_category() || category == std::generic_category() ||
                 category == asio::error::get_system_category();
    return kv::Error{posix ? "POSIX" : category.name(), ec.value(), ec.message()};
}

// The two specific types are caught before std::exception, their base; otherwise their codes would
// be lost to "Exception" with code 0. The pointer must not be null.
kv::Error errorFromException(std::exception_ptr exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const ErrorException& e) {
        return e.error();
    } catch (const std::system_error& e) {
        return transportError(e.code());
    } catch (const std::exception& e) {
        return kv::Error{"Exception", 0, e.what()};
    }
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign or space for an unsigned value and stops at the first non-digit, so
    // the end check rejects "80a". "65536" parses but fails the range, while "0080" gives 80.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

template <class Protocol>
asio::awaitable<void> waitForConnectionReady(asio::basic_socket<Protocol>& socket, std::string host, std::uint16_t port,
                                             kv::Error cancellationError, OutboundSocketPreparer prepareSocket,
                                             std::optional<netext::SocketUser> user, HostLookup lookUp) {
    using Endpoint = typename Protocol::endpoint;
    std::vector<Endpoint> endpoints;
    std::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, port);
    } else {
        auto found = co_await lookUp.names.lookUp(host, kv::async::AddressFamily::any, lookUp.deadline);
        if (found.error == asio::error::operation_aborted) throw ErrorException(cancellationError);
        if (found.error) fail(found.error);
        for (const auto& address : found.addresses) endpoints.emplace_back(address, port);
    }

    // Remains the reported error when the lookup succeeds with no addresses.
    std::error_code last = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        // Each attempt needs a fresh socket, because the next address may be of the other family.
        if (socket.is_open()) socket.close(ec);
        ec = netext::openSocketAs(socket, endpoint.protocol(), user);
        // Failing to open or prepare a socket ends the whole connect; only a failed connect moves
        // on to the next address.
        if (ec) fail(ec);
        // Non-blocking from the start, in one call: asio's operations then set nothing more.
        socket.non_blocking(true, ec);
        if (ec) fail(ec);
        if (prepareSocket) {
            if (auto prepared = prepareSocket(socket.native_handle())) {
                socket.close(ec);
                fail(prepared);
            }
        }
        // Connected once writable; the outcome is the socket's error (asio's connect polls the
        // socket once more before it reads that).
        std::error_code connectError;
        if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
            // After EINTR the connect carries on in the kernel, so it is waited for, not issued
            // again.
            if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) {
                // A near peer has answered inside connect(2) already: its outcome is taken in this
                // turn. One look costs a far peer little beside its round trip.
                pollfd done{socket.native_handle(), POLLOUT, 0};
                // A result of 1 may mean an error as well as writability, so SO_ERROR still
                // decides. The zero timeout keeps the thread from blocking.
                if (::poll(&done, 1, 0) == 1) {
                    connectError = connectOutcome(socket.native_handle());
                } else {
                    auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_write, useTuple);
                    connectError = waitError ? waitError : connectOutcome(socket.native_handle());
                }
            } else {
                connectError = std::error_code(errno, asio::error::get_system_category());
            }
        }
        if (!connectError) co_return;
        // An aborted wait means the caller gave up, so the remaining addresses are not tried.
        if (connectError == asio::error::operation_aborted) throw ErrorException(cancellationError);
        last = connectError;
    }
    fail(last);
}

// The template's body is in this source file, so each protocol that callers use must be
// instantiated here to link.
template asio::awaitable<void> waitForConnectionReady(asio::basic_socket<asio::ip::tcp>&, std::string, std::uint16_t,
                                                      kv::Error, OutboundSocketPreparer,
                                                      std::optional<netext::SocketUser>, HostLookup);
template asio::awaitable<void> waitForConnectionReady(asio::basic_socket<asio::ip::udp>&, std::string, std::uint16_t,
                                                      kv::Error, OutboundSocketPreparer,
                                                      std::optional<netext::SocketUser>, HostLookup);

asio::awaitable<void> sendAsync(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> content) {
    // A non-blocking socket takes a short message in this turn, as a rule: the loop is asked
    // only for what it did not take.
    std::size_t first = 0;
    // On a blocking socket write_some could stall the thread, so everything is left to
    // async_write.
    if (socket.non_blocking()) {
        std::error_code ec;
        first = socket.write_some(asio::buffer(content.data(), content.size()), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) fail(ec);
        if (first == content.size()) co_return;
    }
    // If 600 of 1000 bytes went out above, this sends the 400 from offset 600; after would_block,
    // first is 0 and all 1000 go here.
    auto [ec, sent] =
        co_await asio::async_write(socket, asio::buffer(content.data() + first, content.size() - first), useTuple);
    (void)sent;
    if (ec) fail(ec);
}

asio::awaitable<void> sendAsync(asio::ip::udp::socket& socket, std::span<const std::uint8_t> content) {
    auto [ec, sent] = co_await socket.async_send(asio::buffer(content.data(), content.size()), useTuple);
    (void)sent;
    if (ec) fail(ec);
}

asio::awaitable<ByteBuffer> receiveAsync(asio::ip::udp::socket& socket, std::size_t maxSize) {
    // One receive buffer per thread: a datagram is copied out at its own size.
    thread_local std::vector<std::uint8_t> buffer;
    while (true) {
        auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_read, useTuple);
        if (waitError) fail(waitError);
        // The buffer only grows, so it may be larger than this call's maxSize; recv is therefore
        // bounded by maxSize, not by the buffer's size.
        if (buffer.size() < maxSize) buffer.resize(maxSize);
        // MSG_TRUNC makes recv report the datagram's real length, so a cut is seen.
        ssize_t n = ::recv(socket.native_handle(), buffer.data(), maxSize, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            // Readiness can be stale by the time recv runs, so the loop waits again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            fail(std::error_code(errno, std::system_category()));
        }
        // With maxSize 1500, a datagram of 2000 bytes gives n = 2000 though only 1500 were stored.
        if (static_cast<std::size_t>(n) > maxSize) {
            throw ErrorException(kv::Error{"UDPReceive", 1,
                                           "datagram of " + std::to_string(n) + " bytes exceeds " +
                                               std::to_string(maxSize) + " bytes"});
        }
        // No suspension lies between recv and this copy, so another coroutine on the thread cannot
        // overwrite the shared buffer.
        co_return ByteBuffer(buffer.begin(), buffer.begin() + n);
    }
}

asio::awaitable<ByteBuffer> readExact(asio::ip::tcp::socket& socket, std::ptrdiff_t length) {
    if (length < 0)
        throw ErrorException(kv::Error{"NWConnectionReadExact", 1, "invalid read length " + std::to_string(length)});
    ByteBuffer buffer(static_cast<std::size_t>(length));
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled), useTuple);
        // Bytes are counted before the error is looked at, so a read that completes the buffer
        // succeeds whatever came with it. A zero length skips the loop and returns an empty
        // buffer.
        filled += n;
        if (filled >= buffer.size()) break;
        if (ec == asio::error::eof || (!ec && n == 0)) {
            throw ErrorException(kv::Error{"NWConnectionReadExact", 2,
                                           "connection closed before receiving " + std::to_string(length) + " bytes"});
        }
        if (ec) fail(ec);
    }
    co_return buffer;
}

}  // namespace kv::ext
