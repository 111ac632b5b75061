/*
 * Runs small TCP and UDP peers for tests as coroutines on the io_context the caller passes in.
 * Each server's constructor binds its socket and spawns a loop, so the port is taken at once, but
 * clients are answered only while the context runs. The loops of TcpServer and the DNS servers use
 * the object itself; its destructor closes the socket, which cancels the pending wait and ends the
 * loop. Accepted connections move into coroutines of their own and may outlive a TcpServer, while
 * ScriptedPeer shares its state with its coroutine.
 */
#include "tests/support/Servers.hpp"

#include <cctype>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <string>

namespace kv::testing {

namespace {

asio::awaitable<void> serveEcho(asio::ip::tcp::socket socket) {
    std::vector<char> buffer(16384);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), useTuple);
        if (ec) break;
        auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), useTuple);
        if (writeError) co_return;
    }
    // Reached when reading has ended, with every echo already written. Errors are ignored because
    // the client may be gone.
    std::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> serveHttpEcho(asio::ip::tcp::socket socket) {
    std::string data;
    auto [ec, headerEnd] = co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", useTuple);
    if (ec) co_return;
    std::size_t length = 0;
    // Only these two spellings are recognised; either is 16 characters long with its space.
    // Without a match inside the header the length stays 0 and the reply has an empty body.
    auto header = data.find("Content-Length: ");
    if (header == std::string::npos) header = data.find("content-length: ");
    if (header != std::string::npos && header < headerEnd) length = std::stoul(data.substr(header + 16));
    // async_read_until may have read past the header. With headerEnd 60, length 10 and 64 bytes in
    // data, 4 body bytes are already there and just 6 are still to be read.
    if (data.size() < headerEnd + length) {
        auto missing = headerEnd + length - data.size();
        auto [readError, n] =
            co_await asio::async_read(socket, asio::dynamic_buffer(data), asio::transfer_exactly(missing), useTuple);
        if (readError) co_return;
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                        "\r\nConnection: close\r\n\r\n" + data.substr(headerEnd, length);
    co_await asio::async_write(socket, asio::buffer(reply), useTuple);
    std::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace

std::uint16_t freeLoopbackPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

std::vector<std::uint8_t> dnsAnswer(const std::vector<std::uint8_t>& query, std::array<std::uint8_t, 4> address) {
    return dnsAnswer(query, std::vector<std::array<std::uint8_t, 4>>{address});
}

// Turns a copy of the header and first question into a response. The question's type is not looked
// at, so a caller that cares checks it first, as NamedDnsServer does.
std::vector<std::uint8_t> dnsAnswer(const std::vector<std::uint8_t>& query,
                                    const std::vector<std::array<std::uint8_t, 4>>& addresses) {
    if (query.size() < 12) return {};
    // Walks the labels, each a length byte and its text. For "a.bc", stored as 1 a 2 b c 0, end
    // goes 12, 14, 17 and then 22; a name cut short ends beyond the query and is refused.
    std::size_t end = 12;
    while (end < query.size() && query[end] != 0) end += query[end] + 1u;
    end += 5;  // zero label, type, class
    if (end > query.size()) return {};
    // Anything after the question is dropped, so the record counts are rewritten below. The
    // query's id stays in the first two bytes for the asker to match.
    std::vector<std::uint8_t> answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
    answer[2] = 0x81;
    answer[3] = 0x80;
    answer[6] = 0, answer[7] = static_cast<std::uint8_t>(addresses.size());
    answer[8] = answer[9] = 0;    // no authority
    answer[10] = answer[11] = 0;  // no additional
    for (const auto& address : addresses) {
        // 0xC0 0x0C points back to offset 12, the question's name; then come type A, class IN, a
        // lifetime of 60 seconds and an address length of 4.
        const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        answer.insert(answer.end(), std::begin(record), std::end(record));
        answer.insert(answer.end(), address.begin(), address.end());
    }
    return answer;
}

// The endpoint is read back after binding, so a requested port 0 becomes the real one.
TcpServer::TcpServer(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, Serve serve)
    : acceptor_(io, endpoint), endpoint_(acceptor_.local_endpoint()) {
    asio::co_spawn(io, accept(serve), asio::detached);
}

TcpServer::~TcpServer() { close(); }

void TcpServer::close() {
    std::error_code ignored;
    acceptor_.close(ignored);
}

asio::awaitable<void> TcpServer::accept(Serve serve) {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
        // Closing the acceptor arrives here as an error. The server may be destroyed by then, so
        // no member is touched.
        if (ec) co_return;
        ++connections_;
        asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

EchoServer::EchoServer(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint)
    : TcpServer(io, endpoint, serveEcho) {}

HttpEchoServer::HttpEchoServer(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint)
    : TcpServer(io, endpoint, serveHttpEcho) {}

DnsServer::DnsServer(asio::io_context& io, const asio::ip::udp::endpoint& endpoint, std::array<std::uint8_t, 4> address)
    : socket_(io, endpoint), address_(address) {
    asio::co_spawn(io, serve(), asio::detached);
}

DnsServer::~DnsServer() {
    std::error_code ignored;
    socket_.close(ignored);
}

asio::awaitable<void> DnsServer::serve() {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        asio::ip::udp::endpoint from;
        auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, useTuple);
        // The abort is tested first: after the destructor's close the object may be gone, and the
        // short circuit keeps socket_ from being read.
        if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
        if (ec) continue;
        auto answer = dnsAnswer({buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)}, address_);
        co_await socket_.async_send_to(asio::buffer(answer), from, useTuple);
    }
}

// serve() looks names up in lower case, dotted and without a final dot, so the keys of answers and
// silent must be written that way.
NamedDnsServer::NamedDnsServer(asio::io_context& io, const asio::ip::udp::endpoint& endpoint,
                               std::multimap<std::string, std::array<std::uint8_t, 4>> answers,
                               std::set<std::string> silent)
    : socket_(io, endpoint),
      endpoint_(socket_.local_endpoint()),
      answers_(std::move(answers)),
      silent_(std::move(silent)) {
    asio::co_spawn(io, serve(), asio::detached);
}

NamedDnsServer::~NamedDnsServer() {
    std::error_code ignored;
    socket_.close(ignored);
}

asio::awaitable<void> NamedDnsServer::serve() {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        asio::ip::udp::endpoint from;
        auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, useTuple);
        if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
        if (ec || n < 12) continue;
        std::vector<std::uint8_t> query(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        // The question's name, lower-case and dotted; its type after it.
        std::string name;
        std::size_t at = 12;
        while (at < query.size() && query[at] != 0 && query[at] < 64 && at + 1 + query[at] <= query.size()) {
            if (!name.empty()) name += '.';
            for (std::size_t i = 0; i < query[at]; ++i) name += static_cast<char>(std::tolower(query[at + 1 + i]));
            at += 1u + query[at];
        }
        if (at + 5 > query.size()) continue;
        const bool typeA = query[at + 1] == 0 && query[at + 2] == 1;
        // Checked before the answers, so a name in both stays silent, whatever type is asked.
        if (silent_.count(name)) {
            ++unanswered_;
            continue;
        }
        auto found = answers_.find(name);
        std::vector<std::uint8_t> answer;
        if (found != answers_.end() && typeA) {
            std::vector<std::array<std::uint8_t, 4>> addresses;
            for (auto [at, last] = answers_.equal_range(name); at != last; ++at) addresses.push_back(at->second);
            answer = dnsAnswer(query, addresses);
        } else {
            answer.assign(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(at + 5));
            answer[2] = 0x81;
            answer[3] = found != answers_.end() ? 0x80 : 0x83;  // no records, or no such name
            for (std::size_t i = 6; i < 12; ++i) answer[i] = 0;
        }
        co_await socket_.async_send_to(asio::buffer(answer), from, useTuple);
    }
}

ScriptedPeer::ScriptedPeer(asio::io_context& io, std::vector<ScriptStep> script)
    : state_(std::make_shared<State>(io)), port_(state_->acceptor.local_endpoint().port()) {
    state_->script = std::move(script);
    // The connection closes when the script ends, however it ends.
    asio::co_spawn(io, serve(state_), [state = state_](std::exception_ptr) {
        state->finished = true;
        std::error_code ignored;
        state->socket.close(ignored);
    });
}

ScriptedPeer::~ScriptedPeer() {
    std::error_code ignored;
    state_->acceptor.close(ignored);
    state_->socket.close(ignored);
}

asio::awaitable<void> ScriptedPeer::serve(std::shared_ptr<State> state) {
    state->socket = co_await state->acceptor.async_accept(asio::use_awaitable);
    state->accepted = true;
    for (const auto& step : state->script) {
        // A step with read 0 goes straight to its write, which lets the peer speak first. Bytes
        // are recorded once the whole chunk has come.
        std::vector<std::uint8_t> chunk(step.read);
        co_await asio::async_read(state->socket, asio::buffer(chunk), asio::use_awaitable);
        state->received.insert(state->received.end(), chunk.begin(), chunk.end());
        if (!step.write.empty())
            co_await asio::async_write(state->socket, asio::buffer(step.write), asio::use_awaitable);
        if (step.close) co_return;
    }
    std::uint8_t data[1024];
    // Has no exit of its own: the client's end, an error or the destructor's close throws out of
    // the read and leads to the completion handler.
    for (;;) {
        std::size_t n = co_await state->socket.async_read_some(asio::buffer(data), asio::use_awaitable);
        state->received.insert(state->received.end(), data, data + n);
    }
}

}  // namespace kv::testing
