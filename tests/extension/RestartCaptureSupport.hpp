#pragma once
// What the restart-capture tests share: servers that note their peers, a client that keeps
// asking through a kill, and the real supervisor started in the test's namespace and asked.

#include "tests/support/AppProgram.hpp"
#include "tests/support/BackgroundProcess.hpp"
#include "tests/support/CaptureTraffic.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/RawLineClient.hpp"
#include "tests/support/Wait.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace restart_capture {

using namespace std::chrono_literals;
using kv::testing::capture::kBlockedPort;
using kv::testing::capture::kProxiedPort;
using kv::testing::capture::kServerAddress;

inline std::string textOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// A TCP server (made in the namespace) that notes each peer's address and answers one HTTP
/// request, on a thread of its own.
class PeerServer {
public:
    PeerServer(kv::testing::NamespaceThread& thread, std::uint16_t port) {
        fd_ = kv::testing::capture::listenAtServer(thread, port, 128);
        if (fd_) thread_ = std::thread([this] { serve(); });
    }
    ~PeerServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return static_cast<bool>(fd_); }
    std::map<std::string, int> peers() const {
        std::lock_guard lock(mutex_);
        return peers_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            kv::UniqueFd connection(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
            if (!connection) continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            {
                std::lock_guard lock(mutex_);
                ++peers_[text];
            }
            timeval limit{2, 0};
            ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(connection.get(), buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            (void)::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }

    kv::UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, int> peers_;
};

/// One request: when it began, how long it took, whether the answer came back.
struct Request {
    std::uint16_t port = 0;
    std::chrono::steady_clock::time_point began;
    std::chrono::milliseconds took{0};
    bool answered = false;
};

/// Connects from the namespace every `interval` to both targets and sends an HTTP request,
/// each on a thread of its own (a request may wait for the next extension).
class Client {
public:
    Client(kv::testing::NamespaceThread& thread, std::chrono::milliseconds interval) : thread_(thread) {
        pacer_ = std::thread([this, interval] {
            while (!stop_) {
                for (std::uint16_t port : {kProxiedPort, kBlockedPort}) launch(port);
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, interval, [this] { return stop_.load(); });
            }
        });
    }
    ~Client() { finish(); }

    /// Stops sending and waits for every request to end; returns them all.
    std::vector<Request> finish() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (pacer_.joinable()) pacer_.join();
        for (auto& t : requests_)
            if (t.joinable()) t.join();
        std::lock_guard lock(mutex_);
        return done_;
    }

private:
    void launch(std::uint16_t port) {
        // Made in the namespace; used from any thread.
        kv::UniqueFd fd(thread_.call([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
        requests_.emplace_back([this, port, fd = std::move(fd)] {
            Request request{port, std::chrono::steady_clock::now()};
            timeval limit{20, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            ::inet_pton(AF_INET, kServerAddress.c_str(), &address.sin_addr);
            std::string answer;
            const std::string get = "GET / HTTP/1.0\r\n\r\n";
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd.get(), get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size())) {
                char buffer[512];
                for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
                    answer.append(buffer, static_cast<std::size_t>(n));
            }
            request.took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - request.began);
            request.answered = answer.ends_with("\r\n\r\nok");
            std::lock_guard lock(mutex_);
            done_.push_back(request);
        });
    }

    kv::testing::NamespaceThread& thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread pacer_;
    std::vector<std::thread> requests_;  // the pacer's only
    std::vector<Request> done_;
};

inline std::optional<nlohmann::json> askSupervisor(const std::filesystem::path& run, const std::string& command) {
    kv::testing::RawLineClient client;
    if (!client.connect(run / "supervisor.sock")) return std::nullopt;
    return client.request(nlohmann::json{{"command", command}}.dump() + "\n");
}

/// The pid of the extension once it runs and said it is ready, other than `previous`.
inline std::optional<int> readyExtension(const std::filesystem::path& run, int previous = 0) {
    std::optional<int> pid;
    kv::testing::pollUntil(
        [&] {
            auto status = askSupervisor(run, "status");
            if (!status || !status->value("extensionReady", false) || !status->at("extensionPid").is_number())
                return false;
            const int current = status->at("extensionPid").get<int>();
            if (current == previous) return false;
            pid = current;
            return true;
        },
        30s, 20ms);
    return pid;
}

/// A supervisor of `run` in the namespace, running the shipped extension; its standard error
/// goes to `log`. `environment`: more variables for both.
inline bool startSupervisorIn(kv::testing::BackgroundProcess& supervisor, const kv::testing::TestNamespace& ns,
                              const std::filesystem::path& run, const std::filesystem::path& log,
                              const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv{"ip",
                                  "netns",
                                  "exec",
                                  ns.name(),
                                  "sh",
                                  "-c",
                                  "exec \"$@\" 2>>" + log.string(),
                                  "sh",
                                  "env",
                                  kv::testing::thisProgramAsApplication()};
    argv.insert(argv.end(), environment.begin(), environment.end());
    for (const char* arg : {KV_SUPERVISOR_BINARY, "--foreground", "--run-dir"}) argv.push_back(arg);
    for (const auto& arg : {run.string(), std::string("--extension"), std::string(KV_EXT_BINARY),
                            std::string("--app-user"), std::string("0")})
        argv.push_back(arg);
    return supervisor.start(argv);
}

/// The kept profile, as the extension keeps it: the first extension starts the tunnel with it.
inline void keepProfile(const std::filesystem::path& run, const std::string& xml) {
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms(0755));
    const auto file = run / "applied-profile";
    std::ofstream(file, std::ios::binary) << xml;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace restart_capture
