#pragma once
// Loopback helpers for the extension's network tests: running awaitables and child
// processes (proxies, resolvers) on free loopback ports.

#include "extension/ExtensionLogCapture.hpp"
#include "extension/relay/ConnectionIO.hpp"
#include "tests/support/BackgroundProcess.hpp"
#include "tests/support/Command.hpp"
#include "tests/support/Servers.hpp"
#include "tests/support/Wait.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kv {
inline void PrintTo(const Error& e, std::ostream* os) { *os << e.text(); }
}  // namespace kv

namespace kv::testing {

using kv::ByteBuffer;
using namespace std::chrono_literals;

inline ByteBuffer bytesOf(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }
inline ByteBuffer operator+(ByteBuffer a, const ByteBuffer& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
/// A DNS message behind its two-byte length, as DNS over TCP carries it.
inline ByteBuffer framed(const ByteBuffer& message) {
    return ByteBuffer{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())} +
           message;
}

/// Runs one awaitable to its end on `io` and returns its result (or rethrows).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op, std::chrono::milliseconds limit = 10s) {
    std::optional<T> result;
    std::exception_ptr error;
    bool finished = false;
    // Spawned as an optional: co_spawn needs a default-constructible result.
    auto asOptional = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(inner);
    };
    asio::co_spawn(io, asOptional(std::move(op)), [&](std::exception_ptr e, std::optional<T> value) {
        error = e;
        result = std::move(value);
        finished = true;
    });
    if (!runUntil(io, [&] { return finished; }, limit)) throw std::runtime_error("awaitable did not finish in time");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run(asio::io_context& io, asio::awaitable<void> op, std::chrono::milliseconds limit = 10s) {
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
        co_await std::move(inner);
        co_return true;
    };
    run(io, wrapped(std::move(op)), limit);
}

/// The kv::Error an awaitable failed with, or nothing when it succeeded.
template <class T>
std::optional<kv::Error> failureOf(asio::io_context& io, asio::awaitable<T> op,
                                   std::chrono::milliseconds limit = 10s) {
    try {
        run(io, std::move(op), limit);
        return std::nullopt;
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "awaitable did not finish in time") throw;
        return kv::ext::errorFromException(std::current_exception());
    } catch (...) {
        return kv::ext::errorFromException(std::current_exception());
    }
}

/// Whether something listens on 127.0.0.1:port (TCP), from /proc/net/tcp.
inline bool isListening(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

/// Starts a server on a free loopback port: `argvFor(port)` gives its arguments.
/// Tries a few ports (another test may take one); returns the port it listens on.
template <class ArgvFor>
std::optional<std::uint16_t> startListeningServer(BackgroundProcess& child, ArgvFor argvFor) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::uint16_t port = freeLoopbackPort();
        if (!child.start(argvFor(port))) return std::nullopt;
        // Poll the socket table: the server gives no other sign that it is ready.
        pollUntil([&] { return !child.running() || isListening(port); }, 5s);
        if (child.running() && isListening(port)) return port;
        child.stop();
    }
    return std::nullopt;
}

}  // namespace kv::testing
