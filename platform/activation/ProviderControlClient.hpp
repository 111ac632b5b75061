#pragma once
// The application's end of the tunnel's control socket (docs/control.md): start and stop,
// each answered once, within a bound, with the extension's error unchanged.

#include "platform/async/Error.hpp"
#include "platform/activation/LineClient.hpp"
#include "platform/base/ClockTime.hpp"

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace kv::activation {

/// "<run directory>/provider-control.sock".
std::filesystem::path defaultControlSocketPath();

class ProviderControlClient {
public:
    using Completion = std::function<void(std::optional<kv::Error>)>;

    /// `endpoint.allowedUids` empty: root and this process's user. A stop's wait for a restarting
    /// extension is bounded on `clock` (the program's), which outlives the client.
    ProviderControlClient(asio::any_io_executor executor, LineEndpoint endpoint, const kv::Clock& clock);

    /// Completions run on the executor's thread.
    void startTunnel(Completion completion);
    /// Done only when no tunnel runs and none would start again: an extension that is being
    /// restarted (its kept profile is in the run folder) is waited for, bounded, and stopped.
    void stopTunnel(Completion completion);
    /// Any command; the completion gets the answer object or the error.
    void send(nlohmann::json command, std::function<void(std::optional<kv::Error>, nlohmann::json)> completion);

    const LineEndpoint& endpoint() const { return endpoint_; }

private:
    asio::any_io_executor executor_;
    LineEndpoint endpoint_;
    const kv::Clock& clock_;
};

/// The error an answer carries ({"ok": false, "error": {domain, code, description}}), none for
/// {"ok": true}, controlBadAnswer for anything else.
std::optional<kv::Error> errorOfAnswer(const nlohmann::json& answer);

}  // namespace kv::activation
