/*
 * Spawns one child process for a test, with a temporary folder, a notify socket and an environment
 * of its own, and tracks it until it ends. A test constructs the object, waits for readiness,
 * talks to the sockets under the run folder, and may then send a signal and collect the wait
 * status. The notify socket is bound before the spawn, so a readiness message that comes before
 * anyone waits stays queued. The stored wait status is what the wait and the destructor share:
 * once it is set the process has been reaped, and its pid must not be killed or waited for again.
 * Control requests stand apart from the object and need just a socket path, with a new connection
 * for each.
 */
#pragma once
// Runs the real extension binary on a private socket folder and plays the application's
// end of the link over the IPC layer's client.

#include "platform/ipc/SocketSecurity.hpp"
#include "public/DNSRuntimeEvent.hpp"
#include "public/Identifiers.hpp"
#include "public/LogRecord.hpp"
#include "public/ProxyConnection.hpp"
#include "public/IpcBinding/ProtocolInterfaces.hpp"
#include "tests/support/AppProgram.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TestApp.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Declared outside the namespace, because inside it the name would mean another variable than the
// C library's.
extern char** environ;

namespace kv::testing {

using namespace std::chrono_literals;

/// One request on the extension's provider control socket; the reply, or nothing.
inline std::optional<nlohmann::json> providerControl(const std::filesystem::path& socketPath,
                                                     const nlohmann::json& request) {
    asio::io_context io;
    asio::local::stream_protocol::socket socket(io);
    std::error_code ec;
    socket.connect(asio::local::stream_protocol::endpoint(socketPath.string()), ec);
    if (ec) return std::nullopt;
    timeval tv{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(socket, asio::buffer(request.dump() + "\n"), ec);
    std::string line;
    asio::read_until(socket, asio::dynamic_buffer(line), '\n', ec);
    if (ec) return std::nullopt;
    // Exceptions are off in this parse, so a malformed line comes back as a discarded JSON value,
    // not as nullopt. Callers that care must check is_discarded().
    return nlohmann::json::parse(line, nullptr, false);
}

/// The shipped program, and the test build with the stand-in provider and the memory capture.
inline const std::string kShippedExtension = KV_EXT_BINARY;
inline const std::string kTestingExtension = KV_EXT_TESTING_BINARY;

/// The extension process; killed and reaped when the object goes.
class ExtensionProcess {
public:
    /// `launcher`: programs the binary runs under (for instance {"ip", "netns", "exec", name}).
    /// This test program links as the application unless `env` names another.
    explicit ExtensionProcess(const std::map<std::string, std::string>& env = {},
                              const std::vector<std::string>& launcher = {},
                              const std::string& binary = kShippedExtension) {
        // Close-on-exec keeps this end out of the child, which knows the socket by its path in
        // NOTIFY_SOCKET.
        notifyFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        auto notifyPath = (dir_ / "notify").string();
        // Copies at most one byte less than the array holds, so the zeroed last byte still ends
        // the path.
        std::strncpy(addr.sun_path, notifyPath.c_str(), sizeof addr.sun_path - 1);
        if (::bind(notifyFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot bind the notify socket");

        // Later assignments win: the inherited environment first, then the fixture's own values,
        // then the caller's `env`. An `env` entry can thus replace even the run folder, but it
        // cannot remove a variable.
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            // Splits at the first equals sign, so "A=b=c" becomes the name A with the value "b=c".
            auto eq = kv.find('=');
            if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        all["KESTRELVANE_RUN_DIR"] = (dir_ / "run").string();
        all["NOTIFY_SOCKET"] = notifyPath;
        all[kAppProgramVariable] = thisProgram();  // the test plays the application
        all["KV_EXT_IDENTITY_CGROUP"] = "off";     // the machine's other processes stay unnoted
        for (const auto& [k, v] : env) all[k] = v;
        std::vector<std::string> strings;
        for (const auto& [k, v] : all) strings.push_back(k + "=" + v);
        // The pointers are taken once `strings` is complete, since a growing vector moves its
        // strings and would leave earlier pointers dangling. Both lists need a closing null
        // pointer.
        std::vector<char*> envp;
        for (auto& s : strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> command = launcher;
        command.push_back(binary);
        std::vector<char*> argv;
        for (auto& arg : command) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Every signal at its default, as the supervisor starts it.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        sigset_t defaultSignals;
        ::sigfillset(&defaultSignals);
        ::posix_spawnattr_setsigdefault(&attributes, &defaultSignals);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        // The first word of the command is looked up on this process's PATH, not the one in
        // `envp`. With a launcher, `pid_` is the launcher's process, so signals and the wait
        // status concern the extension itself only if the launcher execs it in place, as `ip netns
        // exec` does.
        const int spawned = ::posix_spawnp(&pid_, argv[0], nullptr, &attributes, argv.data(), envp.data());
        ::posix_spawnattr_destroy(&attributes);
        // Failure comes as the return value. With a launcher it covers only the launcher's own
        // start; a binary the launcher cannot run shows up as an early exit.
        if (spawned != 0) throw std::runtime_error("cannot start " + command.front());
        // The child is not reaped yet, so its pid cannot have been reused and the descriptor
        // surely refers to it. It becomes readable when the process ends, which gives waitExit a
        // wait with a time-out.
        pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }

    ~ExtensionProcess() {
        // With a status stored the pid may already belong to another process, so nothing is
        // killed. Otherwise the wait after SIGKILL leaves no zombie, and `folder_` is destroyed
        // only after the process has gone.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        if (pidFd_ >= 0) ::close(pidFd_);
        if (notifyFd_ >= 0) ::close(notifyFd_);
    }
    ExtensionProcess(const ExtensionProcess&) = delete;
    ExtensionProcess& operator=(const ExtensionProcess&) = delete;

    std::filesystem::path runDirectory() const { return dir_ / "run"; }
    pid_t pid() const { return pid_; }
    std::filesystem::path socketPath() const { return kv::ipc::socketPathFor(dir_ / "run", kv::kLinkSocketName); }

    /// Waits for the extension's "READY=1" (its listener is up).
    bool waitReady(std::chrono::milliseconds timeout = 10s) {
        pollfd p{notifyFd_, POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // At least 1 ms: a remainder under a millisecond rounds to 0 and would spin, and a
            // negative one would make poll wait for ever. An interrupted poll goes back to the
            // deadline check.
            if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
            char buf[256];
            auto n = ::recv(notifyFd_, buf, sizeof buf, 0);
            // Each receive takes one datagram, which has no closing null, hence the explicit
            // length. Messages without the text are dropped and the wait goes on.
            if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("READY=1") != std::string_view::npos)
                return true;
        }
        return false;
    }

    /// The wait status once the process has ended within the time-out.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        // A process can be reaped only once, so later calls return the stored status at once. It
        // is the raw value from waitpid, to be read with WIFEXITED and its relatives.
        if (status_) return status_;
        pollfd p{pidFd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        int st = 0;
        if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
        return status_;
    }

    // Call it only while waitExit has not yet returned a status; after that the number is no
    // longer this process's.
    void signal(int sig) { ::kill(pid_, sig); }

private:
    TempDir folder_{"kvext"};
    // Initialised from `folder_`, so it must stay declared after it.
    std::filesystem::path dir_ = folder_.path();
    pid_t pid_ = -1;
    int pidFd_ = -1;
    int notifyFd_ = -1;
    std::optional<int> status_;
};

// The rule's action refers to the proxy by its id, p1, so the two must change together.
inline const std::string kValidProfile =
    "<ProxyProfile><ProxyList><Proxy><id>p1</id><type>SOCKS5</type><Options/><Port>1080</Port>"
    "<Address>127.0.0.1</Address></Proxy></ProxyList><RuleList><Rule><enabled>true</enabled><Name>Web</Name>"
    "<Action><type>Proxy</type>p1</Action><Ports>80;443</Ports><Targets>*.test</Targets></Rule></RuleList>"
    "</ProxyProfile>";

}  // namespace kv::testing
