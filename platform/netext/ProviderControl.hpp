#pragma once
// The control socket through which the application side starts, stops, puts to sleep and wakes
// the transparent proxy (newline-delimited JSON; see docs/control.md).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <sys/types.h>

#include <asio/io_context.hpp>

#include "platform/async/Error.hpp"
#include "platform/netext/TunnelHost.hpp"

namespace kv::netext {

struct ProviderControlOptions {
    std::filesystem::path socketPath;      // defaultControlSocketPath() in the extension
    std::optional<uid_t> allowedUser;      // besides root and the extension's own user
    std::chrono::milliseconds idleTimeout{30000};      // a connection without a request is closed
    std::chrono::milliseconds requestTimeout{120000};  // the longest the answer to a request may take
    std::size_t maxRequestSize = 1 << 20;
};

/// "<run directory>/provider-control.sock"; the run directory is $KESTRELVANE_RUN_DIR, else
/// /run/kestrelvane.
std::filesystem::path defaultControlSocketPath();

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
