#include "platform/netext/SocketUser.hpp"

#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/netext/Flow.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext {

namespace {

std::atomic<bool> warned{false};

void warnOnce() {
    if (warned.exchange(true, std::memory_order_relaxed)) return;
    KV_WARNING(detail::log(),
               "sockets for applications are the extension's own (it may not take their user and group: "
               "CAP_SETUID, CAP_SETGID): per-user rules (nftables meta skuid/skgid, ip rule uidrange) do not "
               "apply to handed-back connections and forwarded DNS");
}

/// The calling thread's file-system ids as a user's until `restore`; the thread's own (its
/// effective ids, which they follow everywhere else) again after. Nothing else may run on the
/// thread meanwhile.
class FileSystemIds {
public:
    explicit FileSystemIds(const SocketUser& user) : user_(user), ownUser_(::geteuid()), ownGroup_(::getegid()) {
        if (user_.gid != ownGroup_) ::setfsgid(user_.gid);
        if (user_.uid != ownUser_) ::setfsuid(user_.uid);
    }
    ~FileSystemIds() {
        if (!restored_) restore();
    }
    FileSystemIds(const FileSystemIds&) = delete;
    FileSystemIds& operator=(const FileSystemIds&) = delete;

    /// Gives the thread its own ids back (taking its effective ids needs no capability); whether
    /// both of the user's had been taken. setfsuid and setfsgid answer with the ids they replace,
    /// also where they had refused the user's.
    bool restore() {
        restored_ = true;
        bool taken = true;
        if (user_.uid != ownUser_) taken = static_cast<uid_t>(::setfsuid(ownUser_)) == user_.uid;
        if (user_.gid != ownGroup_) taken = static_cast<gid_t>(::setfsgid(ownGroup_)) == user_.gid && taken;
        return taken;
    }

private:
    SocketUser user_;
    uid_t ownUser_;
    gid_t ownGroup_;
    bool restored_ = false;
};

std::optional<gid_t> primaryGroup(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->pw_gid;
}

}  // namespace

std::optional<SocketUser> socketUserOf(const NEFlowMetaData& metaData) {
    if (!metaData.sourceAppAuditToken) return std::nullopt;
    SocketUser user{metaData.sourceAppAuditToken->uid, 0};
    if (metaData.sourceAppGroup)
        user.gid = *metaData.sourceAppGroup;
    else if (auto primary = primaryGroup(user.uid))
        user.gid = *primary;
    else
        user.gid = ::getegid();
    return user;
}

UniqueFd openSocketAs(int family, int type, int protocol, const std::optional<SocketUser>& user, std::error_code& ec) {
    int fd = -1;
    int error = 0;
    bool taken = true;
    if (user) {
        // Only the socket is made under the user's ids: the log is written after.
        FileSystemIds ids(*user);
        fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
        if (fd < 0) error = errno;
        taken = ids.restore();
    } else {
        fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
        if (fd < 0) error = errno;
    }
    if (!taken) warnOnce();
    ec = error ? std::error_code{error, std::system_category()} : std::error_code{};
    return UniqueFd{fd};
}

}  // namespace kv::netext
