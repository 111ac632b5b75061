#pragma once
// The loaded connect-time programs as the loader and the parts' views share them: the maps'
// layouts, the links of each part. Only for a build with libbpf (KV_HAVE_BPF).

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

// The embedded object is longer than the shortest string literal limit compilers must allow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverlength-strings"
#include "connect.skel.h"
#pragma GCC diagnostic pop

#include "platform/bpf/ConnectPrograms.hpp"

namespace kv::bpf {

namespace detail {

// The program's map layouts.
struct RawKey {
    std::uint64_t netns;
    std::uint32_t local[4];
    std::uint32_t remote[4];
    std::uint16_t localPort;
    std::uint16_t remotePort;
    std::uint8_t protocol;
    std::uint8_t family;
    std::uint16_t unused;
};
static_assert(sizeof(RawKey) == 48);

struct RawOwner {
    std::uint32_t tgid;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t unused;
    std::uint64_t startBoottime;
    char name[64];
};
static_assert(sizeof(RawOwner) == 88);

struct Ports {
    std::uint64_t bits[1024];
};

struct RawScope {
    std::uint32_t enabled;
    std::uint32_t markBase;
    std::uint32_t markMask;
    std::uint32_t everyClass;
    std::uint32_t patterns;
    std::uint32_t deviceMark;
};
static_assert(sizeof(RawScope) == 24);

struct RawRedirect {
    std::uint32_t bypassMark;
    std::uint16_t udp4, udp6, tcp4, tcp6;
    std::uint32_t scopedOnly6;
    std::uint64_t netns;
};
static_assert(sizeof(RawRedirect) == 24);

struct RawOrigin {
    std::uint32_t address[4];
    std::uint16_t port;
    std::uint8_t family;
    std::uint8_t unused;
    std::uint32_t ifindex;
};
static_assert(sizeof(RawOrigin) == 24);

struct RawName {
    char name[kScopeNameSize];
};

struct RawPattern {
    std::uint32_t prefixLength;
    std::uint32_t suffixLength;
    std::uint32_t classes;
    std::uint32_t unused;
    char prefix[kScopePartSize];
    char suffix[kScopePartSize];
};
static_assert(sizeof(RawPattern) == 144);

inline std::uint64_t nanosecondsPerTick() {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? 1000000000ull / static_cast<std::uint64_t>(ticks) : 10000000ull;
}

/// A descriptor of its own, closed with it.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~OwnedFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

/// The loaded programs: the skeleton, its maps and the links of each part.
struct LoadedPrograms {
    using Part = ConnectPrograms::Part;
    static constexpr auto kParts = ConnectPrograms::kParts;

    connect_bpf* skeleton = nullptr;
    int connections = -1;
    int sockets = -1;
    int ports = -1;
    int scope = -1;
    int names = -1;
    int patterns = -1;
    int serving = -1;
    int redirect = -1;
    int scoped = -1;
    int origins = -1;
    std::uint64_t tick = nanosecondsPerTick();

    std::string cgroupPath;
    OwnedFd cgroup;
    std::uint64_t cgroupId = 0;
    ConnectPrograms::Refuse refuse;
    struct Link {
        bpf_program* program = nullptr;
        OwnedFd fd;
        bool carried = false;
    };
    /// The links of one part, attached and detached together.
    struct Group {
        std::vector<Link> links;
        std::string refusedBecause;  // at the last attach; empty: attached
        bool attached = false;
    };
    /// The parts' links change on the tunnel's thread while the status is read on any: what the
    /// groups hold is read and changed under the lock.
    mutable std::mutex mutex;
    std::array<Group, kParts.size()> groups;
    std::vector<std::pair<bpf_map*, bool>> maps;  // carried or not; the skeleton owns them
    std::vector<std::string> refused;

    ~LoadedPrograms() {
        for (auto& group : groups) group.links.clear();
        if (skeleton) connect_bpf__destroy(skeleton);
    }

    Group& group(Part part) { return groups[static_cast<std::size_t>(part)]; }
    const Group& group(Part part) const { return groups[static_cast<std::size_t>(part)]; }

    ConnectOwner owner(const RawOwner& raw) const {
        ConnectOwner owner;
        owner.pid = static_cast<pid_t>(raw.tgid);
        owner.uid = raw.uid;
        owner.gid = raw.gid;
        owner.startTime = raw.startBoottime / tick;
        owner.name.assign(raw.name, ::strnlen(raw.name, sizeof raw.name));
        return owner;
    }

    /// Why the kernel refused the part's programs at the last attach; nothing: they run.
    std::optional<std::string> refusedPart(Part part) const {
        std::lock_guard lock(mutex);
        const auto& why = group(part).refusedBecause;
        if (why.empty()) return std::nullopt;
        return why;
    }

    /// Attaches every part, each on its own; false where none attached.
    bool attach(const ConnectPrograms::Carried& carried) {
        bool any = false;
        for (const auto part : kParts) any = attach(part, carried) || any;
        return any;
    }

    /// Attaches the programs of `part`: a carried link that fits is given this run's program,
    /// else a new one is made. Where the kernel refuses one, none of the part's links stays,
    /// also a carried one: a part acts whole or not at all.
    bool attach(Part part, const ConnectPrograms::Carried& carried);

    /// Ends the part's links, also where the store holds one of them.
    void detach(Part part);

    /// Why the attached part no longer acts: one of its links was detached since.
    std::optional<std::string> lapsed(Part part) const;
};

/// The keys of a hash map (at most `limit`; more: nothing).
template <class Key>
std::optional<std::vector<Key>> keysOf(int map, std::size_t limit) {
    std::vector<Key> keys;
    Key key{}, next{};
    for (bool first = true; bpf_map_get_next_key(map, first ? nullptr : &key, &next) == 0; first = false) {
        if (keys.size() == limit) return std::nullopt;
        keys.push_back(next);
        key = next;
    }
    return keys;
}

}  // namespace detail

}  // namespace kv::bpf
