#include "platform/activation/ProviderControlClient.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/base/RunDirectory.hpp"

#include "platform/async/Spawn.hpp"
#include <asio/co_spawn.hpp>

#include <unistd.h>

#include <limits>

namespace kv::activation {

namespace {
/// How long a stop waits for an extension that its supervisor is restarting.
constexpr std::chrono::milliseconds kRestartWaitBound{10000};
}  // namespace

std::filesystem::path defaultControlSocketPath() {
    return std::filesystem::path(kv::runDirectory()) / "provider-control.sock";
}

ProviderControlClient::ProviderControlClient(asio::any_io_executor executor, LineEndpoint endpoint)
    : executor_(std::move(executor)), endpoint_(std::move(endpoint)) {
    if (endpoint_.allowedUids.empty()) endpoint_.allowedUids = {0, ::geteuid()};
}

void ProviderControlClient::send(nlohmann::json command,
                                 std::function<void(std::optional<kv::Error>, nlohmann::json)> completion) {
    auto run = [](LineEndpoint endpoint, nlohmann::json command,
                  std::function<void(std::optional<kv::Error>, nlohmann::json)> completion) -> asio::awaitable<void> {
        auto exchange = exchangeLine(std::move(endpoint), std::move(command));
        LineAnswer answer = co_await std::move(exchange);
        if (answer.error) {
            completion(answer.error, nlohmann::json());
            co_return;
        }
        auto error = errorOfAnswer(*answer.object);
        completion(std::move(error), std::move(*answer.object));
    };
    kv::async::spawn(executor_, run(endpoint_, std::move(command), std::move(completion)), "provider control request",
                     activationLog());
}

void ProviderControlClient::startTunnel(Completion completion) {
    send({{"command", "start"}}, [completion = std::move(completion)](std::optional<kv::Error> error,
                                                                      const nlohmann::json&) { completion(error); });
}

void ProviderControlClient::stopTunnel(Completion completion) {
    // An extension that its supervisor is restarting starts again with the profile it kept: a
    // stop that finds nobody listening waits for it (bounded) and is sent again.
    auto run = [](LineEndpoint endpoint, Completion completion) -> asio::awaitable<void> {
        const nlohmann::json stop{{"command", "stop"}, {"reason", 1}};
        auto exchange = exchangeLine(endpoint, stop);
        LineAnswer answer = co_await std::move(exchange);
        if (answer.error && hasCode(*answer.error, ErrorCode::controlUnavailable)) {
            LineEndpoint supervisor{SupervisorPaths{endpoint.socketPath.parent_path()}.commandSocket(),
                                    endpoint.allowedUids, kRestartWaitBound};
            auto waiting = exchangeLine(std::move(supervisor), {{"command", "awaitReady"}});
            const LineAnswer ready = co_await std::move(waiting);
            if (!ready.error && ready.object && ready.object->value("ok", false)) {
                auto again = exchangeLine(endpoint, stop);
                answer = co_await std::move(again);
            }
        }
        if (answer.error) co_return completion(answer.error);
        completion(errorOfAnswer(*answer.object));
    };
    kv::async::spawn(executor_, run(endpoint_, std::move(completion)), "provider control stop", activationLog());
}

std::optional<kv::Error> errorOfAnswer(const nlohmann::json& answer) {
    const auto ok = answer.find("ok");
    if (ok == answer.end() || !ok->is_boolean())
        return makeError(ErrorCode::controlBadAnswer, "the answer has no \"ok\"");
    if (ok->get<bool>()) return std::nullopt;
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_object())
        return makeError(ErrorCode::controlBadAnswer, "a failed answer without its error");
    const auto domain = error->find("domain");
    const auto code = error->find("code");
    const auto description = error->find("description");
    if (domain == error->end() || !domain->is_string() || code == error->end() || !code->is_number_integer())
        return makeError(ErrorCode::controlBadAnswer, "a failed answer whose error does not read");
    const auto value = code->get<std::int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return makeError(ErrorCode::controlBadAnswer, "a failed answer whose error code is out of range");
    return kv::Error{domain->get<std::string>(), static_cast<int>(value),
                     description != error->end() && description->is_string() ? description->get<std::string>() : ""};
}

}  // namespace kv::activation
