#include "platform/activation/Supervisor.hpp"

#include "platform/base/Clock.hpp"

#include "platform/activation/SupervisorImpl.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/ExtensionRecord.hpp"
#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/base/RunDirectory.hpp"
#include "platform/ipc/SocketSecurity.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kv::activation {

namespace {

std::string describeExit(const ExtensionExit& exit) {
    if (exit.signal) return fmt::format("was ended by signal {}", *exit.signal);
    return fmt::format("exited with status {}", exit.status.value_or(-1));
}

}  // namespace

Supervisor::Impl::Impl(SupervisorOptions options, const kv::Clock& clock)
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
          CommandSocket::PeerCheck{
              [programs = options_.applicationPrograms](pid_t pid) { return kv::ipc::checkPeerProgram(pid, programs); },
              [programs = options_.applicationPrograms](int fd, pid_t pid) {
                  return kv::ipc::checkConnectedPeer(fd, pid, programs);
              }},
          [this](std::string command) { return answerCommand(std::move(command)); },
          [this](CommandSocket::Send send) { return watch(std::move(send)); }),
      notify_(io_),
      signals_(io_, SIGTERM, SIGINT) {}

Supervisor::Impl::~Impl() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

int Supervisor::Impl::run(std::function<void(SupervisorStatus)> reportStart) {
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

void Supervisor::Impl::report(SupervisorStatus status) {
    if (auto report = std::exchange(reportStart_, nullptr)) report(status);
}

bool Supervisor::Impl::prepare() {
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

asio::awaitable<void> Supervisor::Impl::supervise() {
    if (!prepare()) {
        report(SupervisorStatus::failed);
        if (exitStatus_ == 0) exitStatus_ = static_cast<int>(SupervisorStatus::failed);
        finish();
        co_return;
    }
    kv::async::spawn(io_, readNotifications(), "supervisor notifications", activationLog());
    kv::async::spawn(io_, commands_.serve(), "supervisor commands", activationLog());

    // A capture this supervisor did not make (an adopted extension's, a keeper's) stays held
    // through a failed first start: the application's next start has it start again.
    const bool tookCapture = leftKeeper_ > 0 || extension_.adopted;
    if (leftKeeper_ > 0) co_await takeLeftKeepersStore();
    if (extension_.adopted) {
        // Asks it for its store, now that the notify socket listens: it may have handed it to
        // a supervisor that was killed before it could restart it.
        ::syscall(SYS_pidfd_send_signal, extension_.process->native_handle(), kv::kSupervisorGoneSignal, nullptr, 0);
        auto adopting = restartAdopted();
        if (!co_await std::move(adopting)) {
            dropStore();
            co_await cleanUp();
            endFailed();
            co_return;
        }
    }
    auto starting = startExtension();
    for (bool started = co_await std::move(starting);;) {
        // Why the start failed: the extension's, or why it could not be started at all.
        std::optional<std::string> failure;
        if (started) {
            auto ready = firstReady();
            failure = co_await std::move(ready);
            if (!failure) break;
        } else {
            failure = givingUp_;
        }
        if (!tookCapture || stopRequested_.isSet()) {
            if (started || tookCapture) {
                dropStore();
                co_await cleanUp();
            }
            endFailed();
            co_return;
        }
        report(SupervisorStatus::failed);
        exitStatus_ = static_cast<int>(SupervisorStatus::failed);
        ready_.reset();
        auto next = startOrHold("its first start failed: " + *failure);
        started = co_await std::move(next);
        if (!started) {
            dropStore();
            releaseReserve();
            co_await cleanUp();
            refillReserve();
            finish();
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
            const auto delay = restartDelay();
            KV_INFO(activationLog(), fmt::format("supervisor: the extension (pid {}) {}; starting it again in {} ms",
                                                 exit.pid, describeExit(exit), delay.count()));
            // The restart delay: a stop during it ends the supervision.
            auto stopDuringDelay = stopRequested_.wait();
            if (co_await kv::async::withTimeout(std::move(stopDuringDelay), delay)) break;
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

asio::awaitable<std::optional<std::string>> Supervisor::Impl::firstReady() {
    auto ready = ready_.wait();
    auto ended = waitExtensionEnd();
    auto stop = stopRequested_.wait();
    auto race = kv::async::firstOf(std::move(ready), std::move(ended), std::move(stop));
    // Nothing: not ready in time; else ready (0), ended (1) or asked to stop (2).
    auto first = co_await kv::async::withTimeout(std::move(race), options_.readyTimeout);
    if (first && first->index() == 0) co_return std::nullopt;
    const pid_t pid = extension_.pid;
    ExtensionExit exit;
    if (first && first->index() == 1) {
        exit = reap();
    } else {
        auto stopping = stopExtension();
        exit = co_await std::move(stopping);
    }
    appendExit(paths_.exits(), exit);
    if (!first)
        co_return fmt::format("the extension (pid {}) was not ready within {} ms", pid, options_.readyTimeout.count());
    co_return fmt::format("the extension (pid {}) {} before it was ready", pid, describeExit(exit));
}

asio::awaitable<bool> Supervisor::Impl::startOrHold(std::optional<std::string> givenUp) {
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

bool Supervisor::Impl::mayRestart() {
    const auto now = clock_.now();
    while (!restarts_.empty() && now - restarts_.front() > options_.restartWindow) restarts_.pop_front();
    if (static_cast<int>(restarts_.size()) >= options_.restartLimit) return false;
    restarts_.push_back(now);
    return true;
}

std::chrono::milliseconds Supervisor::Impl::restartDelay() const {
    auto delay = options_.restartDelay;
    for (std::size_t i = 1; i < restarts_.size() && delay < options_.restartDelayMax; ++i) delay *= 2;
    return std::max(options_.restartDelay, std::min(delay, options_.restartDelayMax));
}

void Supervisor::Impl::endFailed() {
    report(SupervisorStatus::failed);
    exitStatus_ = static_cast<int>(SupervisorStatus::failed);
    finish();
}

void Supervisor::Impl::leaveExtension() {
    KV_WARNING(activationLog(),
               fmt::format("supervisor: stopped by signal {}, which the application did not send; the extension "
                           "(pid {}) serves on with its capture until the next supervisor takes it over",
                           stopSignal_, extension_.pid));
    finish();
}

void Supervisor::Impl::finish() {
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

Supervisor::Supervisor(SupervisorOptions options, const kv::Clock& clock)
    : impl_(std::make_shared<Impl>(std::move(options), clock)) {}
Supervisor::~Supervisor() = default;

int Supervisor::run(std::function<void(SupervisorStatus)> reportStart) { return impl_->run(std::move(reportStart)); }

}  // namespace kv::activation
