#pragma once
// A client of a one-JSON-object-per-line socket (the provider control socket, the supervisor's
// command socket) over a plain Unix socket. The socket is made before it connects, so that
// connecting needs no new descriptor (tests at the descriptor ceiling); every blocking call
// gives up after 10 s, or the limit given.

#include "platform/async/FileDescriptor.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace kv::testing {

class RawLineClient {
public:
    explicit RawLineClient(std::chrono::seconds wait = std::chrono::seconds(10))
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval limit{static_cast<time_t>(wait.count()), 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    bool connect(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    /// Whether {"command": `command`} is answered with "ok": true.
    bool answers(const std::string& command = "status") {
        auto answer = request(nlohmann::json{{"command", command}}.dump() + "\n");
        return answer && answer->value("ok", false);
    }
    /// Sends `bytes` as they are and reads one answer line; nothing when none came.
    std::optional<nlohmann::json> request(const std::string& bytes) {
        if (::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) return std::nullopt;
        return readLine();
    }
    std::optional<nlohmann::json> readLine() {
        std::string line;
        char c;
        while (::recv(fd_.get(), &c, 1, 0) == 1) {
            if (c == '\n') return nlohmann::json::parse(line, nullptr, false);
            line += c;
        }
        return std::nullopt;
    }
    /// Whether the server closes the connection within `timeout` (end of stream or reset).
    bool closedWithin(std::chrono::milliseconds timeout) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        char c;
        auto n = ::recv(fd_.get(), &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

}  // namespace kv::testing
