/*
 * Runs the extension as a process and keeps state_.extension in step with it: spawn or adopt fills
 * it in, and reap empties it. Each start hands over what the descriptor store holds at that
 * moment. An end is noticed through the pidfd, so the order is waitEnd, then reap; stop goes
 * through both itself. signal and waitEnd use the stored process, so they may be called only
 * between a successful start or adoption and the reaping.
 */
#include "platform/activation/SupervisorExtension.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/activation/ChildProcess.hpp"
#include "platform/activation/ExtensionProcess.hpp"
#include "platform/activation/ExtensionRecord.hpp"
#include "platform/async/Timeout.hpp"
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <fcntl.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kv::activation {

using asio::use_awaitable;
using asio::experimental::as_tuple;

SupervisorExtension::SupervisorExtension(asio::io_context& io, const SupervisorOptions& options,
                                         const SupervisorPaths& paths, const kv::Clock& clock, SupervisionState& state,
                                         const DescriptorStore& store)
    : io_(io), options_(options), paths_(paths), clock_(clock), state_(state), store_(store) {}

// Tops the reserve up to its size, so calling it twice does no harm.
void SupervisorExtension::refillReserve() {
    while (reserve_.size() < options_.reservedDescriptors) {
        kv::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // When no more descriptors can be had the reserve stays smaller, without an error; a later
        // call tries again.
        if (!fd) break;
        reserve_.push_back(std::move(fd));
    }
}

asio::awaitable<bool> SupervisorExtension::start() {
    auto delay = options_.startRetryDelay;
    for (int attempt = 0;; ++attempt) {
        // The launch itself needs descriptors, which the reserve frees for it; they are taken back
        // whether or not it worked.
        releaseReserve();
        const bool started = spawn();
        refillReserve();
        if (started) co_return true;
        // Counts retries, not tries: with startRetries at 3, attempts 0 to 3 run, and the message
        // says 4 tries.
        if (attempt >= options_.startRetries) {
            givingUp_ = fmt::format("the extension {} could not be started in {} tries (last: {})",
                                    options_.extensionProgram.string(), attempt + 1, startError_);
            KV_ERROR(activationLog(), "supervisor: giving up: " + givingUp_);
            state_.exitStatus = static_cast<int>(SupervisorStatus::cannotStart);
            co_return false;
        }
        KV_WARNING(activationLog(),
                   fmt::format("supervisor: the extension {} could not be started ({}); trying again in {} ms",
                               options_.extensionProgram.string(), startError_, delay.count()));
        auto stop = state_.stopRequested.wait();
        // The delay is a wait for the stop request, so a stop cuts it short. This false leaves
        // givingUp_ and the exit status untouched, unlike the one above.
        if (co_await kv::async::withTimeout(std::move(stop), delay)) co_return false;
        // A first delay of 500 ms, for example, would be followed by 1000 and 2000 ms.
        delay *= 2;
    }
}

void SupervisorExtension::adopt(pid_t pid, kv::UniqueFd process) {
    state_.extension.pid = pid;
    // release() gives the descriptor to the stream_descriptor, which closes it from now on.
    state_.extension.process = std::make_unique<asio::posix::stream_descriptor>(io_, process.release());
    state_.extension.adopted = true;
}

std::vector<std::string> SupervisorExtension::environment() const {
    std::vector<std::string> variables{"NOTIFY_SOCKET=" + paths_.notifySocket().string(),
                                       "KESTRELVANE_RUN_DIR=" + options_.runDirectory.string(),
                                       "KESTRELVANE_APP_USER=" + std::to_string(options_.applicationUser),
                                       "FDSTORE=" + std::to_string(DescriptorStore::kLimit)};
    // What the store holds goes to the new extension as systemd passes it (LISTEN_PID is
    // written in the child, which alone knows its pid).
    auto environment = withVariables(options_.environment, variables);
    // Values the supervisor itself was started with must go before the store's are added, or the
    // extension could read a count and names that do not match its descriptors.
    std::erase_if(environment, [](const std::string& e) {
        return e.starts_with("LISTEN_FDS=") || e.starts_with("LISTEN_FDNAMES=") || e.starts_with("LISTEN_PID=");
    });
    for (auto& variable : store_.listenVariables()) environment.push_back(std::move(variable));
    return environment;
}

bool SupervisorExtension::spawn() {
    // The variables and the descriptors are read from the store with no suspension between them,
    // so they describe the same contents.
    auto launched =
        launchExtension({options_.extensionProgram.string(), environment(), store_.descriptors()}, startError_);
    if (!launched) return false;
    state_.extension.pid = launched->pid;
    state_.extension.process = std::make_unique<asio::posix::stream_descriptor>(io_, launched->pidfd.release());
    // For the next supervisor, should this one be killed.
    const auto started = processStartTime(launched->pid);
    // The start time is recorded with the pid because a pid can be used again by another process.
    // A failure here only costs a later adoption; the start still counts.
    if (!started ||
        !writeExtensionRecord(paths_.extensionRecord(), {launched->pid, *started, options_.extensionProgram.string()}))
        KV_WARNING(activationLog(), fmt::format("supervisor: the record of the extension (pid {}) cannot be written "
                                                "to {}; should the supervisor be killed, it cannot be adopted",
                                                launched->pid, paths_.extensionRecord().string()));
    // Both came from the previous extension and must not be reported beside the new pid.
    state_.extensionStatus.reset();
    state_.extensionCapture.reset();
    state_.setExtensionReady(false);
    return true;
}

ExtensionExit SupervisorExtension::reap() {
    auto& extension = state_.extension;
    // Has to come before the reset below, which drops the pid, the last signal sent and the pidfd.
    // Only a child can be waited for, hence the two ways.
    auto exit = extension.adopted ? adoptedExtensionExit(extension.pid, extension.signalSent, clock_)
                                  : reapExtension(extension.pid, clock_);
    // The process has ended, so the next supervisor must not find it recorded.
    removeExtensionRecord(paths_.extensionRecord());
    extension = {};
    state_.setExtensionReady(false);
    return exit;
}

// A pidfd turns readable when its process ends. Nothing is reaped here, and the wait's error is
// ignored, so a return alone does not prove the end; stop() goes by the time-out's result.
asio::awaitable<void> SupervisorExtension::waitEnd() {
    auto [ec] = co_await state_.extension.process->async_wait(asio::posix::stream_descriptor::wait_read,
                                                              as_tuple(use_awaitable));
    (void)ec;
}

asio::awaitable<ExtensionExit> SupervisorExtension::stop() {
    signal(SIGTERM);
    auto ending = waitEnd();
    const bool ended = co_await kv::async::withTimeout(std::move(ending), options_.stopTimeout);
    if (!ended) {
        signal(SIGKILL);
        auto killed = waitEnd();
        // Waits without a time-out, since a process cannot catch or ignore SIGKILL.
        co_await std::move(killed);
    }
    ExtensionExit exit = reap();
    // Marks the end as asked for, so that the record tells it from a crash.
    exit.requested = true;
    co_return exit;
}

void SupervisorExtension::signal(int signal) {
    // Only the latest signal is kept, and it is noted even if sending fails; after a stop that
    // timed out, an adopted extension's end is worked out from SIGKILL.
    state_.extension.signalSent = signal;
    ::syscall(SYS_pidfd_send_signal, state_.extension.process->native_handle(), signal, nullptr, 0);
}

asio::awaitable<void> SupervisorExtension::cleanupCapture() {
    if (!options_.cleanupAfterExit) co_return;
    // The kept profile is the supervisor's to remove: only a `stop` does.
    auto cleanup = runProcess(ProcessLaunch{options_.extensionProgram.string(),
                                            {"--cleanup"},
                                            withVariables(options_.environment, {"KV_EXT_CLEANUP_KEEPS_PROFILE=1"}),
                                            std::chrono::seconds(10)});
    // The outcome is dropped: a clean-up that fails does not hold up the caller.
    co_await std::move(cleanup);
}

// Named first: g++ 12 destroys temporaries inside co_await expressions twice.
asio::awaitable<void> SupervisorExtension::cleanUp() {
    auto cleanup = cleanupCapture();
    co_await std::move(cleanup);
}

}  // namespace kv::activation
