#pragma once
// The local supervisor's state, shared by the files of its parts: the supervision loop
// (Supervisor.cpp), the extension's process, the notify socket and its store, what a killed
// supervisor left, and the answers on the command socket.

#include "platform/activation/CommandSocket.hpp"
#include "platform/activation/DescriptorStore.hpp"
#include "platform/activation/StoreKeeper.hpp"
#include "platform/activation/Supervisor.hpp"
#include "platform/async/Event.hpp"
#include "platform/base/CaptureFacts.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/log/Throttle.hpp"
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/datagram_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::activation {

struct RunningExtension {
    pid_t pid = -1;
    std::unique_ptr<asio::posix::stream_descriptor> process;  // its pidfd
    /// Left running by a killed supervisor: not a child (no status to read), restarted once its
    /// store has come.
    bool adopted = false;
    int signalSent = 0;  // the last signal the supervisor sent it
};

class Supervisor::Impl : public std::enable_shared_from_this<Supervisor::Impl> {
public:
    Impl(SupervisorOptions options, const kv::Clock& clock);
    ~Impl();

    int run(std::function<void(SupervisorStatus)> reportStart);

private:
    // The supervision loop: Supervisor.cpp.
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
    /// Given up and not (yet) told to restart.
    bool heldGivenUp() const { return givenUp_ && !restartRequested_.isSet(); }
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

    // The extension's process, its start, end and clean-up: SupervisorExtension.cpp.
    /// Descriptors that command connections cannot take: given up just before the extension is
    /// started or cleaned up after, taken again afterwards.
    void releaseReserve() { reserve_.clear(); }
    void refillReserve();
    /// Starts the extension; a start that fails is logged and tried again after a growing delay,
    /// up to `startRetries` times. False when every try failed or a stop came meanwhile.
    asio::awaitable<bool> startExtension();
    std::vector<std::string> extensionEnvironment() const;
    bool spawnExtension();
    /// Reaps the ended extension and describes its end. An adopted one is not this process's
    /// child: its end is the signal it was sent, or unknown (status -1).
    ExtensionExit reap();
    asio::awaitable<void> waitExtensionEnd();
    /// SIGTERM, then SIGKILL after the stop time-out; returns the recorded end.
    asio::awaitable<ExtensionExit> stopExtension();
    /// Through its pidfd: an adopted process's pid may be another's once it has ended.
    void signalExtension(int signal);
    asio::awaitable<void> cleanupCapture();
    asio::awaitable<void> cleanUp();

    // What a killed supervisor left, its extension and its store's keeper: SupervisorAdoption.cpp.
    /// The extension the record of a previous supervisor names, when it may be adopted (it
    /// serves on after its supervisor was killed); any other record is dropped.
    void findLeftExtension();
    /// The keeper of a killed supervisor's store, when one holds the capture: taken over when
    /// no adopted extension sends the store again, else ended.
    void findLeftKeeper();
    /// Asks the left keeper for its copy, now that the notify socket listens; the store fills
    /// from its messages until its READY=1 (at most the adoption's time-out).
    asio::awaitable<void> takeLeftKeepersStore();
    /// The extension a killed supervisor left running hands its store over again and says it
    /// is ready; it is then restarted (SIGTERM: it leaves its capture to the store, as at every
    /// stop signal) so that the next extension is this supervisor's child and takes the capture
    /// over: nothing goes uncaptured meanwhile. False when a stop came first.
    asio::awaitable<bool> restartAdopted();

    // The notify socket, the store and its keeper's copy: SupervisorStore.cpp.
    /// How long an orphaned extension, and the store's keeper, wait for the next supervisor: the
    /// extension's KV_EXT_SUPERVISOR_RETURN_MS, else 15 s.
    static std::chrono::milliseconds returnBound(const std::vector<std::string>& environment);
    asio::awaitable<void> readNotifications();
    /// Closes the store and its keeper's copy: the capture goes.
    void dropStore();
    /// The store's copy in the keeper follows every change.
    void mirrorStore();

    // The state that "status" and "watch" say, and the answers to commands: SupervisorCommands.cpp.
    void setExtensionReady(bool ready);
    /// Wakes every waiter on the supervision's state (ready waits, watches) to look again.
    void stateChanged();
    /// The current extension runs and said it is ready. An end that the supervision loop has
    /// not reaped yet already counts: its pidfd reads as soon as the process is gone.
    bool extensionServes() const;
    /// Ends once the current or the next extension is ready (true), or when the supervisor
    /// ends or `bound` passes (false). Every change to ready is signalled; an end is seen at
    /// once through the pidfd, and its reaping signals again.
    asio::awaitable<bool> awaitExtensionReady(std::chrono::milliseconds bound);
    /// The supervision's state, as "status" and "watch" say it.
    nlohmann::json state() const;
    /// "watch": the state now, again after every change and at least every heartbeat (which
    /// also finds a watcher that is gone), until the supervisor ends; the connection then closes.
    asio::awaitable<void> watch(CommandSocket::Send send);
    /// The answer to one command; an unknown one gets an error answer.
    asio::awaitable<nlohmann::json> answerCommand(std::string command);

    SupervisorOptions options_;
    const kv::Clock& clock_;
    SupervisorPaths paths_;
    asio::io_context io_;
    kv::async::Event stopRequested_;
    kv::async::Event stopped_;
    kv::async::Event ready_;
    kv::async::Event stateChanged_;   // notified at every change of what "status" says
    std::uint64_t stateVersion_ = 0;  // counts those changes
    kv::async::Event restartRequested_;
    bool extensionReady_ = false;
    std::optional<std::string> givenUp_;          // why, while it holds the capture after giving up
    std::optional<std::string> extensionStatus_;  // the current extension's last STATUS=
    std::optional<CaptureFacts> extensionCapture_;  // the fields beside it (none from an extension that sends none)
    kv::log::Throttle foreignNotifications_;
    CommandSocket commands_;
    asio::local::datagram_protocol::socket notify_;
    asio::signal_set signals_;
    RunningExtension extension_;
    DescriptorStore store_;
    std::deque<kv::MonotonicTime> restarts_;
    std::function<void(SupervisorStatus)> reportStart_;
    std::vector<kv::UniqueFd> reserve_;
    std::string startError_;  // why the last start failed
    std::string givingUp_;    // why every try of the last start failed
    int lockFd_ = -1;
    int exitStatus_ = 0;
    bool stopCommanded_ = false;  // a `stop` command, not a signal: the tunnel is no longer wanted
    StoreKeeper keeper_{options_.keeperProgram, paths_.keeperRecord(), paths_.notifySocket(),
                        returnBound(options_.environment)};
    pid_t leftKeeper_ = 0;  // a killed supervisor's keeper, until it handed its copy over
    kv::UniqueFd leftKeeperProcess_;
    kv::async::Event keeperHanded_{io_.get_executor()};
    int stopSignal_ = 0;          // the signal that asked for the stop
    bool extensionLeft_ = false;  // that stop left the extension serving, for the next supervisor
};

}  // namespace kv::activation
