/*
 * Lets a test act on the capture layer from its own thread while network work runs on another.
 * IoThread supplies a running io_context, and the two servers start their coroutines on whatever
 * io_context they are given and end them when their sockets close. RecordingProvider keeps flows
 * and event names under one mutex and signals one condition variable, so a test waits with
 * waitForFlows or waitForEvent and then reads a copy. A flow is recorded before its handler
 * decides on it, so declined flows are seen too.
 */
#pragma once
// Test support for the capture layer: a provider that records what it is offered, small
// servers, and DNS messages.

#include <condition_variable>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/netext/NETransparentProxyProvider.hpp"
#include "platform/proc/ProcessIdentity.hpp"

namespace kv::test {

// With this token an operation returns its error as the first tuple element instead of throwing,
// so each coroutine below decides for itself whether an error ends it.
inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

/// An io_context running on a thread of its own for the life of the object.
class IoThread {
public:
    // Members are built in declaration order, so the context and its guard exist before the thread
    // calls run(). Without the guard, run() would return at once for lack of work.
    IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~IoThread() {
        // stop() makes run() return even while operations are pending, and the join has to finish
        // before io_ is destroyed.
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

/// Waits for a future with a time-out; nothing when it did not become ready.
template <class T>
std::optional<T> await(std::future<T>& future, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // After a time-out the future is still valid and can be waited on again. An exception stored
    // in it is rethrown by get().
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

struct FlowRecord {
    bool tcp = true;
    netext::NWHostEndpoint endpoint;
    std::optional<netext::AuditToken> token;
    std::optional<std::string> path;  // executable, looked up while the flow was offered
};

/// Records every flow; hands TCP back unless `tcpHandler` takes it, UDP likewise.
class RecordingProvider : public netext::NETransparentProxyProvider {
public:
    // The mutex does not cover these four members, so a test sets them before the provider is
    // started or offered flows.
    std::optional<netext::NETransparentProxyNetworkSettings> settings;  // applied by startProxy
    std::function<bool(const std::shared_ptr<netext::NEAppProxyTCPFlow>&)> tcpHandler;
    std::function<bool(const std::shared_ptr<netext::NEAppProxyUDPFlow>&)> udpHandler;
    std::optional<kv::Error> startError;

    void startProxy(Options, std::function<void(std::optional<kv::Error>)> completion) override {
        // Noted before the outcome is known, so a start that fails is recorded as well. startError
        // takes precedence over settings.
        note("start");
        if (startError) return completion(startError);
        if (!settings) return completion(std::nullopt);
        // The start completes only when the settings call reports back, and it passes on that
        // call's error.
        setTunnelNetworkSettings(*settings, [completion](std::optional<kv::Error> error) { completion(error); });
    }
    void stopProxy(netext::NEProviderStopReason reason, std::function<void()> completion) override {
        // The number of the reason is part of the event: a reason of value 1 is recorded as "stop
        // 1", and waitForEvent needs that whole text.
        note("stop " + std::to_string(static_cast<int>(reason)));
        completion();
    }
    void sleep(std::function<void()> completion) override {
        note("sleep");
        // note() has released the mutex by now; calling it with the lock held would deadlock, as
        // std::mutex is not recursive. The completion is kept so that the test decides when the
        // sleep ends.
        std::lock_guard lock(mutex_);
        sleepCompletion_ = std::move(completion);
    }
    void wake() override { note("wake"); }
    void handleAppMessage(kv::ByteBuffer message, std::function<void(std::optional<kv::ByteBuffer>)> completion) override {
        note("message");
        // The added mark proves that the reply came through here: "ping" returns as "ping!", and
        // an empty message as "!".
        message.push_back('!');
        completion(std::move(message));
    }
    bool handleNewFlow(const std::shared_ptr<netext::NEAppProxyFlow>& flow) override {
        // The cast is unchecked: this callback relies on getting TCP flows, while UDP flows come
        // through handleNewUDPFlow.
        auto tcp = std::static_pointer_cast<netext::NEAppProxyTCPFlow>(flow);
        record({true, tcp->remoteEndpoint(), flow->metaData().sourceAppAuditToken, pathOf(*flow)});
        // record() has released the mutex, so a handler may itself call flows() or events().
        // Without a handler the flow is declined.
        return tcpHandler ? tcpHandler(tcp) : false;
    }
    bool handleNewUDPFlow(const std::shared_ptr<netext::NEAppProxyUDPFlow>& flow,
                          const std::optional<netext::NWHostEndpoint>& endpoint) override {
        // A flow without an endpoint is recorded with a default-constructed one.
        record({false, endpoint.value_or(netext::NWHostEndpoint{}), flow->metaData().sourceAppAuditToken, pathOf(*flow)});
        return udpHandler ? udpHandler(flow) : false;
    }

    /// Calls the completion of the sleep in progress.
    void completeSleep() {
        // The completion is taken out under the lock and called outside it, so it may call back
        // into this provider. With no sleep in progress nothing happens.
        std::function<void()> completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::move(sleepCompletion_);
        }
        if (completion) completion();
    }

    // The count covers all flows since construction, not new ones: after two flows, wait for 3 to
    // see the next. False means the time ran out.
    bool waitForFlows(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return flows_.size() >= count; });
    }
    // An event that has already happened satisfies the wait at once, so this cannot tell a second
    // "wake" from the first.
    bool waitForEvent(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(events_.begin(), events_.end(), event) != events_.end();
        });
    }
    std::vector<FlowRecord> flows() {
        std::lock_guard lock(mutex_);
        return flows_;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    static std::optional<std::string> pathOf(const netext::NEAppProxyFlow& flow) {
        auto token = flow.metaData().sourceAppAuditToken;
        return token ? proc::executablePath(*token) : std::nullopt;
    }
    void record(FlowRecord flow) {
        {
            std::lock_guard lock(mutex_);
            flows_.push_back(std::move(flow));
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        changed_.notify_all();
    }
    void note(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }

    // Guards flows_, events_ and sleepCompletion_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FlowRecord> flows_;
    std::vector<std::string> events_;
    std::function<void()> sleepCompletion_;
};

// The nullopt and 0 stand for the local network and its prefix, so the rule restricts only the
// remote side.
inline netext::NENetworkRule captureRule(std::string host, std::string port, int prefix,
                                         netext::NENetworkRuleProtocol protocol = netext::NENetworkRuleProtocol::TCP) {
    return netext::NENetworkRule::initWithRemoteNetwork(
        netext::NWHostEndpoint::endpointWithHostname(std::move(host), std::move(port)), prefix, std::nullopt, 0, protocol,
        netext::NETrafficDirection::outbound);
}

inline netext::NETransparentProxyNetworkSettings captureSettings(std::vector<netext::NENetworkRule> rules) {
    auto settings = netext::NETransparentProxyNetworkSettings::initWithTunnelRemoteAddress("127.0.0.1");
    settings.includedNetworkRules = std::move(rules);
    return settings;
}

// "/usr/bin/curl" gives "curl", a path without a slash comes back whole, and a missing path gives
// "Unknown".
inline std::string lastPathComponent(const std::optional<std::string>& path) {
    if (!path) return "Unknown";
    auto slash = path->rfind('/');
    return slash == std::string::npos ? *path : path->substr(slash + 1);
}

/// A DNS answer to `query` (header and question kept) with one A record.
inline std::vector<std::uint8_t> dnsAnswer(const std::vector<std::uint8_t>& query, std::array<std::uint8_t, 4> address) {
    // A DNS header is 12 bytes; anything shorter gets an empty answer.
    if (query.size() < 12) return {};
    // Steps over the name label by label. For example.com the length 7 at offset 12 leads to 20,
    // the length 3 there leads to 24, and the zero at 24 ends the loop; the question then ends at
    // 29.
    std::size_t end = 12;
    while (end < query.size() && query[end] != 0) end += query[end] + 1u;
    end += 5;  // zero label, type, class
    if (end > query.size()) return {};
    // Copying stops after the question, so records that followed it in the query are dropped and
    // the counts below must be rewritten. The ID and the question count stay as they were.
    std::vector<std::uint8_t> answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
    // These flags mark a response with recursion desired and available and no error.
    answer[2] = 0x81;
    answer[3] = 0x80;
    answer[6] = 0, answer[7] = 1;    // one answer
    answer[8] = answer[9] = 0;       // no authority
    answer[10] = answer[11] = 0;     // no additional
    // The name is a pointer to offset 12, where the question's name starts; then come type A,
    // class IN, a TTL of 60 seconds and 4 address bytes. The type is A whatever the query asked
    // for.
    const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    answer.insert(answer.end(), std::begin(record), std::end(record));
    answer.insert(answer.end(), address.begin(), address.end());
    return answer;
}

/// HTTP server that answers every request with its body.
class HttpEchoServer {
public:
    // The port is bound and listening when the constructor returns, so a client may connect before
    // the coroutine has run; a failed bind throws.
    HttpEchoServer(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint) : acceptor_(io, endpoint) {
        asio::co_spawn(io, accept(), asio::detached);
    }
    ~HttpEchoServer() { close(); }
    void close() {
        std::error_code ignored;
        // Ignoring the error lets a test close the server early and the destructor close it again.
        // Connections already accepted go on, as each coroutine owns its socket.
        acceptor_.close(ignored);
    }
    std::size_t connections() const { return connections_.load(); }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
            if (ec) co_return;
            // Counted on accept, so a client that never sends a request counts too.
            ++connections_;
            asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        std::string data;
        // The read may go past the blank line, so data can already hold part of the body;
        // headerEnd is the offset just after the blank line.
        auto [ec, headerEnd] = co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", useTuple);
        if (ec) co_return;
        std::size_t length = 0;
        auto header = data.find("Content-Length: ");
        if (header == std::string::npos) header = data.find("content-length: ");
        // Both spellings are 16 characters long. The comparison with headerEnd ignores a match
        // inside the body, and without the header the length stays 0.
        if (header != std::string::npos && header < headerEnd) length = std::stoul(data.substr(header + 16));
        if (data.size() < headerEnd + length) {
            // With 80 bytes of header, a length of 10 and 84 bytes read, 6 are missing.
            auto missing = headerEnd + length - data.size();
            auto [readError, n] = co_await asio::async_read(socket, asio::dynamic_buffer(data), asio::transfer_exactly(missing), useTuple);
            if (readError) co_return;
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n" +
                            data.substr(headerEnd, length);
        co_await asio::async_write(socket, asio::buffer(reply), useTuple);
        std::error_code ignored;
        socket.shutdown(asio::socket_base::shutdown_send, ignored);
    }

    asio::ip::tcp::acceptor acceptor_;
    std::atomic<std::size_t> connections_{0};
};

/// UDP server that answers DNS queries with one A record.
class DnsServer {
public:
    DnsServer(asio::io_context& io, const asio::ip::udp::endpoint& endpoint, std::array<std::uint8_t, 4> address)
        : socket_(io, endpoint), address_(address) {
        asio::co_spawn(io, serve(), asio::detached);
    }
    ~DnsServer() {
        std::error_code ignored;
        socket_.close(ignored);
    }

private:
    asio::awaitable<void> serve() {
        std::vector<std::uint8_t> buffer(4096);
        for (;;) {
            asio::ip::udp::endpoint from;
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, useTuple);
            // The error is tested first, so once the destructor has closed the socket the loop
            // ends without touching the object.
            if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
            if (ec) continue;
            // Only the n bytes of this datagram are used, as the buffer may hold the rest of an
            // earlier one. A query that cannot be parsed gives an empty vector, and so an empty
            // datagram.
            auto answer = dnsAnswer({buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)}, address_);
            co_await socket_.async_send_to(asio::buffer(answer), from, useTuple);
        }
    }
    asio::ip::udp::socket socket_;
    std::array<std::uint8_t, 4> address_;
};

/// A file with `size` bytes of a repeating pattern, removed with the object.
class PatternFile {
public:
    explicit PatternFile(std::size_t size) {
        // The process id separates test programs running side by side, and the counter separates
        // objects within one.
        path_ = std::filesystem::temp_directory_path() / ("kv-pattern-" + std::to_string(::getpid()) + "-" + std::to_string(++counter()));
        std::ofstream out(path_, std::ios::binary);
        // The letters shift by one more every 251 bytes, so lost or swapped blocks show up: offset
        // 250 gives 'i', and 251 gives 'q' where the plain step of 7 would give 'p'.
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + (i * 7 + i / 251) % 26));
    }
    ~PatternFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string contents() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }
    std::filesystem::path path_;
};

}  // namespace kv::test
