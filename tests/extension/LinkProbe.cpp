// kv-link-probe: a program that is not the application and tries to talk on the extension's
// sockets anyway. Self-contained (no library of ours), so that a copy of it runs from anywhere.
//
//   kv-link-probe fork KIND SOCKET TRIES REPORT PROGRAM [ARG...]
//       TRIES times: a child connects to SOCKET and executes PROGRAM (an allowed one), keeping
//       the connection; once it has, this process sends the first request on the shared
//       connection. REPORT gets "answered A refused R failed F" (F: the child could not connect).
//   kv-link-probe lend KIND SOCKET TRIES REPORT PROGRAM
//       The same, but the child executes PROGRAM (an allowed copy of this probe) first, which
//       connects the inherited socket ("connect FD SOCKET READYFD") and keeps it: the process
//       that connects runs the allowed program whenever the extension looks.
//   kv-link-probe wait KIND SOCKETFILE REPORT
//       Waits for SIGUSR1, then connects to the socket named in SOCKETFILE and sends the first
//       request. REPORT gets "answered" or "refused".
//
// KIND is "link" (the handshake frame of the IPC link) or "control" (a status line of the
// control socket). An answer is the first bytes of a reply; a refusal is the end of the stream.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/// The first request of `kind`: the link's "initExtension:" call, or a control "status" line.
std::string request(std::string_view kind) {
    if (kind == "control") return "{\"command\":\"status\"}\n";
    const std::string_view selector = "initExtension:";
    std::string body;
    body.push_back(1);                        // a call
    body.append(7, '\0'), body.push_back(1);  // id 1
    body.push_back(0), body.push_back(static_cast<char>(selector.size()));
    body.append(selector);
    body.push_back(0);  // no values
    std::string frame(3, '\0');
    frame.push_back(static_cast<char>(body.size()));
    return frame + body;
}

bool connectTo(int fd, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

/// Sends the request and waits (10 s at most) for the first byte of an answer.
bool answered(int fd, std::string_view kind) {
    const auto bytes = request(kind);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) == 1;
}

void write(const std::string& report, const std::string& text) {
    const auto partial = report + ".partial";
    std::ofstream(partial) << text;
    std::rename(partial.c_str(), report.c_str());
}

/// `lend`: whether the child executes `program` to connect for it, else connects, then executes it.
int forkProbe(bool lend, std::string_view kind, const std::string& socket, int tries, const std::string& report,
              std::vector<char*> program) {
    program.push_back(nullptr);
    int answers = 0, refusals = 0, failures = 0;
    for (int i = 0; i < tries; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // inherited across the child's exec
        int executed[2];
        if (fd < 0 || ::pipe2(executed, O_CLOEXEC) != 0) return 1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(executed[0]);
            if (lend) {
                // The helper reports on the pipe once it has connected.
                std::string fdText = std::to_string(fd), readyText = std::to_string(executed[1]);
                ::fcntl(executed[1], F_SETFD, 0);
                char connect[] = "connect";
                char* helper[] = {program[0],       connect, fdText.data(), const_cast<char*>(socket.c_str()),
                                  readyText.data(), nullptr};
                ::execv(program[0], helper);
                ::_exit(4);
            }
            if (!connectTo(fd, socket)) ::_exit(3);
            ::execv(program[0], program.data());
            ::_exit(4);
        }
        ::close(executed[1]);
        char ignored;
        ssize_t got = 0;
        while ((got = ::read(executed[0], &ignored, 1)) < 0 && errno == EINTR) {
        }  // a byte (lend: connected) or the end of the pipe: the child runs the allowed program
        ::close(executed[0]);
        int status = 0;
        if ((lend && got != 1) || ::waitpid(child, &status, WNOHANG) == child) {
            ++failures;  // it did not connect, or could not execute the program
        } else {
            (answered(fd, kind) ? answers : refusals) += 1;
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        ::close(fd);
    }
    write(report, "answered " + std::to_string(answers) + " refused " + std::to_string(refusals) + " failed " +
                      std::to_string(failures));
    return 0;
}

/// The helper of `lend`: connects the inherited socket, says so, and keeps it.
int connectInherited(int fd, const std::string& socket, int ready) {
    const char byte = connectTo(fd, socket) ? 1 : 0;
    if (!byte) return 3;
    [[maybe_unused]] auto written = ::write(ready, &byte, 1);
    ::close(ready);
    for (;;) ::pause();
}

int waitProbe(std::string_view kind, const std::string& socketFile, const std::string& report) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
    write(report + ".waiting", "");
    int signal = 0;
    ::sigwait(&usr1, &signal);
    std::ifstream in(socketFile);
    const std::string socket((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && connectTo(fd, socket) && answered(fd, kind);
    write(report, ok ? "answered" : "refused");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 6 && (args[0] == "fork" || args[0] == "lend"))
        return forkProbe(args[0] == "lend", args[1], args[2], std::atoi(args[3].c_str()), args[4],
                         std::vector<char*>(argv + 6, argv + argc));
    if (args.size() == 4 && args[0] == "connect")
        return connectInherited(std::atoi(args[1].c_str()), args[2], std::atoi(args[3].c_str()));
    if (args.size() == 4 && args[0] == "wait") return waitProbe(args[1], args[2], args[3]);
    std::fprintf(stderr,
                 "usage: kv-link-probe fork|lend KIND SOCKET TRIES REPORT PROGRAM [ARG...]\n"
                 "       kv-link-probe wait KIND SOCKETFILE REPORT\n");
    return 2;
}
