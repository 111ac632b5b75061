#pragma once
// What a killed supervisor left: its extension, adopted and restarted as this supervisor's
// child once it handed its store over, and its store's keeper, whose copy is taken over.

#include "platform/activation/SupervisionState.hpp"
#include "platform/activation/SupervisorExtension.hpp"
#include "platform/activation/SupervisorStore.hpp"
#include "platform/async/FileDescriptor.hpp"
#include <asio/awaitable.hpp>

#include <sys/types.h>

namespace kv::activation {

class SupervisorAdoption {
public:
    SupervisorAdoption(const SupervisorOptions& options, const SupervisorPaths& paths, const kv::Clock& clock,
                       SupervisionState& state, SupervisorStore& store, SupervisorExtension& extension);

    /// The extension the record of a previous supervisor names, when it may be adopted (it
    /// serves on after its supervisor was killed); any other record is dropped.
    void findLeftExtension();
    /// The keeper of a killed supervisor's store, when one holds the capture: taken over when
    /// no adopted extension sends the store again, else ended.
    void findLeftKeeper();
    /// A left keeper holds a capture to take over.
    bool keeperLeft() const { return leftKeeper_ > 0; }
    /// Asks the left keeper for its copy, now that the notify socket listens; the store fills
    /// from its messages until its READY=1 (at most the adoption's time-out).
    asio::awaitable<void> takeLeftKeepersStore();
    /// The extension a killed supervisor left running is asked to hand its store over again
    /// (now that the notify socket listens: it may have handed it to a supervisor that was
    /// killed before it could restart it) and to say it is ready; it is then restarted (SIGTERM:
    /// it leaves its capture to the store, as at every stop signal) so that the next extension is
    /// this supervisor's child and takes the capture over: nothing goes uncaptured meanwhile.
    /// False when a stop came first.
    asio::awaitable<bool> restartAdopted();

private:
    const SupervisorOptions& options_;
    const SupervisorPaths& paths_;
    const kv::Clock& clock_;
    SupervisionState& state_;
    SupervisorStore& store_;
    SupervisorExtension& extension_;
    pid_t leftKeeper_ = 0;  // a killed supervisor's keeper, until it handed its copy over
    kv::UniqueFd leftKeeperProcess_;
};

}  // namespace kv::activation
