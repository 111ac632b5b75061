#include "platform/activation/ProviderControlClient.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/base/RunDirectory.hpp"

#include "platform/async/Spawn.hpp"
#include <asio/co_spawn.hpp>

#include <unistd.h>

#include <limits>

namespace kv::activation {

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
    send({{"command", "stop"}, {"reason", 1}},
         [completion = std::move(completion)](std::optional<kv::Error> error, const nlohmann::json&) {
             completion(error);
         });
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
