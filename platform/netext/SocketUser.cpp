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

// setfsuid and setfsgid answer with the ids before the call, also when they refuse; an invalid id
// changes nothing.
uid_t fileSystemUser() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t fileSystemGroup() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

std::atomic<bool> warned{false};

void warnOnce() {
    if (warned.exchange(true, std::memory_order_relaxed)) return;
    KV_WARNING(detail::log(),
               "sockets for applications are the extension's own (it may not take their user and group: "
               "CAP_SETUID, CAP_SETGID): per-user rules (nftables meta skuid/skgid, ip rule uidrange) do not "
               "apply to handed-back connections and forwarded DNS");
}

/// The calling thread's file-system ids as a user's while it lives; the thread's own again after.
/// Nothing else may run on the thread meanwhile.
class FileSystemIds {
public:
    explicit FileSystemIds(const SocketUser& user) : ownUser_(fileSystemUser()), ownGroup_(fileSystemGroup()) {
        if (user.gid != ownGroup_) {
            ::setfsgid(user.gid);
            complete_ = fileSystemGroup() == user.gid;
        }
        if (user.uid != ownUser_) {
            ::setfsuid(user.uid);
            complete_ = fileSystemUser() == user.uid && complete_;
        }
    }
    ~FileSystemIds() {
        // The thread's own ids are its effective ones: taking them back needs no capability.
        ::setfsuid(ownUser_);
        ::setfsgid(ownGroup_);
    }
    FileSystemIds(const FileSystemIds&) = delete;
    FileSystemIds& operator=(const FileSystemIds&) = delete;

    /// Both ids were taken.
    bool complete() const { return complete_; }

private:
    uid_t ownUser_;
    gid_t ownGroup_;
    bool complete_ = true;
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
    bool complete = true;
    {
        // Only the socket is made under the user's ids: the log is written after.
        std::optional<FileSystemIds> ids;
        if (user) ids.emplace(*user);
        fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
        if (fd < 0) error = errno;
        complete = !ids || ids->complete();
    }
    if (!complete) warnOnce();
    ec = error ? std::error_code{error, std::system_category()} : std::error_code{};
    return UniqueFd{fd};
}

}  // namespace kv::netext
