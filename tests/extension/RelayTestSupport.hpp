#pragma once
// Test support for the provider and the relay: loopback socket pairs, blocking helpers with
// time-outs, a microsocks process and a TCP echo server.

#include "platform/netext/Flow.hpp"
#include "tests/support/ChildProcess.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <fcntl.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kvtest {

/// An io_context on a thread of its own.
class IoRunner {
public:
    IoRunner() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~IoRunner() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& io() { return io_; }

    /// Runs `fn` on `executor` and waits for it (a barrier behind work already queued there).
    template <class Executor, class Fn>
    static void runOn(const Executor& executor, Fn fn) {
        std::promise<void> done;
        asio::post(executor, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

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

/// A TCP server that echoes every connection's bytes until the client ends.
class EchoServer {
public:
    explicit EchoServer(asio::io_context& io, const std::string& address = "127.0.0.1", std::uint16_t port = 0)
        : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address(address), port)) {
        asio::co_spawn(io, accept(), asio::detached);
    }
    ~EchoServer() {
        std::error_code ignored;
        acceptor_.close(ignored);
    }
    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    std::size_t connections() const { return connections_.load(); }

private:
    asio::awaitable<void> accept() {
        auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(tuple);
            if (ec) co_return;
            ++connections_;
            asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
        std::vector<char> buffer(16384);
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
            if (ec) break;
            auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), tuple);
            if (writeError) co_return;
        }
        std::error_code ignored;
        socket.shutdown(asio::socket_base::shutdown_send, ignored);
    }

    asio::ip::tcp::acceptor acceptor_;
    std::atomic<std::size_t> connections_{0};
};

/// A free loopback TCP port (free when asked; the caller binds it soon after).
inline std::uint16_t freeLoopbackPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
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

using kv::testing::ChildProcess;

inline bool haveProgram(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/local/bin/"})
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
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
    ChildProcess process_;
    bool ready_ = false;
};

}  // namespace kvtest
