#pragma once
// Receiving datagrams in batches: the capture sockets and the reply sockets of UDP flows.

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/async/UseTuple.hpp"
#include "platform/netext/Flow.hpp"

namespace kv::netext::detail {

using kv::async::useTuple;

template <class Endpoint>
std::optional<Endpoint> endpointFrom(const sockaddr_storage& storage) {
    Endpoint endpoint;
    if (storage.ss_family == AF_INET) {
        std::memcpy(endpoint.data(), &storage, sizeof(sockaddr_in));
    } else if (storage.ss_family == AF_INET6) {
        std::memcpy(endpoint.data(), &storage, sizeof(sockaddr_in6));
    } else {
        return std::nullopt;
    }
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        endpoint.address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
    return endpoint;
}

/// Datagrams taken from a non-blocking socket in one system call (recvmmsg), each in its own
/// slot of a per-thread buffer: the pages a small datagram leaves untouched take no memory.
class DatagramBatch {
public:
    static constexpr unsigned kCount = 16;
    /// What a captured datagram (a DNS query) grows by when it is answered in its own buffer:
    /// one address record.
    static constexpr std::size_t kAnswerRoom = 16;
    static constexpr std::size_t kSlot = 65536;
    static constexpr std::size_t kControl = CMSG_SPACE(sizeof(sockaddr_in6)) + 64;

    static DatagramBatch& forThisThread() {
        thread_local DatagramBatch batch;
        return batch;
    }

    /// The number received; 0 with `ec` would_block when none waits, or with the system's error.
    unsigned receive(int fd, bool withControl, std::error_code& ec) {
        for (unsigned i = 0; i < kCount; ++i) {
            vectors_[i] = {data_.get() + i * kSlot, kSlot};
            auto& header = headers_[i].msg_hdr;
            header = {};
            header.msg_name = &sources_[i];
            header.msg_namelen = sizeof(sockaddr_storage);
            header.msg_iov = &vectors_[i];
            header.msg_iovlen = 1;
            if (withControl) {
                header.msg_control = control_[i].data();
                header.msg_controllen = kControl;
            }
            headers_[i].msg_len = 0;
        }
        int n = ::recvmmsg(fd, headers_.data(), kCount, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            ec = errno == EAGAIN || errno == EWOULDBLOCK ? std::error_code(asio::error::would_block)
                                                         : std::error_code(errno, asio::error::get_system_category());
            return 0;
        }
        ec.clear();
        return static_cast<unsigned>(n);
    }

    /// Datagram `i` in a buffer of its own, with room to grow by kAnswerRoom in place.
    ByteBuffer copy(unsigned i) const {
        const auto* begin = data_.get() + i * kSlot;
        ByteBuffer bytes;
        bytes.reserve(headers_[i].msg_len + kAnswerRoom);
        bytes.assign(begin, begin + headers_[i].msg_len);
        return bytes;
    }
    const sockaddr_storage& source(unsigned i) const { return sources_[i]; }
    msghdr& header(unsigned i) { return headers_[i].msg_hdr; }

private:
    DatagramBatch() = default;
    std::unique_ptr<std::uint8_t[]> data_ = std::make_unique_for_overwrite<std::uint8_t[]>(kCount * kSlot);
    std::array<mmsghdr, kCount> headers_{};
    std::array<iovec, kCount> vectors_{};
    std::array<sockaddr_storage, kCount> sources_{};
    struct alignas(cmsghdr) Control : std::array<char, kControl> {};
    std::array<Control, kCount> control_{};
};

/// Datagrams a socket takes in one turn before others run.
inline constexpr unsigned kDatagramsPerTurn = 64;

/// Receives what comes on `socket` in batches (with each datagram's original destination when
/// `withOrigin`) and gives each batch to `handle`, which answers false to end the loop. An
/// error for which `ends` answers true ends it; after any other the loop waits again.
///
/// The socket is drained before each wait, and the wait is a readiness wait, not a peek: asio
/// re-arms the descriptor as it queues the wait (EPOLL_CTL_MOD), so a datagram that came after
/// the last receive still wakes it, whatever thread runs the loop; a peek's speculative receive
/// failed on every wake and cost a system call more. The first drain takes what came before
/// the loop started.
template <class Ends, class Handle>
asio::awaitable<void> receiveBatches(asio::ip::udp::socket& socket, bool withOrigin, Ends ends, Handle handle) {
    for (;;) {
        for (unsigned taken = 0;;) {
            if (taken >= kDatagramsPerTurn) {
                taken = 0;
                auto yielding = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                co_await std::move(yielding);
                if (!socket.is_open()) co_return;
            }
            std::error_code ec;
            auto& batch = DatagramBatch::forThisThread();
            unsigned n = batch.receive(socket.native_handle(), withOrigin, ec);
            if (ec == asio::error::would_block) break;
            if (ec) {
                if (ends(ec)) co_return;
                break;
            }
            taken += n;
            if (!handle(batch, n)) co_return;
            if (n < DatagramBatch::kCount) break;  // none left for now
        }
        auto waiting = socket.async_wait(asio::socket_base::wait_read, useTuple);
        auto [ec] = co_await std::move(waiting);
        if (!socket.is_open() || (ec && ends(ec))) co_return;
    }
}

}  // namespace kv::netext::detail
