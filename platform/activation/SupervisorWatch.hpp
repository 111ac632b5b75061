#pragma once
// The application's watch on the local supervisor: one connection to its command socket
// ("watch"), which the supervisor answers with its state at once, after every change and at
// least every `heartbeat`, and closes when it ends. A supervisor that is killed closes it too, so
// the application hears of its loss at once, not at the next restart of the extension.

#include "platform/activation/LineClient.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kv::activation {

/// One state line of the supervisor ({"event":"state",…}).
struct SupervisorState {
    int pid = 0;
    std::optional<int> extensionPid;
    bool extensionReady = false;
    /// Why it gave up, while it holds the capture closed and waits for `restart` or `stop`.
    std::optional<std::string> givenUp;
    /// Its last line before it ends when a signal the application did not send stopped it.
    std::optional<int> stoppedBySignal;
    bool extensionLeft = false;  // and it left the extension serving for the next supervisor

    bool operator==(const SupervisorState&) const = default;
};

/// The state a line says; nothing when it does not read as one.
std::optional<SupervisorState> supervisorStateOf(const nlohmann::json& line);

struct SupervisorWatchHandlers {
    /// Each state line, in order.
    std::function<void(const SupervisorState&)> changed;
    /// Once, when the watch ends: the connection could not be made or was refused (`watching`
    /// false), or the supervisor closed it, a line did not read or none came within twice the
    /// heartbeat (`watching` true: the supervisor was watched and is gone).
    std::function<void(bool watching, std::string why)> ended;
};

/// Watches until the supervisor ends or the coroutine is cancelled (then `ended` is not called).
/// `endpoint.timeout` bounds the connection and the first answer.
asio::awaitable<void> watchSupervisor(LineEndpoint endpoint, std::chrono::milliseconds heartbeat,
                                      SupervisorWatchHandlers handlers);

/// Runs watchSupervisor on `executor`; the function returned cancels it (any thread, once).
std::function<void()> startSupervisorWatch(asio::any_io_executor executor, LineEndpoint endpoint,
                                           std::chrono::milliseconds heartbeat, SupervisorWatchHandlers handlers);

}  // namespace kv::activation
