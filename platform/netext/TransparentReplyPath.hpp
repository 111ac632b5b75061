#pragma once
// The reply path of a UDP flow that the kernel captured.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "platform/netext/Flow.hpp"

namespace kv::netext {

/// Answers reach the application from the server it asked: a socket bound (transparently) to
/// the server's address and connected to the application. The kernel then also delivers the
/// application's next datagrams to that server here, so each socket reads too. Until the
/// socket is connected it can also read other applications' datagrams to that server: those
/// go back to the host (`misdelivered`), which hands them to their sender's flow.
class TransparentReplyPath final : public DatagramReplyPath {
public:
    using DatagramReplyPath::send;
    using Misdelivered = std::function<void(const asio::ip::udp::endpoint& sender,
                                            const asio::ip::udp::endpoint& server, ByteBuffer data)>;

    TransparentReplyPath(NEAppProxyFlow::executor_type strand, asio::ip::udp::endpoint application,
                         Misdelivered misdelivered);

    void setFlow(std::weak_ptr<NEAppProxyUDPFlow> flow) { flow_ = std::move(flow); }

    std::error_code send(asio::const_buffer data, const asio::ip::udp::endpoint& from) override;
    /// Runs of datagrams from one server go out in one system call each (sendmmsg).
    std::error_code send(std::span<const Outgoing> datagrams) override;
    void close() override;

private:
    asio::ip::udp::socket* socketFor(const asio::ip::udp::endpoint& from, std::error_code& ec);
    static asio::awaitable<void> receive(std::shared_ptr<asio::ip::udp::socket> socket, asio::ip::udp::endpoint server,
                                         asio::ip::udp::endpoint application, std::weak_ptr<NEAppProxyUDPFlow> weakFlow,
                                         Misdelivered misdelivered);

    NEAppProxyFlow::executor_type strand_;
    asio::ip::udp::endpoint application_;
    Misdelivered misdelivered_;
    std::weak_ptr<NEAppProxyUDPFlow> flow_;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<asio::ip::udp::socket>> sockets_;
    std::set<asio::ip::udp::endpoint> rawOnly_;
};

}  // namespace kv::netext
