#pragma once
// The supervisor's extension process: its start (tried again after a failure), its end, stop
// and reaping, and the clean-up of its capture after it.

#include "platform/activation/DescriptorStore.hpp"
#include "platform/activation/SupervisionState.hpp"
#include "platform/activation/SupervisorOptions.hpp"
#include "platform/async/FileDescriptor.hpp"
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <sys/types.h>

#include <string>
#include <vector>

namespace kv::activation {

class SupervisorExtension {
public:
    /// Runs the extension in `state.extension`; `store` is what each start passes on.
    SupervisorExtension(asio::io_context& io, const SupervisorOptions& options, const SupervisorPaths& paths,
                        const kv::Clock& clock, SupervisionState& state, const DescriptorStore& store);

    /// Descriptors that command connections cannot take: given up just before the extension is
    /// started or cleaned up after, taken again afterwards.
    void releaseReserve() { reserve_.clear(); }
    void refillReserve();

    /// Starts the extension; a start that fails is logged and tried again after a growing delay,
    /// up to `startRetries` times. False when every try failed (`givingUp` says why) or a stop
    /// came meanwhile.
    asio::awaitable<bool> start();
    const std::string& givingUp() const { return givingUp_; }
    /// Takes on the extension a killed supervisor left running (`process`: its pidfd).
    void adopt(pid_t pid, kv::UniqueFd process);

    /// Reaps the ended extension and describes its end. An adopted one is not this process's
    /// child: its end is the signal it was sent, or unknown (status -1).
    ExtensionExit reap();
    asio::awaitable<void> waitEnd();
    /// SIGTERM, then SIGKILL after the stop time-out; returns the recorded end.
    asio::awaitable<ExtensionExit> stop();
    /// Through its pidfd: an adopted process's pid may be another's once it has ended.
    void signal(int signal);
    /// "<extension> --cleanup": the capture rules of an ended extension go.
    asio::awaitable<void> cleanUp();

private:
    std::vector<std::string> environment() const;
    bool spawn();
    asio::awaitable<void> cleanupCapture();

    asio::io_context& io_;
    const SupervisorOptions& options_;
    const SupervisorPaths& paths_;
    const kv::Clock& clock_;
    SupervisionState& state_;
    const DescriptorStore& store_;
    std::vector<kv::UniqueFd> reserve_;
    std::string startError_;  // why the last start failed
    std::string givingUp_;    // why every try of the last start failed
};

}  // namespace kv::activation
