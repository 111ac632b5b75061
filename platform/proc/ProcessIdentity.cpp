#include "platform/proc/ProcessIdentity.hpp"

#include "platform/async/FileDescriptor.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kv::proc {

namespace {

template <class T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void putAddress(__be32 out[4], const asio::ip::address& address, bool mapV4) {
    std::memset(out, 0, 16);
    if (address.is_v4() && !mapV4) {
        auto bytes = address.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), 4);
    } else {
        auto v6 = address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()) : address.to_v6();
        auto bytes = v6.to_bytes();
        std::memcpy(out, bytes.data(), 16);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// sock_diag

SockDiag::SockDiag() : socket_(SOCK_DGRAM, NETLINK_SOCK_DIAG, std::chrono::seconds(1)) {}

SockDiag::~SockDiag() = default;

std::optional<SocketIdentity> SockDiag::lookup(const ConnectionKey& key) {
    if (!socket_ || key.local.address.is_v4() != key.remote.address.is_v4()) return std::nullopt;
    if (key.local.address.is_v4()) {
        if (auto found = query(AF_INET, key, false)) return found;
        // A dual-stack IPv6 socket talking to an IPv4 peer.
        return query(AF_INET6, key, true);
    }
    return query(AF_INET6, key, false);
}

std::optional<SocketIdentity> SockDiag::query(int family, const ConnectionKey& key, bool mapV4) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(family);
    request.sdiag_protocol = static_cast<std::uint8_t>(key.protocol);
    request.idiag_states = ~0u;
    // TCP looks up by (local, remote); UDP by the datagram that would reach the socket, so
    // the kernel takes "src" as the sender (the remote side).
    const SocketAddress& src = key.protocol == IPPROTO_UDP ? key.remote : key.local;
    const SocketAddress& dst = key.protocol == IPPROTO_UDP ? key.local : key.remote;
    request.id.idiag_sport = htons(src.port);
    request.id.idiag_dport = htons(dst.port);
    putAddress(request.id.idiag_src, src.address, mapV4);
    putAddress(request.id.idiag_dst, dst.address, mapV4);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    kv::async::NetlinkRequest message(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST);
    message.payload(request);
    if (!socket_.send(message)) return std::nullopt;

    // One message answers: the socket, or the kernel's error (ENOENT) when there is none.
    std::optional<SocketIdentity> found;
    socket_.answer([&](const kv::async::NetlinkMessage& answer) {
        const auto reply = answer.payload<inet_diag_msg>();
        // None in time-wait: it has no owner.
        if (answer.type == SOCK_DIAG_BY_FAMILY && reply && reply->idiag_inode != 0) {
            const std::uint64_t cookie = reply->id.idiag_cookie[0] | (std::uint64_t{reply->id.idiag_cookie[1]} << 32);
            found = SocketIdentity{reply->idiag_inode, reply->idiag_uid, cookie};
        }
        return kv::async::NetlinkNext::stop;
    });
    return found;
}

// ---------------------------------------------------------------------------------------------
// process start time and executable path

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::array<char, 1024> buffer;
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    // The command name may hold spaces and parentheses: fields resume after the last ')'.
    auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    text.remove_prefix(close + 1);
    int field = 2;
    while (!text.empty()) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        auto end = text.find(' ');
        auto token = text.substr(0, end);
        if (++field == 22) {
            while (!token.empty() && (token.back() == '\n')) token.remove_suffix(1);
            return parseNumber<std::uint64_t>(token);
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end);
    }
    return std::nullopt;
}

namespace {

struct PathEntry {
    std::uint64_t startTime;
    std::string path;
};

std::mutex pathMutex;
std::unordered_map<pid_t, PathEntry>& pathCache() {
    static std::unordered_map<pid_t, PathEntry> cache;
    return cache;
}

std::optional<std::string> readExecutable(pid_t pid) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    std::array<char, 4096> buffer;
    ssize_t n = ::readlink(link, buffer.data(), buffer.size());
    if (n <= 0) {
        // A process whose main thread has ended names its program through its other threads.
        std::snprintf(link, sizeof link, "/proc/%d/task", static_cast<int>(pid));
        if (DIR* tasks = ::opendir(link)) {
            while (dirent* task = ::readdir(tasks)) {
                if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
                std::string path = std::string(link) + "/" + task->d_name + "/exe";
                if ((n = ::readlink(path.c_str(), buffer.data(), buffer.size())) > 0) break;
            }
            ::closedir(tasks);
        }
    }
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    // A replaced binary still names the program it was.
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

}  // namespace

std::optional<std::string> executablePathOf(pid_t pid) { return readExecutable(pid); }

std::optional<gid_t> processGroup(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // "Gid:" follows Name, Umask, State, the ids and Uid: well inside the first kilobyte.
    std::array<char, 1024> buffer;
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    const auto line = text.find("\nGid:");
    if (line == std::string_view::npos) return std::nullopt;
    text.remove_prefix(line + 5);
    // Real, effective, saved and file-system group.
    gid_t group = 0;
    for (int field = 0; field < 4; ++field) {
        while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), group);
        if (error != std::errc{}) return std::nullopt;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    }
    return group;
}

std::optional<std::string> executablePath(const AuditToken& token) {
    // While a process lives, its pidfd vouches for its start time: the connections of one
    // program do not each read its /proc/<pid>/stat.
    static StartTimeCache startTimes;
    const pid_t pid = token.pid;
    auto start = startTimes.startTime(pid);
    if (!start || (token.startTime != 0 && *start != token.startTime)) {
        std::lock_guard lock(pathMutex);
        if (!start) pathCache().erase(pid);
        return std::nullopt;
    }
    {
        std::lock_guard lock(pathMutex);
        auto it = pathCache().find(pid);
        if (it != pathCache().end() && it->second.startTime == *start) return it->second.path;
    }
    auto path = readExecutable(pid);
    // The process may have ended (and its pid been reused) while the link was read.
    if (!path || startTimes.startTime(pid) != start) return std::nullopt;
    std::lock_guard lock(pathMutex);
    auto& cache = pathCache();
    if (cache.size() > 16384) cache.clear();
    cache[pid] = PathEntry{*start, *path};
    return path;
}

// ---------------------------------------------------------------------------------------------
// socket owners

struct SocketOwnerFinder::State {
    struct Process {
        std::uint64_t procInode;  // of /proc/<pid>: changes when the pid is reused
        uid_t uid;
    };
    UniqueFd procFd;
    UniqueFd lastPidFd;  // sys/kernel/ns_last_pid
    pid_t pidMax = 4194304;
    std::optional<pid_t> lastPid;                               // at the end of the previous search
    std::unordered_map<std::uint64_t, SocketOwner> inodeOwner;  // sockets seen while scanning
    std::unordered_map<pid_t, Process> processes;               // from the last listing of /proc
    std::vector<pid_t> recentOwners;                            // most recent first
};

namespace {

constexpr std::size_t kMaxRecentOwners = 32;
constexpr std::size_t kFirstRecentOwners = 4;  // looked at before the new processes
constexpr std::size_t kMaxKnownInodes = 1 << 16;
constexpr std::size_t kShrinkBuckets = 1024;  // a table this small keeps its room
constexpr pid_t kMaxNewIds = 512;

struct DirEntry {
    std::uint64_t number;
    std::uint64_t inode;
};

/// The numeric entries of an open directory, with their inode numbers.
void listNumbers(int dirFd, std::vector<DirEntry>& out) {
    alignas(8) std::array<char, 65536> buffer;
    ::lseek(dirFd, 0, SEEK_SET);
    for (;;) {
        long n = ::syscall(SYS_getdents64, dirFd, buffer.data(), buffer.size());
        if (n <= 0) return;
        for (long offset = 0; offset < n;) {
            struct Entry {
                ino64_t d_ino;
                off64_t d_off;
                unsigned short d_reclen;
                unsigned char d_type;
                char d_name[1];
            };
            auto* entry = reinterpret_cast<Entry*>(buffer.data() + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (*name < '0' || *name > '9') continue;
            if (auto value = parseNumber<std::uint64_t>(name)) out.push_back({*value, entry->d_ino});
        }
    }
}

std::optional<pid_t> readPid(int fd) {
    char text[32];
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    std::string_view value(text, static_cast<std::size_t>(n));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    return parseNumber<pid_t>(value);
}

/// The process a thread id belongs to; nothing once the thread has gone. (Its id alone names
/// no process: a pid taken for one would be a process that does not exist, or another one.)
std::optional<pid_t> threadGroupOf(int procFd, pid_t id) {
    char name[32];
    std::snprintf(name, sizeof name, "%d/status", static_cast<int>(id));
    UniqueFd file(::openat(procFd, name, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::array<char, 2048> buffer;
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    auto at = text.find("\nTgid:");
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + 6);
    while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
    auto end = text.find('\n');
    auto tgid = parseNumber<pid_t>(text.substr(0, end));
    if (!tgid || *tgid <= 0) return std::nullopt;
    return tgid;
}

constexpr std::string_view kSocketPrefix = "socket:[";

/// The inode of the socket at `name` (a descriptor link under `dirFd`); nothing for anything else.
std::optional<std::uint64_t> socketInodeAt(int dirFd, const char* name) {
    std::array<char, 64> link;
    ssize_t n = ::readlinkat(dirFd, name, link.data(), link.size());
    if (n <= static_cast<ssize_t>(kSocketPrefix.size()) + 1) return std::nullopt;
    std::string_view text(link.data(), static_cast<std::size_t>(n));
    if (!text.starts_with(kSocketPrefix) || text.back() != ']') return std::nullopt;
    return parseNumber<std::uint64_t>(text.substr(kSocketPrefix.size(), text.size() - kSocketPrefix.size() - 1));
}

bool holdsAt(int procFd, pid_t task, int fd, std::uint64_t inode) {
    char name[48];
    std::snprintf(name, sizeof name, "%d/fd/%d", static_cast<int>(task), fd);
    return socketInodeAt(procFd, name) == inode;
}

}  // namespace

SocketOwnerFinder::SocketOwnerFinder(const std::string& procRoot) : state_(std::make_unique<State>()) {
    state_->procFd.reset(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    state_->lastPidFd.reset(::open((procRoot + "/sys/kernel/ns_last_pid").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd pidMax(::open((procRoot + "/sys/kernel/pid_max").c_str(), O_RDONLY | O_CLOEXEC));
    if (pidMax) state_->pidMax = readPid(pidMax.get()).value_or(state_->pidMax);
}

SocketOwnerFinder::~SocketOwnerFinder() = default;

bool SocketOwnerFinder::holds(const SocketOwner& owner, std::uint64_t inode, bool wait) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return false;
    const int procFd = state_->procFd.get();
    if (procFd < 0) return false;
    return holdsAt(procFd, owner.pid, owner.fd, inode) ||
           (owner.task != owner.pid && holdsAt(procFd, owner.task, owner.fd, inode));
}

std::vector<std::optional<SocketOwner>> SocketOwnerFinder::owners(std::span<const SocketIdentity> sockets) {
    std::lock_guard lock(mutex_);
    return search(sockets, false);
}

std::size_t SocketOwnerFinder::notedSockets() {
    std::lock_guard lock(mutex_);
    return state_->inodeOwner.size();
}

std::optional<SocketOwner> SocketOwnerFinder::cachedOwner(const SocketIdentity& socket) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return std::nullopt;
    return search(std::span(&socket, 1), true).front();
}

std::vector<std::optional<SocketOwner>> SocketOwnerFinder::search(std::span<const SocketIdentity> sockets,
                                                                  bool cachedOnly) {
    std::vector<std::optional<SocketOwner>> result(sockets.size());
    State& state = *state_;
    if (!state.procFd) return result;
    const int procFd = state.procFd.get();

    std::unordered_map<std::uint64_t, std::vector<std::size_t>> wanted;  // inode -> result indices
    std::unordered_set<uid_t> uids;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        wanted[sockets[i].inode].push_back(i);
        uids.insert(sockets[i].uid);
    }
    auto resolve = [&](std::uint64_t inode, const SocketOwner& owner) {
        auto it = wanted.find(inode);
        if (it == wanted.end()) return;
        for (auto index : it->second) result[index] = owner;
        wanted.erase(it);
        std::erase(state.recentOwners, owner.pid);
        state.recentOwners.insert(state.recentOwners.begin(), owner.pid);
        if (state.recentOwners.size() > kMaxRecentOwners) state.recentOwners.pop_back();
    };

    // 1. Sockets seen in an earlier scan, still at the same descriptor of the same process.
    for (auto it = wanted.begin(); it != wanted.end();) {
        auto inode = it->first;
        ++it;
        auto known = state.inodeOwner.find(inode);
        if (known == state.inodeOwner.end()) continue;
        const SocketOwner owner = known->second;
        // A connection is asked for once: its note goes either way.
        state.inodeOwner.erase(known);
        if (holdsAt(procFd, owner.pid, owner.fd, inode) ||
            (owner.task != owner.pid && holdsAt(procFd, owner.task, owner.fd, inode)))
            resolve(inode, owner);
    }
    // A burst's notes are gone once its connections were asked for: so is the room they took.
    if (state.inodeOwner.bucket_count() > kShrinkBuckets &&
        state.inodeOwner.size() < state.inodeOwner.bucket_count() / 16)
        state.inodeOwner.rehash(0);
    if (wanted.empty()) return result;
    if (state.inodeOwner.size() > kMaxKnownInodes) state.inodeOwner.clear();

    std::unordered_set<pid_t> scanned;  // descriptor tables read in this search, by task id
    std::vector<DirEntry> fds;
    // Reads the descriptor table of `task`, which belongs to the process `pid` when that is
    // known; for a thread id alone (`pid` nothing) the process is asked of the thread once a
    // socket turns up, and a thread that has gone by then names nobody. False when the table
    // could not be read or held nothing.
    auto scanTable = [&](std::optional<pid_t> pid, pid_t task) -> bool {
        if (!scanned.insert(task).second) return true;
        char name[32];
        std::snprintf(name, sizeof name, "%d/fd", static_cast<int>(task));
        UniqueFd dir(::openat(procFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return false;
        fds.clear();
        listNumbers(dir.get(), fds);
        // From the top (fewer reads per connection than from the bottom, measured): every socket
        // passed on the way is noted, and its connection is later answered from the caches.
        std::sort(fds.begin(), fds.end(), [](const DirEntry& a, const DirEntry& b) { return a.number > b.number; });
        bool asked = pid.has_value();
        for (const auto& entry : fds) {
            char fdName[24];
            std::snprintf(fdName, sizeof fdName, "%llu", static_cast<unsigned long long>(entry.number));
            auto inode = socketInodeAt(dir.get(), fdName);
            if (!inode) continue;
            if (!asked) {
                pid = threadGroupOf(procFd, task);
                asked = true;
            }
            if (!pid) return true;  // the thread has ended: whatever it held, its process holds
            const SocketOwner owner{*pid, task, static_cast<int>(entry.number)};
            if (wanted.contains(*inode)) {
                resolve(*inode, owner);
                if (wanted.empty()) return true;
            } else {
                state.inodeOwner[*inode] = owner;  // for its connection, when that is asked for
            }
        }
        return !fds.empty();
    };
    // A process's table; when its main thread has ended (its table reads empty) while other
    // threads run, theirs.
    auto scanProcess = [&](pid_t pid) {
        if (scanned.contains(pid) || scanTable(pid, pid) || wanted.empty()) return;
        char name[32];
        std::snprintf(name, sizeof name, "%d/task", static_cast<int>(pid));
        UniqueFd dir(::openat(procFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return;
        std::vector<DirEntry> tasks;
        listNumbers(dir.get(), tasks);
        for (const auto& task : tasks) {
            if (static_cast<pid_t>(task.number) != pid) scanTable(pid, static_cast<pid_t>(task.number));
            if (wanted.empty()) return;
        }
    };
    auto uidOf = [&](pid_t id) -> std::optional<uid_t> {
        char name[16];
        std::snprintf(name, sizeof name, "%d", static_cast<int>(id));
        struct stat info;
        if (::fstatat(procFd, name, &info, 0) != 0) return std::nullopt;
        return info.st_uid;
    };

    // 2. The few processes that owned captured sockets last: the same programs keep connecting.
    const auto recent = state.recentOwners;
    const std::size_t firstRecent = std::min<std::size_t>(recent.size(), kFirstRecentOwners);
    for (std::size_t i = 0; i < firstRecent; ++i) {
        scanProcess(recent[i]);
        if (wanted.empty()) return result;
    }
    if (cachedOnly) return result;

    // 3. Processes (and threads) started since the last search, newest first: a program that
    //    has just started is the likeliest to connect. Their ids follow the last one handed out;
    //    those of the sockets' own users are read at once, the others after the older owners.
    auto lastPid = state.lastPidFd ? readPid(state.lastPidFd.get()) : std::nullopt;
    std::vector<pid_t> otherUsers;
    if (lastPid && state.lastPid && *lastPid != *state.lastPid) {
        pid_t id = *lastPid;
        for (pid_t count = 0; count < kMaxNewIds && id != *state.lastPid && !wanted.empty(); ++count) {
            if (auto uid = uidOf(id)) {
                if (uids.contains(*uid))
                    scanTable(std::nullopt, id);
                else
                    otherUsers.push_back(id);
            }
            id = id > 1 ? id - 1 : state.pidMax - 1;
        }
    }
    if (lastPid) state.lastPid = lastPid;
    if (wanted.empty()) return result;

    // 2, continued: the other recent owners; then the new processes of other users.
    for (std::size_t i = firstRecent; i < recent.size(); ++i) {
        scanProcess(recent[i]);
        if (wanted.empty()) return result;
    }
    for (pid_t id : otherUsers) {
        scanTable(std::nullopt, id);
        if (wanted.empty()) return result;
    }

    // 4. Everyone: the sockets' own users first, newest pids first.
    std::vector<DirEntry> entries;
    listNumbers(procFd, entries);
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.number > b.number; });
    std::unordered_map<pid_t, State::Process> processes;
    processes.reserve(entries.size());
    for (const auto& entry : entries) {
        auto pid = static_cast<pid_t>(entry.number);
        auto known = state.processes.find(pid);
        if (known != state.processes.end() && known->second.procInode == entry.inode) {
            processes.emplace(pid, known->second);
        } else if (auto uid = uidOf(pid)) {
            processes.emplace(pid, State::Process{entry.inode, *uid});
        }
    }
    state.processes = std::move(processes);
    for (bool ownUsers : {true, false}) {
        for (const auto& entry : entries) {
            auto pid = static_cast<pid_t>(entry.number);
            auto process = state.processes.find(pid);
            bool matches = process != state.processes.end() && uids.contains(process->second.uid);
            if (matches != ownUsers) continue;
            scanProcess(pid);
            if (wanted.empty()) return result;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// start times

StartTimeCache::~StartTimeCache() = default;

std::uint64_t StartTimeCache::nextSerial() {
    std::lock_guard lock(mutex_);
    return nextSerial_;
}

std::optional<std::uint64_t> StartTimeCache::startTime(pid_t pid, std::uint64_t* watchedSince) {
    if (pid <= 0) return std::nullopt;
    if (watchedSince) *watchedSince = UINT64_MAX;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [pid](const Entry& e) { return e.pid == pid; });
        if (it != entries_.end()) {
            pollfd exited{it->pidFd.get(), POLLIN, 0};
            if (::poll(&exited, 1, 0) == 0) {
                auto start = it->startTime;
                if (watchedSince) *watchedSince = it->serial;
                std::rotate(entries_.begin(), it, it + 1);
                return start;
            }
            entries_.erase(it);  // that process has ended: the pid may name another one now
        }
    }
    // The pidfd first: a start time read after it belongs to the process it refers to (or the
    // read fails), never to a process that took the pid over afterwards.
    UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto start = processStartTime(pid);
    if (!start || !pidFd) return start;
    pollfd exited{pidFd.get(), POLLIN, 0};
    if (::poll(&exited, 1, 0) != 0) return start;
    std::lock_guard lock(mutex_);
    // Numbered once the pidfd is open: a serial taken before this one was taken before it opened.
    const auto serial = nextSerial_++;
    if (watchedSince) *watchedSince = serial;
    entries_.insert(entries_.begin(), Entry{pid, std::move(pidFd), *start, serial});
    if (entries_.size() > kCapacity) entries_.pop_back();
    return start;
}

// ---------------------------------------------------------------------------------------------

std::vector<Identification> ConnectionIdentifier::identify(std::span<const ConnectionKey> connections) {
    std::vector<Identification> answers(connections.size());
    std::vector<SocketIdentity> sockets;
    std::vector<std::size_t> indices;
    {
        std::lock_guard lock(diagMutex_);
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (auto identity = diag_.lookup(connections[i])) {
                sockets.push_back(*identity);
                indices.push_back(i);
            }
        }
    }
    if (sockets.empty()) return answers;
    const auto searchStart = startTimes_.nextSerial();
    auto owners = finder_.owners(sockets);
    for (std::size_t k = 0; k < owners.size(); ++k) {
        auto& answer = answers[indices[k]];
        const auto& owner = owners[k];
        if (!owner) {
            answer.ownerMissing = true;
            continue;
        }
        std::uint64_t watched = 0;
        auto start = startTimes_.startTime(owner->pid, &watched);
        // Still there after its start time was read: the pid was not handed to another process
        // in between (that one would not hold the socket). A pidfd that watched the pid from
        // before the search already shows that.
        if (!start || (watched >= searchStart && !finder_.holds(*owner, sockets[k].inode))) {
            answer.ownerMissing = true;
            continue;
        }
        answer.token = AuditToken{owner->pid, sockets[k].uid, *start};
    }
    return answers;
}

std::optional<AuditToken> ConnectionIdentifier::cachedToken(const ConnectionKey& connection) {
    std::optional<SocketIdentity> socket;
    {
        std::unique_lock lock(diagMutex_, std::try_to_lock);
        if (!lock) return std::nullopt;
        socket = diag_.lookup(connection);
    }
    if (!socket) return std::nullopt;
    const auto searchStart = startTimes_.nextSerial();
    auto owner = finder_.cachedOwner(*socket);
    if (!owner) return std::nullopt;
    std::uint64_t watched = 0;
    auto start = startTimes_.startTime(owner->pid, &watched);
    // As in identify: still held after the start time was read, unless a pidfd from before the
    // search vouches for the pid.
    if (!start || (watched >= searchStart && !finder_.holds(*owner, socket->inode, false))) return std::nullopt;
    return AuditToken{owner->pid, socket->uid, *start};
}

std::vector<std::optional<AuditToken>> ConnectionIdentifier::auditTokens(std::span<const ConnectionKey> connections) {
    auto answers = identify(connections);
    std::vector<std::optional<AuditToken>> tokens;
    tokens.reserve(answers.size());
    for (auto& answer : answers) tokens.push_back(answer.token);
    return tokens;
}

std::optional<AuditToken> ConnectionIdentifier::auditToken(const ConnectionKey& connection) {
    return identify(std::span(&connection, 1)).front().token;
}

}  // namespace kv::proc
