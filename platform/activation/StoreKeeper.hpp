#pragma once
// A copy of the descriptor store in a small process of its own (this program run with
// --keep-store), so that the capture outlives the supervisor and its extension killed together.
// The supervisor sends it the whole store after every change over a socket pair. When that
// pair closes without a "drop" (the supervisor was killed), it holds the copy for its bound;
// the next supervisor of the run folder finds it through its record, signals it, and takes the
// copy over the notify socket (FDSTORE=1 under the same names, then READY=1), and it ends.

#include "platform/activation/DescriptorStore.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/base/ClockTime.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace kv::activation {

/// The supervisor's side: one keeper, started at the first store worth keeping.
class StoreKeeper {
public:
    /// `program` is the supervisor program (none: no keeper); `record` where the keeper is
    /// recorded for the next supervisor.
    StoreKeeper(std::filesystem::path program, std::filesystem::path record, std::filesystem::path notifySocket,
                std::chrono::milliseconds bound);
    /// Without release(), the keeper holds its copy for its bound, as after a kill.
    ~StoreKeeper();
    StoreKeeper(const StoreKeeper&) = delete;
    StoreKeeper& operator=(const StoreKeeper&) = delete;

    /// Sends the whole store (starting the keeper first when none runs); an empty store is kept
    /// by no process. False, with `error`, when the keeper could not be started or reached:
    /// the supervisor's own store is unchanged by it.
    bool mirror(const DescriptorStore& store, std::string& error);
    /// Tells the keeper to drop its copy and end; its record goes.
    void release();
    pid_t pid() const { return pid_; }

private:
    bool start(std::string& error);

    std::filesystem::path program_, record_, notifySocket_;
    std::chrono::milliseconds bound_;
    kv::UniqueFd channel_;
    pid_t pid_ = 0;
};

/// The keeper's side (--keep-store): `channel` is the socket pair's end; `bound` is measured on
/// `clock`. Returns the exit status.
int runStoreKeeper(int channel, const std::filesystem::path& notifySocket, std::chrono::milliseconds bound,
                   const kv::Clock& clock);

}  // namespace kv::activation
