#include "platform/bpf/SocketJoin.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with the byte counters
#include <sys/ioctl.h>
#include <sys/socket.h>

#if KV_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "relay.skel.h"
#endif

namespace kv::bpf {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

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

struct SocketJoin::Program {
    relay_bpf* skeleton = nullptr;
    int sockets = -1;
    int watched = -1;
    int links = -1;
    ~Program() {
        if (skeleton) relay_bpf__destroy(skeleton);
    }
};

namespace {

struct Link {
    std::uint64_t peer;
    std::uint64_t bytes;
};

/// Has the kernel look at bytes that arrived before the socket was joined: setting the
/// low-water mark runs the socket's receive callback, now the relay's.
void passOnWaiting(int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
}

int silentPrint(libbpf_print_level, const char*, va_list) { return 0; }

}  // namespace

std::shared_ptr<SocketJoin> SocketJoin::load(std::string& reason) {
    libbpf_set_print(silentPrint);
    auto program = std::make_unique<Program>();
    program->skeleton = relay_bpf__open_and_load();
    if (!program->skeleton) {
        reason = std::string("the kernel refused the relay program: ") + std::strerror(errno);
        return nullptr;
    }
    program->sockets = bpf_map__fd(program->skeleton->maps.sockets);
    program->watched = bpf_map__fd(program->skeleton->maps.watched);
    program->links = bpf_map__fd(program->skeleton->maps.links);
    int verdict = bpf_program__fd(program->skeleton->progs.relay_verdict);
    if (bpf_prog_attach(verdict, program->watched, BPF_SK_SKB_STREAM_VERDICT, 0) != 0) {
        reason = std::string("the kernel refused to attach the relay program: ") + std::strerror(errno);
        return nullptr;
    }
    return std::shared_ptr<SocketJoin>(new SocketJoin(std::move(program)));
}

SocketJoin::SocketJoin(std::unique_ptr<Program> program) : program_(std::move(program)) {}
SocketJoin::~SocketJoin() = default;

JoinedPair SocketJoin::join(int first, int second, std::error_code& ec) {
    JoinedPair pair;
    pair.first = socketCookie(first, ec);
    if (ec) return {};
    pair.second = socketCookie(second, ec);
    if (ec) return {};
    // Links first: the program finds the peer of any socket it sees.
    Link a{pair.second, 0}, b{pair.first, 0};
    if (bpf_map_update_elem(program_->links, &pair.first, &a, BPF_ANY) != 0 ||
        bpf_map_update_elem(program_->links, &pair.second, &b, BPF_ANY) != 0) {
        ec = lastError();
        unjoin(pair);
        return {};
    }
    // Both become targets before either's bytes are redirected; bytes that arrive meanwhile
    // wait in the socket and go once it is watched.
    for (int map : {program_->sockets, program_->watched}) {
        for (auto [cookie, socket] : {std::pair{pair.first, first}, std::pair{pair.second, second}}) {
            std::uint64_t fd = static_cast<std::uint64_t>(socket);
            if (bpf_map_update_elem(map, &cookie, &fd, BPF_NOEXIST) != 0) {
                ec = lastError();
                unjoin(pair);
                return {};
            }
        }
    }
    passOnWaiting(first);
    passOnWaiting(second);
    ec = {};
    return pair;
}

JoinedBytes SocketJoin::unjoin(const JoinedPair& pair) {
    for (int map : {program_->watched, program_->sockets})
        for (auto cookie : {pair.first, pair.second}) bpf_map_delete_elem(map, &cookie);
    auto counts = bytes(pair);
    for (auto cookie : {pair.first, pair.second}) bpf_map_delete_elem(program_->links, &cookie);
    return counts;
}

JoinedBytes SocketJoin::bytes(const JoinedPair& pair) const {
    JoinedBytes counts;
    Link link{};
    if (bpf_map_lookup_elem(program_->links, &pair.first, &link) == 0) counts.fromFirst = link.bytes;
    if (bpf_map_lookup_elem(program_->links, &pair.second, &link) == 0) counts.fromSecond = link.bytes;
    return counts;
}

#else

struct SocketJoin::Program {};

std::shared_ptr<SocketJoin> SocketJoin::load(std::string& reason) {
    reason = "built without libbpf";
    return nullptr;
}

SocketJoin::SocketJoin(std::unique_ptr<Program> program) : program_(std::move(program)) {}
SocketJoin::~SocketJoin() = default;
JoinedPair SocketJoin::join(int, int, std::error_code& ec) {
    ec = std::make_error_code(std::errc::function_not_supported);
    return {};
}
JoinedBytes SocketJoin::unjoin(const JoinedPair&) { return {}; }
JoinedBytes SocketJoin::bytes(const JoinedPair&) const { return {}; }

#endif

}  // namespace kv::bpf
