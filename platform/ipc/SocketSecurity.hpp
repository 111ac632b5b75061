#pragma once
// Socket paths and the checks on the socket's folder, file and peer.

#include "platform/async/Error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kv::ipc {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

/// Root and the effective user of this process.
std::vector<uid_t> defaultAllowedUids();

/// "<runDir>/<name>.sock". Throws std::invalid_argument for a name that
/// is empty, holds "/" or a NUL, or starts with ".".
std::filesystem::path socketPathFor(const std::filesystem::path& runDir, std::string_view name);

/// Credentials of the process at the other end of a connected Unix socket.
std::optional<PeerCredentials> peerCredentialsOf(int fd);

/// The programs a colon-separated list names (KESTRELVANE_APP_PROGRAM): its absolute entries,
/// normalised; anything else is skipped.
std::vector<std::filesystem::path> programsNamed(std::string_view list);

/// Whether process `pid` runs one of `programs`: the file its /proc/<pid>/exe stands for is
/// one of them (same device and inode, looked up now), or was one of them before it was
/// replaced on disk (an upgrade): removed from every folder, last named by that program's path,
/// on the same file system as the file now there, owned by root or that file's owner, writable
/// by nobody else, the process in this process's user namespace, and the file on the mount that
/// path's folder resolves on in the process's mount namespace. Nothing when it does; otherwise
/// why not, for a log line.
std::optional<std::string> checkPeerProgram(pid_t pid, const std::vector<std::filesystem::path>& programs);

/// Whether the connected Unix socket `fd` talks only to `programs`: the process that connected
/// (SO_PEERPIDFD where the kernel has it, so that its pid cannot have been reused) is alive and
/// runs one of them, and so does every process that holds the other end of the connection
/// (found through its inode, sock_diag's UNIX_DIAG_PEER, in every process's descriptor tables).
/// Nothing when it does; otherwise why not, for a log line.
std::optional<std::string> checkConnectedPeer(int fd, pid_t peerPid,
                                              const std::vector<std::filesystem::path>& programs);

/// Makes the socket folder usable: creates it (and missing parents) with mode
/// 0755, or accepts an existing folder only when it is a real directory owned
/// by root or by this user and not writable by group or others.
std::optional<kv::Error> prepareSocketFolder(const std::filesystem::path& dir);

/// Before connecting: the path must be a socket owned by one of `allowedOwners`
/// and not writable by others.
std::optional<kv::Error> checkServerSocketFile(const std::filesystem::path& path,
                                               const std::vector<uid_t>& allowedOwners);

}  // namespace kv::ipc
