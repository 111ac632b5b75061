/*
 * Answers commands by reading the shared SupervisionState and setting flags and events in it; no
 * process is started or ended here. A command that needs a result then waits until the state shows
 * it. awaitExtensionReady and watch sleep on state_.changed and read the state afresh after each
 * wake, so it does not matter what woke them. "status" and "watch" share stateLine, which keeps
 * their fields the same.
 */
#include "platform/activation/SupervisorCommands.hpp"

#include "platform/base/Clock.hpp"

#include "platform/async/Timeout.hpp"
#include "platform/ipc/SocketSecurity.hpp"
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

namespace kv::activation {

using asio::use_awaitable;
using asio::experimental::as_tuple;

namespace {

/// How long an "awaitReady" or "restart" command may wait: a restart's cleanup, delay and ready wait.
constexpr std::chrono::seconds kAwaitReadyBound{40};

}  // namespace

// The last two callbacks capture `this`, so the object must stay in place while the socket can
// call them. The program list is copied into the peer checks.
SupervisorCommands::SupervisorCommands(asio::io_context& io, const SupervisorOptions& options, const kv::Clock& clock,
                                       SupervisionState& state)
    : options_(options),
      clock_(clock),
      state_(state),
      socket_(
          io, options.applicationUser, options.maxCommandConnectionsPerUser,
          CommandSocket::PeerCheck{
              [programs = options.applicationPrograms](pid_t pid) { return kv::ipc::checkPeerProgram(pid, programs); },
              [programs = options.applicationPrograms](int fd, pid_t pid) {
                  return kv::ipc::checkConnectedPeer(fd, pid, programs);
              }},
          [this](std::string command) { return answerCommand(std::move(command)); },
          [this](CommandSocket::Send send) { return watch(std::move(send)); }) {}

asio::awaitable<bool> SupervisorCommands::awaitExtensionReady(std::chrono::milliseconds bound) {
    // Fixed once, so wakes do not extend the wait: with a bound of 40 s and a change after 10 s,
    // 30 s remain.
    const auto deadline = clock_.now() + bound;
    bool expired = false;
    while (!state_.stopped.isSet() && !state_.stopRequested.isSet()) {
        // Looked at before `expired`, so an extension that became ready right at the deadline
        // still counts.
        if (state_.extensionServes()) co_return true;
        if (expired || state_.heldGivenUp()) co_return false;
        auto changed = state_.changed.asyncWait(as_tuple(use_awaitable));
        auto woken = co_await kv::async::withDeadline(std::move(changed), clock_, deadline);
        // A passed deadline does not return at once: the loop goes round for one last look at the
        // state.
        expired = !woken;
    }
    co_return false;
}

nlohmann::json SupervisorCommands::stateLine() const {
    const auto& extension = state_.extension;
    nlohmann::json answer = {{"ok", true}, {"version", options_.version}, {"pid", ::getpid()}};
    // An adopted extension is about to be restarted: only the supervisor's own is named.
    answer["extensionPid"] =
        extension.pid > 0 && !extension.adopted ? nlohmann::json(extension.pid) : nlohmann::json(nullptr);
    answer["extensionReady"] = state_.extensionServes();
    answer["extensionStatus"] =
        state_.extensionStatus ? nlohmann::json(*state_.extensionStatus) : nlohmann::json(nullptr);
    answer["extensionCapture"] = state_.extensionCapture ? toJson(*state_.extensionCapture) : nlohmann::json(nullptr);
    answer["givenUp"] = state_.givenUp ? nlohmann::json(*state_.givenUp) : nlohmann::json(nullptr);
    // These two fields appear only when a signal, not a "stop" command, ends the supervisor; the
    // other fields are present each time, null when there is no value.
    if (state_.stopSignal != 0 && !state_.stopCommanded) {
        answer["stoppedBySignal"] = state_.stopSignal;
        answer["extensionLeft"] = state_.extensionLeft;
    }
    return answer;
}

asio::awaitable<void> SupervisorCommands::watch(CommandSocket::Send send) {
    std::uint64_t sent = 0;
    for (;;) {
        // Noted before the line is built, because the state may change while the send is
        // suspended.
        sent = state_.version;
        auto line = stateLine();
        line["event"] = "state";
        auto sending = send(line);
        // The stop is checked after the send, so a watch woken by the supervisor's end still sends
        // one line first.
        if (!co_await std::move(sending) || state_.stopped.isSet()) co_return;
        // A change during the send was signalled while nobody waited here. If version 7 was sent
        // and it is 8 by now, the next line goes out at once, not after the heartbeat.
        if (sent != state_.version) continue;
        auto changed = state_.changed.asyncWait(as_tuple(use_awaitable));
        co_await kv::async::withTimeout(std::move(changed), options_.watchHeartbeat);
    }
}

asio::awaitable<nlohmann::json> SupervisorCommands::answerCommand(std::string command) {
    nlohmann::json answer;
    if (command == "status") {
        answer = stateLine();
    } else if (command == "awaitReady" || command == "restart") {
        // A supervisor that gave up starts its extension again when told to restart.
        if (command == "restart" && state_.heldGivenUp()) state_.restartRequested.set();
        // Unless the supervisor gave up, "restart" does the same as "awaitReady": a running
        // extension is not ended, and a ready one is answered at once.
        auto ready = awaitExtensionReady(kAwaitReadyBound);
        if (co_await std::move(ready))
            answer = {{"ok", true}, {"extensionPid", state_.extension.pid}};
        else if (state_.heldGivenUp())
            answer = CommandSocket::error(7, "the supervisor gave up: " + *state_.givenUp);
        else
            answer = CommandSocket::error(2, "the extension did not become ready");
    } else if (command == "stop") {
        // Set before the event, so that whoever the event wakes already sees that a command asked
        // for the stop.
        state_.stopCommanded = true;
        state_.stopRequested.set();
        // The answer is held back until the supervisor has stopped, so "ok" means done, not merely
        // accepted.
        auto stopped = state_.stopped.wait();
        co_await std::move(stopped);
        answer = {{"ok", true}};
    } else {
        answer = CommandSocket::error(1, "unknown command");
    }
    co_return answer;
}

}  // namespace kv::activation
