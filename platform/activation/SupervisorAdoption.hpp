#pragma once
// What a killed supervisor left: its extension, to be adopted and restarted as this supervisor's
// child once it handed its store over, and its store's keeper, whose copy is taken over. It finds
// and asks them; what the other jobs do with them the supervisor's life does.

#include "platform/activation/SupervisionState.hpp"
#include "platform/activation/SupervisorFiles.hpp"
#include "platform/activation/SupervisorOptions.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/base/ClockTime.hpp"

#include <optional>

#include <sys/types.h>

namespace kv::activation {

/// An extension a killed supervisor left running, to be adopted.
struct LeftExtension {
    pid_t pid = 0;
    kv::UniqueFd process;  // its pidfd
};

class SupervisorAdoption {
public:
    SupervisorAdoption(const SupervisorOptions& options, const SupervisorPaths& paths, const kv::Clock& clock,
                       SupervisionState& state);

    /// The extension the record of a previous supervisor names, when it may be adopted (it
    /// serves on after its supervisor was killed); any other record is dropped.
    std::optional<LeftExtension> findLeftExtension();
    /// The keeper of a killed supervisor's store, when one holds the capture (0: none): taken
    /// over when no adopted extension sends the store again, else ended.
    pid_t findLeftKeeper();
    /// A left keeper holds a capture to take over.
    bool keeperLeft() const { return leftKeeper_ > 0; }
    /// Asks the left keeper for its copy, now that the notify socket listens; the store fills
    /// from its messages until its READY=1. Its pid.
    pid_t askLeftKeeper();
    /// The left keeper handed its copy over, or did not in time: it is no longer waited for.
    void forgetLeftKeeper();
    /// Asks the adopted extension to hand its store over again (now that the notify socket
    /// listens: it may have handed it to a supervisor that was killed before it could restart
    /// it) and to say it is ready.
    void askAdopted();

private:
    const SupervisorOptions& options_;
    const SupervisorPaths& paths_;
    const kv::Clock& clock_;
    SupervisionState& state_;
    pid_t leftKeeper_ = 0;  // a killed supervisor's keeper, until it handed its copy over
    kv::UniqueFd leftKeeperProcess_;
};

}  // namespace kv::activation
