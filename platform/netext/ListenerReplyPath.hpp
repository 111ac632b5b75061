#pragma once
// The reply path of a datagram the kernel sent to a plain listener instead of its resolver.

#include <memory>
#include <system_error>

#include <asio/ip/udp.hpp>

#include "platform/netext/Flow.hpp"

namespace kv::netext {

/// Answers go from the listener the datagram was sent to; the kernel shows them to the
/// application as from its resolver.
class ListenerReplyPath final : public DatagramReplyPath {
public:
    ListenerReplyPath(std::shared_ptr<asio::ip::udp::socket> listener, asio::ip::udp::endpoint application)
        : listener_(std::move(listener)), application_(std::move(application)) {}
    using DatagramReplyPath::send;
    std::error_code send(asio::const_buffer data, const asio::ip::udp::endpoint&) override {
        std::error_code ec;
        listener_->send_to(asio::buffer(data), application_, 0, ec);
        return ec;
    }

private:
    std::shared_ptr<asio::ip::udp::socket> listener_;
    asio::ip::udp::endpoint application_;
};

}  // namespace kv::netext
