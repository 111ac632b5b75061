// The supervisor's answers on its command socket: "status", "awaitReady", "restart", "watch"
// and "stop", and the state they say.
#include "platform/activation/SupervisorImpl.hpp"

#include "platform/base/Clock.hpp"

#include "platform/async/Timeout.hpp"
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <poll.h>
#include <unistd.h>

namespace kv::activation {

using asio::use_awaitable;
using asio::experimental::as_tuple;

namespace {

/// How long an "awaitReady" or "restart" command may wait: a restart's cleanup, delay and ready wait.
constexpr std::chrono::seconds kAwaitReadyBound{40};

}  // namespace

void Supervisor::Impl::setExtensionReady(bool ready) {
    extensionReady_ = ready;
    stateChanged();
}

void Supervisor::Impl::stateChanged() {
    ++stateVersion_;
    stateChanged_.notifyAll();
}

bool Supervisor::Impl::extensionServes() const {
    if (!extensionReady_ || extension_.pid <= 0 || !extension_.process) return false;
    pollfd fd{extension_.process->native_handle(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 0;
}

asio::awaitable<bool> Supervisor::Impl::awaitExtensionReady(std::chrono::milliseconds bound) {
    const auto deadline = clock_.now() + bound;
    bool expired = false;
    while (!stopped_.isSet() && !stopRequested_.isSet()) {
        if (extensionServes()) co_return true;
        if (expired || heldGivenUp()) co_return false;
        auto changed = stateChanged_.asyncWait(as_tuple(use_awaitable));
        auto woken = co_await kv::async::withDeadline(std::move(changed), clock_, deadline);
        expired = !woken;
    }
    co_return false;
}

nlohmann::json Supervisor::Impl::state() const {
    nlohmann::json answer = {{"ok", true}, {"version", options_.version}, {"pid", ::getpid()}};
    answer["extensionPid"] = extension_.pid > 0 ? nlohmann::json(extension_.pid) : nlohmann::json(nullptr);
    answer["extensionReady"] = extensionServes();
    answer["extensionStatus"] = extensionStatus_ ? nlohmann::json(*extensionStatus_) : nlohmann::json(nullptr);
    answer["extensionCapture"] = extensionCapture_ ? toJson(*extensionCapture_) : nlohmann::json(nullptr);
    answer["givenUp"] = givenUp_ ? nlohmann::json(*givenUp_) : nlohmann::json(nullptr);
    if (stopSignal_ != 0 && !stopCommanded_) {
        answer["stoppedBySignal"] = stopSignal_;
        answer["extensionLeft"] = extensionLeft_;
    }
    return answer;
}

asio::awaitable<void> Supervisor::Impl::watch(CommandSocket::Send send) {
    std::uint64_t sent = 0;
    for (;;) {
        sent = stateVersion_;
        auto line = state();
        line["event"] = "state";
        auto sending = send(line);
        if (!co_await std::move(sending) || stopped_.isSet()) co_return;
        if (sent != stateVersion_) continue;
        auto changed = stateChanged_.asyncWait(as_tuple(use_awaitable));
        co_await kv::async::withTimeout(std::move(changed), options_.watchHeartbeat);
    }
}

asio::awaitable<nlohmann::json> Supervisor::Impl::answerCommand(std::string command) {
    nlohmann::json answer;
    if (command == "status") {
        answer = state();
    } else if (command == "awaitReady" || command == "restart") {
        // A supervisor that gave up starts its extension again when told to restart.
        if (command == "restart" && heldGivenUp()) restartRequested_.set();
        auto ready = awaitExtensionReady(kAwaitReadyBound);
        if (co_await std::move(ready))
            answer = {{"ok", true}, {"extensionPid", extension_.pid}};
        else if (heldGivenUp())
            answer = CommandSocket::error(7, "the supervisor gave up: " + *givenUp_);
        else
            answer = CommandSocket::error(2, "the extension did not become ready");
    } else if (command == "stop") {
        stopCommanded_ = true;
        stopRequested_.set();
        auto stopped = stopped_.wait();
        co_await std::move(stopped);
        answer = {{"ok", true}};
    } else {
        answer = CommandSocket::error(1, "unknown command");
    }
    co_return answer;
}

}  // namespace kv::activation
