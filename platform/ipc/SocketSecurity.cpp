#include "platform/ipc/SocketSecurity.hpp"

#include "platform/ipc/Errors.hpp"

#include <fmt/format.h>

#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Netlink.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string_view>
#include <variant>

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/openat2.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kv::ipc {

using kv::UniqueFd;

namespace {

std::string errnoText(int err) { return std::strerror(err); }

bool contains(const std::vector<uid_t>& uids, uid_t uid) { return std::find(uids.begin(), uids.end(), uid) != uids.end(); }

}  // namespace

std::vector<uid_t> defaultAllowedUids() {
    uid_t self = ::geteuid();
    return self == 0 ? std::vector<uid_t>{0} : std::vector<uid_t>{0, self};
}

std::filesystem::path socketPathFor(const std::filesystem::path& runDir, std::string_view name) {
    if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        throw std::invalid_argument(fmt::format("bad socket name \"{}\"", name));
    return runDir / (std::string(name) + ".sock");
}

std::optional<PeerCredentials> peerCredentialsOf(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

constexpr std::string_view kDeleted = " (deleted)";

/// An allowed program as it is on disk now.
struct ProgramFile {
    std::string path;  // as named, and as its links resolve
    std::string resolved;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t owner = 0;
};

/// The allowed programs, looked up once for a whole check.
class AllowedPrograms {
public:
    explicit AllowedPrograms(const std::vector<std::filesystem::path>& programs) {
        for (const auto& program : programs) {
            struct stat st {};
            if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            std::error_code ec;
            auto resolved = std::filesystem::canonical(program, ec);
            files_.push_back(ProgramFile{program.lexically_normal().string(), ec ? std::string() : resolved.string(),
                                         st.st_dev, st.st_ino, st.st_uid});
        }
    }

    /// Why process `pid` does not run one of the programs, or nothing.
    std::optional<std::string> refusal(pid_t pid) const {
        if (pid <= 0) return fmt::format("its program cannot be read ({})", errnoText(ESRCH));
        // The program's file itself, open: its name below is the name of this very file.
        UniqueFd exe(::open(fmt::format("/proc/{}/exe", pid).c_str(), O_PATH | O_CLOEXEC));
        struct stat peer {};
        if (!exe || ::fstat(exe.get(), &peer) != 0)
            return fmt::format("its program cannot be read ({})", errnoText(errno));
        for (const auto& file : files_)
            if (S_ISREG(peer.st_mode) && file.dev == peer.st_dev && file.ino == peer.st_ino) return std::nullopt;
        std::error_code ec;
        const auto name = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", exe.get()), ec).string();
        if (ec) return "its program (unknown) is not the application";
        if (name.ends_with(kDeleted) &&
            replacedProgram(pid, exe.get(), peer, name.substr(0, name.size() - kDeleted.size())))
            return std::nullopt;
        return fmt::format("its program {} is not the application", name);
    }

private:
    /// Whether `peer` (open as `exe`), a program file that is no longer on disk, was an allowed
    /// program before it was replaced: removed from every folder (not merely renamed or linked
    /// elsewhere), last named by the allowed path, on the file system of the file now there,
    /// owned by root or by that file's owner and writable by nobody else. The process must be in
    /// this process's user namespace: without one of its own it can neither mount another file
    /// under the allowed path nor enter a mount namespace or root other than those root made.
    /// And the file must lie on the very mount the allowed path's folder resolves on in the
    /// process's own mount namespace: a name is only a name, and a file bind-mounted over the
    /// allowed path in another mount namespace (reached through /proc/<pid>/root) keeps it.
    bool replacedProgram(pid_t pid, int exe, const struct stat& peer, const std::string& formerName) const {
        if (!S_ISREG(peer.st_mode) || peer.st_nlink != 0 || (peer.st_mode & (S_IWGRP | S_IWOTH))) return false;
        for (const auto& file : files_) {
            if (formerName != file.path && formerName != file.resolved) continue;
            if (peer.st_dev != file.dev || (peer.st_uid != 0 && peer.st_uid != file.owner)) continue;
            struct stat theirs {
            }, ours{};
            if (::stat(fmt::format("/proc/{}/ns/user", pid).c_str(), &theirs) != 0 ||
                ::stat("/proc/self/ns/user", &ours) != 0 || theirs.st_dev != ours.st_dev ||
                theirs.st_ino != ours.st_ino)
                return false;
            const auto mount = mountOf(exe);
            return mount && mount == folderMountSeenBy(pid, std::filesystem::path(formerName).parent_path());
        }
        return false;
    }

    /// The mount the file open as `fd` lies on.
    static std::optional<std::uint64_t> mountOf(int fd) {
        struct statx status {};
        if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status) != 0 ||
            !(status.stx_mask & STATX_MNT_ID))
            return std::nullopt;
        return status.stx_mnt_id;
    }

    /// The mount `folder` resolves on in the mount namespace and root of process `pid` (links
    /// inside it resolved there too). The extension's own namespace may differ (a service
    /// manager's private mounts), and its mounts then carry other ids.
    static std::optional<std::uint64_t> folderMountSeenBy(pid_t pid, const std::filesystem::path& folder) {
        UniqueFd root(::open(fmt::format("/proc/{}/root", pid).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root) return std::nullopt;
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
        UniqueFd opened(static_cast<int>(::syscall(SYS_openat2, root.get(), folder.c_str(), &how, sizeof how)));
        if (!opened) return std::nullopt;
        return mountOf(opened.get());
    }

    std::vector<ProgramFile> files_;
};

/// What sock_diag says about a Unix socket's other end.
struct PeerLookup {
    ino_t inode = 0;  // 0: not found
    int error = 0;    // sock_diag's error, if any
    std::string why;  // when not found
};

/// Asks sock_diag, through `diag`, for the other end of the Unix socket with inode `own`.
PeerLookup askSockDiag(kv::async::NetlinkSocket& diag, ino_t own) {
    auto failed = [](int error, std::string why) { return PeerLookup{0, error, std::move(why)}; };
    unix_diag_req request{};
    request.sdiag_family = AF_UNIX;
    request.udiag_states = ~0u;
    request.udiag_ino = static_cast<std::uint32_t>(own);
    request.udiag_show = UDIAG_SHOW_PEER;
    request.udiag_cookie[0] = request.udiag_cookie[1] = ~0u;  // no cookie
    kv::async::NetlinkRequest query(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST);
    query.payload(request);
    if (!diag.send(query)) return failed(errno, fmt::format("sock_diag: {}", errnoText(errno)));
    // One message answers: the socket, or the kernel's error.
    std::optional<PeerLookup> found;
    const int error = diag.answer([&](const kv::async::NetlinkMessage& answer) {
        const auto message = answer.payload<unix_diag_msg>();
        if (answer.type != SOCK_DIAG_BY_FAMILY || !message || message->udiag_ino != own)
            return kv::async::NetlinkNext::stop;
        const auto inode = answer.attributes<unix_diag_msg>().value<std::uint32_t>(UNIX_DIAG_PEER);
        found = inode && *inode != 0 ? PeerLookup{static_cast<ino_t>(*inode), 0, {}}
                                     : failed(0, "sock_diag: the connection has no other end");
        return kv::async::NetlinkNext::stop;
    });
    if (found) return *found;
    if (error != 0) return failed(error, fmt::format("sock_diag: {}", errnoText(error)));
    return failed(0, "sock_diag: no answer for the socket");
}

/// Each wait for sock_diag's answer is bounded.
constexpr std::chrono::seconds kDiagBound(2);

UniqueFd diagSocket() { return kv::async::openNetlink(SOCK_DGRAM, NETLINK_SOCK_DIAG); }

/// A sock_diag socket in the network namespace `ns`, made on a thread of its own that enters it
/// (this thread stays where it is). Needs CAP_SYS_ADMIN.
UniqueFd diagSocketIn(int ns, int& error) {
    UniqueFd made;
    std::thread([&] {
        if (::setns(ns, CLONE_NEWNET) != 0) {
            error = errno;
            return;
        }
        made = diagSocket();
        if (!made) error = errno;
    }).join();
    return made;
}

/// The inode of the socket at the other end of the connected Unix socket `fd`.
std::variant<ino_t, std::string> peerInode(int fd) {
    struct stat own {};
    if (::fstat(fd, &own) != 0) return fmt::format("fstat: {}", errnoText(errno));
    kv::async::NetlinkSocket diag(diagSocket(), kDiagBound);
    if (!diag) return fmt::format("sock_diag: {}", errnoText(errno));
    auto lookup = askSockDiag(diag, own.st_ino);
    if (lookup.error == ENOENT) {
        // An accepted socket belongs to the network namespace of the process that connected:
        // asked there when that is another one.
        UniqueFd ns(::ioctl(fd, SIOCGSKNS));
        int error = ns ? 0 : errno;
        UniqueFd there = ns ? diagSocketIn(ns.get(), error) : UniqueFd();
        if (!there)
            return fmt::format("its connection comes from another network namespace, which cannot be inspected ({})",
                               errnoText(error));
        kv::async::NetlinkSocket diagThere(std::move(there), kDiagBound);
        lookup = askSockDiag(diagThere, own.st_ino);
    }
    if (lookup.inode == 0) return lookup.why;
    return lookup.inode;
}

/// What a descriptor table says about a socket.
enum class Table { holds, clear, unreadable };

/// Whether the descriptor table listed in `fdFolder` (under /proc, open as `procFolder`) holds
/// the socket named `link`. A process whose links this one may not read (no ptrace rights over
/// it) is unreadable at its first link; one that has ended is clear.
Table tableHolds(int procFolder, const std::string& fdFolder, std::string_view link) {
    const int folder = ::openat(procFolder, fdFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = folder >= 0 ? ::fdopendir(folder) : nullptr;
    if (!dir) {
        if (folder >= 0) ::close(folder);
        return Table::clear;
    }
    Table found = Table::clear;
    char target[64];
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const auto n = ::readlinkat(folder, entry->d_name, target, sizeof target);
        if (n < 0 && (errno == EACCES || errno == EPERM)) {
            found = Table::unreadable;
            break;
        }
        if (n == static_cast<ssize_t>(link.size()) && std::string_view(target, static_cast<std::size_t>(n)) == link) {
            found = Table::holds;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool isNumber(const char* name) {
    if (!*name) return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

/// Whether process `pid` holds the socket named `link` in any of its descriptor tables: the
/// process's own, and that of each thread that does not share it (unshare(CLONE_FILES)).
bool processHolds(int procFolder, const char* pid, std::string_view link) {
    if (const auto found = tableHolds(procFolder, std::string(pid) + "/fd", link); found != Table::clear)
        return found == Table::holds;
    // The link count of a task folder is 2 and its number of threads.
    const std::string tasks = std::string(pid) + "/task";
    struct stat info {};
    if (::fstatat(procFolder, tasks.c_str(), &info, 0) != 0 || info.st_nlink <= 3) return false;
    const int folder = ::openat(procFolder, tasks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = folder >= 0 ? ::fdopendir(folder) : nullptr;
    if (!dir) {
        if (folder >= 0) ::close(folder);
        return false;
    }
    bool holds = false;
    const long leader = std::strtol(pid, nullptr, 10);
    while (const dirent* entry = ::readdir(dir)) {
        if (!isNumber(entry->d_name) || std::strcmp(entry->d_name, pid) == 0) continue;
        const long thread = std::strtol(entry->d_name, nullptr, 10);
        if (::syscall(SYS_kcmp, leader, thread, KCMP_FILES, 0, 0) == 0) continue;  // the same table
        if (tableHolds(procFolder, fmt::format("{}/task/{}/fd", pid, entry->d_name), link) == Table::holds) {
            holds = true;
            break;
        }
    }
    ::closedir(dir);
    return holds;
}

/// The pid a pidfd stands for: -1 once the process has ended.
std::optional<pid_t> pidOfPidfd(int pidfd) {
    std::ifstream info(fmt::format("/proc/self/fdinfo/{}", pidfd));
    for (std::string line; std::getline(info, line);)
        if (line.starts_with("Pid:")) return static_cast<pid_t>(std::strtol(line.c_str() + 4, nullptr, 10));
    return std::nullopt;
}

bool ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

}  // namespace

std::vector<std::filesystem::path> programsNamed(std::string_view list) {
    std::vector<std::filesystem::path> programs;
    while (!list.empty()) {
        const auto colon = list.find(':');
        const std::filesystem::path entry(std::string(list.substr(0, colon)));
        if (entry.is_absolute()) programs.push_back(entry.lexically_normal());
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    return programs;
}

std::optional<std::string> checkPeerProgram(pid_t pid, const std::vector<std::filesystem::path>& programs) {
    return AllowedPrograms(programs).refusal(pid);
}

std::optional<std::string> checkConnectedPeer(int fd, pid_t peerPid,
                                              const std::vector<std::filesystem::path>& programs) {
    const AllowedPrograms allowed(programs);
    // The process that connected, held by a pidfd where the kernel gives one: its pid stays its own.
    UniqueFd pidfd;
    {
        int held = -1;
        socklen_t length = sizeof held;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &held, &length) == 0 && held >= 0) pidfd.reset(held);
    }
    if (pidfd) {
        const auto pid = pidOfPidfd(pidfd.get());
        if (!pid || *pid <= 0) return std::string("the process that connected has ended");
        peerPid = *pid;
    }
    if (auto why = allowed.refusal(peerPid)) return why;

    // Everybody who holds the other end: a refused program could have let an allowed one connect
    // for it (a child that connects, then executes the application).
    const auto inode = peerInode(fd);
    if (const auto* error = std::get_if<std::string>(&inode))
        return fmt::format("the holders of its connection cannot be found ({})", *error);
    const std::string link = fmt::format("socket:[{}]", std::get<ino_t>(inode));
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd listing(proc ? ::dup(proc.get()) : -1);
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (dir) (void)listing.release();
    if (!dir) return fmt::format("the holders of its connection cannot be found (/proc: {})", errnoText(errno));
    std::optional<std::string> refused;
    while (const dirent* entry = ::readdir(dir)) {
        if (!isNumber(entry->d_name) || !processHolds(proc.get(), entry->d_name, link)) continue;
        const auto holder = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (auto why = allowed.refusal(holder)) {
            refused = fmt::format("process {} holds its connection, and {}", holder, *why);
            break;
        }
    }
    ::closedir(dir);
    if (refused) return refused;
    if (pidfd && ended(pidfd.get())) return std::string("the process that connected ended during the check");
    return std::nullopt;
}

std::optional<kv::Error> prepareSocketFolder(const std::filesystem::path& dir) {
    auto fail = [&](std::string why) {
        return makeError(ErrorCode::invalid, fmt::format("socket folder {}: {}", dir.string(), why));
    };
    if (dir.empty()) return fail("empty path");
    // Missing parents first, then the folder itself.
    // Created folders get exactly 0755 whatever the umask.
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0755) == 0) {
            if (::chmod(partial.c_str(), 0755) != 0) return fail(errnoText(errno));
        } else if (errno != EEXIST) {
            return fail(fmt::format("cannot create {}: {}", partial.string(), errnoText(errno)));
        }
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(errnoText(errno));
    if (!S_ISDIR(st.st_mode)) return fail("not a directory");
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fail(fmt::format("owned by uid {}", st.st_uid));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return fail(fmt::format("writable by group or others (mode {:o})", st.st_mode & 07777));
    return std::nullopt;
}

std::optional<kv::Error> checkServerSocketFile(const std::filesystem::path& path, const std::vector<uid_t>& allowedOwners) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return makeError(ErrorCode::connectFailed, fmt::format("{}: {}", path.string(), errnoText(errno)));
    if (!S_ISSOCK(st.st_mode)) return makeError(ErrorCode::peerRefused, fmt::format("{}: not a socket", path.string()));
    if (!contains(allowedOwners, st.st_uid))
        return makeError(ErrorCode::peerRefused, fmt::format("{}: owned by uid {}, not an allowed user", path.string(), st.st_uid));
    if (st.st_mode & S_IWOTH)
        return makeError(ErrorCode::peerRefused, fmt::format("{}: writable by others", path.string()));
    return std::nullopt;
}

}  // namespace kv::ipc
