// The supervisor's extension process: its start (tried again after a failure), its end, stop
// and reaping, and the clean-up of its capture after it.
#include "platform/activation/SupervisorImpl.hpp"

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

void Supervisor::Impl::refillReserve() {
    while (reserve_.size() < options_.reservedDescriptors) {
        kv::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd) break;
        reserve_.push_back(std::move(fd));
    }
}

asio::awaitable<bool> Supervisor::Impl::startExtension() {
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

std::vector<std::string> Supervisor::Impl::extensionEnvironment() const {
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

bool Supervisor::Impl::spawnExtension() {
    auto launched = launchExtension({options_.extensionProgram.string(), extensionEnvironment(), store_.descriptors()},
                                    startError_);
    if (!launched) return false;
    extension_.pid = launched->pid;
    extension_.process = std::make_unique<asio::posix::stream_descriptor>(io_, launched->pidfd.release());
    // For the next supervisor, should this one be killed.
    const auto started = processStartTime(launched->pid);
    if (!started ||
        !writeExtensionRecord(paths_.extensionRecord(), {launched->pid, *started, options_.extensionProgram.string()}))
        KV_WARNING(activationLog(), fmt::format("supervisor: the record of the extension (pid {}) cannot be written "
                                                "to {}; should the supervisor be killed, it cannot be adopted",
                                                launched->pid, paths_.extensionRecord().string()));
    extensionStatus_.reset();
    extensionCapture_.reset();
    setExtensionReady(false);
    return true;
}

ExtensionExit Supervisor::Impl::reap() {
    auto exit = extension_.adopted ? adoptedExtensionExit(extension_.pid, extension_.signalSent, clock_)
                                   : reapExtension(extension_.pid, clock_);
    removeExtensionRecord(paths_.extensionRecord());
    extension_ = {};
    setExtensionReady(false);
    return exit;
}

asio::awaitable<void> Supervisor::Impl::waitExtensionEnd() {
    auto [ec] =
        co_await extension_.process->async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(use_awaitable));
    (void)ec;
}

asio::awaitable<ExtensionExit> Supervisor::Impl::stopExtension() {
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

void Supervisor::Impl::signalExtension(int signal) {
    extension_.signalSent = signal;
    ::syscall(SYS_pidfd_send_signal, extension_.process->native_handle(), signal, nullptr, 0);
}

asio::awaitable<void> Supervisor::Impl::cleanupCapture() {
    if (!options_.cleanupAfterExit) co_return;
    // The kept profile is the supervisor's to remove: only a `stop` does.
    auto cleanup = runProcess(ProcessLaunch{options_.extensionProgram.string(),
                                            {"--cleanup"},
                                            withVariables(options_.environment, {"KV_EXT_CLEANUP_KEEPS_PROFILE=1"}),
                                            std::chrono::seconds(10)});
    co_await std::move(cleanup);
}

// Named first: g++ 12 destroys temporaries inside co_await expressions twice.
asio::awaitable<void> Supervisor::Impl::cleanUp() {
    auto cleanup = cleanupCapture();
    co_await std::move(cleanup);
}

}  // namespace kv::activation
