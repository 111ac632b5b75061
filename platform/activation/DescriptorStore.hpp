#pragma once
// The notify protocol's side in the supervisor: the extension's messages on its NOTIFY_SOCKET
// and the descriptor store, what the extension keeps across its restarts (its capture
// listeners and the owner of its capture table).

#include "platform/async/FileDescriptor.hpp"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::activation {

/// One message of the notify socket, with the descriptors it carried.
struct Notification {
    std::string message;
    std::optional<pid_t> sender;  // from the kernel's credentials
    std::vector<kv::UniqueFd> fds;
    bool truncated = false;  // the message or its descriptors were cut
};

/// Reads one waiting message of the notify socket `socket` (SO_PASSCRED set) without blocking;
/// nothing when there was none to read.
std::optional<Notification> receiveNotification(int socket);

/// The text of a "STATUS=" line of a notification (sd_notify: one assignment a line).
std::optional<std::string> notifiedStatus(std::string_view message);
/// Whether the notification has the line "READY=1".
bool notifiedReady(std::string_view message);

/// Bounded; the supervisor lets only the current extension store, and drops the store when the
/// supervision ends.
class DescriptorStore {
public:
    static constexpr std::size_t kLimit = 64;

    bool empty() const { return stored_.empty(); }
    /// Stores a notification's one descriptor under its FDNAME when it says "FDSTORE=1" and the
    /// store has room (a name holds one descriptor: storing it again replaces it), or removes
    /// that name on "FDSTOREREMOVE=1"; what is not stored is closed, as is every descriptor of a
    /// message that carries more than one.
    void take(std::string_view message, std::vector<kv::UniqueFd> fds);
    /// Closes everything stored: the extension's capture table goes with its owner.
    void drop();
    /// The held descriptors, in the order they are passed on (as 3, 4, …).
    std::vector<int> descriptors() const;
    /// Their names, in the same order.
    std::vector<std::string> names() const;
    /// LISTEN_FDS and LISTEN_FDNAMES for the next extension, as systemd passes them; nothing
    /// when the store is empty.
    std::vector<std::string> listenVariables() const;

private:
    struct Entry {
        std::string name;
        kv::UniqueFd fd;
    };
    std::vector<Entry> stored_;
};

}  // namespace kv::activation
