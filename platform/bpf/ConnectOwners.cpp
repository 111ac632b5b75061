#include "platform/bpf/ConnectOwners.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <arpa/inet.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#if KV_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

// The embedded object is longer than the shortest string literal limit compilers must allow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverlength-strings"
#include "owners.skel.h"
#pragma GCC diagnostic pop
#endif

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace kv::bpf {

namespace {

bool isCgroup2(const std::string& path) {
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

/// A mount point as mountinfo writes it: blanks, tabs, newlines and backslashes octal-escaped.
std::string unescaped(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(field[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
            out.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

/// The hierarchy's root in a process's mount table (`mountinfo`), as a path from here
/// (`root`: where that process's root lies, "" for this process's own).
std::optional<std::string> rootInMountTable(const std::string& mountinfo, const std::string& root) {
    // Fields: id parent major:minor root mount-point options [optional...] - type source ...
    std::ifstream mounts(mountinfo);
    std::string line;
    while (std::getline(mounts, line)) {
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream after(line.substr(separator + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2") continue;
        std::istringstream before(line.substr(0, separator));
        std::string id, parent, device, mountRoot, point;
        before >> id >> parent >> device >> mountRoot >> point;
        if (mountRoot != "/" || point.empty()) continue;
        auto path = root + unescaped(point);
        if (isCgroup2(path)) return path;
    }
    return std::nullopt;
}

/// The parent of `pid` (field 4 of its stat), 0 when unknown.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

}  // namespace

std::optional<std::string> cgroup2Mount() {
    if (auto own = rootInMountTable("/proc/self/mountinfo", "")) return own;
    for (const char* usual : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
        if (isCgroup2(usual)) return usual;
    // A mount namespace of this process's own without it (`ip netns exec` mounts a /sys of its
    // own, without what was mounted below it): the hierarchy as the processes that started this
    // one see it, up to the first process.
    pid_t pid = ::getppid();
    for (int hops = 0; pid > 0 && hops < 64; ++hops) {
        const auto proc = "/proc/" + std::to_string(pid);
        if (auto found = rootInMountTable(proc + "/mountinfo", proc + "/root")) return found;
        if (pid == 1) break;
        pid = parentOf(pid);
    }
    if (pid != 1)
        if (auto found = rootInMountTable("/proc/1/mountinfo", "/proc/1/root")) return found;
    return std::nullopt;
}

std::uint64_t netnsCookie(int fd, std::error_code& ec) {
    std::uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    if (::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &size) != 0) {
        ec = {errno, std::generic_category()};
        return 0;
    }
    ec = {};
    return cookie;
}

std::optional<std::string> scopeTooWide(const ApplicationScope& scope) {
    if (scope.names.size() > kScopeNames) return "more than 4096 application names";
    for (const auto& [name, classes] : scope.names)
        if (name.empty() || name.size() >= kScopeNameSize) return "the application name '" + name + "' is too long";
    if (scope.patterns.size() > kScopePatterns) return "more than 32 application patterns";
    for (const auto& [prefix, suffix, classes] : scope.patterns)
        if (prefix.size() >= kScopePartSize || suffix.size() >= kScopePartSize)
            return "the application pattern '" + prefix + "*" + suffix + "' is too long";
    return std::nullopt;
}

#if KV_HAVE_BPF

namespace {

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
    std::uint64_t startBoottime;
    char name[64];
};
static_assert(sizeof(RawOwner) == 80);

struct Ports {
    std::uint64_t bits[1024];
};

struct RawScope {
    std::uint32_t enabled;
    std::uint32_t markBase;
    std::uint32_t markMask;
    std::uint32_t everyClass;
    std::uint32_t patterns;
    std::uint32_t unused;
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

int ignoreLibbpfOutput(libbpf_print_level, const char*, va_list) { return 0; }

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

/// A value taken out of a hash map: one call where the kernel has it, else look up and delete.
bool takeValue(int map, const void* key, void* value) {
    if (bpf_map_lookup_and_delete_elem(map, key, value) == 0) return true;
    if (errno == ENOENT) return false;
    if (bpf_map_lookup_elem(map, key, value) != 0) return false;
    bpf_map_delete_elem(map, key);
    return true;
}

std::uint64_t nanosecondsPerTick() {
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

/// What kind of BPF object `fd` is, as its anonymous inode is named ("bpf-map", "bpf_link"…);
/// empty for anything else.
std::string objectKind(int fd) {
    char target[64] = {};
    const auto path = "/proc/self/fd/" + std::to_string(fd);
    const auto n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    const std::string_view text(target, static_cast<std::size_t>(n));
    constexpr std::string_view prefix = "anon_inode:";
    if (!text.starts_with(prefix)) return {};
    return std::string(text.substr(prefix.size()));
}

/// Why the carried `fd` is not a map like `map` (same type, sizes, flags and name); nothing: it is.
std::optional<std::string> mapMismatch(int fd, const bpf_map* map) {
    if (objectKind(fd) != "bpf-map") return "not a BPF map";
    bpf_map_info info{};
    std::uint32_t length = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0) return failure("its description cannot be read");
    if (info.type != static_cast<std::uint32_t>(bpf_map__type(map)) || info.key_size != bpf_map__key_size(map) ||
        info.value_size != bpf_map__value_size(map) || info.max_entries != bpf_map__max_entries(map) ||
        info.map_flags != bpf_map__map_flags(map))
        return "a map of another type or size";
    if (std::strncmp(info.name, bpf_map__name(map), sizeof info.name - 1) != 0) return "a map of another name";
    return std::nullopt;
}

/// Why the carried `fd` is not a link of `cgroup` at the attach point `type`; nothing: it is.
std::optional<std::string> linkMismatch(int fd, std::uint64_t cgroup, bpf_attach_type type) {
    if (objectKind(fd) != "bpf_link") return "not a BPF link";
    bpf_link_info info{};
    std::uint32_t length = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0) return failure("its description cannot be read");
    if (info.type != BPF_LINK_TYPE_CGROUP) return "not a link of a cgroup";
    if (info.cgroup.cgroup_id != cgroup) return "a link of another cgroup";
    if (info.cgroup.attach_type != static_cast<std::uint32_t>(type)) return "a link at another attach point";
    return std::nullopt;
}

}  // namespace

struct ConnectOwners::Program {
    owners_bpf* skeleton = nullptr;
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
    Refuse refuse;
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
    std::array<Group, kParts.size()> groups;
    std::vector<std::pair<bpf_map*, bool>> maps;  // carried or not; the skeleton owns them
    std::vector<std::string> refused;

    ~Program() {
        for (auto& group : groups) group.links.clear();
        if (skeleton) owners_bpf__destroy(skeleton);
    }

    Group& group(Part part) { return groups[static_cast<std::size_t>(part)]; }
    const Group& group(Part part) const { return groups[static_cast<std::size_t>(part)]; }

    ConnectOwner owner(const RawOwner& raw) const {
        ConnectOwner owner;
        owner.pid = static_cast<pid_t>(raw.tgid);
        owner.uid = raw.uid;
        owner.startTime = raw.startBoottime / tick;
        owner.name.assign(raw.name, ::strnlen(raw.name, sizeof raw.name));
        return owner;
    }

    /// Whether the maps hold `scope` (or `redirect`) already.
    bool holds(const ApplicationScope& scope) const;
    bool holds(const DNSRedirect& redirect) const;

    /// Attaches every part, each on its own; false where none attached.
    bool attach(const Carried& carried) {
        bool any = false;
        for (const auto part : kParts) any = attach(part, carried) || any;
        return any;
    }

    /// Attaches the programs of `part`: a carried link that fits is given this run's program,
    /// else a new one is made. Where the kernel refuses one, none of the part's links stays,
    /// also a carried one: a part acts whole or not at all.
    bool attach(Part part, const Carried& carried) {
        auto& [links, refusedBecause, attached] = group(part);
        refusedBecause.clear();
        for (auto& link : links) {
            const auto type = bpf_program__expected_attach_type(link.program);
            const std::string name = std::string(kStoredLinkPrefix) + bpf_program__name(link.program);
            link.fd.reset();
            link.carried = false;
            if (const int fd = carried ? carried(name) : -1; fd >= 0) {
                auto why = linkMismatch(fd, cgroupId, type);
                if (!why && bpf_link_update(fd, bpf_program__fd(link.program), nullptr) != 0)
                    why = failure("the kernel refused to give it this run's program");
                if (why) {
                    refused.push_back("\"" + name + "\": " + *why);
                } else {
                    link.fd = OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
                    link.carried = static_cast<bool>(link.fd);
                }
            }
            if (!link.fd) {
                if (refuse && &link == &links.back() && refuse(part))
                    errno = EPERM;
                else
                    link.fd = OwnedFd(bpf_link_create(bpf_program__fd(link.program), cgroup.get(), type, nullptr));
            }
            if (link.fd) continue;
            refusedBecause = failure(("the kernel refused to attach " + std::string(bpf_program__name(link.program)) +
                                      " (" + cgroupPath + ")")
                                         .c_str());
            detach(part);
            return false;
        }
        attached = true;
        return true;
    }

    /// Ends the part's links, also where the store holds one of them.
    void detach(Part part) {
        auto& group = this->group(part);
        for (auto& link : group.links) {
            if (link.fd) bpf_link_detach(link.fd.get());
            link.fd.reset();
            link.carried = false;
        }
        group.attached = false;
    }
};

std::unique_ptr<ConnectOwners> ConnectOwners::attach(const std::string& cgroup, std::string& reason,
                                                     const Carried& carried, Refuse refuse) {
    libbpf_set_print(ignoreLibbpfOutput);
    auto program = std::make_unique<Program>();
    program->cgroupPath = cgroup;
    program->refuse = std::move(refuse);
    program->cgroup = OwnedFd(::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folder {};
    if (!program->cgroup || ::fstat(program->cgroup.get(), &folder) != 0) {
        reason = failure(("cannot open the cgroup " + cgroup).c_str());
        return nullptr;
    }
    // A cgroup's id is its folder's inode number.
    program->cgroupId = folder.st_ino;
    program->skeleton = owners_bpf__open();
    if (!program->skeleton) {
        reason = failure("the kernel refused the connect-time program");
        return nullptr;
    }
    auto* skeleton = program->skeleton;
    // The earlier run's maps, where they fit, with what they hold.
    bpf_map* map = nullptr;
    bpf_object__for_each_map(map, skeleton->obj) {
        const std::string name = std::string(kStoredMapPrefix) + bpf_map__name(map);
        bool reused = false;
        if (const int fd = carried ? carried(name) : -1; fd >= 0) {
            auto why = mapMismatch(fd, map);
            if (!why && bpf_map__reuse_fd(map, fd) != 0) why = failure("it cannot be used");
            if (why)
                program->refused.push_back("\"" + name + "\": " + *why);
            else
                reused = true;
        }
        program->maps.emplace_back(map, reused);
    }
    if (owners_bpf__load(skeleton) != 0) {
        reason = failure("the kernel refused the connect-time program");
        return nullptr;
    }
    auto& progs = skeleton->progs;
    auto& notes = program->group(Part::notes).links;
    for (auto* prog : {progs.note_tcp_connect, progs.note_udp_connect4, progs.note_udp_connect6, progs.note_udp_send4,
                       progs.note_udp_send6})
        notes.push_back({prog, {}, false});
    auto& scope = program->group(Part::scope).links;
    for (auto* prog : {progs.mark_named_connect4, progs.mark_named_connect6, progs.mark_named_udp})
        scope.push_back({prog, {}, false});
    auto& dns = program->group(Part::dns).links;
    for (auto* prog :
         {progs.redirect_dns_connect4, progs.redirect_dns_connect6, progs.redirect_dns_send4, progs.redirect_dns_send6,
          progs.restore_dns_recv4, progs.restore_dns_recv6, progs.restore_dns_peer4, progs.restore_dns_peer6})
        dns.push_back({prog, {}, false});
    program->attach(carried);
    program->serving = bpf_map__fd(skeleton->maps.serving_netns);
    program->redirect = bpf_map__fd(skeleton->maps.dns_redirect);
    program->scoped = bpf_map__fd(skeleton->maps.dns_scoped);
    program->origins = bpf_map__fd(skeleton->maps.dns_origins);
    program->connections = bpf_map__fd(skeleton->maps.connections);
    program->sockets = bpf_map__fd(skeleton->maps.sockets);
    program->ports = bpf_map__fd(skeleton->maps.udp_ports);
    program->scope = bpf_map__fd(skeleton->maps.app_scope);
    program->names = bpf_map__fd(skeleton->maps.app_names);
    program->patterns = bpf_map__fd(skeleton->maps.app_patterns);
    std::unique_ptr<ConnectOwners> owners(new ConnectOwners(std::move(program)));
    owners->noteUDPPort(53);
    return owners;
}

const std::string& ConnectOwners::cgroup() const { return program_->cgroupPath; }

bool ConnectOwners::runs(Part part) const { return program_->group(part).refusedBecause.empty(); }

const std::string& ConnectOwners::refusedBecause(Part part) const { return program_->group(part).refusedBecause; }

std::optional<std::string> ConnectOwners::lapsed(Part part) const {
    const auto& group = program_->group(part);
    if (!group.attached) return std::nullopt;
    for (const auto& link : group.links) {
        if (!link.fd) continue;
        bpf_link_info info{};
        std::uint32_t length = sizeof info;
        // A detached cgroup link keeps its descriptor but names no cgroup.
        if (bpf_obj_get_info_by_fd(link.fd.get(), &info, &length) == 0 && info.type == BPF_LINK_TYPE_CGROUP &&
            info.cgroup.cgroup_id == 0)
            return "the link of " + std::string(bpf_program__name(link.program)) + " was detached (" +
                   program_->cgroupPath + ")";
    }
    return std::nullopt;
}

std::vector<ConnectOwners::Stored> ConnectOwners::stored() const {
    std::vector<Stored> stored;
    for (const auto& group : program_->groups)
        for (const auto& link : group.links)
            if (link.fd)
                stored.push_back(
                    {std::string(kStoredLinkPrefix) + bpf_program__name(link.program), link.fd.get(), link.carried});
    for (const auto& [map, carried] : program_->maps)
        stored.push_back({std::string(kStoredMapPrefix) + bpf_map__name(map), bpf_map__fd(map), carried});
    return stored;
}

const std::vector<std::string>& ConnectOwners::refused() const { return program_->refused; }

void ConnectOwners::detach() {
    for (const auto part : kParts) program_->detach(part);
}

bool ConnectOwners::attached() const {
    return std::any_of(program_->groups.begin(), program_->groups.end(),
                       [](const auto& group) { return group.attached; });
}

bool ConnectOwners::reattach() {
    bool any = false;
    for (const auto part : kParts) any = (program_->group(part).attached || program_->attach(part, {})) || any;
    return any;
}

ConnectOwners::ConnectOwners(std::unique_ptr<Program> program) : program_(std::move(program)) {}
ConnectOwners::~ConnectOwners() = default;

std::optional<ConnectOwner> ConnectOwners::take(const OwnerKey& key) {
    RawKey raw{};
    raw.netns = key.netns;
    std::memcpy(raw.local, key.local.data(), key.family == 4 ? 4 : 16);
    std::memcpy(raw.remote, key.remote.data(), key.family == 4 ? 4 : 16);
    raw.localPort = key.localPort;
    raw.remotePort = key.remotePort;
    raw.protocol = key.protocol;
    raw.family = key.family;
    RawOwner owner{};
    if (!takeValue(program_->connections, &raw, &owner)) return std::nullopt;
    return program_->owner(owner);
}

std::optional<ConnectOwner> ConnectOwners::ofSocket(std::uint64_t cookie) {
    RawOwner owner{};
    if (bpf_map_lookup_elem(program_->sockets, &cookie, &owner) != 0) return std::nullopt;
    return program_->owner(owner);
}

bool ConnectOwners::serve(std::uint64_t netns) {
    const std::uint32_t zero = 0;
    return bpf_map_update_elem(program_->serving, &zero, &netns, BPF_ANY) == 0;
}

namespace {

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

}  // namespace

bool ConnectOwners::Program::holds(const ApplicationScope& wanted) const {
    const std::uint32_t zero = 0;
    RawScope raw{};
    if (bpf_map_lookup_elem(scope, &zero, &raw) != 0) return false;
    if (!wanted.enabled || scopeTooWide(wanted)) return raw.enabled == 0;
    if (raw.enabled != 1 || raw.markBase != wanted.markBase || raw.markMask != wanted.markMask ||
        raw.everyClass != wanted.everyClass || raw.patterns != wanted.patterns.size())
        return false;
    auto held = keysOf<RawName>(names, wanted.names.size());
    if (!held || held->size() != wanted.names.size()) return false;
    for (const auto& [name, classes] : wanted.names) {
        RawName key{};
        std::memcpy(key.name, name.data(), name.size());
        std::uint32_t value = 0;
        if (bpf_map_lookup_elem(names, &key, &value) != 0 || value != classes) return false;
    }
    for (std::uint32_t i = 0; i < wanted.patterns.size(); ++i) {
        const auto& [prefix, suffix, classes] = wanted.patterns[i];
        RawPattern pattern{};
        if (bpf_map_lookup_elem(patterns, &i, &pattern) != 0 || pattern.classes != classes ||
            std::string_view(pattern.prefix, std::min<std::size_t>(pattern.prefixLength, kScopePartSize)) != prefix ||
            std::string_view(pattern.suffix, std::min<std::size_t>(pattern.suffixLength, kScopePartSize)) != suffix)
            return false;
    }
    return true;
}

bool ConnectOwners::Program::holds(const DNSRedirect& wanted) const {
    const std::uint32_t zero = 0;
    RawRedirect raw{};
    if (bpf_map_lookup_elem(redirect, &zero, &raw) != 0) return false;
    if (raw.bypassMark != wanted.bypassMark || raw.udp4 != wanted.udp4 || raw.udp6 != wanted.udp6 ||
        raw.tcp4 != wanted.tcp4 || raw.tcp6 != wanted.tcp6 || raw.scopedOnly6 != (wanted.scopedOnly6 ? 1u : 0u) ||
        raw.netns != wanted.netns)
        return false;
    const auto count = std::min<std::size_t>(wanted.scoped6.size(), 64);
    auto held = keysOf<std::array<std::uint8_t, 16>>(scoped, count);
    if (!held || held->size() != count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (std::find(held->begin(), held->end(), wanted.scoped6[i]) == held->end()) return false;
    return true;
}

bool ConnectOwners::narrow(const ApplicationScope& scope) {
    const std::uint32_t zero = 0;
    if (!runs(Part::scope)) return !scope.enabled;
    // What the maps hold already (an earlier run's, taken over) stays in force untouched.
    if (program_->holds(scope)) return true;
    // Off while the names change, so that no socket is marked against half a list.
    RawScope raw{};
    if (bpf_map_update_elem(program_->scope, &zero, &raw, BPF_ANY) != 0) return false;
    if (!scope.enabled || scopeTooWide(scope)) return true;
    std::vector<RawName> stale;
    RawName key{}, next{};
    for (bool first = true; bpf_map_get_next_key(program_->names, first ? nullptr : &key, &next) == 0; first = false) {
        stale.push_back(next);
        key = next;
    }
    for (const auto& name : stale) bpf_map_delete_elem(program_->names, &name);
    for (const auto& [name, classes] : scope.names) {
        RawName entry{};
        std::memcpy(entry.name, name.data(), name.size());
        if (bpf_map_update_elem(program_->names, &entry, &classes, BPF_ANY) != 0) return false;
    }
    for (std::uint32_t i = 0; i < scope.patterns.size(); ++i) {
        const auto& [prefix, suffix, classes] = scope.patterns[i];
        RawPattern pattern{};
        pattern.prefixLength = static_cast<std::uint32_t>(prefix.size());
        pattern.suffixLength = static_cast<std::uint32_t>(suffix.size());
        pattern.classes = classes;
        std::memcpy(pattern.prefix, prefix.data(), prefix.size());
        std::memcpy(pattern.suffix, suffix.data(), suffix.size());
        if (bpf_map_update_elem(program_->patterns, &i, &pattern, BPF_ANY) != 0) return false;
    }
    raw.enabled = 1;
    raw.markBase = scope.markBase;
    raw.markMask = scope.markMask;
    raw.everyClass = scope.everyClass;
    raw.patterns = static_cast<std::uint32_t>(scope.patterns.size());
    return bpf_map_update_elem(program_->scope, &zero, &raw, BPF_ANY) == 0;
}

bool ConnectOwners::redirectDNS(const DNSRedirect& redirect) {
    if (!redirectsDNS()) return false;
    if (program_->holds(redirect)) return true;
    const std::uint32_t zero = 0;
    // Off while the resolvers change.
    const RawRedirect off{};
    if (bpf_map_update_elem(program_->redirect, &zero, &off, BPF_ANY) != 0) return false;
    std::vector<std::array<std::uint8_t, 16>> stale;
    std::array<std::uint8_t, 16> key{}, next{};
    for (bool first = true; bpf_map_get_next_key(program_->scoped, first ? nullptr : &key, &next) == 0; first = false) {
        stale.push_back(next);
        key = next;
    }
    for (const auto& resolver : stale) bpf_map_delete_elem(program_->scoped, resolver.data());
    const std::uint8_t one = 1;
    for (std::size_t i = 0; i < redirect.scoped6.size() && i < 64; ++i)
        if (bpf_map_update_elem(program_->scoped, redirect.scoped6[i].data(), &one, BPF_ANY) != 0) return false;
    const RawRedirect raw{redirect.bypassMark, redirect.udp4, redirect.udp6,
                          redirect.tcp4,       redirect.tcp6, redirect.scopedOnly6 ? 1u : 0u,
                          redirect.netns};
    return bpf_map_update_elem(program_->redirect, &zero, &raw, BPF_ANY) == 0;
}

std::optional<DNSOrigin> ConnectOwners::dnsOrigin(std::uint64_t cookie) {
    RawOrigin raw{};
    if (bpf_map_lookup_elem(program_->origins, &cookie, &raw) != 0 || (raw.family != 4 && raw.family != 6))
        return std::nullopt;
    DNSOrigin origin;
    std::memcpy(origin.address.data(), raw.address, raw.family == 4 ? 4 : 16);
    origin.port = raw.port;
    origin.family = raw.family;
    origin.ifindex = static_cast<int>(raw.ifindex);
    return origin;
}

void ConnectOwners::noteUDPPort(std::uint16_t port) {
    const std::uint32_t zero = 0;
    Ports ports{};
    if (bpf_map_lookup_elem(program_->ports, &zero, &ports) != 0) return;
    ports.bits[port >> 6] |= std::uint64_t{1} << (port & 63);
    bpf_map_update_elem(program_->ports, &zero, &ports, BPF_ANY);
}

#else

struct ConnectOwners::Program {};

std::unique_ptr<ConnectOwners> ConnectOwners::attach(const std::string&, std::string& reason, const Carried&, Refuse) {
    reason = "built without libbpf";
    return nullptr;
}

ConnectOwners::ConnectOwners(std::unique_ptr<Program> program) : program_(std::move(program)) {}
ConnectOwners::~ConnectOwners() = default;
std::optional<ConnectOwner> ConnectOwners::take(const OwnerKey&) { return std::nullopt; }
std::optional<ConnectOwner> ConnectOwners::ofSocket(std::uint64_t) { return std::nullopt; }
bool ConnectOwners::serve(std::uint64_t) { return false; }
bool ConnectOwners::narrow(const ApplicationScope&) { return false; }
const std::string& ConnectOwners::cgroup() const {
    static const std::string none;
    return none;
}
bool ConnectOwners::runs(Part) const { return false; }
std::optional<std::string> ConnectOwners::lapsed(Part) const { return std::nullopt; }
const std::string& ConnectOwners::refusedBecause(Part) const {
    static const std::string reason = "built without libbpf";
    return reason;
}
bool ConnectOwners::redirectDNS(const DNSRedirect&) { return false; }
std::optional<DNSOrigin> ConnectOwners::dnsOrigin(std::uint64_t) { return std::nullopt; }
void ConnectOwners::noteUDPPort(std::uint16_t) {}
std::vector<ConnectOwners::Stored> ConnectOwners::stored() const { return {}; }
const std::vector<std::string>& ConnectOwners::refused() const {
    static const std::vector<std::string> none;
    return none;
}
void ConnectOwners::detach() {}
bool ConnectOwners::attached() const { return false; }
bool ConnectOwners::reattach() { return false; }

#endif

}  // namespace kv::bpf
