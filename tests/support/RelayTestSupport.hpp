#pragma once
// Test support for the provider and the relay: loopback socket pairs, blocking helpers with
// time-outs and a microsocks process.

#include "platform/netext/Flow.hpp"
#include "tests/support/BackgroundProcess.hpp"
#include "tests/support/Command.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "tests/support/Servers.hpp"
#include "tests/support/Wait.hpp"

#include <asio.hpp>

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kv::testing {

/// Blocking socket of the test's own, whose reads give up after `timeout`.
inline void setReceiveTimeout(asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

/// Two connected loopback sockets: the first on `io` (the test's blocking end), the second
/// re-homed on `executor`.
template <class Executor>
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> loopbackPair(asio::io_context& io, const Executor& executor) {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket near(io);
    near.connect(acceptor.local_endpoint());
    auto accepted = acceptor.accept();
    asio::ip::tcp::socket far(executor);
    far.assign(asio::ip::tcp::v4(), accepted.release());
    setReceiveTimeout(near, std::chrono::seconds(10));
    return {std::move(near), std::move(far)};
}

inline void writeText(asio::ip::tcp::socket& socket, const std::string& text) {
    asio::write(socket, asio::buffer(text));
}

/// Exactly `n` bytes, or what came before the end, an error or the time-out.
inline std::string readText(asio::ip::tcp::socket& socket, std::size_t n) {
    std::string out(n, '\0');
    std::error_code ec;
    auto got = asio::read(socket, asio::buffer(out), ec);
    out.resize(got);
    return out;
}

struct ReadResult {
    std::string data;
    std::error_code end;  // eof: an orderly end
};

/// Everything until the stream ends (or fails, or the receive time-out passes).
inline ReadResult readToEnd(asio::ip::tcp::socket& socket) {
    ReadResult result;
    char buffer[65536];
    for (;;) {
        std::error_code ec;
        auto n = socket.read_some(asio::buffer(buffer), ec);
        result.data.append(buffer, n);
        if (ec) {
            result.end = ec;
            return result;
        }
    }
}

/// Closes with a reset instead of an orderly end.
inline void reset(asio::ip::tcp::socket& socket) {
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
}

/// Waits until something accepts connections on 127.0.0.1:port.
inline bool waitForListener(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    asio::io_context io;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        asio::ip::tcp::socket probe(io);
        std::error_code ec;
        probe.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a port that is not up yet
    }
    return false;
}

/// microsocks on 127.0.0.1 with a user name and password.
class Microsocks {
public:
    Microsocks(std::string user, std::string password)
        : port_(freeLoopbackPort()),
          process_({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password}) {
        ready_ = process_.started() && waitForListener(port_);
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    BackgroundProcess process_;
    bool ready_ = false;
};

}  // namespace kv::testing
