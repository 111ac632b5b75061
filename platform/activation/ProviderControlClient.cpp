#include "platform/activation/ProviderControlClient.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/RunDirectory.hpp"

#include "platform/async/ClockTimer.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/UseTuple.hpp"
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace kv::activation {

namespace {
/// How long a stop waits for an extension that its supervisor is restarting.
constexpr std::chrono::milliseconds kRestartWaitBound{10000};
/// How often a stop looks again for an extension restarted without a supervisor of ours.
constexpr std::chrono::milliseconds kRestartPoll{250};
/// How long a supervisor that gave up may take to stop.
constexpr std::chrono::milliseconds kSupervisorStopBound{30000};
}  // namespace

std::filesystem::path defaultControlSocketPath() {
    return std::filesystem::path(kv::runDirectory()) / "provider-control.sock";
}

ProviderControlClient::ProviderControlClient(asio::any_io_executor executor, LineEndpoint endpoint,
                                             const kv::Clock& clock)
    : executor_(std::move(executor)), endpoint_(std::move(endpoint)), clock_(clock) {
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

namespace {

/// Whether an extension that starts in `runDirectory` would start the tunnel: its kept profile
/// is there (or cannot be looked for).
bool tunnelWouldStart(const std::filesystem::path& runDirectory) {
    struct stat st {};
    return ::lstat((runDirectory / kv::kKeptProfileFileName).c_str(), &st) == 0 || errno != ENOENT;
}

/// A stop that may not have reached the extension: nobody listened, or the connection ended
/// before its answer (an extension that crashed meanwhile).
bool unanswered(const LineAnswer& answer) {
    return answer.error && (hasCode(*answer.error, ErrorCode::controlUnavailable) ||
                            hasCode(*answer.error, ErrorCode::controlBadAnswer));
}

asio::awaitable<void> pause(const kv::Clock& clock, std::chrono::milliseconds length) {
    kv::async::ClockTimer timer(co_await asio::this_coro::executor, clock);
    timer.expires_after(length);
    co_await timer.async_wait(kv::async::useTuple);
}

}  // namespace

void ProviderControlClient::stopTunnel(Completion completion) {
    // A stop is done only when no tunnel runs and none comes back: an extension that its
    // supervisor (or systemd) is restarting starts again with the profile it kept, so a stop
    // that finds nobody listening waits for it (bounded) and is sent again. Nobody listening and
    // no kept profile: no tunnel runs, and none will start.
    auto run = [](LineEndpoint endpoint, const kv::Clock& clock, Completion completion) -> asio::awaitable<void> {
        const nlohmann::json stop{{"command", "stop"}, {"reason", 1}};
        const auto runDirectory = endpoint.socketPath.parent_path();
        const auto deadline = clock.now() + kRestartWaitBound;
        auto exchange = exchangeLine(endpoint, stop);
        LineAnswer answer = co_await std::move(exchange);
        for (bool again = false; unanswered(answer) && tunnelWouldStart(runDirectory); again = true) {
            // Looked at again shortly: without a supervisor to wait with (systemd restarts the
            // unit after a second), or one whose extension is ready but does not answer.
            if (again) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
                co_await pause(clock, std::clamp(left, std::chrono::milliseconds(0), kRestartPoll));
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
            if (left <= std::chrono::milliseconds(0)) {
                answer.error = makeError(
                    ErrorCode::controlUnavailable,
                    fmt::format("the extension did not come back within {} s to be stopped, and its kept profile "
                                "would start the tunnel again ({})",
                                kRestartWaitBound.count() / 1000, answer.error->description));
                break;
            }
            LineEndpoint supervisor{SupervisorPaths{runDirectory}.commandSocket(), endpoint.allowedUids, left};
            auto waiting = exchangeLine(std::move(supervisor), {{"command", "awaitReady"}});
            const LineAnswer ready = co_await std::move(waiting);
            if (ready.object && !ready.object->value("ok", false)) {
                // Its supervisor gave up or is ending: stopping it drops what it holds and the
                // kept profile.
                LineEndpoint ending{SupervisorPaths{runDirectory}.commandSocket(), endpoint.allowedUids,
                                    kSupervisorStopBound};
                auto stopping = exchangeLine(std::move(ending), {{"command", "stop"}});
                const LineAnswer stopped = co_await std::move(stopping);
                if (stopped.error || stopped.object->value("ok", false))
                    answer = stopped;
                else
                    answer.error = makeError(ErrorCode::failed, "the supervisor refused to stop");
                break;
            }
            auto resent = exchangeLine(endpoint, stop);
            answer = co_await std::move(resent);
        }
        if (unanswered(answer) && !tunnelWouldStart(runDirectory))
            answer = LineAnswer{nlohmann::json{{"ok", true}}, {}};
        if (answer.error) co_return completion(answer.error);
        completion(errorOfAnswer(*answer.object));
    };
    kv::async::spawn(executor_, run(endpoint_, clock_, std::move(completion)), "provider control stop",
                     activationLog());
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
