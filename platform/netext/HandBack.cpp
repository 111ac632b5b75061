#include "platform/netext/HandBack.hpp"

#include <array>
#include <cerrno>
#include <map>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <unistd.h>

#include "platform/async/UseTuple.hpp"
#include "platform/netext/detail/HostLog.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/DatagramIO.hpp"
#include "platform/netext/SocketMark.hpp"

namespace kv::netext {

namespace {

using asio::experimental::awaitable_operators::operator&&;
using kv::async::useTuple;

using detail::log;

void reset(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    if (!socket.is_open()) return;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    explicit Pipe(std::size_t size) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
        read.reset(fds[0]);
        write.reset(fds[1]);
        ::fcntl(write.get(), F_SETPIPE_SZ, static_cast<int>(size));  // best effort
    }
    bool valid() const { return static_cast<bool>(read); }
};

class SpliceRelay : public std::enable_shared_from_this<SpliceRelay> {
public:
    SpliceRelay(asio::ip::tcp::socket application, asio::ip::tcp::endpoint destination, HandBackOptions options)
        : application_(std::move(application)),
          upstream_(application_.get_executor()),
          destination_(destination),
          options_(options),
          toUpstream_(options.pipeSize),
          toApplication_(options.pipeSize) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        if (!toUpstream_.valid() || !toApplication_.valid()) {
            KV_ERROR(log(), "hand-back: no pipe for " + destinationText() + ": " + std::strerror(errno));
            co_return reset(application_);
        }
        std::error_code ec;
        upstream_.open(destination_.protocol(), ec);
        if (!ec) {
            auto markError = markSocket(upstream_);
            if (markError && options_.requireMark) ec = markError;
        }
        if (ec) {
            KV_ERROR(log(), "hand-back: outgoing socket for " + destinationText() + ": " + ec.message());
            co_return reset(application_);
        }
        auto connecting =
            kv::async::withTimeout(upstream_.async_connect(destination_, useTuple), options_.connectTimeout);
        auto result = co_await std::move(connecting);
        // The application's connect has already succeeded: the reset is all it learns.
        if (!result) {
            KV_WARNING(log(), fmt::format("hand-back: {} did not answer within {} ms; the application's connection "
                                          "is reset",
                                          destinationText(), options_.connectTimeout.count()));
            reset(upstream_);
            co_return reset(application_);
        }
        if (auto [connectError] = *result; connectError) {
            KV_INFO(log(), "hand-back: connecting to " + destinationText() + " failed (" + connectError.message() +
                               "); the application's connection is reset");
            reset(upstream_);
            co_return reset(application_);
        }
        for (auto* socket : {&application_, &upstream_}) {
            socket->non_blocking(true, ec);
            socket->set_option(asio::ip::tcp::no_delay(true), ec);
        }
        co_await (pump(application_, upstream_, toUpstream_) && pump(upstream_, application_, toApplication_));
        application_.close(ec);
        upstream_.close(ec);
    }

private:
    std::string destinationText() const {
        return destination_.address().to_string() + ":" + std::to_string(destination_.port());
    }

    /// Moves bytes from `in` to `out` through the kernel until `in` ends; the end is passed on
    /// as a half-close, an error resets both sides.
    asio::awaitable<void> pump(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out, Pipe& pipe) {
        for (;;) {
            if (failed_ || !in.is_open() || !out.is_open()) co_return;
            ssize_t n = ::splice(in.native_handle(), nullptr, pipe.write.get(), nullptr, options_.pipeSize,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                auto pending = static_cast<std::size_t>(n);
                while (pending > 0) {
                    ssize_t m = ::splice(pipe.read.get(), nullptr, out.native_handle(), nullptr, pending,
                                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                    if (m > 0) {
                        pending -= static_cast<std::size_t>(m);
                    } else if (m < 0 && errno == EAGAIN) {
                        auto [ec] = co_await out.async_wait(asio::socket_base::wait_write, useTuple);
                        if (ec || failed_) co_return fail();
                    } else if (m < 0 && errno == EINTR) {
                        continue;
                    } else {
                        co_return fail();
                    }
                }
            } else if (n == 0) {
                std::error_code ignored;
                out.shutdown(asio::socket_base::shutdown_send, ignored);
                co_return;
            } else if (errno == EAGAIN) {
                auto [ec] = co_await in.async_wait(asio::socket_base::wait_read, useTuple);
                if (ec) co_return fail();
            } else if (errno != EINTR) {
                co_return fail();
            }
        }
    }

    void fail() {
        if (failed_) return;
        failed_ = true;
        reset(application_);
        reset(upstream_);
    }

    asio::ip::tcp::socket application_;
    asio::ip::tcp::socket upstream_;
    asio::ip::tcp::endpoint destination_;
    HandBackOptions options_;
    Pipe toUpstream_;
    Pipe toApplication_;
    bool failed_ = false;
};

class DatagramRelay : public std::enable_shared_from_this<DatagramRelay> {
public:
    DatagramRelay(std::shared_ptr<NEAppProxyUDPFlow> flow, HandBackOptions options)
        : flow_(std::move(flow)), options_(options) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        if (auto [ec] = co_await flow_->open(useTuple); ec) co_return;
        for (;;) {
            auto [ec, datagrams] = co_await flow_->readDatagrams(useTuple);
            if (ec || datagrams.empty()) break;
            for (auto& datagram : datagrams) {
                auto target = parseHostEndpoint(datagram.endpoint);
                if (!target) continue;
                auto* upstream = upstreamFor(*target);
                if (!upstream) continue;
                std::error_code sendError;
                upstream->send(asio::buffer(datagram.data), 0, sendError);  // UDP: a full buffer drops
            }
        }
        for (auto& [target, socket] : upstreams_) {
            std::error_code ignored;
            socket->close(ignored);
        }
        flow_->closeReadWithError();
        flow_->closeWriteWithError();
    }

private:
    asio::ip::udp::socket* upstreamFor(const asio::ip::udp::endpoint& target) {
        auto found = upstreams_.find(target);
        if (found != upstreams_.end()) return found->second.get();
        auto socket = std::make_shared<asio::ip::udp::socket>(flow_->executor());
        std::error_code ec;
        socket->open(target.protocol(), ec);
        if (!ec) {
            auto markError = markSocket(*socket);
            if (markError && options_.requireMark) ec = markError;
        }
        if (!ec) socket->connect(target, ec);
        if (!ec) socket->non_blocking(true, ec);
        if (ec) {
            KV_DEBUG(log(), "hand-back: UDP socket to " + target.address().to_string() + ": " + ec.message());
            return nullptr;
        }
        kv::async::spawn(flow_->executor(), answers(socket, target), "hand-back: UDP answers", log());
        return upstreams_.emplace(target, socket).first->second.get();
    }

    asio::awaitable<void> answers(std::shared_ptr<asio::ip::udp::socket> socket, asio::ip::udp::endpoint from) {
        auto self = shared_from_this();
        const auto endpoint = makeHostEndpoint(from.address(), from.port());
        for (;;) {
            auto [waitError] = co_await socket->async_wait(asio::socket_base::wait_read, useTuple);
            if (waitError || !socket->is_open() || flow_->hasEnded()) co_return;
            std::error_code ec;
            auto data = receiveDatagram(*socket, ec);
            if (ec) continue;  // nothing yet, or ICMP errors on a connected socket: nothing to pass on
            std::vector<NEDatagram> answer;
            answer.push_back({std::move(data), endpoint});
            auto [writeError] = co_await flow_->writeDatagrams(std::move(answer), useTuple);
            if (writeError && flow_->hasEnded()) co_return;
        }
    }

    std::shared_ptr<NEAppProxyUDPFlow> flow_;
    HandBackOptions options_;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<asio::ip::udp::socket>> upstreams_;
};

}  // namespace

void startTCPHandBack(asio::ip::tcp::socket application, asio::ip::tcp::endpoint destination,
                      const HandBackOptions& options) {
    auto executor = application.get_executor();
    auto relay = std::make_shared<SpliceRelay>(std::move(application), destination, options);
    kv::async::spawn(executor, relay->run(), "hand-back: TCP relay", log());
}

void startUDPHandBack(std::shared_ptr<NEAppProxyUDPFlow> flow, const HandBackOptions& options) {
    auto executor = flow->executor();
    auto relay = std::make_shared<DatagramRelay>(std::move(flow), options);
    kv::async::spawn(executor, relay->run(), "hand-back: UDP relay", log());
}

}  // namespace kv::netext
