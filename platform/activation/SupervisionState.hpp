#pragma once
// What the supervisor's jobs share: the running extension, the events the supervision waits on
// and the facts that "status" and "watch" say. The supervisor owns it; each job is given it.

#include "platform/async/Event.hpp"
#include "platform/base/CaptureFacts.hpp"
#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kv::activation {

struct RunningExtension {
    pid_t pid = -1;
    std::unique_ptr<asio::posix::stream_descriptor> process;  // its pidfd
    /// Left running by a killed supervisor: not a child (no status to read), restarted once its
    /// store has come.
    bool adopted = false;
    int signalSent = 0;  // the last signal the supervisor sent it
};

struct SupervisionState {
    explicit SupervisionState(const asio::any_io_executor& executor)
        : stopRequested(executor), stopped(executor), ready(executor), changed(executor), restartRequested(executor) {}

    void setExtensionReady(bool isReady) {
        extensionReady = isReady;
        stateChanged();
    }
    /// Wakes every waiter on the supervision's state (ready waits, watches) to look again.
    void stateChanged() {
        ++version;
        changed.notifyAll();
    }
    /// Given up and not (yet) told to restart.
    bool heldGivenUp() const { return givenUp && !restartRequested.isSet(); }
    /// The current extension runs and said it is ready. An end that the supervision loop has
    /// not reaped yet already counts: its pidfd reads as soon as the process is gone.
    bool extensionServes() const {
        if (!extensionReady || extension.pid <= 0 || !extension.process) return false;
        pollfd fd{extension.process->native_handle(), POLLIN, 0};
        return ::poll(&fd, 1, 0) == 0;
    }

    kv::async::Event stopRequested;
    kv::async::Event stopped;
    kv::async::Event ready;             // the current extension's READY=1
    kv::async::Event changed;           // notified at every change of what "status" says
    kv::async::Event restartRequested;  // a `restart` while given up
    std::uint64_t version = 0;          // counts those changes
    RunningExtension extension;
    bool extensionReady = false;
    std::optional<std::string> givenUp;          // why, while it holds the capture after giving up
    std::optional<std::string> extensionStatus;  // the current extension's last STATUS=
    std::optional<CaptureFacts> extensionCapture;  // the fields beside it (none from an extension that sends none)
    int exitStatus = 0;
    int stopSignal = 0;          // the signal that asked for the stop
    bool stopCommanded = false;  // a `stop` command, not a signal: the tunnel is no longer wanted
    bool extensionLeft = false;  // that stop left the extension serving, for the next supervisor
};

}  // namespace kv::activation
