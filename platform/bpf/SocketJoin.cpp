/*
 * Joins two TCP sockets so that the kernel passes what one receives to the other, through a BPF
 * program on socket maps. `load` sets the program up, `join` writes the links before it hands over
 * the sockets, and `unjoin` takes both back and returns the totals. The shared state lives in
 * kernel maps keyed by socket cookie: the program counts what it redirects, user space reports
 * what it moved itself through `setMoved`, and `bytes` adds the two. Buffers left for user space
 * are announced on a ring that `takeKeptNotices` reads.
 */
#include "platform/bpf/SocketJoin.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with the byte counters
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#if KV_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "platform/bpf/RelayLink.h"
#include "relay.skel.h"

#include <cstddef>
#endif

namespace kv::bpf {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

// `ec` is cleared on success, so a caller can use one variable for several calls, as `join` does.
std::uint64_t socketCookie(int fd, std::error_code& ec) {
    std::uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size) != 0) {
        ec = lastError();
        return 0;
    }
    ec = {};
    return cookie;
}

std::uint64_t bytesTaken(int fd, std::error_code& ec) {
    // Acknowledged first, then the queue: an acknowledgement in between only makes the sum low.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        ec = lastError();
        return 0;
    }
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) {
        ec = lastError();
        return 0;
    }
    ec = {};
    // With 1000 bytes acknowledged and 200 queued, the socket has taken 1200. If 50 more are
    // acknowledged between the two reads, the sum is 1000 + 150 = 1150.
    return info.tcpi_bytes_acked + static_cast<std::uint64_t>(queued);
}

std::size_t bytesWaiting(int fd, std::error_code& ec) {
    int waiting = 0;
    if (::ioctl(fd, SIOCINQ, &waiting) != 0) {
        ec = lastError();
        return 0;
    }
    ec = {};
    return static_cast<std::size_t>(waiting);
}

#if KV_HAVE_BPF

// Owns the skeleton and the ring reader. The descriptors are borrowed from the skeleton's maps, so
// they are not closed separately.
struct SocketJoin::Program {
    relay_bpf* skeleton = nullptr;
    ring_buffer* notices = nullptr;
    const std::function<void(std::uint64_t)>* each = nullptr;  // during takeKeptNotices
    int sockets = -1;
    int watched = -1;
    int links = -1;
    int moved = -1;
    int counts = -1;
    // The ring reader goes before the skeleton whose map it reads. Either can be null when `load`
    // gave up part way.
    ~Program() {
        if (notices) ring_buffer__free(notices);
        if (skeleton) relay_bpf__destroy(skeleton);
    }
};

namespace {

using Link = relay_link;

// The program was compiled from the same definition for another target: what user space reads
// and writes must sit where the program's does.
static_assert(sizeof(Link) == 56 && alignof(Link) == 8);
// The two 32-bit fields at 32 and 36 fill eight bytes together, so `dropped` is aligned at 40 and
// the struct reaches 56 bytes without padding.
static_assert(offsetof(Link, peer) == 0 && offsetof(Link, peer_base) == 8 && offsetof(Link, bytes) == 16 &&
              offsetof(Link, kept) == 24 && offsetof(Link, seq_base) == 32 && offsetof(Link, started) == 36 &&
              offsetof(Link, dropped) == 40 && offsetof(Link, next_seq) == 48 && offsetof(Link, broken) == 52);
static_assert(sizeof(relay_counters) == 40 && offsetof(relay_counters, links_broken) == 32);

// Runs once for each ring record during `takeKeptNotices`. A record too short for a cookie is
// skipped, and 0 is returned for it too, since a negative result would stop the reading of the
// records behind it.
int keptNotice(void* context, void* data, std::size_t size) {
    auto* program = static_cast<SocketJoin::Program*>(context);
    std::uint64_t cookie = 0;
    if (size < sizeof cookie || !program->each) return 0;
    std::memcpy(&cookie, data, sizeof cookie);
    (*program->each)(cookie);
    return 0;
}

/// Has the kernel look at bytes that arrived before the socket was joined: setting the
/// low-water mark runs the socket's receive callback, now the relay's.
void passOnWaiting(int fd) {
    // One is the kernel's default mark, so a socket that kept the default behaves as before.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
}

int silentPrint(libbpf_print_level, const char*, va_list) { return 0; }

/// What libbpf printed while the relay program loaded on this thread (its tail): where the
/// kernel refuses the program, the verifier's log.
std::string& loadLog() {
    // The print hook belongs to the whole process but the log to one thread, so messages from
    // libbpf calls on other threads do not mix into this load's text.
    thread_local std::string log;
    return log;
}

// Formats twice, first to measure and then to write. The measuring pass uses up its argument list,
// hence the copy.
int keepPrint(libbpf_print_level level, const char* format, va_list args) {
    if (level == LIBBPF_DEBUG) return 0;
    va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n <= 0) return 0;
    // One byte more than the text, for the zero that `vsnprintf` writes; `pop_back` then removes
    // it.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.pop_back();
    auto& log = loadLog();
    log += text;
    constexpr std::size_t kKept = 16 * 1024;
    // Drops the oldest text, because the verdict stands at the end: a log of 20000 characters
    // loses its first 3616 and keeps 16384.
    if (log.size() > kKept) log.erase(0, log.size() - kKept);
    return 0;
}

/// The verifier's last two lines (its verdict, then what it processed), from a load log.
std::string verifierVerdict(std::string_view log) {
    // Searches from the back, so that of several logs the last one counts. Without an end marker
    // there is no verdict to report.
    const auto end = log.rfind("-- END PROG LOAD LOG --");
    if (end == std::string_view::npos) return {};
    log = log.substr(0, end);
    std::vector<std::string_view> lines;
    while (!log.empty() && lines.size() < 2) {
        // Walks backwards. For "a\nb\n" the first cut gives an empty line, which is skipped, then
        // come "b" and "a"; the result puts them back in order as "a; b".
        const auto cut = log.rfind('\n', log.size() - 1);
        const auto line = cut == std::string_view::npos ? log : log.substr(cut + 1);
        // Reaching the start marker ends the walk, so a log of one line does not borrow text
        // printed before it.
        if (line.find("-- BEGIN PROG LOAD LOG --") != std::string_view::npos) break;
        if (!line.empty()) lines.push_back(line);
        log = cut == std::string_view::npos ? std::string_view{} : log.substr(0, cut);
    }
    if (lines.empty()) return {};
    if (lines.size() == 1) return std::string(lines[0]);
    return std::string(lines[1]) + "; " + std::string(lines[0]);
}

}  // namespace

// Each failure sets `reason` and returns null, and the destructor of `program` frees whatever was
// made up to that point.
std::shared_ptr<SocketJoin> SocketJoin::load(std::string& reason) {
    auto program = std::make_unique<Program>();
    loadLog().clear();
    libbpf_set_print(keepPrint);
    program->skeleton = relay_bpf__open_and_load();
    // Saved at once, since the calls that follow may change `errno` before the message is built.
    const int error = errno;
    libbpf_set_print(silentPrint);
    if (!program->skeleton) {
        reason = std::string("the kernel refused the relay program: ") + std::strerror(error);
        if (auto verdict = verifierVerdict(loadLog()); !verdict.empty()) reason += " (the verifier: " + verdict + ")";
        loadLog().clear();
        return nullptr;
    }
    loadLog().clear();
    // The object's own idea of the link, against the one this side was built with.
    if (bpf_map__value_size(program->skeleton->maps.links) != sizeof(Link) ||
        bpf_map__value_size(program->skeleton->maps.relay_counts) != sizeof(relay_counters)) {
        reason = "the relay program's maps do not match RelayLink.h";
        return nullptr;
    }
    program->sockets = bpf_map__fd(program->skeleton->maps.sockets);
    program->watched = bpf_map__fd(program->skeleton->maps.watched);
    program->links = bpf_map__fd(program->skeleton->maps.links);
    program->moved = bpf_map__fd(program->skeleton->maps.moved);
    program->counts = bpf_map__fd(program->skeleton->maps.relay_counts);
    // The ring keeps the raw pointer as its context. Moving the `unique_ptr` into the `SocketJoin`
    // later does not move the object, so the pointer stays good.
    program->notices =
        ring_buffer__new(bpf_map__fd(program->skeleton->maps.kept_notices), keptNotice, program.get(), nullptr);
    if (!program->notices) {
        reason = std::string("the kernel refused the relay's notice ring: ") + std::strerror(errno);
        return nullptr;
    }
    int verdict = bpf_program__fd(program->skeleton->progs.relay_verdict);
    // A socket takes on the map's program when it is added, so the program is attached before any
    // `join`. It goes on `watched` alone: being in `sockets` makes a socket a target without
    // running the program on what it receives.
    if (bpf_prog_attach(verdict, program->watched, BPF_SK_SKB_STREAM_VERDICT, 0) != 0) {
        reason = std::string("the kernel refused to attach the relay program: ") + std::strerror(errno);
        return nullptr;
    }
    return std::shared_ptr<SocketJoin>(new SocketJoin(std::move(program)));
}

SocketJoin::SocketJoin(std::unique_ptr<Program> program) : program_(std::move(program)) {}
SocketJoin::~SocketJoin() = default;

JoinedPair SocketJoin::join(int first, int second, std::uint64_t takenByFirst, std::uint64_t takenBySecond,
                            std::error_code& ec) {
    JoinedPair pair;
    pair.first = socketCookie(first, ec);
    if (ec) return {};
    pair.second = socketCookie(second, ec);
    if (ec) return {};
    // Links first: the program finds the peer of any socket it sees.
    Link a{}, b{};
    // The counts cross over, because a link describes the other socket. With `takenByFirst` 100
    // and `takenBySecond` 700, the link of `first` gets `peer_base` 700 and that of `second` gets
    // 100.
    a.peer = pair.second;
    a.peer_base = takenBySecond;
    b.peer = pair.first;
    b.peer_base = takenByFirst;
    // The entries are made here with zero because `setMoved` only updates existing ones.
    const std::uint64_t none = 0;
    if (bpf_map_update_elem(program_->links, &pair.first, &a, BPF_ANY) != 0 ||
        bpf_map_update_elem(program_->links, &pair.second, &b, BPF_ANY) != 0 ||
        bpf_map_update_elem(program_->moved, &pair.first, &none, BPF_ANY) != 0 ||
        bpf_map_update_elem(program_->moved, &pair.second, &none, BPF_ANY) != 0) {
        // Taken before `unjoin`, whose own map calls can overwrite `errno`. `unjoin` also suits a
        // half-made join: deleting a key that is not there merely fails, and the result is
        // ignored.
        ec = lastError();
        unjoin(pair);
        return {};
    }
    // Both become targets before either's bytes are redirected; bytes that arrive meanwhile
    // wait in the socket and go once it is watched.
    for (int map : {program_->sockets, program_->watched}) {
        for (auto [cookie, socket] : {std::pair{pair.first, first}, std::pair{pair.second, second}}) {
            // Widened to 64 bits first, so that an update with a value of that size reads nothing
            // beyond the variable.
            std::uint64_t fd = static_cast<std::uint64_t>(socket);
            if (bpf_map_update_elem(map, &cookie, &fd, BPF_NOEXIST) != 0) {
                ec = lastError();
                unjoin(pair);
                return {};
            }
        }
    }
    // Comes after both sockets are watched: bytes that arrived earlier might otherwise wait until
    // new data sets off the callback.
    passOnWaiting(first);
    passOnWaiting(second);
    ec = {};
    return pair;
}

// The order matters. The sockets leave `watched` first, so they stop feeding the program before
// its targets go. The totals are read before the links are deleted, because `bytes` gives 0 for a
// cookie without a link.
JoinedBytes SocketJoin::unjoin(const JoinedPair& pair) {
    for (int map : {program_->watched, program_->sockets})
        for (auto cookie : {pair.first, pair.second}) bpf_map_delete_elem(map, &cookie);
    auto counts = bytes(pair);
    for (auto cookie : {pair.first, pair.second}) {
        bpf_map_delete_elem(program_->links, &cookie);
        bpf_map_delete_elem(program_->moved, &cookie);
    }
    return counts;
}

// Each total is what that socket received and its peer was given: 5000 bytes redirected by the
// program and 300 moved by user space make 5300. If only the `moved` lookup fails, its part stays
// 0.
JoinedBytes SocketJoin::bytes(const JoinedPair& pair) const {
    auto passedOn = [&](std::uint64_t cookie) -> std::uint64_t {
        Link link{};
        std::uint64_t moved = 0;
        if (bpf_map_lookup_elem(program_->links, &cookie, &link) != 0) return std::uint64_t{0};
        bpf_map_lookup_elem(program_->moved, &cookie, &moved);
        return link.bytes + moved;
    };
    return {passedOn(pair.first), passedOn(pair.second)};
}

ReceivedBytes SocketJoin::received(std::uint64_t cookie) const {
    Link link{};
    if (bpf_map_lookup_elem(program_->links, &cookie, &link) != 0) return {};
    return {link.bytes, link.kept, link.broken != 0};
}

// `total` replaces the earlier value: 300 and then 500 gives 500, not 800. `BPF_EXIST` keeps a
// call that comes after `unjoin` from making the entry again.
void SocketJoin::setMoved(std::uint64_t cookie, std::uint64_t total) {
    bpf_map_update_elem(program_->moved, &cookie, &total, BPF_EXIST);
}

// A descriptor to poll for waiting notices. It belongs to the ring reader, so the caller must not
// close it.
int SocketJoin::keptNotices() const { return ring_buffer__epoll_fd(program_->notices); }

// Handles what is in the ring without waiting, on the calling thread, so `each` need only live for
// the call. The pointer sits in the shared `Program`, so calls must not overlap.
void SocketJoin::takeKeptNotices(const std::function<void(std::uint64_t)>& each) {
    program_->each = &each;
    ring_buffer__consume(program_->notices);
    program_->each = nullptr;
}

RelayCounts SocketJoin::counts() const {
    const std::uint32_t first = 0;
    relay_counters values{};
    if (bpf_map_lookup_elem(program_->counts, &first, &values) != 0) return {};
    return {values.heads_cut, values.bytes_cut, values.old_dropped, values.buffers_kept, values.links_broken};
}

// Tries the kernel's features without loading the relay program, so `load` can still fail after a
// true result.
bool SocketJoin::kernelCanJoin(std::string& reason) {
    libbpf_set_print(silentPrint);
    // A socket hash map of one entry, made and dropped: its error tells the kernel's lack from
    // the process's.
    const int map =
        bpf_map_create(BPF_MAP_TYPE_SOCKHASH, nullptr, sizeof(std::uint64_t), sizeof(std::uint64_t), 1, nullptr);
    if (map < 0) {
        const int error = errno;
        if (error == EPERM || error == EACCES)
            reason = std::string("this process may not make socket maps: ") + std::strerror(error);
        else if (error == ENOSYS)
            reason = "the kernel has no BPF";
        else
            reason = std::string("the kernel has no socket hash maps: ") + std::strerror(error);
        return false;
    }
    ::close(map);
    // The probe gives 1 for supported, 0 for unsupported and a negative number when it fails; the
    // last two are both reported as lacking.
    if (libbpf_probe_bpf_prog_type(BPF_PROG_TYPE_SK_SKB, nullptr) != 1) {
        reason = "the kernel has no stream verdict programs";
        return false;
    }
    return true;
}

#else

// Empty but complete, so that the `unique_ptr` in the constructor and destructor below can destroy
// it.
struct SocketJoin::Program {};

bool SocketJoin::kernelCanJoin(std::string& reason) {
    reason = "built without libbpf";
    return false;
}

std::shared_ptr<SocketJoin> SocketJoin::load(std::string& reason) {
    reason = "built without libbpf";
    return nullptr;
}

SocketJoin::SocketJoin(std::unique_ptr<Program> program) : program_(std::move(program)) {}
SocketJoin::~SocketJoin() = default;
JoinedPair SocketJoin::join(int, int, std::uint64_t, std::uint64_t, std::error_code& ec) {
    ec = std::make_error_code(std::errc::function_not_supported);
    return {};
}
JoinedBytes SocketJoin::unjoin(const JoinedPair&) { return {}; }
JoinedBytes SocketJoin::bytes(const JoinedPair&) const { return {}; }
ReceivedBytes SocketJoin::received(std::uint64_t) const { return {}; }
void SocketJoin::setMoved(std::uint64_t, std::uint64_t) {}
// A negative descriptor is one that `poll` passes over.
int SocketJoin::keptNotices() const { return -1; }
void SocketJoin::takeKeptNotices(const std::function<void(std::uint64_t)>&) {}
RelayCounts SocketJoin::counts() const { return {}; }

#endif

}  // namespace kv::bpf
