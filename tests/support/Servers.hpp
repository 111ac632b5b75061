#pragma once
// Small servers for tests: an HTTP echo server and a DNS server with one fixed answer.
// Both run on the io_context they are given; destroy them on that context's thread or
// after it has stopped.

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace kv::testing {

inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

/// A DNS answer to `query` (header and question kept) with one A record; empty for a
/// query too short to answer.
std::vector<std::uint8_t> dnsAnswer(const std::vector<std::uint8_t>& query, std::array<std::uint8_t, 4> address);

/// HTTP server that answers every request with its body.
class HttpEchoServer {
public:
    HttpEchoServer(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint);
    ~HttpEchoServer();
    HttpEchoServer(const HttpEchoServer&) = delete;
    HttpEchoServer& operator=(const HttpEchoServer&) = delete;

    void close();
    std::size_t connections() const { return connections_.load(); }

private:
    asio::awaitable<void> accept();

    asio::ip::tcp::acceptor acceptor_;
    std::atomic<std::size_t> connections_{0};
};

/// UDP server that answers DNS queries with one A record.
class DnsServer {
public:
    DnsServer(asio::io_context& io, const asio::ip::udp::endpoint& endpoint, std::array<std::uint8_t, 4> address);
    ~DnsServer();
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

private:
    asio::awaitable<void> serve();

    asio::ip::udp::socket socket_;
    std::array<std::uint8_t, 4> address_;
};

}  // namespace kv::testing
