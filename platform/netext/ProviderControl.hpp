#pragma once
// The control socket through which the application side starts, stops, puts to sleep and wakes
// the transparent proxy (newline-delimited JSON; see docs/control.md).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include <asio/io_context.hpp>

#include "platform/async/Error.hpp"
#include "platform/netext/TunnelHost.hpp"

namespace kv::netext {

struct ProviderControlOptions {
    std::filesystem::path socketPath;      // controlSocketPath(kv::runDirectory()) in the extension
    std::optional<uid_t> allowedUser;      // besides root and the extension's own user
    std::chrono::milliseconds idleTimeout{30000};      // a connection without a request is closed
    std::chrono::milliseconds requestTimeout{120000};  // the longest the answer to a request may take
    /// The longest request line, its newline included: the longest the application sends is
    /// under 100 bytes, a test's "start" options or "message" data a few hundred.
    std::size_t maxRequestSize = 4096;
    /// Open connections that one peer user may hold; further ones are answered with an error
    /// and closed at once. The application holds one or two (a start and a status). 0: no bound.
    std::size_t maxConnectionsPerUser = 8;
    /// When set, each connection of an allowed user must also pass this check of its peer
    /// (`fd` the accepted socket, `pid` the process that connected); a reason refuses it before
    /// it holds a place or is read. The extension checks the application's program here.
    std::function<std::optional<std::string>(int fd, pid_t pid)> peerCheck;
};

/// "<run directory>/provider-control.sock".
std::filesystem::path controlSocketPath(const std::filesystem::path& runDirectory);

class ProviderControlServer {
public:
    ProviderControlServer(asio::io_context& io, TunnelHost& host, ProviderControlOptions options);
    ~ProviderControlServer();
    ProviderControlServer(const ProviderControlServer&) = delete;
    ProviderControlServer& operator=(const ProviderControlServer&) = delete;

    /// Checks the socket's folder (a directory not writable by others, owned by root or this
    /// user; created when missing), replaces a stale socket and listens.
    std::optional<kv::Error> start();
    /// Stops listening and removes the socket file; open connections end.
    void stop();

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kv::netext
