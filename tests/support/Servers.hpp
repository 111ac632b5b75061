#pragma once
// Small servers for tests: a TCP echo server, an HTTP echo server, a DNS server with one
// fixed answer and a peer that plays a script. They run on the io_context they are given;
// destroy them on that context's thread or after it has stopped.

#include "platform/async/UseTuple.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kv::testing {

using kv::async::useTuple;

/// A loopback TCP port that was free a moment ago (the caller binds it soon after).
std::uint16_t freeLoopbackPort();

/// A DNS answer to `query` (header and question kept) with one A record; empty for a
/// query too short to answer.
std::vector<std::uint8_t> dnsAnswer(const std::vector<std::uint8_t>& query, std::array<std::uint8_t, 4> address);
/// The same with one A record for each of `addresses`.
std::vector<std::uint8_t> dnsAnswer(const std::vector<std::uint8_t>& query,
                                    const std::vector<std::array<std::uint8_t, 4>>& addresses);

/// TCP server that hands every connection it accepts to `serve`, on its io_context.
class TcpServer {
public:
    using Serve = asio::awaitable<void> (*)(asio::ip::tcp::socket);
    TcpServer(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, Serve serve);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
    std::uint16_t port() const { return endpoint_.port(); }
    /// Connections accepted so far.
    std::size_t connections() const { return connections_.load(); }
    /// Stops accepting; connections already open go on.
    void close();

private:
    asio::awaitable<void> accept(Serve serve);

    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::endpoint endpoint_;
    std::atomic<std::size_t> connections_{0};
};

/// Echoes every connection's bytes; when the client ends its side, it ends its own (an
/// orderly end).
class EchoServer : public TcpServer {
public:
    explicit EchoServer(asio::io_context& io,
                        const asio::ip::tcp::endpoint& endpoint = {asio::ip::address_v4::loopback(), 0});
};

/// HTTP server that answers every request with its body.
class HttpEchoServer : public TcpServer {
public:
    HttpEchoServer(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint);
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

/// UDP DNS server that answers by name: an A record for a name in `answers`, no records for
/// its other types, nothing at all for a name in `silent` (a black hole: the asker waits out
/// its time-outs) and "no such name" for any other.
class NamedDnsServer {
public:
    NamedDnsServer(asio::io_context& io, const asio::ip::udp::endpoint& endpoint,
                   std::multimap<std::string, std::array<std::uint8_t, 4>> answers, std::set<std::string> silent);
    ~NamedDnsServer();
    NamedDnsServer(const NamedDnsServer&) = delete;
    NamedDnsServer& operator=(const NamedDnsServer&) = delete;

    asio::ip::udp::endpoint endpoint() const { return endpoint_; }
    /// Queries for silent names so far (any thread).
    std::size_t unanswered() const { return unanswered_.load(); }

private:
    asio::awaitable<void> serve();

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint endpoint_;
    std::multimap<std::string, std::array<std::uint8_t, 4>> answers_;  // a name may have several
    std::set<std::string> silent_;
    std::atomic<std::size_t> unanswered_{0};
};

/// One turn of a ScriptedPeer: read exactly `read` bytes, then send `write` in one
/// write, then close when `close` is set.
struct ScriptStep {
    std::size_t read = 0;
    std::vector<std::uint8_t> write;
    bool close = false;
};

/// TCP server on loopback that plays a fixed script to its first client, then keeps
/// reading until the client ends. Everything read is kept, so tests see what the client
/// sent. The accessors are for the thread that runs the io_context.
class ScriptedPeer {
public:
    ScriptedPeer(asio::io_context& io, std::vector<ScriptStep> script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::vector<std::uint8_t>& received() const { return state_->received; }
    /// Whether the script has ended (played out and the client gone, or failed).
    bool finished() const { return state_->finished; }
    bool accepted() const { return state_->accepted; }

private:
    struct State {
        explicit State(asio::io_context& io) : acceptor(io, {asio::ip::address_v4::loopback(), 0}), socket(io) {}
        asio::ip::tcp::acceptor acceptor;
        asio::ip::tcp::socket socket;
        std::vector<ScriptStep> script;
        std::vector<std::uint8_t> received;
        bool accepted = false;
        bool finished = false;
    };
    static asio::awaitable<void> serve(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::uint16_t port_;
};

}  // namespace kv::testing
