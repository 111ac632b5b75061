/*
 * Keeps a connection open to a supervisor's command socket and turns the JSON lines it sends into
 * state callbacks. Starting a watch posts a coroutine to the caller's executor; it connects, sends
 * one command, then reads line by line, passing each parsed state to the changed handler. Every
 * wait is bounded, and each return from the coroutine follows a single call of the ended handler,
 * whose flag tells whether the supervisor had accepted the watch.
 */
#include "platform/activation/SupervisorWatch.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/async/UseTuple.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

namespace kv::activation {

namespace {

/// The longest state line read.
constexpr std::size_t kMaxLine = 64 * 1024;

}  // namespace

// Only the event name and an integer pid are required. Any other field that is absent or of the
// wrong type keeps its default, so it does not cost the caller the whole line.
std::optional<SupervisorState> supervisorStateOf(const nlohmann::json& line) {
    if (!line.is_object() || line.value("event", std::string()) != "state") return std::nullopt;
    SupervisorState state;
    const auto pid = line.find("pid");
    if (pid == line.end() || !pid->is_number_integer()) return std::nullopt;
    state.pid = pid->get<int>();
    if (const auto extension = line.find("extensionPid"); extension != line.end() && extension->is_number_integer())
        state.extensionPid = extension->get<int>();
    if (const auto ready = line.find("extensionReady"); ready != line.end() && ready->is_boolean())
        state.extensionReady = ready->get<bool>();
    if (const auto givenUp = line.find("givenUp"); givenUp != line.end() && givenUp->is_string())
        state.givenUp = givenUp->get<std::string>();
    if (const auto signal = line.find("stoppedBySignal"); signal != line.end() && signal->is_number_integer()) {
        // Read as 64 bits so the range check comes before the narrowing: 4294967305 would
        // otherwise become signal 9. A number outside 1 to 64 is dropped, yet extensionLeft is
        // still read.
        const auto number = signal->get<std::int64_t>();
        if (number > 0 && number < 65) state.stoppedBySignal = static_cast<int>(number);
        const auto left = line.find("extensionLeft");
        state.extensionLeft = left != line.end() && left->is_boolean() && left->get<bool>();
    }
    return state;
}

asio::awaitable<void> watchSupervisor(LineEndpoint endpoint, std::chrono::milliseconds heartbeat,
                                      SupervisorWatchHandlers handlers) {
    auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket socket(executor);
    const std::string path = endpoint.socketPath.string();
    auto connecting = connectLine(endpoint, socket);
    auto connected = co_await kv::async::withTimeout(std::move(connecting), endpoint.timeout);
    // An empty outer value means the time ran out; a set inner one is the connect error.
    if (!connected || *connected) {
        handlers.ended(false, connected ? (*connected)->description : path + ": no connection in time");
        co_return;
    }
    const std::string request = "{\"command\":\"watch\"}\n";
    auto writing = asio::async_write(socket, asio::buffer(request), kv::async::useTuple);
    auto written = co_await kv::async::withTimeout(std::move(writing), endpoint.timeout);
    if (!written || std::get<0>(*written)) {
        handlers.ended(false, path + ": the watch could not be asked for");
        co_return;
    }
    // The first line answers the command: {"ok":true,…} or an error (a refused peer gets none).
    std::string buffer;
    bool first = true;
    for (;;) {
        auto reading =
            asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxLine), '\n', kv::async::useTuple);
        // The answer gets the endpoint's time-out. Later lines get two heartbeats, so with 30 s a
        // single late state is tolerated and 60 s of silence ends the watch.
        auto read = co_await kv::async::withTimeout(std::move(reading), first ? endpoint.timeout : 2 * heartbeat);
        if (!read) {
            handlers.ended(!first, path + ": the supervisor said nothing in time");
            co_return;
        }
        auto [error, length] = *read;
        if (error) {
            handlers.ended(!first, first ? path + ": the watch was refused"
                                         : fmt::format("{}: the supervisor closed its watch ({})", path,
                                                       error == asio::error::eof ? "it ended" : error.message()));
            co_return;
        }
        // Parsing without exceptions turns bad JSON into a discarded value, which is not an object
        // and so fails the checks below.
        const auto line = nlohmann::json::parse(buffer.substr(0, length - 1), nullptr, false);
        // A read may bring in more than one line; only the consumed one is erased, and the next
        // pass finds the rest in the buffer.
        buffer.erase(0, length);
        if (first) {
            first = false;
            if (!line.is_object() || !line.value("ok", false)) {
                handlers.ended(false, path + ": the watch was refused: " + (line.is_object() ? line.dump() : "?"));
                co_return;
            }
            // The answer carries the state too.
        }
        // The accepted answer falls through to here, so it must itself read as a state event or
        // the watch ends at once.
        auto state = supervisorStateOf(line);
        if (!state) {
            handlers.ended(true, path + ": a state line does not read");
            co_return;
        }
        handlers.changed(*state);
    }
}

std::function<void()> startSupervisorWatch(asio::any_io_executor executor, LineEndpoint endpoint,
                                           std::chrono::milliseconds heartbeat, SupervisorWatchHandlers handlers) {
    // Used on the executor only; the completion holds it until the coroutine has ended.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::post(executor,
               [executor, cancel, endpoint = std::move(endpoint), heartbeat, handlers = std::move(handlers)]() mutable {
                   asio::co_spawn(executor, watchSupervisor(std::move(endpoint), heartbeat, std::move(handlers)),
                                  asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr error) {
                                      kv::async::reportEscaped(activationLog(), "supervisor watch", error);
                                  }));
               });
    // Stopping is only posted, so the watch may still run when this call returns. Discarding the
    // function without calling it leaves the watch running.
    return [executor, cancel] { asio::post(executor, [cancel] { cancel->emit(asio::cancellation_type::all); }); };
}

}  // namespace kv::activation
