/*
 * Supervises one extension process from first start to last cleanup, on a single io context. run()
 * spawns supervise(), which locks the run directory, opens the sockets, takes over what a killed
 * supervisor left, starts the extension and then waits for its end or for a stop. An end leads to
 * a delayed restart, to holding the capture until a command comes, or to the end of the
 * supervision. The jobs share state_, whose events wake the waits raced here. Every way out of
 * supervise() passes through finish(), which ends the other waits so that run() can return.
 */
#include "platform/activation/Supervisor.hpp"

#include "platform/base/Clock.hpp"

#include "platform/activation/SupervisorImpl.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/ExtensionRecord.hpp"
#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/ipc/SocketSecurity.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace kv::activation {

namespace {

// A signal goes before a status; with neither known the text says status -1.
std::string describeExit(const ExtensionExit& exit) {
    if (exit.signal) return fmt::format("was ended by signal {}", *exit.signal);
    return fmt::format("exited with status {}", exit.status.value_or(-1));
}

}  // namespace

// SIGTERM and SIGINT are caught from here on: asio queues one that arrives before run() waits for
// it.
Supervisor::Impl::Impl(SupervisorOptions options, const kv::Clock& clock)
    : options_(std::move(options)), clock_(clock), paths_{options_.runDirectory}, signals_(io_, SIGTERM, SIGINT) {}

Supervisor::Impl::~Impl() {
    // Closing the descriptor gives up the lock, so the run directory stays taken for as long as
    // this object lives, past finish().
    if (lockFd_ >= 0) ::close(lockFd_);
}

// Blocks until the io context has no work left, then returns the exit status that the supervision
// settled on.
int Supervisor::Impl::run(std::function<void(SupervisorStatus)> reportStart) {
    reportStart_ = std::move(reportStart);
    // A desktop start inherits a soft limit of 1024; the hard one is the supervisor's to take.
    kv::async::raiseDescriptorLimit();
    // A single wait: the first signal asks for the stop and later ones add nothing. The cancel in
    // finish() arrives as an error and must not count as a signal. stopSignal is written before
    // the event, as its waiters read it.
    signals_.async_wait([self = shared_from_this()](const std::error_code& ec, int signal) {
        if (ec) return;
        self->state_.stopSignal = signal;
        self->state_.stopRequested.set();
    });
    kv::async::spawn(io_, supervise(), "supervisor", activationLog());
    io_.run();
    return state_.exitStatus;
}

void Supervisor::Impl::report(SupervisorStatus status) {
    // The exchange empties the callback, so the first status reported is the one the caller hears:
    // after `failed`, a later `started` goes nowhere.
    if (auto report = std::exchange(reportStart_, nullptr)) report(status);
}

// False leaves reporting and finishing to supervise(). The lock comes before anything is removed,
// so a second supervisor does not touch the sockets of one that runs.
bool Supervisor::Impl::prepare() {
    if (kv::ipc::prepareSocketFolder(options_.runDirectory)) return false;
    lockFd_ = ::open(paths_.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lockFd_ < 0) return false;
    // Without waiting: a held lock means a running supervisor. The exit status set here is kept by
    // supervise(), which fills in `failed` when it finds 0.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        report(SupervisorStatus::alreadyRunning);
        state_.exitStatus = static_cast<int>(SupervisorStatus::alreadyRunning);
        return false;
    }
    // What a killed run left: sockets nobody listens on any more (the extension's too, which
    // would refuse the application until the next extension is up).
    for (const auto& name : removeDeadSockets(options_.runDirectory))
        KV_INFO(activationLog(),
                fmt::format("supervisor: removed {}, which a killed run left (nobody listens on it)", name));
    // Before the notify socket listens: the extension a killed supervisor left running may
    // speak as soon as it does.
    if (auto left = adoption_.findLeftExtension()) extension_.adopt(left->pid, std::move(left->process));
    // Lets the notify side accept messages from this pid, until takeLeftKeepersStore() sets it
    // back to 0.
    if (const pid_t keeper = adoption_.findLeftKeeper()) store_.hearKeeper(keeper);
    if (!store_.open()) return false;
    if (!commands_.open(paths_.commandSocket())) return false;
    extension_.refillReserve();
    return true;
}

asio::awaitable<void> Supervisor::Impl::supervise() {
    if (!prepare()) {
        report(SupervisorStatus::failed);
        // Keeps the more exact status that prepare() may have set.
        if (state_.exitStatus == 0) state_.exitStatus = static_cast<int>(SupervisorStatus::failed);
        finish();
        co_return;
    }
    // Both run before the first wait below: READY=1 and a keeper's copy arrive through the one,
    // restart and stop commands through the other.
    kv::async::spawn(io_, store_.read(), "supervisor notifications", activationLog());
    kv::async::spawn(io_, commands_.serve(), "supervisor commands", activationLog());

    // A capture this supervisor did not make (an adopted extension's, a keeper's) stays held
    // through a failed first start: the application's next start has it start again.
    const bool tookCapture = adoption_.keeperLeft() || state_.extension.adopted;
    if (adoption_.keeperLeft()) co_await takeLeftKeepersStore();
    if (state_.extension.adopted) {
        auto adopting = restartAdopted();
        // False means that a stop was asked for meanwhile; an adopted extension that timed out or
        // ended by itself still leads to a fresh start.
        if (!co_await std::move(adopting)) {
            co_await dropCapture();
            endFailed();
            co_return;
        }
    }
    auto starting = extension_.start();
    // Each pass judges one first start. It leaves the loop once an extension is ready, and
    // otherwise ends the supervision or holds the taken capture until a restart is asked for.
    for (bool started = co_await std::move(starting);;) {
        // Why the start failed: the extension's, or why it could not be started at all.
        std::optional<std::string> failure;
        if (started) {
            auto ready = firstReady();
            failure = co_await std::move(ready);
            if (!failure) break;
        } else {
            failure = extension_.givingUp();
        }
        // With no capture taken over there is nothing worth holding, and a stop overrides holding.
        // firstReady() has already ended an extension that did start.
        if (!tookCapture || state_.stopRequested.isSet()) {
            if (started || tookCapture) co_await dropCapture();
            endFailed();
            co_return;
        }
        // The caller learns of the failure now, while this process lives on with the capture.
        report(SupervisorStatus::failed);
        state_.exitStatus = static_cast<int>(SupervisorStatus::failed);
        // Otherwise an earlier READY=1 could pass for the next extension's.
        state_.ready.reset();
        auto next = startOrHold("its first start failed: " + *failure);
        started = co_await std::move(next);
        if (!started) {
            co_await dropCapture();
            finish();
            co_return;
        }
    }
    report(SupervisorStatus::started);

    while (true) {
        auto ended = extension_.waitEnd();
        auto stop = state_.stopRequested.wait();
        auto race = kv::async::firstOf(std::move(ended), std::move(stop));
        auto first = co_await std::move(race);
        // Index 1 is the stop, 0 the extension's end.
        if (first.index() == 1) {
            if (state_.stopSignal != 0 && !state_.stopCommanded) {
                // Told to stop by a signal the application did not send: its watch hears it.
                state_.extensionLeft = commands_.watchedNow() && state_.extensionServes();
                state_.stateChanged();
                if (state_.extensionLeft) {
                    // Returns past dropCapture(), which would take the capture from the extension
                    // that serves on.
                    leaveExtension();
                    co_return;
                }
                KV_WARNING(activationLog(), fmt::format("supervisor: stopped by signal {}; stopping the extension "
                                                        "(pid {}) and its capture",
                                                        state_.stopSignal, state_.extension.pid));
            }
            auto stopping = extension_.stop();
            ExtensionExit exit = co_await std::move(stopping);
            appendExit(paths_.exits(), exit);
            break;
        }
        ExtensionExit exit = extension_.reap();
        // Status 0 and death by a signal are worth a restart; any other status ends the
        // supervision. So an extension killed by SIGSEGV is started again, and one that exits with
        // status 3 is not.
        const bool wanted = (exit.status && *exit.status == 0) || exit.signal.has_value();
        // mayRestart() records a restart as it grants it, so it must run once per end and not at
        // all for an unwanted one; the && sees to that.
        exit.restarted = wanted && mayRestart();
        appendExit(paths_.exits(), exit);
        if (!wanted) {
            KV_ERROR(activationLog(), fmt::format("supervisor: the extension (pid {}) {}, which is not restarted; "
                                                  "the supervisor ends",
                                                  exit.pid, describeExit(exit)));
            state_.exitStatus = static_cast<int>(SupervisorStatus::notRestarted);
            break;
        }
        // What the store holds (the capture table and its listeners) waits for the next
        // extension: no cleanup then.
        if (store_.stored().empty()) co_await cleanUpExtension();
        std::optional<std::string> givenUp;
        if (exit.restarted) {
            const auto delay = restartDelay();
            KV_INFO(activationLog(), fmt::format("supervisor: the extension (pid {}) {}; starting it again in {} ms",
                                                 exit.pid, describeExit(exit), delay.count()));
            // The restart delay: a stop during it ends the supervision.
            auto stopDuringDelay = state_.stopRequested.wait();
            if (co_await kv::async::withTimeout(std::move(stopDuringDelay), delay)) break;
        } else {
            // Worth a restart but over the limit: the reason makes startOrHold() hold first
            // instead of starting.
            givenUp = fmt::format("the extension (pid {}) {}, and it was restarted more than {} times within {} s",
                                  exit.pid, describeExit(exit), options_.restartLimit,
                                  std::chrono::duration_cast<std::chrono::seconds>(options_.restartWindow).count());
            KV_ERROR(activationLog(), "supervisor: giving up: " + *givenUp);
            // Set while still holding; startOrHold() puts it back to 0 when told to restart, so a
            // later clean stop does not end with it.
            state_.exitStatus = static_cast<int>(SupervisorStatus::restartedTooOften);
        }
        auto next = startOrHold(std::move(givenUp));
        if (!co_await std::move(next)) break;
    }
    // Ended: nothing of the capture stays held or loaded.
    co_await dropCapture();
    finish();
}

// Nothing when the extension became ready, else why it did not. In the second case it has been
// ended and its exit recorded, so the caller has no process left to stop.
asio::awaitable<std::optional<std::string>> Supervisor::Impl::firstReady() {
    auto ready = state_.ready.wait();
    auto ended = extension_.waitEnd();
    auto stop = state_.stopRequested.wait();
    auto race = kv::async::firstOf(std::move(ready), std::move(ended), std::move(stop));
    // Nothing: not ready in time; else ready (0), ended (1) or asked to stop (2).
    auto first = co_await kv::async::withTimeout(std::move(race), options_.readyTimeout);
    if (first && first->index() == 0) co_return std::nullopt;
    // Read before the extension is reaped or stopped, so that the messages name it whatever those
    // leave in state_.
    const pid_t pid = state_.extension.pid;
    ExtensionExit exit;
    if (first && first->index() == 1) {
        exit = extension_.reap();
    } else {
        auto stopping = extension_.stop();
        exit = co_await std::move(stopping);
    }
    appendExit(paths_.exits(), exit);
    // A stop gets the second text as well; the caller tells it apart by stopRequested.
    if (!first)
        co_return fmt::format("the extension (pid {}) was not ready within {} ms", pid, options_.readyTimeout.count());
    co_return fmt::format("the extension (pid {}) {} before it was ready", pid, describeExit(exit));
}

// True once an extension has been started, which is not yet ready; false when a stop was asked
// for. Without `givenUp` it starts at once, and a start that fails turns into holding. Each
// restart command brings one more try.
asio::awaitable<bool> Supervisor::Impl::startOrHold(std::optional<std::string> givenUp) {
    for (;;) {
        if (!givenUp) {
            if (co_await extension_.start()) co_return true;
            if (state_.stopRequested.isSet()) co_return false;
            givenUp = extension_.givingUp();
        }
        KV_ERROR(activationLog(), "supervisor: holding the extension's capture (" +
                                      std::to_string(store_.stored().descriptors().size()) +
                                      " descriptors) until it is told to restart or stop");
        state_.givenUp = std::move(givenUp);
        // A moved-from optional still counts as set; without the reset the next pass would hold
        // again instead of starting.
        givenUp.reset();
        // Cleared before the wait, or a restart asked for earlier would end this hold at once.
        state_.restartRequested.reset();
        state_.stateChanged();
        auto restart = state_.restartRequested.wait();
        auto stop = state_.stopRequested.wait();
        auto race = kv::async::firstOf(std::move(restart), std::move(stop));
        const auto told = co_await std::move(race);
        state_.givenUp.reset();
        state_.stateChanged();
        // Both may be set by the time this resumes, and then the stop wins.
        if (told.index() == 1 || state_.stopRequested.isSet()) co_return false;
        KV_INFO(activationLog(), "supervisor: told to restart the extension after giving up");
        // A restart by command begins a new count: the full limit is available again and the delay
        // is back at its shortest.
        restarts_.clear();
        state_.exitStatus = 0;
    }
}

// Counts over a sliding window. With a limit of 3 in 60 s and restarts at 0, 10 and 20 s, an end
// at 30 s is refused; at 61 s the first has left the window and the restart is granted. A refusal
// is not recorded.
bool Supervisor::Impl::mayRestart() {
    const auto now = clock_.now();
    while (!restarts_.empty() && now - restarts_.front() > options_.restartWindow) restarts_.pop_front();
    if (static_cast<int>(restarts_.size()) >= options_.restartLimit) return false;
    restarts_.push_back(now);
    return true;
}

// Doubles with each restart in the window, the one just granted included. From 100 ms with a
// maximum of 1000, the first five wait 100, 200, 400, 800 and 1000 ms. Doubling ends at the
// maximum, so it cannot run away, and a maximum below the base delay yields the base.
std::chrono::milliseconds Supervisor::Impl::restartDelay() const {
    auto delay = options_.restartDelay;
    for (std::size_t i = 1; i < restarts_.size() && delay < options_.restartDelayMax; ++i) delay *= 2;
    return std::max(options_.restartDelay, std::min(delay, options_.restartDelayMax));
}

// For a supervision that ends without a ready extension, a stop during the start included.
void Supervisor::Impl::endFailed() {
    report(SupervisorStatus::failed);
    state_.exitStatus = static_cast<int>(SupervisorStatus::failed);
    finish();
}

// extensionLeft must be set before this: finish() then keeps the extension's record, by which the
// next supervisor finds the process.
void Supervisor::Impl::leaveExtension() {
    KV_WARNING(activationLog(),
               fmt::format("supervisor: stopped by signal {}, which the application did not send; the extension "
                           "(pid {}) serves on with its capture until the next supervisor takes it over",
                           state_.stopSignal, state_.extension.pid));
    finish();
}

// Cancelling the signals and closing both sockets ends the waits that keep the io context busy;
// without that run() would not return.
void Supervisor::Impl::finish() {
    store_.drop();
    if (!state_.extensionLeft) removeExtensionRecord(paths_.extensionRecord());
    // Deactivated: the next supervisor's extension waits for the application's start.
    if (state_.stopCommanded && ::unlink(paths_.keptProfile().c_str()) != 0 && errno != ENOENT)
        KV_WARNING(activationLog(), fmt::format("supervisor: the kept profile {} cannot be removed: {}",
                                                paths_.keptProfile().string(), std::strerror(errno)));
    std::error_code ec;
    signals_.cancel(ec);
    commands_.close();
    store_.close();
    state_.stopped.set();
    state_.stopRequested.set();  // ends every wait on it
    // Last, since it also wakes those who watch the state, and they then find `stopped` set.
    state_.setExtensionReady(false);
}

// Shared, because the signal handler holds a reference of its own through shared_from_this().
Supervisor::Supervisor(SupervisorOptions options, const kv::Clock& clock)
    : impl_(std::make_shared<Impl>(std::move(options), clock)) {}
Supervisor::~Supervisor() = default;

int Supervisor::run(std::function<void(SupervisorStatus)> reportStart) { return impl_->run(std::move(reportStart)); }

// For when no next extension is to take the capture over: what the store holds is let go before
// the cleanup runs.
asio::awaitable<void> Supervisor::Impl::dropCapture() {
    store_.drop();
    co_await cleanUpExtension();
}

// The reserve is given up for the length of the cleanup and taken again after it; other jobs on
// the context may run in between.
asio::awaitable<void> Supervisor::Impl::cleanUpExtension() {
    extension_.releaseReserve();
    co_await extension_.cleanUp();
    extension_.refillReserve();
}

// Asks the keeper, then waits at most adoptTimeout. Whether or not the copy came the supervision
// goes on, with what the store then holds.
asio::awaitable<void> Supervisor::Impl::takeLeftKeepersStore() {
    const pid_t keeper = adoption_.askLeftKeeper();
    auto handed = store_.awaitKeeperCopy(options_.adoptTimeout);
    const bool came = co_await std::move(handed);
    if (came)
        KV_INFO(activationLog(), fmt::format("supervisor: the store keeper (pid {}) handed over the capture ({} "
                                             "descriptors)",
                                             keeper, store_.stored().descriptors().size()));
    else
        KV_WARNING(activationLog(), fmt::format("supervisor: the store keeper (pid {}) did not hand over the "
                                                "capture within {} ms",
                                                keeper, options_.adoptTimeout.count()));
    adoption_.forgetLeftKeeper();
    store_.hearKeeper(0);
    // A keeper ends after handing over, so the store needs a new copy elsewhere; this comes once
    // the old one is no longer heard.
    store_.mirror();
}

// Has the adopted extension hand over its store, then ends it so that a new one can start with
// those descriptors. READY=1 marks the hand-over as complete. Without it in time the extension is
// stopped all the same. False when a stop was asked for.
asio::awaitable<bool> Supervisor::Impl::restartAdopted() {
    adoption_.askAdopted();
    const pid_t pid = state_.extension.pid;
    auto ready = state_.ready.wait();
    auto ended = extension_.waitEnd();
    auto stop = state_.stopRequested.wait();
    auto race = kv::async::firstOf(std::move(ready), std::move(ended), std::move(stop));
    auto first = co_await kv::async::withTimeout(std::move(race), options_.adoptTimeout);
    ExtensionExit exit;
    if (first && first->index() == 1) {
        exit = extension_.reap();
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
            KV_INFO(activationLog(), fmt::format("supervisor: the adopted extension (pid {}) handed over its store ({} "
                                                 "descriptors); restarting it",
                                                 pid, store_.stored().descriptors().size()));
        // Three cases meet here: the store came, the time ran out, or a stop was asked for. Just
        // the last is recorded as not restarted.
        auto stopping = extension_.stop();
        exit = co_await std::move(stopping);
        exit.restarted = !state_.stopRequested.isSet();
    }
    appendExit(paths_.exits(), exit);
    // The adopted extension's READY=1 must not count for the one started next, which firstReady()
    // waits for.
    state_.ready.reset();
    co_return !state_.stopRequested.isSet();
}

}  // namespace kv::activation
