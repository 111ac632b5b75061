#include "platform/activation/Supervisor.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/ChildProcess.hpp"
#include "platform/activation/CommandSocket.hpp"
#include "platform/activation/DescriptorStore.hpp"
#include "platform/activation/ExtensionProcess.hpp"
#include "platform/activation/ExtensionRecord.hpp"
#include "platform/activation/StoreKeeper.hpp"
#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/Event.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/base/RunDirectory.hpp"
#include "platform/ipc/SocketSecurity.hpp"
#include "platform/log/Throttle.hpp"
#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/datagram_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace kv::activation {

using asio::use_awaitable;
using asio::experimental::as_tuple;

namespace {

/// How long an "awaitReady" or "restart" command may wait: a restart's cleanup, delay and ready wait.
constexpr std::chrono::seconds kAwaitReadyBound{40};

std::string describeExit(const ExtensionExit& exit) {
    if (exit.signal) return fmt::format("was ended by signal {}", *exit.signal);
    return fmt::format("exited with status {}", exit.status.value_or(-1));
}

struct RunningExtension {
    pid_t pid = -1;
    std::unique_ptr<asio::posix::stream_descriptor> process;  // its pidfd
    /// Left running by a killed supervisor: not a child (no status to read), restarted once its
    /// store has come.
    bool adopted = false;
    int signalSent = 0;  // the last signal the supervisor sent it
};

/// How long an orphaned extension, and the store's keeper, wait for the next supervisor: the
/// extension's KV_EXT_SUPERVISOR_RETURN_MS, else 15 s.
std::chrono::milliseconds returnBound(const std::vector<std::string>& environment) {
    constexpr std::string_view key = "KV_EXT_SUPERVISOR_RETURN_MS=";
    for (const auto& entry : environment) {
        if (!entry.starts_with(key)) continue;
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(entry.data() + key.size(), entry.data() + entry.size(), value);
        if (ec == std::errc{} && end == entry.data() + entry.size()) return std::chrono::milliseconds(value);
    }
    return std::chrono::seconds(15);
}

/// This program, as a process's /proc/<pid>/exe names it.
std::filesystem::path ownProgram() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self;
}

}  // namespace

class Supervisor::Impl : public std::enable_shared_from_this<Supervisor::Impl> {
public:
    Impl(SupervisorOptions options, const kv::Clock& clock)
        : options_(std::move(options)),
          clock_(clock),
          paths_{options_.runDirectory},
          stopRequested_(io_.get_executor()),
          stopped_(io_.get_executor()),
          ready_(io_.get_executor()),
          stateChanged_(io_.get_executor()),
          restartRequested_(io_.get_executor()),
          commands_(
              io_, options_.applicationUser, options_.maxCommandConnectionsPerUser,
              CommandSocket::PeerCheck{[programs = options_.applicationPrograms](pid_t pid) {
                                           return kv::ipc::checkPeerProgram(pid, programs);
                                       },
                                       [programs = options_.applicationPrograms](int fd, pid_t pid) {
                                           return kv::ipc::checkConnectedPeer(fd, pid, programs);
                                       }},
              [this](std::string command) { return answerCommand(std::move(command)); },
              [this](CommandSocket::Send send) { return watch(std::move(send)); }),
          notify_(io_),
          signals_(io_, SIGTERM, SIGINT) {}

    ~Impl() {
        if (lockFd_ >= 0) ::close(lockFd_);
    }

    int run(std::function<void(SupervisorStatus)> reportStart) {
        reportStart_ = std::move(reportStart);
        // A desktop start inherits a soft limit of 1024; the hard one is the supervisor's to take.
        kv::async::raiseDescriptorLimit();
        signals_.async_wait([self = shared_from_this()](const std::error_code& ec, int signal) {
            if (ec) return;
            self->stopSignal_ = signal;
            self->stopRequested_.set();
        });
        kv::async::spawn(io_, supervise(), "supervisor", activationLog());
        io_.run();
        return exitStatus_;
    }

private:
    void report(SupervisorStatus status) {
        if (auto report = std::exchange(reportStart_, nullptr)) report(status);
    }

    bool prepare() {
        if (kv::ipc::prepareSocketFolder(options_.runDirectory)) return false;
        lockFd_ = ::open(paths_.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (lockFd_ < 0) return false;
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
            report(SupervisorStatus::alreadyRunning);
            exitStatus_ = static_cast<int>(SupervisorStatus::alreadyRunning);
            return false;
        }
        // Before the notify socket listens: the extension a killed supervisor left running may
        // speak as soon as it does.
        findLeftExtension();
        findLeftKeeper();
        const std::string notifyPath = paths_.notifySocket().string();
        ::unlink(notifyPath.c_str());
        std::error_code ec;
        notify_.open(asio::local::datagram_protocol(), ec);
        if (!ec) notify_.bind(asio::local::datagram_protocol::endpoint(notifyPath), ec);
        if (ec || ::chmod(notifyPath.c_str(), 0600) != 0) return false;
        // The sender's credentials come with each message: only the extension stores descriptors.
        const int on = 1;
        if (::setsockopt(notify_.native_handle(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return false;

        if (!commands_.open(paths_.commandSocket())) return false;
        refillReserve();
        return true;
    }

    /// The extension the record of a previous supervisor names, when it may be adopted (it
    /// serves on after its supervisor was killed); any other record is dropped.
    void findLeftExtension() {
        const auto file = paths_.extensionRecord();
        std::string why;
        auto record = readExtensionRecord(file, why);
        if (!record) {
            if (!why.empty())
                KV_WARNING(activationLog(),
                           fmt::format("supervisor: dropped the record of a previous supervisor's extension: {}", why));
            removeExtensionRecord(file);
            return;
        }
        auto pidfd = adoptableExtension(*record, options_.extensionProgram, ownProgram(), why);
        if (!pidfd) {
            KV_WARNING(activationLog(),
                       fmt::format("supervisor: did not adopt the extension (pid {}) that a previous supervisor "
                                   "recorded: {}",
                                   record->pid, why));
            removeExtensionRecord(file);
            return;
        }
        // The record stays: should this supervisor be killed too, the next one adopts it.
        KV_INFO(activationLog(), fmt::format("supervisor: adopting the extension (pid {}) that a killed supervisor "
                                             "left running; waiting for its store",
                                             record->pid));
        extension_.pid = record->pid;
        extension_.process = std::make_unique<asio::posix::stream_descriptor>(io_, pidfd->release());
        extension_.adopted = true;
    }

    /// The keeper of a killed supervisor's store, when one holds the capture: taken over when
    /// no adopted extension sends the store again, else ended.
    void findLeftKeeper() {
        const auto file = paths_.keeperRecord();
        std::string why;
        auto record = readExtensionRecord(file, why);
        if (!record) {
            removeExtensionRecord(file);
            return;
        }
        auto pidfd = options_.keeperProgram.empty()
                         ? std::nullopt
                         : adoptableExtension(*record, options_.keeperProgram, ownProgram(), why);
        removeExtensionRecord(file);
        if (options_.keeperProgram.empty()) return;
        if (!pidfd) {
            KV_WARNING(activationLog(),
                       fmt::format("supervisor: did not take the store keeper (pid {}) of a previous supervisor: {}",
                                   record->pid, why));
            return;
        }
        if (extension_.adopted) {
            // The adopted extension sends its whole store again.
            ::syscall(SYS_pidfd_send_signal, pidfd->get(), SIGTERM, nullptr, 0);
            return;
        }
        KV_INFO(activationLog(), fmt::format("supervisor: taking the capture from the store keeper (pid {}) that a "
                                             "killed supervisor left",
                                             record->pid));
        leftKeeper_ = record->pid;
        leftKeeperProcess_ = std::move(*pidfd);
    }

    /// Asks the left keeper for its copy, now that the notify socket listens; the store fills
    /// from its messages until its READY=1 (at most the adoption's time-out).
    asio::awaitable<void> takeLeftKeepersStore() {
        keeperHanded_.reset();
        ::syscall(SYS_pidfd_send_signal, leftKeeperProcess_.get(), kv::kSupervisorGoneSignal, nullptr, 0);
        auto handed = keeperHanded_.wait();
        const bool came = co_await kv::async::withTimeout(std::move(handed), options_.adoptTimeout);
        if (came)
            KV_INFO(activationLog(), fmt::format("supervisor: the store keeper (pid {}) handed over the capture ({} "
                                                 "descriptors)",
                                                 leftKeeper_, store_.descriptors().size()));
        else
            KV_WARNING(activationLog(), fmt::format("supervisor: the store keeper (pid {}) did not hand over the "
                                                    "capture within {} ms",
                                                    leftKeeper_, options_.adoptTimeout.count()));
        leftKeeper_ = 0;
        leftKeeperProcess_.reset();
        mirrorStore();
    }

    /// Closes the store and its keeper's copy: the capture goes.
    void dropStore() {
        store_.drop();
        keeper_.release();
    }

    /// The store's copy in the keeper follows every change.
    void mirrorStore() {
        std::string error;
        if (!keeper_.mirror(store_, error))
            KV_WARNING(activationLog(), "supervisor: the store has no keeper outside this process: " + error);
    }

    /// Descriptors that command connections cannot take: given up just before the extension is
    /// started or cleaned up after, taken again afterwards.
    void releaseReserve() { reserve_.clear(); }
    void refillReserve() {
        while (reserve_.size() < options_.reservedDescriptors) {
            kv::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!fd) break;
            reserve_.push_back(std::move(fd));
        }
    }

    /// Starts the extension; a start that fails is logged and tried again after a growing delay,
    /// up to `startRetries` times. False when every try failed or a stop came meanwhile.
    asio::awaitable<bool> startExtension() {
        auto delay = options_.startRetryDelay;
        for (int attempt = 0;; ++attempt) {
            releaseReserve();
            const bool started = spawnExtension();
            refillReserve();
            if (started) co_return true;
            if (attempt >= options_.startRetries) {
                givingUp_ = fmt::format("the extension {} could not be started in {} tries (last: {})",
                                        options_.extensionProgram.string(), attempt + 1, startError_);
                KV_ERROR(activationLog(), "supervisor: giving up: " + givingUp_);
                exitStatus_ = static_cast<int>(SupervisorStatus::cannotStart);
                co_return false;
            }
            KV_WARNING(activationLog(),
                       fmt::format("supervisor: the extension {} could not be started ({}); trying again in {} ms",
                                   options_.extensionProgram.string(), startError_, delay.count()));
            auto stop = stopRequested_.wait();
            if (co_await kv::async::withTimeout(std::move(stop), delay)) co_return false;
            delay *= 2;
        }
    }

    std::vector<std::string> extensionEnvironment() const {
        std::vector<std::string> variables{"NOTIFY_SOCKET=" + paths_.notifySocket().string(),
                                           "KESTRELVANE_RUN_DIR=" + options_.runDirectory.string(),
                                           "KESTRELVANE_APP_USER=" + std::to_string(options_.applicationUser),
                                           "FDSTORE=" + std::to_string(DescriptorStore::kLimit)};
        // What the store holds goes to the new extension as systemd passes it (LISTEN_PID is
        // written in the child, which alone knows its pid).
        auto environment = withVariables(options_.environment, variables);
        std::erase_if(environment, [](const std::string& e) {
            return e.starts_with("LISTEN_FDS=") || e.starts_with("LISTEN_FDNAMES=") || e.starts_with("LISTEN_PID=");
        });
        for (auto& variable : store_.listenVariables()) environment.push_back(std::move(variable));
        return environment;
    }

    bool spawnExtension() {
        auto launched = launchExtension(
            {options_.extensionProgram.string(), extensionEnvironment(), store_.descriptors()}, startError_);
        if (!launched) return false;
        extension_.pid = launched->pid;
        extension_.process = std::make_unique<asio::posix::stream_descriptor>(io_, launched->pidfd.release());
        // For the next supervisor, should this one be killed.
        const auto started = processStartTime(launched->pid);
        if (!started || !writeExtensionRecord(paths_.extensionRecord(),
                                              {launched->pid, *started, options_.extensionProgram.string()}))
            KV_WARNING(activationLog(),
                       fmt::format("supervisor: the record of the extension (pid {}) cannot be written "
                                   "to {}; should the supervisor be killed, it cannot be adopted",
                                   launched->pid, paths_.extensionRecord().string()));
        extensionStatus_.reset();
        setExtensionReady(false);
        return true;
    }

    /// Reaps the ended extension and describes its end. An adopted one is not this process's
    /// child: its end is the signal it was sent, or unknown (status -1).
    ExtensionExit reap() {
        ExtensionExit exit;
        if (extension_.adopted) {
            exit.time = std::chrono::system_clock::now();
            exit.pid = extension_.pid;
            if (extension_.signalSent != 0)
                exit.signal = extension_.signalSent;
            else
                exit.status = -1;
        } else {
            exit = reapExtension(extension_.pid);
        }
        removeExtensionRecord(paths_.extensionRecord());
        extension_ = {};
        setExtensionReady(false);
        return exit;
    }

    asio::awaitable<void> waitExtensionEnd() {
        auto [ec] =
            co_await extension_.process->async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(use_awaitable));
        (void)ec;
    }

    /// SIGTERM, then SIGKILL after the stop time-out; returns the recorded end.
    asio::awaitable<ExtensionExit> stopExtension() {
        signalExtension(SIGTERM);
        auto ending = waitExtensionEnd();
        const bool ended = co_await kv::async::withTimeout(std::move(ending), options_.stopTimeout);
        if (!ended) {
            signalExtension(SIGKILL);
            auto killed = waitExtensionEnd();
            co_await std::move(killed);
        }
        ExtensionExit exit = reap();
        exit.requested = true;
        co_return exit;
    }

    /// Through its pidfd: an adopted process's pid may be another's once it has ended.
    void signalExtension(int signal) {
        extension_.signalSent = signal;
        ::syscall(SYS_pidfd_send_signal, extension_.process->native_handle(), signal, nullptr, 0);
    }

    /// The extension a killed supervisor left running hands its store over again and says it
    /// is ready; it is then restarted (SIGTERM: it leaves its capture to the store, as at every
    /// stop signal) so that the next extension is this supervisor's child and takes the capture
    /// over: nothing goes uncaptured meanwhile. False when a stop came first.
    asio::awaitable<bool> restartAdopted() {
        const pid_t pid = extension_.pid;
        auto ready = ready_.wait();
        auto ended = waitExtensionEnd();
        auto stop = stopRequested_.wait();
        auto race = kv::async::firstOf(std::move(ready), std::move(ended), std::move(stop));
        auto first = co_await kv::async::withTimeout(std::move(race), options_.adoptTimeout);
        ExtensionExit exit;
        if (first && first->index() == 1) {
            exit = reap();
            KV_WARNING(
                activationLog(),
                fmt::format("supervisor: the adopted extension (pid {}) ended before it handed over its store", pid));
        } else {
            if (!first)
                KV_WARNING(activationLog(),
                           fmt::format("supervisor: the adopted extension (pid {}) did not hand over its store within "
                                       "{} ms; restarting it",
                                       pid, options_.adoptTimeout.count()));
            else if (first->index() == 0)
                KV_INFO(activationLog(),
                        fmt::format("supervisor: the adopted extension (pid {}) handed over its store ({} "
                                    "descriptors); restarting it",
                                    pid, store_.descriptors().size()));
            auto stopping = stopExtension();
            exit = co_await std::move(stopping);
            exit.restarted = !stopRequested_.isSet();
        }
        appendExit(paths_.exits(), exit);
        ready_.reset();
        co_return !stopRequested_.isSet();
    }

    asio::awaitable<void> cleanupCapture() {
        if (!options_.cleanupAfterExit) co_return;
        // The kept profile is the supervisor's to remove: only a `stop` does.
        auto cleanup = runProcess(ProcessLaunch{options_.extensionProgram.string(),
                                                {"--cleanup"},
                                                withVariables(options_.environment, {"KV_EXT_CLEANUP_KEEPS_PROFILE=1"}),
                                                std::chrono::seconds(10)});
        co_await std::move(cleanup);
    }

    // Named first: g++ 12 destroys temporaries inside co_await expressions twice.
    asio::awaitable<void> cleanUp() {
        auto cleanup = cleanupCapture();
        co_await std::move(cleanup);
    }

    asio::awaitable<void> readNotifications() {
        while (notify_.is_open()) {
            auto [ec] = co_await notify_.async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            if (ec) continue;
            auto notification = receiveNotification(notify_.native_handle());
            if (!notification) continue;
            const std::string_view message = notification->message;
            // Only the current extension speaks here (its pid from the kernel's credentials):
            // anything else is dropped, its descriptors closed. A cut message stores nothing.
            const auto sender = notification->sender;
            if (sender && leftKeeper_ > 0 && *sender == leftKeeper_) {
                if (!notification->truncated) store_.take(message, std::move(notification->fds));
                if (notifiedReady(message)) keeperHanded_.set();
                continue;
            }
            if (!sender || extension_.pid <= 0 || *sender != extension_.pid) {
                if (auto earlier = foreignNotifications_.pass())
                    KV_WARNING(activationLog(),
                               fmt::format("supervisor: ignored a notification from pid {}, which is not the "
                                           "extension{}",
                                           sender ? std::to_string(*sender) : std::string("(unknown)"),
                                           *earlier ? fmt::format(" ({} more ignored since the last line)", *earlier)
                                                    : std::string()));
                continue;
            }
            if (!notification->truncated) {
                store_.take(message, std::move(notification->fds));
                if (message.find("FDSTORE") != std::string_view::npos) mirrorStore();
            }
            if (auto status = notifiedStatus(message)) extensionStatus_ = std::move(*status);
            if (notifiedReady(message)) {
                ready_.set();
                // An adopted extension is about to be restarted: nobody is sent to it.
                if (!extension_.adopted) setExtensionReady(true);
            }
        }
    }

    void setExtensionReady(bool ready) {
        extensionReady_ = ready;
        stateChanged();
    }

    /// Wakes every waiter on the supervision's state (ready waits, watches) to look again.
    void stateChanged() {
        ++stateVersion_;
        stateChanged_.notifyAll();
    }

    /// The current extension runs and said it is ready. An end that the supervision loop has
    /// not reaped yet already counts: its pidfd reads as soon as the process is gone.
    bool extensionServes() const {
        if (!extensionReady_ || extension_.pid <= 0 || !extension_.process) return false;
        pollfd fd{extension_.process->native_handle(), POLLIN, 0};
        return ::poll(&fd, 1, 0) == 0;
    }

    /// Ends once the current or the next extension is ready (true), or when the supervisor
    /// ends or `bound` passes (false). Every change to ready is signalled; an end is seen at
    /// once through the pidfd, and its reaping signals again.
    asio::awaitable<bool> awaitExtensionReady(std::chrono::milliseconds bound) {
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

    /// Restarts allowed: at most `restartLimit` within the window.
    bool mayRestart() {
        const auto now = clock_.now();
        while (!restarts_.empty() && now - restarts_.front() > options_.restartWindow) restarts_.pop_front();
        if (static_cast<int>(restarts_.size()) >= options_.restartLimit) return false;
        restarts_.push_back(now);
        return true;
    }

    asio::awaitable<void> supervise() {
        if (!prepare()) {
            report(SupervisorStatus::failed);
            if (exitStatus_ == 0) exitStatus_ = static_cast<int>(SupervisorStatus::failed);
            finish();
            co_return;
        }
        kv::async::spawn(io_, readNotifications(), "supervisor notifications", activationLog());
        kv::async::spawn(io_, commands_.serve(), "supervisor commands", activationLog());

        if (leftKeeper_ > 0) co_await takeLeftKeepersStore();
        if (extension_.adopted) {
            // Asks it for its store, now that the notify socket listens: it may have handed it to
            // a supervisor that was killed before it could restart it.
            ::syscall(SYS_pidfd_send_signal, extension_.process->native_handle(), kv::kSupervisorGoneSignal, nullptr,
                      0);
            auto adopting = restartAdopted();
            if (!co_await std::move(adopting)) {
                dropStore();
                co_await cleanUp();
                endFailed();
                co_return;
            }
        }
        if (!co_await startExtension()) {
            endFailed();
            co_return;
        }
        {
            auto ready = ready_.wait();
            auto ended = waitExtensionEnd();
            auto stop = stopRequested_.wait();
            auto race = kv::async::firstOf(std::move(ready), std::move(ended), std::move(stop));
            // Nothing: not ready in time; else ready (0), ended (1) or asked to stop (2).
            auto first = co_await kv::async::withTimeout(std::move(race), options_.readyTimeout);
            if (!first || first->index() != 0) {
                ExtensionExit exit;
                if (first && first->index() == 1) {
                    exit = reap();
                } else {
                    auto stopping = stopExtension();
                    exit = co_await std::move(stopping);
                }
                appendExit(paths_.exits(), exit);
                dropStore();
                co_await cleanUp();
                endFailed();
                co_return;
            }
        }
        report(SupervisorStatus::started);

        while (true) {
            auto ended = waitExtensionEnd();
            auto stop = stopRequested_.wait();
            auto race = kv::async::firstOf(std::move(ended), std::move(stop));
            auto first = co_await std::move(race);
            if (first.index() == 1) {
                if (stopSignal_ != 0 && !stopCommanded_) {
                    // Told to stop by a signal the application did not send: its watch hears it.
                    extensionLeft_ = commands_.watchedNow() && extensionServes();
                    stateChanged();
                    if (extensionLeft_) {
                        leaveExtension();
                        co_return;
                    }
                    KV_WARNING(activationLog(), fmt::format("supervisor: stopped by signal {}; stopping the extension "
                                                            "(pid {}) and its capture",
                                                            stopSignal_, extension_.pid));
                }
                auto stopping = stopExtension();
                ExtensionExit exit = co_await std::move(stopping);
                appendExit(paths_.exits(), exit);
                break;
            }
            ExtensionExit exit = reap();
            const bool wanted = (exit.status && *exit.status == 0) || exit.signal.has_value();
            exit.restarted = wanted && mayRestart();
            appendExit(paths_.exits(), exit);
            if (!wanted) {
                KV_ERROR(activationLog(), fmt::format("supervisor: the extension (pid {}) {}, which is not restarted; "
                                                      "the supervisor ends",
                                                      exit.pid, describeExit(exit)));
                exitStatus_ = static_cast<int>(SupervisorStatus::notRestarted);
                break;
            }
            // What the store holds (the capture table and its listeners) waits for the next
            // extension: no cleanup then.
            if (store_.empty()) {
                releaseReserve();
                co_await cleanUp();
                refillReserve();
            }
            std::optional<std::string> givenUp;
            if (exit.restarted) {
                KV_INFO(activationLog(), fmt::format("supervisor: the extension (pid {}) {}; starting it again",
                                                     exit.pid, describeExit(exit)));
                // The restart delay: a stop during it ends the supervision.
                auto stopDuringDelay = stopRequested_.wait();
                if (co_await kv::async::withTimeout(std::move(stopDuringDelay), options_.restartDelay)) break;
            } else {
                givenUp = fmt::format("the extension (pid {}) {}, and it was restarted more than {} times within {} s",
                                      exit.pid, describeExit(exit), options_.restartLimit,
                                      std::chrono::duration_cast<std::chrono::seconds>(options_.restartWindow).count());
                KV_ERROR(activationLog(), "supervisor: giving up: " + *givenUp);
                exitStatus_ = static_cast<int>(SupervisorStatus::restartedTooOften);
            }
            auto next = startOrHold(std::move(givenUp));
            if (!co_await std::move(next)) break;
        }
        // Ended: nothing of the capture stays held or loaded.
        dropStore();
        releaseReserve();
        co_await cleanUp();
        refillReserve();
        finish();
    }

    /// Starts the extension again, unless the supervision has already given up (`givenUp` says
    /// why); given up, or when every try of the start fails, it holds what the store holds (the
    /// capture stays closed: connections wait or fail, none goes direct) and says so on the
    /// command socket until it is told to `restart` (the restarts and tries start afresh) or to
    /// stop. True once an extension was started, false on a stop.
    asio::awaitable<bool> startOrHold(std::optional<std::string> givenUp) {
        for (;;) {
            if (!givenUp) {
                if (co_await startExtension()) co_return true;
                if (stopRequested_.isSet()) co_return false;
                givenUp = givingUp_;
            }
            KV_ERROR(activationLog(), "supervisor: holding the extension's capture (" +
                                          std::to_string(store_.descriptors().size()) +
                                          " descriptors) until it is told to restart or stop");
            givenUp_ = std::move(givenUp);
            givenUp.reset();
            restartRequested_.reset();
            stateChanged();
            auto restart = restartRequested_.wait();
            auto stop = stopRequested_.wait();
            auto race = kv::async::firstOf(std::move(restart), std::move(stop));
            const auto told = co_await std::move(race);
            givenUp_.reset();
            stateChanged();
            if (told.index() == 1 || stopRequested_.isSet()) co_return false;
            KV_INFO(activationLog(), "supervisor: told to restart the extension after giving up");
            restarts_.clear();
            exitStatus_ = 0;
        }
    }

    /// Given up and not (yet) told to restart.
    bool heldGivenUp() const { return givenUp_ && !restartRequested_.isSet(); }

    /// Stops listening; pending answers still go out before the loop ends.
    /// The supervision could not start: said, and ended with the failure's status.
    void endFailed() {
        report(SupervisorStatus::failed);
        exitStatus_ = static_cast<int>(SupervisorStatus::failed);
        finish();
    }

    /// An application follows and wants the capture: the extension serves on, and the
    /// supervisor that application starts next adopts it through its record (as after a kill).
    void leaveExtension() {
        KV_WARNING(activationLog(),
                   fmt::format("supervisor: stopped by signal {}, which the application did not send; the extension "
                               "(pid {}) serves on with its capture until the next supervisor takes it over",
                               stopSignal_, extension_.pid));
        finish();
    }

    void finish() {
        dropStore();
        if (!extensionLeft_) removeExtensionRecord(paths_.extensionRecord());
        // Deactivated: the next supervisor's extension waits for the application's start.
        if (stopCommanded_ && ::unlink(paths_.keptProfile().c_str()) != 0 && errno != ENOENT)
            KV_WARNING(activationLog(), fmt::format("supervisor: the kept profile {} cannot be removed: {}",
                                                    paths_.keptProfile().string(), std::strerror(errno)));
        std::error_code ec;
        signals_.cancel(ec);
        commands_.close();
        if (notify_.is_open()) {
            notify_.close(ec);
            ::unlink(paths_.notifySocket().c_str());
        }
        stopped_.set();
        stopRequested_.set();  // ends every wait on it
        setExtensionReady(false);
    }

    /// The supervision's state, as "status" and "watch" say it.
    nlohmann::json state() const {
        nlohmann::json answer = {{"ok", true}, {"version", options_.version}, {"pid", ::getpid()}};
        answer["extensionPid"] = extension_.pid > 0 ? nlohmann::json(extension_.pid) : nlohmann::json(nullptr);
        answer["extensionReady"] = extensionServes();
        answer["extensionStatus"] = extensionStatus_ ? nlohmann::json(*extensionStatus_) : nlohmann::json(nullptr);
        answer["givenUp"] = givenUp_ ? nlohmann::json(*givenUp_) : nlohmann::json(nullptr);
        if (stopSignal_ != 0 && !stopCommanded_) {
            answer["stoppedBySignal"] = stopSignal_;
            answer["extensionLeft"] = extensionLeft_;
        }
        return answer;
    }

    /// "watch": the state now, again after every change and at least every heartbeat (which
    /// also finds a watcher that is gone), until the supervisor ends; the connection then closes.
    asio::awaitable<void> watch(CommandSocket::Send send) {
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

    /// The answer to one command; an unknown one gets an error answer.
    asio::awaitable<nlohmann::json> answerCommand(std::string command) {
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
    kv::log::Throttle foreignNotifications_;
    CommandSocket commands_;
    asio::local::datagram_protocol::socket notify_;
    asio::signal_set signals_;
    RunningExtension extension_;
    DescriptorStore store_;
    std::deque<kv::Clock::Monotonic> restarts_;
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

Supervisor::Supervisor(SupervisorOptions options, const kv::Clock& clock)
    : impl_(std::make_shared<Impl>(std::move(options), clock)) {}
Supervisor::~Supervisor() = default;

int Supervisor::run(std::function<void(SupervisorStatus)> reportStart) { return impl_->run(std::move(reportStart)); }

}  // namespace kv::activation
