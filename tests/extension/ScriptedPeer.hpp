#pragma once
// A TCP server on loopback that plays a fixed script to its first client: read an
// exact number of bytes, write given bytes, repeat; then keeps reading until the
// client closes. Everything read is kept, so tests see what the client sent.

#include "extension/NetTestSupport.hpp"

namespace kv::test {

struct ScriptStep {
    std::size_t read = 0;  // bytes to take from the client first
    Bytes write;           // then sent in one write
    bool close = false;    // then close the connection
};

class ScriptedPeer {
public:
    ScriptedPeer(asio::io_context& io, std::vector<ScriptStep> script)
        : acceptor_(io, {asio::ip::address_v4::loopback(), 0}), script_(std::move(script)) {
        asio::co_spawn(io, serve(), [this](std::exception_ptr) { finished_ = true; });
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    const Bytes& received() const { return received_; }
    bool finished() const { return finished_; }
    bool accepted() const { return accepted_; }

private:
    asio::awaitable<void> serve() {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        accepted_ = true;
        for (const auto& step : script_) {
            Bytes chunk(step.read);
            co_await asio::async_read(socket, asio::buffer(chunk), asio::use_awaitable);
            received_.insert(received_.end(), chunk.begin(), chunk.end());
            if (!step.write.empty()) co_await asio::async_write(socket, asio::buffer(step.write), asio::use_awaitable);
            if (step.close) co_return;
        }
        std::uint8_t data[1024];
        while (true) {
            std::size_t n = co_await socket.async_read_some(asio::buffer(data), asio::use_awaitable);
            received_.insert(received_.end(), data, data + n);
        }
    }

    asio::ip::tcp::acceptor acceptor_;
    std::vector<ScriptStep> script_;
    Bytes received_;
    bool accepted_ = false;
    bool finished_ = false;
};

}  // namespace kv::test
