/*
 * Finds which process holds a given socket by reading the descriptor links under /proc. A search
 * goes from cheap guesses to a full listing: descriptors remembered from earlier scans, recent
 * owners, newly issued ids, then every process, and it stops as soon as no wanted inode is left.
 * What each search learns stays in State for the next one, under a mutex held for the whole
 * search. PreviousIdentifier puts this between the lookup of a connection's socket and the start
 * time that completes its token.
 */
#pragma once
// The socket-owner search as it was before it learnt of threads that end during the search and
// of descriptor tables that change under it: the baseline of ProcessIdentityLoad.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/async/FileDescriptor.hpp"
#include "platform/proc/ProcessIdentity.hpp"

namespace kv::bench {

using kv::proc::AuditToken;
using kv::proc::ConnectionKey;
using kv::proc::SocketIdentity;

class PreviousOwnerFinder {
public:
    PreviousOwnerFinder();
    std::vector<std::optional<pid_t>> owners(std::span<const SocketIdentity> sockets);

private:
    struct State;
    std::mutex mutex_;
    // State is defined further down; a shared_ptr takes its deleter where the object is made, so
    // the class can be destroyed without a destructor of its own.
    std::shared_ptr<State> state_;
};

namespace previous_detail {

template <class T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "12a", "" and a value too large for T all give nullopt.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace previous_detail

using kv::UniqueFd;

struct PreviousOwnerFinder::State {
    struct Owner {
        pid_t pid;
        int fd;
    };
    struct Process {
        std::uint64_t procInode;  // of /proc/<pid>: changes when the pid is reused
        uid_t uid;
    };
    UniqueFd procFd;
    UniqueFd lastPidFd;  // /proc/sys/kernel/ns_last_pid
    pid_t pidMax = 4194304;
    std::optional<pid_t> lastPid;                         // at the end of the previous search
    // Entries may be stale, since sockets close and descriptors are reused; owners() reads the
    // link again before it trusts one.
    std::unordered_map<std::uint64_t, Owner> inodeOwner;  // sockets seen while scanning
    std::unordered_map<pid_t, Process> processes;         // from the last listing of /proc
    std::vector<pid_t> recentOwners;                      // most recent first
};

namespace previous_detail {

inline constexpr std::size_t kMaxRecentOwners = 32;
inline constexpr std::size_t kMaxKnownInodes = 1 << 16;
inline constexpr pid_t kMaxNewIds = 512;

struct DirEntry {
    std::uint64_t number;
    std::uint64_t inode;
};

/// The numeric entries of an open directory, with their inode numbers.
inline void listNumbers(int dirFd, std::vector<DirEntry>& out) {
    alignas(8) std::array<char, 65536> buffer;
    ::lseek(dirFd, 0, SEEK_SET);
    // One getdents64 call returns as many entries as fit in the buffer, so it is repeated until it
    // returns 0 at the end. An error ends the listing the same way, with the entries found so far.
    // The directory is rewound first because the descriptor of /proc is kept open and listed again
    // by later searches.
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
            // Records vary in length with their names, so the step is the record's own d_reclen
            // and not the size of Entry.
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (*name < '0' || *name > '9') continue;
            if (auto value = parseNumber<std::uint64_t>(name)) out.push_back({*value, entry->d_ino});
        }
    }
}

inline std::optional<pid_t> readPid(int fd) {
    char text[32];
    // Reading at offset 0 leaves the file position alone, so the same open descriptor gives the
    // current value at each call.
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    std::string_view value(text, static_cast<std::size_t>(n));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    return parseNumber<pid_t>(value);
}

/// The process a thread id belongs to.
inline pid_t threadGroupOf(int procFd, pid_t id) {
    char name[32];
    std::snprintf(name, sizeof name, "%d/status", static_cast<int>(id));
    UniqueFd file(::openat(procFd, name, O_RDONLY | O_CLOEXEC));
    // Every failure here falls back to the id itself, which is the right answer when the id is a
    // process's main thread.
    if (!file) return id;
    std::array<char, 2048> buffer;
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n <= 0) return id;
    std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    auto at = text.find("\nTgid:");
    if (at == std::string_view::npos) return id;
    // Skips the six characters of "\nTgid:". The leading newline in the search text ties the match
    // to the start of a line.
    text.remove_prefix(at + 6);
    while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
    auto end = text.find('\n');
    return parseNumber<pid_t>(text.substr(0, end)).value_or(id);
}

}  // namespace previous_detail

using namespace previous_detail;

inline PreviousOwnerFinder::PreviousOwnerFinder() : state_(std::make_shared<State>()) {
    state_->procFd.reset(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    state_->lastPidFd.reset(::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC));
    UniqueFd pidMax(::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC));
    // Without a readable pid_max the default of State stands; the value only matters where the
    // walk over new ids wraps.
    if (pidMax) state_->pidMax = readPid(pidMax.get()).value_or(state_->pidMax);
}

// Gives one result per socket, in the order asked, with nullopt where no owner was found. Sockets
// with the same inode share one entry in wanted and are answered together. If /proc could not be
// opened, all results stay empty.
inline std::vector<std::optional<pid_t>> PreviousOwnerFinder::owners(std::span<const SocketIdentity> sockets) {
    std::vector<std::optional<pid_t>> result(sockets.size());
    std::lock_guard lock(mutex_);
    State& state = *state_;
    if (!state.procFd) return result;

    std::unordered_map<std::uint64_t, std::vector<std::size_t>> wanted;  // inode -> result indices
    std::unordered_set<uid_t> uids;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        wanted[sockets[i].inode].push_back(i);
        uids.insert(sockets[i].uid);
    }
    auto resolve = [&](std::uint64_t inode, pid_t pid) {
        auto it = wanted.find(inode);
        if (it == wanted.end()) return;
        for (auto index : it->second) result[index] = pid;
        wanted.erase(it);
        // Moves the process to the front, or adds it there, so the list holds no pid twice and
        // drops the one that has gone longest without owning a wanted socket.
        std::erase(state.recentOwners, pid);
        state.recentOwners.insert(state.recentOwners.begin(), pid);
        if (state.recentOwners.size() > kMaxRecentOwners) state.recentOwners.pop_back();
    };

    std::array<char, 64> link;
    constexpr std::string_view prefix = "socket:[";
    auto socketInode = [&](int dirFd, const char* name) -> std::optional<std::uint64_t> {
        ssize_t n = ::readlinkat(dirFd, name, link.data(), link.size());
        // A link reads "socket:[12345]": 14 characters, of which the prefix takes 8 and the
        // bracket 1, leaving 5 digits. Nine characters or fewer leave no room for a digit.
        // readlinkat adds no terminating zero, so the length comes from n.
        if (n <= static_cast<ssize_t>(prefix.size()) + 1) return std::nullopt;
        std::string_view text(link.data(), static_cast<std::size_t>(n));
        if (!text.starts_with(prefix) || text.back() != ']') return std::nullopt;
        return parseNumber<std::uint64_t>(text.substr(prefix.size(), text.size() - prefix.size() - 1));
    };

    // 1. Sockets seen in an earlier scan, still at the same descriptor of the same process.
    for (auto it = wanted.begin(); it != wanted.end();) {
        auto inode = it->first;
        // Steps on before resolve() may erase this inode from wanted; erasing from an
        // unordered_map invalidates only iterators to the erased element.
        ++it;
        auto known = state.inodeOwner.find(inode);
        if (known == state.inodeOwner.end()) continue;
        char name[48];
        std::snprintf(name, sizeof name, "%d/fd/%d", static_cast<int>(known->second.pid), known->second.fd);
        if (socketInode(state.procFd.get(), name) == inode)
            resolve(inode, known->second.pid);
        else
            state.inodeOwner.erase(known);
    }
    if (wanted.empty()) return result;
    // Keeps the cache from growing without end. This is checked once per search, before scanning,
    // so a single search can still take it past the limit.
    if (state.inodeOwner.size() > kMaxKnownInodes) state.inodeOwner.clear();

    std::unordered_set<pid_t> scanned;
    std::vector<DirEntry> fds;
    // Reads the descriptors of `id` (a process or a thread of one); the owner is the process.
    auto scan = [&](pid_t id, bool isThread) {
        // An id is read at most once per search, although the recent, new and full passes may all
        // name it.
        if (!scanned.insert(id).second) return;
        char name[32];
        std::snprintf(name, sizeof name, "%d/fd", static_cast<int>(id));
        UniqueFd dir(::openat(state.procFd.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return;
        fds.clear();
        listNumbers(dir.get(), fds);
        // New sockets usually take the highest descriptor numbers.
        std::sort(fds.begin(), fds.end(), [](const DirEntry& a, const DirEntry& b) { return a.number > b.number; });
        std::optional<pid_t> owner;
        for (const auto& entry : fds) {
            char fdName[24];
            std::snprintf(fdName, sizeof fdName, "%llu", static_cast<unsigned long long>(entry.number));
            auto inode = socketInode(dir.get(), fdName);
            if (!inode) continue;
            // Reading the status file of a thread costs an extra open, so it waits until the first
            // socket turns up and is done once per scan.
            if (!owner) owner = isThread ? threadGroupOf(state.procFd.get(), id) : id;
            // Sockets nobody asked for are remembered too, so that a later search can answer them
            // in step 1 with a single readlink.
            state.inodeOwner[*inode] = {*owner, static_cast<int>(entry.number)};
            if (wanted.contains(*inode)) {
                resolve(*inode, *owner);
                if (wanted.empty()) return;
            }
        }
    };
    auto uidOf = [&](pid_t id) -> std::optional<uid_t> {
        char name[16];
        std::snprintf(name, sizeof name, "%d", static_cast<int>(id));
        struct stat info;
        if (::fstatat(state.procFd.get(), name, &info, 0) != 0) return std::nullopt;
        return info.st_uid;
    };

    // 2. Processes that owned captured sockets lately: the same programs keep connecting.
    auto recent = state.recentOwners;
    for (pid_t pid : recent) {
        scan(pid, false);
        if (wanted.empty()) return result;
    }

    // 3. Processes (and threads) started since the last search, newest first: a program that
    //    has just started is the likeliest to connect. Their ids follow the last one handed out.
    auto lastPid = state.lastPidFd ? readPid(state.lastPidFd.get()) : std::nullopt;
    if (lastPid && state.lastPid && *lastPid != *state.lastPid) {
        std::vector<pid_t> fresh, others;
        pid_t id = *lastPid;
        // Walks back from the newest id to the one seen last time, at most 512 ids. With pidMax
        // 32768, a previous id of 32766 and a newest id of 2, it visits 2, 1 and 32767 and stops.
        // Ids without an entry in /proc are dropped by uidOf().
        for (pid_t count = 0; count < kMaxNewIds && id != *state.lastPid; ++count) {
            auto uid = uidOf(id);
            if (uid) (uids.contains(*uid) ? fresh : others).push_back(id);
            id = id > 1 ? id - 1 : state.pidMax - 1;
        }
        fresh.insert(fresh.end(), others.begin(), others.end());
        for (pid_t candidate : fresh) {
            // A new id may be a thread's. Such ids can be opened under /proc although a listing of
            // it leaves them out, so only this step tries them.
            scan(candidate, true);
            if (wanted.empty()) break;
        }
    }
    // The loop above breaks instead of returning so that this is recorded. A search that ends in
    // step 1 or 2 does not get here, and the next walk then also covers the ids issued in between.
    if (lastPid) state.lastPid = lastPid;
    if (wanted.empty()) return result;

    // 4. Everyone: the sockets' own users first, newest pids first.
    std::vector<DirEntry> entries;
    listNumbers(state.procFd.get(), entries);
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.number > b.number; });
    std::unordered_map<pid_t, State::Process> processes;
    processes.reserve(entries.size());
    for (const auto& entry : entries) {
        auto pid = static_cast<pid_t>(entry.number);
        auto known = state.processes.find(pid);
        // The uid is taken from the last listing while the directory's inode is unchanged, which
        // saves a stat for each long-running process. Building a new map drops the processes that
        // are gone.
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
            // A process whose uid could not be read is not in the map, so it falls into the second
            // pass.
            bool matches = process != state.processes.end() && uids.contains(process->second.uid);
            if (matches != ownUsers) continue;
            scan(pid, false);
            if (wanted.empty()) return result;
        }
    }
    return result;
}

/// Connection -> token as it was looked up before.
class PreviousIdentifier {
public:
    std::vector<std::optional<AuditToken>> auditTokens(std::span<const ConnectionKey> connections) {
        std::vector<std::optional<AuditToken>> tokens(connections.size());
        std::vector<SocketIdentity> sockets;
        std::vector<std::size_t> indices;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (auto identity = diag_.lookup(connections[i])) {
                sockets.push_back(*identity);
                // Connections without a socket leave gaps, so indices leads back to their places:
                // if the second of three is not found, sockets has two entries, indices is {0, 2},
                // and pids[1] fills tokens[2].
                indices.push_back(i);
            }
        }
        if (sockets.empty()) return tokens;
        auto pids = finder_.owners(sockets);
        for (std::size_t k = 0; k < pids.size(); ++k) {
            if (!pids[k]) continue;
            auto start = startTimes_.startTime(*pids[k]);
            // A token needs the start time as well as the pid, so a process whose start time
            // cannot be read counts as not found.
            if (!start) continue;
            tokens[indices[k]] = AuditToken{*pids[k], sockets[k].uid, *start};
        }
        return tokens;
    }

private:
    kv::proc::SockDiag diag_;
    PreviousOwnerFinder finder_;
    kv::proc::StartTimeCache startTimes_;
};

}  // namespace kv::bench
