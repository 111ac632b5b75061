#pragma once
// The object behind Supervisor: the supervision's life (the start, readiness, restarts, giving up
// and holding, the stop) in Supervisor.cpp, composed of its jobs, each given what it uses: the
// notify socket and its store (SupervisorStore), the extension's process (SupervisorExtension),
// what a killed supervisor left (SupervisorAdoption) and the command socket (SupervisorCommands).
// The jobs and the state they share are this object's members and are called only from its loop.

#include "platform/activation/SupervisionState.hpp"
#include "platform/activation/Supervisor.hpp"
#include "platform/activation/SupervisorAdoption.hpp"
#include "platform/activation/SupervisorCommands.hpp"
#include "platform/activation/SupervisorExtension.hpp"
#include "platform/activation/SupervisorStore.hpp"
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kv::activation {

class Supervisor::Impl : public std::enable_shared_from_this<Supervisor::Impl> {
public:
    Impl(SupervisorOptions options, const kv::Clock& clock);
    ~Impl();

    int run(std::function<void(SupervisorStatus)> reportStart);

private:
    void report(SupervisorStatus status);
    bool prepare();
    asio::awaitable<void> supervise();
    /// Waits for the started extension's READY=1; when it ends first, is not ready within the
    /// ready time-out or a stop comes, it is reaped or stopped and its exit recorded: why.
    asio::awaitable<std::optional<std::string>> firstReady();
    /// Starts the extension again, unless the supervision has already given up (`givenUp` says
    /// why); given up, or when every try of the start fails, it holds what the store holds (the
    /// capture stays closed: connections wait or fail, none goes direct) and says so on the
    /// command socket until it is told to `restart` (the restarts and tries start afresh) or to
    /// stop. True once an extension was started, false on a stop.
    asio::awaitable<bool> startOrHold(std::optional<std::string> givenUp);
    /// Restarts allowed: at most `restartLimit` within the window.
    bool mayRestart();
    /// The wait before the restart just counted: the restart delay, doubled for each earlier
    /// restart within the window, at most `restartDelayMax`.
    std::chrono::milliseconds restartDelay() const;
    /// The supervision could not start: said, and ended with the failure's status.
    void endFailed();
    /// An application follows and wants the capture: the extension serves on, and the
    /// supervisor that application starts next adopts it through its record (as after a kill).
    void leaveExtension();
    /// Stops listening; pending answers still go out before the loop ends.
    void finish();
    /// Takes the capture a killed supervisor's keeper holds: its copy fills the store (at most
    /// the adoption's time-out), which then has its own keeper.
    asio::awaitable<void> takeLeftKeepersStore();
    /// The extension a killed supervisor left running hands its store over again and says it
    /// is ready, or ends, or does not in time; it is then restarted (SIGTERM: it leaves its
    /// capture to the store, as at every stop signal) so that the next extension is this
    /// supervisor's child and takes the capture over: nothing goes uncaptured meanwhile. False
    /// when a stop came first.
    asio::awaitable<bool> restartAdopted();
    /// Lets the capture the store holds go and runs the extension's clean-up.
    asio::awaitable<void> dropCapture();
    /// Runs the extension's clean-up ("--cleanup") with the descriptors held back for it.
    asio::awaitable<void> cleanUpExtension();

    SupervisorOptions options_;
    const kv::Clock& clock_;
    SupervisorPaths paths_;
    asio::io_context io_;
    SupervisionState state_{io_.get_executor()};
    // the jobs
    SupervisorStore store_{io_, options_, paths_, state_};
    SupervisorExtension extension_{io_, options_, paths_, clock_, state_, store_.stored()};
    SupervisorAdoption adoption_{options_, paths_, clock_, state_};
    SupervisorCommands commands_{io_, options_, clock_, state_};

    asio::signal_set signals_;
    std::deque<kv::MonotonicTime> restarts_;
    std::function<void(SupervisorStatus)> reportStart_;
    int lockFd_ = -1;
};

}  // namespace kv::activation
