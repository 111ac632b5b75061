#include "platform/ipc/SocketSecurity.hpp"

#include "platform/ipc/Errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::ipc {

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

std::optional<std::string> checkPeerProgram(pid_t pid, const std::vector<std::filesystem::path>& programs) {
    const std::string link = fmt::format("/proc/{}/exe", pid);
    struct stat peer {};
    if (pid <= 0 || ::stat(link.c_str(), &peer) != 0)
        return fmt::format("its program cannot be read ({})", errnoText(pid <= 0 ? ESRCH : errno));
    for (const auto& program : programs) {
        struct stat allowed {};
        if (::stat(program.c_str(), &allowed) == 0 && S_ISREG(allowed.st_mode) && allowed.st_dev == peer.st_dev &&
            allowed.st_ino == peer.st_ino)
            return std::nullopt;
    }
    std::error_code ec;
    auto path = std::filesystem::read_symlink(link, ec);
    return fmt::format("its program {} is not the application", ec ? std::string("(unknown)") : path.string());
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
