// kv-link-bystander: a process of the application's user that is not the application. It
// connects to the extension's link socket again and again, each time asking for the
// handshake, then opens idle connections, waits for SIGTERM and checks them.
//
//   kv-link-bystander SOCKET REPORT IDLE CONNECTS
//
// REPORT gets "answered A refused R" once the handshakes are done and the idle connections
// open, and " idle-closed C" after SIGTERM (C of the IDLE connections were closed by the
// other end).
#include "platform/ipc/Frame.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int connectTo(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

/// Whether the other end has closed `fd` (end of stream or reset) within `timeoutMs`.
bool closedByPeer(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char byte;
    const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

void write(const std::filesystem::path& report, const std::string& text) {
    const auto partial = report.string() + ".partial";
    std::ofstream(partial) << text;
    std::filesystem::rename(partial, report);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: kv-link-bystander SOCKET REPORT IDLE CONNECTS\n");
        return 2;
    }
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    const char* socket = argv[1];
    const std::filesystem::path report = argv[2];
    const int idleCount = std::atoi(argv[3]), connects = std::atoi(argv[4]);

    const auto handshake = kv::ipc::encodeFrame(
        kv::ipc::Frame{.type = kv::ipc::FrameType::call, .requestId = 1, .selector = "initExtension:"});
    int answered = 0, refused = 0;
    for (int i = 0; i < connects; ++i) {
        const int fd = connectTo(socket);
        if (fd < 0) {
            ++refused;
            continue;
        }
        // An answer is a frame's first bytes; a refusal is the end of the stream.
        pollfd p{fd, POLLIN, 0};
        const bool sent = ::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL) == ssize_t(handshake.size());
        char byte;
        if (sent && ::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) == 1)
            ++answered;
        else
            ++refused;
        ::close(fd);
    }
    std::vector<int> idle;
    for (int i = 0; i < idleCount; ++i)
        if (const int fd = connectTo(socket); fd >= 0) idle.push_back(fd);
    const std::string done = "answered " + std::to_string(answered) + " refused " + std::to_string(refused);
    write(report, done);

    int signal = 0;
    ::sigwait(&term, &signal);
    int idleClosed = 0;
    for (int fd : idle) idleClosed += closedByPeer(fd, 0) ? 1 : 0;
    write(report, done + " idle-closed " + std::to_string(idleClosed));
    return 0;
}
