#pragma once
// Traffic under the capture in a test namespace (Netns.hpp): a server at 10.77.0.2 behind a Proxy
// rule (microsocks, whose outgoing address 10.77.0.1 tells its connections from direct ones) and
// one behind a Block rule, the profile with both rules, servers that note their peers (one accept
// loop, each server with its own way of answering), a client that requests both at a steady
// pace and notes how each request ended, and a watch on the namespace's capture tables.

#include "platform/async/FileDescriptor.hpp"
#include "tests/support/BackgroundProcess.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/RelayTestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kv::testing::capture {

inline constexpr std::uint16_t kSocksPort = 1080;
inline constexpr std::uint16_t kProxiedPort = 8080;
inline constexpr std::uint16_t kBlockedPort = 8081;
inline const std::string kServerAddress = "10.77.0.2";
inline const std::string kProxyOutgoing = "10.77.0.1";  // microsocks -b: what the server sees of it

/// The profile: the proxied port of the server through microsocks, the blocked port blocked.
inline std::string profile() {
    auto rule = [](const std::string& name, const std::string& action, std::uint16_t port) {
        return "<Rule><enabled>true</enabled><Name>" + name + "</Name><Action>" + action + "</Action><Ports>" +
               std::to_string(port) + "</Ports><Targets>" + kServerAddress + "</Targets></Rule>";
    };
    return "<ProxyProfile><ProxyList><Proxy><id>ms</id><type>SOCKS5</type><Options/><Port>" +
           std::to_string(kSocksPort) + "</Port><Address>127.0.0.1</Address></Proxy></ProxyList><RuleList>" +
           rule("Through microsocks", "<type>Proxy</type>ms", kProxiedPort) +
           rule("Blocked", "<type>Block</type>", kBlockedPort) + "</RuleList></ProxyProfile>";
}

/// microsocks in the namespace, standing for a proxy on another machine, whose connections
/// nobody here captures: its outgoing address carries the mark the capture lets pass.
inline void startProxy(const TestNamespace& ns, NamespaceThread& thread, BackgroundProcess& socks) {
    ASSERT_TRUE(socks.start({"ip", "netns", "exec", ns.name(), "microsocks", "-i", "127.0.0.1", "-p",
                             std::to_string(kSocksPort), "-b", kProxyOutgoing}));
    ASSERT_TRUE(thread.call([] { return waitForListener(kSocksPort); })) << "microsocks is not listening";
    ASSERT_EQ(ns.exec({"nft",
                       "add table ip proxyhost; add chain ip proxyhost out { type filter hook output priority -150; };"
                       " add rule ip proxyhost out ip saddr " +
                           kProxyOutgoing + " meta mark set 0x6b760001"})
                  .exitCode,
              0);
}

/// A TCP socket listening at the server address and `port`, made in the namespace; none when
/// it cannot be.
inline kv::UniqueFd listenAtServer(NamespaceThread& thread, std::uint16_t port, int backlog) {
    return kv::UniqueFd(thread.call([port, backlog] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, kServerAddress.c_str(), &address.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }));
}

/// Accepts at the server address and `port` (a socket made in the namespace) on a thread of its
/// own until stopped, and hands each connection with its peer's address and port to `take`, on
/// that thread.
class ServerAcceptor {
public:
    using Take = std::function<void(kv::UniqueFd connection, const std::string& address, std::uint16_t port)>;

    ServerAcceptor(NamespaceThread& thread, std::uint16_t port, int backlog, Take take) : take_(std::move(take)) {
        fd_ = listenAtServer(thread, port, backlog);
        if (fd_) thread_ = std::thread([this] { run(); });
    }
    ~ServerAcceptor() { stop(); }
    ServerAcceptor(const ServerAcceptor&) = delete;
    ServerAcceptor& operator=(const ServerAcceptor&) = delete;
    bool ok() const { return static_cast<bool>(fd_); }

    /// Takes no more connections; returns once the last one was handed over.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            kv::UniqueFd connection(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
            if (!connection) continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            take_(std::move(connection), text, ntohs(peer.sin_port));
        }
    }

    Take take_;
    kv::UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/// Reads one HTTP request's head from `fd`, waiting at most 2 s for each part; whether it came
/// whole (not when the peer closed or went quiet first).
inline bool readRequestHead(int fd) {
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

/// A TCP server at the server address that notes how many connections came from each peer
/// address and answers one HTTP request on each, in turn, on its acceptor's thread.
class PeerServer {
public:
    PeerServer(NamespaceThread& thread, std::uint16_t port)
        : acceptor_(thread, port, 128, [this](kv::UniqueFd connection, const std::string& address, std::uint16_t) {
              {
                  std::lock_guard lock(mutex_);
                  ++peers_[address];
              }
              readRequestHead(connection.get());
              const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
              (void)::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
          }) {}
    bool ok() const { return acceptor_.ok(); }
    std::map<std::string, int> peers() const {
        std::lock_guard lock(mutex_);
        return peers_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> peers_;
    ServerAcceptor acceptor_;  // last: stopped before what it hands connections to goes
};

/// A TCP server at the server address that answers one HTTP request after `delay`, on a thread
/// per connection, and notes each peer: its address and port, and whether it closed within 10 s
/// of the answer.
class HoldingServer {
public:
    struct Peer {
        std::string address;
        std::uint16_t port = 0;
        bool closed = false;
    };

    HoldingServer(NamespaceThread& thread, std::uint16_t port, std::chrono::milliseconds delay)
        : delay_(delay),
          acceptor_(thread, port, 512, [this](kv::UniqueFd connection, const std::string& address, std::uint16_t from) {
              std::size_t index = 0;
              {
                  std::lock_guard lock(mutex_);
                  index = peers_.size();
                  peers_.push_back({address, from, false});
              }
              connections_.emplace_back(
                  [this, index, connection = std::move(connection)] { serve(index, connection.get()); });
          }) {}
    ~HoldingServer() { finish(); }
    HoldingServer(const HoldingServer&) = delete;
    HoldingServer& operator=(const HoldingServer&) = delete;
    bool ok() const { return acceptor_.ok(); }

    /// Stops accepting and waits for every connection to end (each within about 12 s).
    std::vector<Peer> finish() {
        acceptor_.stop();
        for (auto& t : connections_)
            if (t.joinable()) t.join();
        std::lock_guard lock(mutex_);
        return peers_;
    }
    std::vector<Peer> peers() const {
        std::lock_guard lock(mutex_);
        return peers_;
    }

private:
    void serve(std::size_t index, int fd) {
        bool closed = !readRequestHead(fd);
        if (!closed) {
            if (delay_.count() > 0) std::this_thread::sleep_for(delay_);  // the server's own pace
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
            (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            // The connection stays until the peer ends it.
            char buffer[64];
            pollfd p{fd, POLLIN, 0};
            closed = ::poll(&p, 1, 10000) == 1 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
        }
        std::lock_guard lock(mutex_);
        peers_[index].closed = closed;
    }

    std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    std::vector<Peer> peers_;
    std::vector<std::thread> connections_;  // the acceptor's only, until it stopped
    ServerAcceptor acceptor_;               // last: stopped before what it hands connections to goes
};

/// One request: the port it went to, its source port, when it began and when its connect
/// completed, how long it took and how it ended.
struct Request {
    enum Outcome { answered, reset, ended, timedOut, notConnected };
    std::uint16_t port = 0;
    std::uint16_t sourcePort = 0;
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point connected;
    std::chrono::milliseconds took{0};
    Outcome outcome = notConnected;
};

/// Connects from the namespace every `interval` to both ports of the server, sends a request
/// and reads the answer (then closes), or until the connection ends or `limit` passes; each
/// on a thread of its own (a request may wait for the next extension).
class TrafficClient {
public:
    TrafficClient(NamespaceThread& thread, std::chrono::milliseconds interval,
                  std::chrono::seconds limit = std::chrono::seconds(20))
        : thread_(thread), limit_(limit) {
        pacer_ = std::thread([this, interval] {
            while (!stop_) {
                for (std::uint16_t port : {kProxiedPort, kBlockedPort}) launch(port);
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, interval, [this] { return stop_.load(); });
            }
        });
    }
    ~TrafficClient() { finish(); }
    TrafficClient(const TrafficClient&) = delete;
    TrafficClient& operator=(const TrafficClient&) = delete;

    /// Launches no more requests.
    void pause() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (pacer_.joinable()) pacer_.join();
    }
    /// Waits for every request to end; returns them all.
    std::vector<Request> finish() {
        pause();
        for (auto& t : requests_)
            if (t.joinable()) t.join();
        std::lock_guard lock(mutex_);
        return done_;
    }
    std::size_t answered(std::uint16_t port) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(done_.begin(), done_.end(), [&](const Request& r) {
            return r.port == port && r.outcome == Request::answered;
        }));
    }

private:
    void launch(std::uint16_t port) {
        kv::UniqueFd fd(thread_.call([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
        requests_.emplace_back([this, port, fd = std::move(fd)] {
            Request request{port};
            request.began = std::chrono::steady_clock::now();
            timeval limit{static_cast<time_t>(limit_.count()), 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            ::inet_pton(AF_INET, kServerAddress.c_str(), &address.sin_addr);
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                request.connected = std::chrono::steady_clock::now();
                sockaddr_in local{};
                socklen_t length = sizeof local;
                ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
                request.sourcePort = ntohs(local.sin_port);
                const std::string get = "GET / HTTP/1.0\r\n\r\n";
                std::string answer;
                ssize_t n = ::send(fd.get(), get.data(), get.size(), MSG_NOSIGNAL);
                char buffer[512];
                while (n > 0 && !answer.ends_with("\r\n\r\nok") && (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0)
                    answer.append(buffer, static_cast<std::size_t>(n));
                if (answer.ends_with("\r\n\r\nok"))
                    request.outcome = Request::answered;
                else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    request.outcome = Request::timedOut;
                else if (n < 0 && errno == ECONNRESET)
                    request.outcome = Request::reset;
                else
                    request.outcome = Request::ended;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) {
                request.outcome = Request::timedOut;  // the connect itself waited out the limit
            }
            request.took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - request.began);
            std::lock_guard lock(mutex_);
            done_.push_back(request);
        });
    }

    NamespaceThread& thread_;
    std::chrono::seconds limit_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread pacer_;
    std::vector<std::thread> requests_;  // the pacer's only
    std::vector<Request> done_;
};

/// Looks at the namespace's capture tables until stopped: how often neither was loaded.
class TableWatch {
public:
    explicit TableWatch(const TestNamespace& ns)
        : thread_([this, &ns] {
              while (!stop_) {
                  // One look at all tables: "table inet kestrelvane" or "table inet kestrelvane_b".
                  const auto tables = ns.exec({"nft", "list", "tables"});
                  ++looks_;
                  if (tables.exitCode != 0 || tables.output.find("table inet kestrelvane") == std::string::npos)
                      ++missing_;
              }
          }) {}
    ~TableWatch() { finish(); }
    TableWatch(const TableWatch&) = delete;
    TableWatch& operator=(const TableWatch&) = delete;
    /// Stops looking; how often none was loaded, and how often it looked.
    std::pair<int, int> finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return {missing_.load(), looks_.load()};
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> missing_{0}, looks_{0};
    std::thread thread_;
};

}  // namespace kv::testing::capture
