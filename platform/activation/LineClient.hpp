#pragma once
// One request and one answer, each a JSON object on one line, over a Unix stream socket whose
// file and peer are checked first. Used for the tunnel's control socket and the supervisor's.

#include "platform/async/Error.hpp"

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace kv::activation {

struct LineEndpoint {
    std::filesystem::path socketPath;
    /// Owners of the socket file and users of the listening process that are accepted.
    std::vector<uid_t> allowedUids;
    std::chrono::milliseconds timeout{10000};  // for the whole exchange
    std::size_t maxAnswerSize = 1 << 20;
};

struct LineAnswer {
    std::optional<nlohmann::json> object;  // the answer, always a JSON object
    std::optional<kv::Error> error;        // controlUnavailable, controlRefused, controlBadAnswer or timedOut
};

asio::awaitable<LineAnswer> exchangeLine(LineEndpoint endpoint, nlohmann::json request);

/// Connects `socket` to the endpoint once its file and then its listener pass the checks
/// (unbounded: the caller bounds it); the error is controlUnavailable or controlRefused.
asio::awaitable<std::optional<kv::Error>> connectLine(const LineEndpoint& endpoint,
                                                      asio::local::stream_protocol::socket& socket);

}  // namespace kv::activation
