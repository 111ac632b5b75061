#pragma once
// The service manager's descriptor store as the extension uses it (the notify protocol's
// FDSTORE and FDSTOREREMOVE messages on $NOTIFY_SOCKET), with a copy of what it holds: when the
// local supervisor is killed, its store goes with it, and the extension hands the whole store
// to the next supervisor of the run folder.

#include "platform/async/FileDescriptor.hpp"

#include <map>
#include <mutex>
#include <string>

namespace kv::ext {

class ManagerStore {
public:
    /// `inherited`: what the store passed at start, by name (duplicated: the store holds them too).
    explicit ManagerStore(const std::map<std::string, int>& inherited);
    ManagerStore(const ManagerStore&) = delete;
    ManagerStore& operator=(const ManagerStore&) = delete;

    /// Stores `fd` under `name` (replacing one of that name). Any thread.
    void keep(const std::string& name, int fd);
    /// Drops what is stored under `name`. Any thread.
    void release(const std::string& name);
    /// Sends everything held again, then "READY=1" with `status` (its assignments): true once the manager took
    /// every message (false while nobody listens on the notify socket).
    bool sendAgain(const std::string& status);

private:
    std::mutex mutex_;  // also keeps the messages in the order of the changes
    std::map<std::string, kv::UniqueFd> held_;
};

/// "READY=1" with the status's assignments ("STATUS=…" and the fields), to the service manager;
/// true when it took it.
bool notifyReady(const std::string& status);

}  // namespace kv::ext
