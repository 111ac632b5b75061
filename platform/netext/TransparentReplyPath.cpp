/*
 * Sends a server's UDP answers to the application from the server's own address, and reads what
 * the application sends to that server on the same sockets. Each server address gets a socket on
 * its first answer, kept in sockets_ for the next ones; an address already in use on this machine
 * is noted in rawOnly_ and answered with raw datagrams. Each new socket starts a coroutine that
 * passes datagrams to the flow or, for other senders, to the misdelivered callback. The coroutine
 * copies the weak flow pointer when it starts, so setFlow must come before the first send.
 */
#include "platform/netext/TransparentReplyPath.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/netext/detail/HostLog.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/RawDatagram.hpp"
#include "platform/netext/SocketMark.hpp"
#include "platform/netext/detail/DatagramBatch.hpp"
#include "platform/netext/detail/FlowAccess.hpp"

namespace kv::netext {

using detail::log;

namespace {
using detail::log;
}  // namespace

TransparentReplyPath::TransparentReplyPath(NEAppProxyFlow::executor_type strand, asio::ip::udp::endpoint application,
                                           Misdelivered misdelivered)
    : strand_(std::move(strand)), application_(application), misdelivered_(std::move(misdelivered)) {}

std::error_code TransparentReplyPath::send(asio::const_buffer data, const asio::ip::udp::endpoint& from) {
    std::error_code ec;
    if (rawOnly_.contains(from)) return sendRawDatagram(data, from, application_);
    auto* socket = socketFor(from, ec);
    if (ec == asio::error::address_in_use) {
        // A local socket holds the server's address and port (a resolver on this machine).
        rawOnly_.insert(from);
        return sendRawDatagram(data, from, application_);
    }
    if (!socket) return ec;
    socket->send(asio::buffer(data), 0, ec);
    return ec;
}

std::error_code TransparentReplyPath::send(std::span<const Outgoing> datagrams) {
    std::error_code first;
    auto note = [&first](const std::error_code& ec) {
        if (ec && !first) first = ec;
    };
    constexpr std::size_t kAtOnce = 64;
    std::array<mmsghdr, kAtOnce> headers;
    std::array<iovec, kAtOnce> vectors;
    std::size_t i = 0;
    while (i < datagrams.size()) {
        const auto from = datagrams[i].from;
        // Only neighbours are joined, which keeps the order: servers A, A, B, A make three runs of
        // two, one and one.
        std::size_t end = i + 1;
        while (end < datagrams.size() && datagrams[end].from == from) ++end;
        std::error_code ec;
        auto* socket = rawOnly_.contains(from) ? nullptr : socketFor(from, ec);
        if (!socket) {
            // The single send goes raw or meets the same socket error again and returns it, so ec
            // needs no note of its own here.
            for (; i < end; ++i) note(send(datagrams[i].data, from));
            continue;
        }
        while (i < end) {
            // A run of 150 datagrams goes out as 64, 64 and 22.
            const std::size_t count = std::min(end - i, kAtOnce);
            for (std::size_t k = 0; k < count; ++k) {
                const auto& data = datagrams[i + k].data;
                vectors[k] = {const_cast<void*>(data.data()), data.size()};
                headers[k] = {};
                headers[k].msg_hdr.msg_iov = &vectors[k];
                headers[k].msg_hdr.msg_iovlen = 1;
            }
            int sent = ::sendmmsg(socket->native_handle(), headers.data(), static_cast<unsigned>(count), 0);
            if (sent > 0) {
                // The kernel may take fewer than offered: after 10 of 64 the next call begins with
                // the eleventh, and an error of that one shows up then.
                i += static_cast<std::size_t>(sent);
                continue;
            }
            // The first of them failed: it is reported and the rest are still tried.
            note(sent < 0 ? std::error_code(errno, asio::error::get_system_category())
                          : std::error_code(asio::error::would_block));
            ++i;
        }
    }
    return first;
}

void TransparentReplyPath::close() {
    // Closing ends the pending receives. Their coroutines hold the sockets by shared pointer, so
    // clearing the map does not destroy a socket still in use.
    for (auto& [from, socket] : sockets_) {
        std::error_code ignored;
        socket->close(ignored);
    }
    sockets_.clear();
}

asio::ip::udp::socket* TransparentReplyPath::socketFor(const asio::ip::udp::endpoint& from, std::error_code& ec) {
    if (auto found = sockets_.find(from); found != sockets_.end()) return found->second.get();
    // One socket cannot be bound to an IPv6 server and connected to an IPv4 application, or the
    // reverse.
    if (from.protocol() != application_.protocol()) {
        ec = asio::error::address_family_not_supported;
        return nullptr;
    }
    auto socket = std::make_shared<asio::ip::udp::socket>(strand_);
    const bool v6 = from.protocol() == asio::ip::udp::v6();
    int on = 1;
    socket->open(from.protocol(), ec);
    // Must precede bind: without the transparent option the kernel refuses an address that is not
    // this machine's.
    if (!ec && ::setsockopt(socket->native_handle(), v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT,
                            &on, sizeof on) != 0)
        ec = std::error_code(errno, std::system_category());
    if (!ec) socket->set_option(asio::socket_base::reuse_address(true), ec);
    // Marked before it is bound and connected, so that no answer leaves without the mark and is
    // captured again.
    if (!ec) ec = markSocket(*socket);
    if (!ec) socket->bind(from, ec);
    if (!ec) socket->connect(application_, ec);
    if (!ec) socket->non_blocking(true, ec);
    // A failed socket is not kept, so the next datagram from this server tries afresh.
    if (ec) return nullptr;
    kv::async::spawn(strand_, receive(socket, from, application_, flow_, misdelivered_), "capture: UDP reply socket",
                     log());
    return sockets_.emplace(from, std::move(socket)).first->second.get();
}

// Static, with its arguments by value, because the coroutine can outlive the reply path; the weak
// pointer keeps it from holding the flow alive.
asio::awaitable<void> TransparentReplyPath::receive(std::shared_ptr<asio::ip::udp::socket> socket,
                                                    asio::ip::udp::endpoint server, asio::ip::udp::endpoint application,
                                                    std::weak_ptr<NEAppProxyUDPFlow> weakFlow,
                                                    Misdelivered misdelivered) {
    // Connection refused: an earlier answer found no listener.
    auto ends = [](const std::error_code& ec) { return ec != asio::error::connection_refused; };
    auto deliver = [&](detail::DatagramBatch& batch, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            auto sender = detail::endpointFrom<asio::ip::udp::endpoint>(batch.source(i));
            if (!sender) continue;
            if (*sender != application) {
                // Read before the socket was connected: another application's datagram.
                if (misdelivered) misdelivered(*sender, server, batch.copy(i));
                continue;
            }
            // Checked for each datagram, since the flow can end in the middle of a batch; false
            // then stops the receiving.
            auto flow = weakFlow.lock();
            if (!flow || flow->hasEnded()) return false;
            detail::FlowAccess::deliver(*flow, batch.copy(i), server);
        }
        return true;
    };
    auto receiving = detail::receiveBatches(*socket, false, ends, deliver);
    co_await std::move(receiving);
}

}  // namespace kv::netext
