/*
 * Sends one JSON object as a line over a Unix socket and reads one JSON line back. An exchange
 * runs under a single timeout: it connects, writes the request, reads up to the first newline and
 * parses. Connecting checks the socket file before the connection and the listener's user after
 * it, so nothing is sent to a peer that was refused. Failures come back as errors in the answer,
 * with a code that tells an unreachable socket from a refused one, a bad answer and a timeout.
 */
#include "platform/activation/LineClient.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/async/UseTuple.hpp"
#include "platform/ipc/SocketSecurity.hpp"

#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>

namespace kv::activation {

asio::awaitable<std::optional<kv::Error>> connectLine(const LineEndpoint& endpoint,
                                                      asio::local::stream_protocol::socket& socket) {
    const std::string path = endpoint.socketPath.string();
    struct stat st {};
    // Looked up separately so that a missing socket is reported as unavailable, while one that
    // fails the file check is refused.
    if (::lstat(path.c_str(), &st) != 0) co_return makeError(ErrorCode::controlUnavailable, path + ": no socket");
    if (auto refused = kv::ipc::checkServerSocketFile(endpoint.socketPath, endpoint.allowedUids))
        co_return makeError(ErrorCode::controlRefused, refused->description);

    asio::local::stream_protocol::endpoint peerEndpoint;
    try {
        peerEndpoint = asio::local::stream_protocol::endpoint(path);
    } catch (const std::exception& e) {  // a path too long for a socket address
        co_return makeError(ErrorCode::controlUnavailable, fmt::format("{}: {}", path, e.what()));
    }
    auto [connectError] = co_await socket.async_connect(peerEndpoint, kv::async::useTuple);
    if (connectError)
        co_return makeError(ErrorCode::controlUnavailable, fmt::format("{}: {}", path, connectError.message()));
    // The owner of the file does not tell who listens on it, so the connected peer's uid is
    // checked too. An empty allowedUids accepts nobody.
    const auto peer = kv::ipc::peerCredentialsOf(socket.native_handle());
    if (!peer ||
        std::find(endpoint.allowedUids.begin(), endpoint.allowedUids.end(), peer->uid) == endpoint.allowedUids.end())
        co_return makeError(ErrorCode::controlRefused, path + ": the listening process is not an allowed user");
    co_return std::nullopt;
}

namespace {

// Holds references to its arguments across suspensions, so the caller must keep both alive until
// it ends.
asio::awaitable<LineAnswer> talk(const LineEndpoint& endpoint, const nlohmann::json& request) {
    auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket socket(executor);
    auto connecting = connectLine(endpoint, socket);
    if (auto error = co_await std::move(connecting)) co_return LineAnswer{std::nullopt, std::move(error)};
    const std::string path = endpoint.socketPath.string();

    // Without indentation and with newlines in strings escaped, the only raw newline is the one
    // appended here, which ends the request. Invalid UTF-8 is replaced, where the default handler
    // would throw.
    const std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(line), kv::async::useTuple);
    (void)written;
    if (writeError)
        co_return LineAnswer{
            std::nullopt, makeError(ErrorCode::controlUnavailable, fmt::format("{}: {}", path, writeError.message()))};

    std::string answer;
    // Fails when the peer closes before a newline, or when maxAnswerSize bytes arrive without one;
    // the limit includes the newline.
    auto [readError, length] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(answer, endpoint.maxAnswerSize), '\n', kv::async::useTuple);
    if (readError)
        co_return LineAnswer{std::nullopt,
                             makeError(ErrorCode::controlBadAnswer,
                                       fmt::format("{}: no complete answer ({})", path, readError.message()))};
    // `length` counts through the newline, while the buffer may hold bytes read beyond it. For
    // {"ok":true} plus newline it is 12, and 11 characters are kept.
    answer.resize(length - 1);
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        co_return LineAnswer{std::nullopt,
                             makeError(ErrorCode::controlBadAnswer, path + ": the answer is not a JSON object")};
    co_return LineAnswer{std::move(parsed), std::nullopt};
}

}  // namespace

// Takes its arguments by value: they live in this coroutine's frame, where `talk` refers to them
// while it is awaited.
asio::awaitable<LineAnswer> exchangeLine(LineEndpoint endpoint, nlohmann::json request) {
    auto work = talk(endpoint, request);
    auto answer = co_await kv::async::withTimeout(std::move(work), endpoint.timeout);
    // An empty result means that time ran out; errors from within the exchange arrive as a
    // LineAnswer and pass through unchanged.
    if (answer) co_return std::move(*answer);
    co_return LineAnswer{std::nullopt, makeError(ErrorCode::timedOut,
                                                 fmt::format("{}: no answer within {} ms", endpoint.socketPath.string(),
                                                             endpoint.timeout.count()))};
}

}  // namespace kv::activation
