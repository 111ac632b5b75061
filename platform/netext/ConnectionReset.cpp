/*
 * Resets the TCP connections whose own end is one of the given endpoints, in one of two ways.
 * resetConnectionsTo first lets SocketDestroyer list the kernel's sockets and have the matching
 * ones destroyed. Where that gives no count, or the caller chose descriptors, resetOwnConnections
 * goes through /proc/self/fd and handles the sockets this process holds. Both ways select through
 * matches, so the listener's side of a connection is found and the peer learns of the end by the
 * reset. The reason the kernel's way was given up travels in `why` into the result's text.
 */
#include "platform/netext/ConnectionReset.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Netlink.hpp"

namespace kv::netext {

namespace {

bool matches(std::span<const asio::ip::tcp::endpoint> locals, const asio::ip::address& address, std::uint16_t port) {
    return std::any_of(locals.begin(), locals.end(), [&](const asio::ip::tcp::endpoint& local) {
        return local.port() == port && local.address() == address;
    });
}

std::optional<asio::ip::address> addressOf(int family, const __be32 words[4]) {
    if (family == AF_INET) {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), words, 4);
        return asio::ip::address_v4(bytes);
    }
    if (family == AF_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), words, 16);
        return asio::ip::address_v6(bytes);
    }
    return std::nullopt;
}

/// The kernel's sockets through sock_diag: a dump of the connections, then one destruction
/// each. Nothing (with `why`) where the kernel cannot destroy sockets.
class SocketDestroyer {
public:
    SocketDestroyer() : socket_(SOCK_DGRAM, NETLINK_SOCK_DIAG, std::chrono::seconds(1)) {}

    // Returns how many sockets the kernel destroyed, 0 where none matched. Nothing means that this
    // way failed and `why` says how, which sends the caller to the descriptors.
    std::optional<std::size_t> reset(std::span<const asio::ip::tcp::endpoint> locals, std::string& why) {
        if (!socket_) {
            why = std::string("no sock_diag socket: ") + std::strerror(errno);
            return std::nullopt;
        }
        std::size_t count = 0;
        for (int family : {AF_INET, AF_INET6}) {
            // The matches are collected first and destroyed after the dump has ended: both use the
            // one netlink socket, where a second request's answer would mix with the dump's.
            std::vector<inet_diag_sockid> found;
            if (!dump(family, locals, found, why)) return std::nullopt;
            for (const auto& id : found) {
                // EOPNOTSUPP (a kernel built without socket destruction) and missing rights would
                // meet the next socket as well, so they end the attempt. Another error concerns
                // this socket alone, which is just not counted.
                const int error = destroy(family, id);
                if (error == 0) {
                    ++count;
                } else if (error == EOPNOTSUPP || error == EPERM || error == EACCES) {
                    why = std::string("the kernel does not destroy sockets: ") + std::strerror(error);
                    return std::nullopt;
                }
                // ENOENT: it ended meanwhile.
            }
        }
        return count;
    }

private:
    // The request names no address or port, so the kernel reports the sockets of the whole family
    // in these states and the selection happens here, in the callback.
    bool dump(int family, std::span<const asio::ip::tcp::endpoint> locals, std::vector<inet_diag_sockid>& found,
              std::string& why) {
        inet_diag_req_v2 request{};
        request.sdiag_family = static_cast<std::uint8_t>(family);
        // One bit per state, at the state's number: leaving out 10, 6 and 7 gives 0xFFFFFB3F.
        // Without the first exclusion the listeners would match `locals` and be destroyed
        // themselves.
        request.sdiag_protocol = IPPROTO_TCP;
        // Every connection, those still in a listener's queue too; not the listeners.
        request.idiag_states = ~((1u << TCP_LISTEN) | (1u << TCP_TIME_WAIT) | (1u << TCP_CLOSE));
        kv::async::NetlinkRequest message(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP);
        message.payload(request);
        if (!socket_.send(message)) {
            why = std::string("sock_diag: ") + std::strerror(errno);
            return false;
        }
        const int error = socket_.answer([&](const kv::async::NetlinkMessage& reply) {
            const auto socket = reply.payload<inet_diag_msg>();
            if (reply.type != SOCK_DIAG_BY_FAMILY || !socket) return kv::async::NetlinkNext::more;
            const auto address = addressOf(socket->idiag_family, socket->id.idiag_src);
            // idiag_src is the socket's own end, in network order like its port. The whole id is
            // kept because destroy must hand it back unchanged.
            if (address && matches(locals, *address, ntohs(socket->id.idiag_sport))) found.push_back(socket->id);
            return kv::async::NetlinkNext::more;
        });
        if (error == 0) return true;
        why = std::string("sock_diag: ") + std::strerror(error);
        return false;
    }

    /// 0, or the kernel's error.
    int destroy(int family, const inet_diag_sockid& id) {
        inet_diag_req_v2 request{};
        request.sdiag_family = static_cast<std::uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = ~0u;
        request.id = id;
        // NLM_F_ACK makes the kernel answer success too; without it acknowledgement() would have
        // nothing to read after a destruction that worked.
        kv::async::NetlinkRequest message(SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK);
        message.payload(request);
        if (!socket_.send(message)) return errno;
        return socket_.acknowledgement();
    }

    kv::async::NetlinkSocket socket_;
};

std::optional<asio::ip::tcp::endpoint> localEndpoint(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        // asio's integer constructor wants host order, hence ntohl; the IPv6 branch below copies
        // bytes and needs no swap.
        return asio::ip::tcp::endpoint(asio::ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        return asio::ip::tcp::endpoint(asio::ip::address_v6(bytes), ntohs(in6.sin6_port));
    }
    return std::nullopt;
}

// -1 also stands for a descriptor that is no socket. It equals neither IPPROTO_TCP nor 1, so the
// callers compare the result without a check of their own.
int socketOption(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
    return value;
}

void resetAndClose(kv::UniqueFd socket) {
    // Lingering switched on with a time of 0 makes the close at the end of this function send a
    // reset and drop unsent data, instead of the ordinary FIN.
    const linger abort{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

/// This process's descriptors: connected sockets of a listener's address are disconnected (a
/// reset to the peer, an error to whoever waits on them), and what waits in a listener's queue
/// is accepted and reset. Another descriptor that took a closed one's number meanwhile is
/// touched only if it is such a connection too.
std::size_t resetOwnConnections(std::span<const asio::ip::tcp::endpoint> locals) {
    // The numbers are gathered before any socket is touched, because accepting and closing below
    // changes the very directory being read.
    std::vector<int> candidates;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            int fd = -1;
            const std::string_view name(entry->d_name);
            auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
            // The whole name must be a number, which drops "." and "..". The directory's own
            // descriptor is left out, as closedir ends it before the second loop.
            if (ec == std::errc() && end == name.data() + name.size() && fd != own) candidates.push_back(fd);
        }
        ::closedir(dir);
    }
    std::size_t count = 0;
    for (int fd : candidates) {
        if (socketOption(fd, SO_PROTOCOL) != IPPROTO_TCP) continue;
        const auto local = localEndpoint(fd);
        if (!local || !matches(locals, local->address(), local->port())) continue;
        if (socketOption(fd, SO_ACCEPTCONN) == 1) {
            // Only a listener that does not block: another thread may take the last one first.
            if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) continue;
            // Ends at the first accept4 that gives no descriptor, which with an empty queue is
            // EAGAIN. On a blocking listener that call would hang instead.
            for (kv::UniqueFd accepted; (accepted = kv::UniqueFd(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)));) {
                resetAndClose(std::move(accepted));
                ++count;
            }
            continue;
        }
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        // Connecting to AF_UNSPEC disconnects the socket but leaves the descriptor open. Closing
        // it here would free the number while its owner still uses it, and the owner's later close
        // could hit a stranger.
        if (::connect(fd, &unspecified, sizeof unspecified) == 0) ++count;
    }
    return count;
}

}  // namespace

// An empty `locals` returns a count of 0 and an empty `how`, with neither way tried.
ConnectionReset resetConnectionsTo(std::span<const asio::ip::tcp::endpoint> locals, ResetMethod method) {
    ConnectionReset result;
    if (locals.empty()) return result;
    std::string why = "asked for";
    if (method == ResetMethod::kernel) {
        // On failure `why` replaces "asked for", so the text becomes, for example, "this process
        // (the kernel does not destroy sockets: Operation not permitted)".
        if (auto count = SocketDestroyer().reset(locals, why)) {
            result.reset = *count;
            result.how = "the kernel";
            return result;
        }
    }
    result.reset = resetOwnConnections(locals);
    result.how = "this process (" + why + ")";
    return result;
}

}  // namespace kv::netext
