#include "platform/activation/Supervisor.hpp"

#include "platform/activation/Capabilities.hpp"
#include "platform/activation/ChildProcess.hpp"
#include "platform/ipc/SocketSecurity.hpp"

#include "platform/activation/ActivationError.hpp"
#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/Event.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/log/Throttle.hpp"
#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/datagram_protocol.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kv::activation {

using asio::use_awaitable;
using asio::experimental::as_tuple;

namespace {

/// How long an "awaitReady" command may wait: a restart's cleanup, delay and ready wait.
constexpr std::chrono::seconds kAwaitReadyBound{40};

/// The text of a "STATUS=" line of a notification (sd_notify: one assignment a line).
std::optional<std::string> notifiedStatus(std::string_view message) {
    constexpr std::string_view key = "STATUS=";
    while (!message.empty()) {
        const auto end = message.find('\n');
        const auto line = message.substr(0, end);
        if (line.starts_with(key)) return std::string(line.substr(key.size()));
        if (end == std::string_view::npos) break;
        message.remove_prefix(end + 1);
    }
    return std::nullopt;
}

/// The longest command line, its newline included.
constexpr std::size_t kMaxCommandLine = 4096;
/// How long a connection may take to send its command line.
constexpr std::chrono::seconds kCommandLineBound{5};

/// An error answer of the command socket.
nlohmann::json commandError(int code, std::string description) {
    return {{"ok", false},
            {"error", {{"domain", "KestrelvaneSupervisor"}, {"code", code}, {"description", std::move(description)}}}};
}

std::string answerLine(const nlohmann::json& answer) {
    // The extension's status may be cut inside a character: replaced, not thrown on.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string describeExit(const ExtensionExit& exit) {
    if (exit.signal) return fmt::format("was ended by signal {}", *exit.signal);
    return fmt::format("exited with status {}", exit.status.value_or(-1));
}

/// Command connections held by each peer user; a place is given back when its connection ends.
using CommandPlaces = std::map<uid_t, std::size_t>;

class CommandPlace {
public:
    CommandPlace(std::shared_ptr<CommandPlaces> places, uid_t uid) : places_(std::move(places)), uid_(uid) {}
    ~CommandPlace() {
        if (--(*places_)[uid_] == 0) places_->erase(uid_);
    }
    CommandPlace(const CommandPlace&) = delete;
    CommandPlace& operator=(const CommandPlace&) = delete;

private:
    std::shared_ptr<CommandPlaces> places_;
    uid_t uid_;
};

struct RunningExtension {
    pid_t pid = -1;
    std::unique_ptr<asio::posix::stream_descriptor> process;  // its pidfd
};

/// The notify protocol's descriptor store: what the extension keeps across its restarts (its
/// capture listeners and the owner of its capture table). Bounded; only the current extension
/// stores; dropped when the supervision ends.
constexpr std::size_t kStoredDescriptorLimit = 16;

struct StoredDescriptor {
    std::string name;
    kv::UniqueFd fd;
};

/// One assignment's value ("KEY=value" on a line of its own), if the message has it.
std::optional<std::string_view> notifiedValue(std::string_view message, std::string_view key) {
    while (!message.empty()) {
        const auto end = message.find('\n');
        const auto line = message.substr(0, end);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return line.substr(key.size() + 1);
        if (end == std::string_view::npos) break;
        message.remove_prefix(end + 1);
    }
    return std::nullopt;
}

/// A store name as the notify protocol allows it, narrowed to what the extension uses.
bool validStoreName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

}  // namespace

class Supervisor::Impl : public std::enable_shared_from_this<Supervisor::Impl> {
public:
    explicit Impl(SupervisorOptions options)
        : options_(std::move(options)),
          paths_{options_.runDirectory},
          stopRequested_(io_.get_executor()),
          stopped_(io_.get_executor()),
          ready_(io_.get_executor()),
          readinessChanged_(io_.get_executor()),
          acceptor_(io_),
          notify_(io_),
          signals_(io_, SIGTERM, SIGINT) {}

    ~Impl() {
        if (lockFd_ >= 0) ::close(lockFd_);
    }

    int run(std::function<void(SupervisorStatus)> reportStart) {
        reportStart_ = std::move(reportStart);
        // A desktop start inherits a soft limit of 1024; the hard one is the supervisor's to take.
        kv::async::raiseDescriptorLimit();
        signals_.async_wait([self = shared_from_this()](const std::error_code& ec, int) {
            if (!ec) self->stopRequested_.set();
        });
        kv::async::spawn(io_, supervise(), "supervisor", activationLog());
        io_.run();
        return exitStatus_;
    }

private:
    void report(SupervisorStatus status) {
        if (auto report = std::exchange(reportStart_, nullptr)) report(status);
    }

    bool prepare() {
        if (kv::ipc::prepareSocketFolder(options_.runDirectory)) return false;
        lockFd_ = ::open(paths_.lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (lockFd_ < 0) return false;
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
            report(SupervisorStatus::alreadyRunning);
            exitStatus_ = static_cast<int>(SupervisorStatus::alreadyRunning);
            return false;
        }
        const std::string notifyPath = paths_.notifySocket().string();
        ::unlink(notifyPath.c_str());
        std::error_code ec;
        notify_.open(asio::local::datagram_protocol(), ec);
        if (!ec) notify_.bind(asio::local::datagram_protocol::endpoint(notifyPath), ec);
        if (ec || ::chmod(notifyPath.c_str(), 0600) != 0) return false;
        // The sender's credentials come with each message: only the extension stores descriptors.
        const int on = 1;
        if (::setsockopt(notify_.native_handle(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return false;

        const std::string commandPath = paths_.commandSocket().string();
        ::unlink(commandPath.c_str());
        acceptor_.open(asio::local::stream_protocol(), ec);
        if (!ec) acceptor_.bind(asio::local::stream_protocol::endpoint(commandPath), ec);
        if (!ec) acceptor_.listen(8, ec);
        if (ec || ::chmod(commandPath.c_str(), 0600) != 0 ||
            ::chown(commandPath.c_str(), options_.applicationUser, static_cast<gid_t>(-1)) != 0)
            return false;
        refillReserve();
        return true;
    }

    /// Descriptors that command connections cannot take: given up just before the extension is
    /// started or cleaned up after, taken again afterwards.
    void releaseReserve() { reserve_.clear(); }
    void refillReserve() {
        while (reserve_.size() < options_.reservedDescriptors) {
            kv::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!fd) break;
            reserve_.push_back(std::move(fd));
        }
    }

    /// Starts the extension; a start that fails is logged and tried again after a growing delay,
    /// up to `startRetries` times. False when every try failed or a stop came meanwhile.
    asio::awaitable<bool> startExtension() {
        auto delay = options_.startRetryDelay;
        for (int attempt = 0;; ++attempt) {
            releaseReserve();
            const bool started = spawnExtension();
            refillReserve();
            if (started) co_return true;
            if (attempt >= options_.startRetries) {
                KV_ERROR(activationLog(),
                         fmt::format("supervisor: giving up: the extension {} could not be started in {} tries "
                                     "(last: {})",
                                     options_.extensionProgram.string(), attempt + 1, startError_));
                exitStatus_ = static_cast<int>(SupervisorStatus::cannotStart);
                co_return false;
            }
            KV_WARNING(activationLog(),
                       fmt::format("supervisor: the extension {} could not be started ({}); trying again in {} ms",
                                   options_.extensionProgram.string(), startError_, delay.count()));
            auto stop = stopRequested_.wait();
            if (co_await kv::async::withTimeout(std::move(stop), delay)) co_return false;
            delay *= 2;
        }
    }

    std::vector<std::string> extensionEnvironment() const {
        std::vector<std::string> variables{"NOTIFY_SOCKET=" + paths_.notifySocket().string(),
                                           "KESTRELVANE_RUN_DIR=" + options_.runDirectory.string(),
                                           "KESTRELVANE_APP_USER=" + std::to_string(options_.applicationUser),
                                           "FDSTORE=" + std::to_string(kStoredDescriptorLimit)};
        // What the store holds goes to the new extension as systemd passes it (LISTEN_PID is
        // written in the child, which alone knows its pid).
        auto environment = withVariables(options_.environment, variables);
        std::erase_if(environment, [](const std::string& e) {
            return e.starts_with("LISTEN_FDS=") || e.starts_with("LISTEN_FDNAMES=") || e.starts_with("LISTEN_PID=");
        });
        if (!stored_.empty()) {
            std::string names;
            for (const auto& entry : stored_) names += (names.empty() ? "" : ":") + entry.name;
            environment.push_back("LISTEN_FDS=" + std::to_string(stored_.size()));
            environment.push_back("LISTEN_FDNAMES=" + names);
        }
        return environment;
    }

    /// Closes everything stored: the extension's capture table goes with its owner.
    void dropStore() {
        if (stored_.empty()) return;
        std::fprintf(stderr, "kestrelvane-supervisor: dropping the %zu descriptors the extension kept\n",
                     stored_.size());
        stored_.clear();
    }

    /// A notification's descriptors: stored under its FDNAME when the current extension sent
    /// "FDSTORE=1" and the store has room, otherwise closed.
    void storeDescriptors(std::string_view message, std::optional<pid_t> sender, std::vector<kv::UniqueFd> fds) {
        const bool fromExtension = sender && extension_.pid > 0 && *sender == extension_.pid;
        if (!fromExtension) return;
        const auto name = notifiedValue(message, "FDNAME").value_or("stored");
        if (notifiedValue(message, "FDSTOREREMOVE") == "1") {
            std::erase_if(stored_, [&](const StoredDescriptor& entry) { return entry.name == name; });
            return;
        }
        if (fds.empty() || notifiedValue(message, "FDSTORE") != "1") return;
        if (!validStoreName(name)) {
            std::fprintf(stderr, "kestrelvane-supervisor: a descriptor name that does not read was refused\n");
            return;
        }
        // One name holds one descriptor: storing a name again replaces it.
        std::erase_if(stored_, [&](const StoredDescriptor& entry) { return entry.name == name; });
        for (auto& fd : fds) {
            if (stored_.size() >= kStoredDescriptorLimit) {
                std::fprintf(stderr, "kestrelvane-supervisor: the descriptor store is full; \"%.*s\" was refused\n",
                             static_cast<int>(name.size()), name.data());
                return;
            }
            stored_.push_back(StoredDescriptor{std::string(name), std::move(fd)});
        }
    }

    bool spawnExtension() {
        std::string program = options_.extensionProgram.string();
        std::vector<char*> argv{program.data(), nullptr};
        auto environment = extensionEnvironment();
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        // LISTEN_PID=<pid>, filled in by the child.
        std::string listenPid = "LISTEN_PID=" + std::string(24, '\0');
        std::vector<int> passed;
        for (const auto& entry : stored_) passed.push_back(entry.fd.get());
        if (!passed.empty()) envp.insert(envp.end() - 1, listenPid.data());
        const int passedCount = static_cast<int>(passed.size());
        // The extension gets only the capabilities it uses (the systemd unit grants the same).
        const CapabilityPlan capabilities = planCapabilities(extensionCapabilities());
        // The child writes its errno here when it cannot execute the extension; a successful
        // exec closes it empty.
        int execReport[2];
        if (::pipe2(execReport, O_CLOEXEC) != 0) {
            startError_ = fmt::format("pipe: {}", std::strerror(errno));
            return false;
        }
        const kv::UniqueFd reportRead(execReport[0]);
        kv::UniqueFd reportWrite(execReport[1]);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child of a threaded process: system calls only, until exec.
            sigset_t none;
            sigemptyset(&none);
            struct sigaction defaults {};
            defaults.sa_handler = SIG_DFL;
            for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct Failure {
                std::int32_t step, error;
            } failure{0, 0};
            int report = execReport[1];
            if (passedCount > 0) {
                // Stored descriptors become 3, 4, …: they and the report pipe are moved above
                // that range first, so that none is overwritten before it is placed.
                report = ::fcntl(report, F_DUPFD_CLOEXEC, 3 + passedCount);
                if (report < 0) ::_exit(127);
                for (int& fd : passed)
                    if (failure.step == 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 + passedCount)) < 0)
                        failure = {3, errno};
                for (int i = 0; failure.step == 0 && i < passedCount; ++i)
                    if (::dup2(passed[static_cast<std::size_t>(i)], 3 + i) < 0) failure = {3, errno};
                char digits[16];
                int length = 0;
                for (pid_t own = ::getpid(); own > 0 && length < 16; own /= 10)
                    digits[length++] = static_cast<char>('0' + own % 10);
                char* value = listenPid.data() + std::string_view("LISTEN_PID=").size();
                for (int i = 0; i < length; ++i) value[i] = digits[length - 1 - i];
                value[length] = '\0';
            }
            if (failure.step == 0) {
                // Nothing else of the supervisor's (its command and notify sockets) reaches the extension.
                ::close_range(static_cast<unsigned>(3 + passedCount), ~0U, CLOSE_RANGE_CLOEXEC);
                if (applyCapabilities(capabilities) != 0) {
                    failure = {1, errno};
                } else {
                    ::execve(program.c_str(), argv.data(), envp.data());
                    failure = {2, errno};
                }
            }
            [[maybe_unused]] auto written = ::write(report, &failure, sizeof failure);
            ::_exit(127);
        }
        if (pid < 0) {
            startError_ = fmt::format("fork: {}", std::strerror(errno));
            return false;
        }
        reportWrite.reset();
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        const int pidfdError = errno;
        std::int32_t failure[2] = {0, 0};
        ssize_t reported = 0;
        do {
            reported = ::read(reportRead.get(), failure, sizeof failure);
        } while (reported < 0 && errno == EINTR);
        if (pidfd < 0 || reported > 0) {
            if (reported > 0)
                startError_ = fmt::format("{}: {}",
                                          failure[0] == 1   ? "dropping capabilities"
                                          : failure[0] == 3 ? "passing the stored descriptors"
                                                            : "execve",
                                          std::strerror(failure[1]));
            else
                startError_ = fmt::format("pidfd_open: {}", std::strerror(pidfdError));
            if (pidfd >= 0) ::close(pidfd);
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            return false;
        }
        extension_.pid = pid;
        extension_.process = std::make_unique<asio::posix::stream_descriptor>(io_, pidfd);
        extensionReady_ = false;
        extensionStatus_.reset();
        return true;
    }

    /// Reaps the ended extension and describes its end.
    ExtensionExit reap() {
        int status = 0;
        ExtensionExit exit;
        exit.time = std::chrono::system_clock::now();
        exit.pid = extension_.pid;
        if (::waitpid(extension_.pid, &status, 0) == extension_.pid) {
            if (WIFEXITED(status)) exit.status = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) {
                exit.signal = WTERMSIG(status);
                exit.coreDumped = WCOREDUMP(status);
            }
        } else {
            exit.status = -1;
        }
        extension_ = {};
        setExtensionReady(false);
        return exit;
    }

    asio::awaitable<void> waitExtensionEnd() {
        auto [ec] =
            co_await extension_.process->async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(use_awaitable));
        (void)ec;
    }

    /// SIGTERM, then SIGKILL after the stop time-out; returns the recorded end.
    asio::awaitable<ExtensionExit> stopExtension() {
        ::kill(extension_.pid, SIGTERM);
        auto ending = waitExtensionEnd();
        const bool ended = co_await kv::async::withTimeout(std::move(ending), options_.stopTimeout);
        if (!ended) {
            ::kill(extension_.pid, SIGKILL);
            auto killed = waitExtensionEnd();
            co_await std::move(killed);
        }
        ExtensionExit exit = reap();
        exit.requested = true;
        co_return exit;
    }

    asio::awaitable<void> cleanupCapture() {
        if (!options_.cleanupAfterExit) co_return;
        auto cleanup = runProcess(ProcessLaunch{
            options_.extensionProgram.string(), {"--cleanup"}, options_.environment, std::chrono::seconds(10)});
        co_await std::move(cleanup);
    }

    // Named first: g++ 12 destroys temporaries inside co_await expressions twice.
    asio::awaitable<void> cleanUp() {
        auto cleanup = cleanupCapture();
        co_await std::move(cleanup);
    }

    asio::awaitable<void> readNotifications() {
        std::array<char, 4096> buffer{};
        // Room for the descriptors one message may carry and the sender's credentials.
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kStoredDescriptorLimit) + CMSG_SPACE(sizeof(ucred))>
            control{};
        while (notify_.is_open()) {
            auto [ec] = co_await notify_.async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            if (ec) continue;
            iovec part{buffer.data(), buffer.size()};
            msghdr header{};
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            header.msg_control = control.data();
            header.msg_controllen = control.size();
            const auto n = ::recvmsg(notify_.native_handle(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0) continue;
            std::vector<kv::UniqueFd> fds;
            std::optional<pid_t> sender;
            for (auto* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level != SOL_SOCKET) continue;
                if (c->cmsg_type == SCM_RIGHTS) {
                    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (std::size_t i = 0; i < count; ++i) {
                        int fd = -1;
                        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                        fds.emplace_back(fd);
                    }
                } else if (c->cmsg_type == SCM_CREDENTIALS) {
                    ucred credentials{};
                    std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                    sender = credentials.pid;
                }
            }
            const std::string_view message(buffer.data(), static_cast<std::size_t>(n));
            // Anything stored or not closes here; a cut message stores nothing.
            if ((header.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) == 0) storeDescriptors(message, sender, std::move(fds));
            if (auto status = notifiedStatus(message)) extensionStatus_ = std::move(*status);
            if (message.find("READY=1") != std::string_view::npos) {
                ready_.set();
                if (extension_.pid > 0) setExtensionReady(true);
            }
        }
    }

    void setExtensionReady(bool ready) {
        extensionReady_ = ready;
        readinessChanged_.notifyAll();  // wakes every waiter to look again
    }

    /// The current extension runs and said it is ready. An end that the supervision loop has
    /// not reaped yet already counts: its pidfd reads as soon as the process is gone.
    bool extensionServes() const {
        if (!extensionReady_ || extension_.pid <= 0 || !extension_.process) return false;
        pollfd fd{extension_.process->native_handle(), POLLIN, 0};
        return ::poll(&fd, 1, 0) == 0;
    }

    /// Ends once the current or the next extension is ready (true), or when the supervisor
    /// ends or `bound` passes (false). Every change to ready is signalled; an end is seen at
    /// once through the pidfd, and its reaping signals again.
    asio::awaitable<bool> awaitExtensionReady(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        bool expired = false;
        while (!stopped_.isSet() && !stopRequested_.isSet()) {
            if (extensionServes()) co_return true;
            if (expired) co_return false;
            auto changed = readinessChanged_.asyncWait(as_tuple(use_awaitable));
            auto woken =
                co_await kv::async::withTimeout(std::move(changed), deadline - std::chrono::steady_clock::now());
            expired = !woken;
        }
        co_return false;
    }

    /// Restarts allowed: at most `restartLimit` within the window.
    bool mayRestart() {
        const auto now = std::chrono::steady_clock::now();
        while (!restarts_.empty() && now - restarts_.front() > options_.restartWindow) restarts_.pop_front();
        if (static_cast<int>(restarts_.size()) >= options_.restartLimit) return false;
        restarts_.push_back(now);
        return true;
    }

    asio::awaitable<void> supervise() {
        if (!prepare()) {
            report(SupervisorStatus::failed);
            if (exitStatus_ == 0) exitStatus_ = static_cast<int>(SupervisorStatus::failed);
            finish();
            co_return;
        }
        kv::async::spawn(io_, readNotifications(), "supervisor notifications", activationLog());
        kv::async::spawn(io_, serveCommands(), "supervisor commands", activationLog());

        if (!co_await startExtension()) {
            report(SupervisorStatus::failed);
            exitStatus_ = static_cast<int>(SupervisorStatus::failed);
            finish();
            co_return;
        }
        {
            auto ready = ready_.wait();
            auto ended = waitExtensionEnd();
            auto stop = stopRequested_.wait();
            auto race = kv::async::firstOf(std::move(ready), std::move(ended), std::move(stop));
            // Nothing: not ready in time; else ready (0), ended (1) or asked to stop (2).
            auto first = co_await kv::async::withTimeout(std::move(race), options_.readyTimeout);
            if (!first || first->index() != 0) {
                ExtensionExit exit;
                if (first && first->index() == 1) {
                    exit = reap();
                } else {
                    auto stopping = stopExtension();
                    exit = co_await std::move(stopping);
                }
                appendExit(paths_.exits(), exit);
                dropStore();
                co_await cleanUp();
                report(SupervisorStatus::failed);
                exitStatus_ = static_cast<int>(SupervisorStatus::failed);
                finish();
                co_return;
            }
        }
        report(SupervisorStatus::started);

        while (true) {
            auto ended = waitExtensionEnd();
            auto stop = stopRequested_.wait();
            auto race = kv::async::firstOf(std::move(ended), std::move(stop));
            auto first = co_await std::move(race);
            if (first.index() == 1) {
                auto stopping = stopExtension();
                ExtensionExit exit = co_await std::move(stopping);
                appendExit(paths_.exits(), exit);
                dropStore();
                co_await cleanUp();
                break;
            }
            ExtensionExit exit = reap();
            const bool wanted = (exit.status && *exit.status == 0) || exit.signal.has_value();
            exit.restarted = wanted && mayRestart();
            releaseReserve();
            appendExit(paths_.exits(), exit);
            if (!exit.restarted) dropStore();
            // What the store holds (the capture table and its listeners) waits for the next
            // extension: no cleanup then.
            if (stored_.empty()) co_await cleanUp();
            refillReserve();
            if (!exit.restarted) {
                giveUp(exit, wanted);
                break;
            }
            KV_INFO(activationLog(), fmt::format("supervisor: the extension (pid {}) {}; starting it again", exit.pid,
                                                 describeExit(exit)));
            // The restart delay: a stop during it ends the supervision.
            auto stopDuringDelay = stopRequested_.wait();
            const bool stopped = co_await kv::async::withTimeout(std::move(stopDuringDelay), options_.restartDelay);
            if (stopped || !co_await startExtension()) {
                if (dropStoreAndCleanUp()) {
                    releaseReserve();
                    co_await cleanUp();
                    refillReserve();
                }
                break;
            }
        }
        finish();
    }

    /// Says why the supervision ends after `exit`, and ends it with a status that is not 0.
    void giveUp(const ExtensionExit& exit, bool wanted) {
        if (wanted) {
            KV_ERROR(activationLog(),
                     fmt::format("supervisor: giving up: the extension (pid {}) {}, and it was restarted more than {} "
                                 "times within {} s",
                                 exit.pid, describeExit(exit), options_.restartLimit,
                                 std::chrono::duration_cast<std::chrono::seconds>(options_.restartWindow).count()));
            exitStatus_ = static_cast<int>(SupervisorStatus::restartedTooOften);
        } else {
            KV_ERROR(activationLog(), fmt::format("supervisor: the extension (pid {}) {}, which is not restarted; "
                                                  "the supervisor ends",
                                                  exit.pid, describeExit(exit)));
            exitStatus_ = static_cast<int>(SupervisorStatus::notRestarted);
        }
    }

    /// Whether a cleanup is due after dropping the store (something was held).
    bool dropStoreAndCleanUp() {
        const bool held = !stored_.empty();
        dropStore();
        return held;
    }

    /// Stops listening; pending answers still go out before the loop ends.
    void finish() {
        dropStore();
        std::error_code ec;
        signals_.cancel(ec);
        if (acceptor_.is_open()) {
            acceptor_.close(ec);
            ::unlink(paths_.commandSocket().c_str());
        }
        if (notify_.is_open()) {
            notify_.close(ec);
            ::unlink(paths_.notifySocket().c_str());
        }
        stopped_.set();
        stopRequested_.set();  // ends every wait on it
        setExtensionReady(false);
    }

    asio::awaitable<void> serveCommands() {
        // Out of descriptors a waiting client is closed at once instead of waiting in the backlog.
        kv::async::AcceptCeiling ceiling("supervisor command socket", activationLog());
        kv::log::Throttle overLimitLines;
        while (acceptor_.is_open()) {
            auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            if (ec) {
                if (kv::async::AcceptCeiling::isCeiling(ec) && ceiling.refuseOne(acceptor_.native_handle())) continue;
                // Nothing to refuse, or another failure: pause instead of spinning on it.
                asio::steady_timer pause(io_, std::chrono::milliseconds(10));
                auto [paused] = co_await pause.async_wait(as_tuple(use_awaitable));
                (void)paused;
                continue;
            }
            ceiling.accepted();
            const auto peer = kv::ipc::peerCredentialsOf(socket.native_handle());
            if (!peer || (peer->uid != 0 && peer->uid != ::geteuid() && peer->uid != options_.applicationUser))
                continue;  // closed as it goes out of scope
            auto& held = (*places_)[peer->uid];
            if (held >= options_.maxCommandConnectionsPerUser) {
                if (held == 0) places_->erase(peer->uid);
                // Told why without waiting for the peer: the answer fits an empty socket buffer.
                const auto text = answerLine(commandError(
                    5, fmt::format("the user already holds {} command connections, the most allowed", held)));
                [[maybe_unused]] auto sent =
                    ::send(socket.native_handle(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (auto earlier = overLimitLines.pass())
                    KV_WARNING(activationLog(),
                               fmt::format("supervisor: refused a command connection of uid {}: it already holds {}{}",
                                           peer->uid, held,
                                           *earlier ? fmt::format(" ({} more refused since the last line)", *earlier)
                                                    : std::string()));
                continue;
            }
            ++held;
            auto place = std::make_unique<CommandPlace>(places_, peer->uid);
            kv::async::spawn(io_, serveOne(std::move(socket), std::move(place)), "supervisor command", activationLog());
        }
    }

    asio::awaitable<void> serveOne(asio::local::stream_protocol::socket socket,
                                   [[maybe_unused]] std::unique_ptr<CommandPlace> place) {  // held to the end
        std::string line;
        auto read =
            asio::async_read_until(socket, asio::dynamic_buffer(line, kMaxCommandLine), '\n', as_tuple(use_awaitable));
        auto first = co_await kv::async::withTimeout(std::move(read), kCommandLineBound);
        nlohmann::json answer;
        if (!first) {
            answer = commandError(6, fmt::format("no command line within {} s", kCommandLineBound.count()));
        } else if (auto [readError, length] = *first; readError == asio::error::not_found) {
            answer = commandError(4, fmt::format("the command line is longer than {} bytes", kMaxCommandLine));
        } else if (readError) {
            co_return;  // the peer went away
        } else {
            line.resize(length - 1);
            auto answering = answerCommand(line);
            answer = co_await std::move(answering);
        }
        const std::string text = answerLine(answer);
        auto writing = asio::async_write(socket, asio::buffer(text), as_tuple(use_awaitable));
        co_await kv::async::withTimeout(std::move(writing), kCommandLineBound);
    }

    /// The answer to one command line; a line that is not a command gets an error answer.
    asio::awaitable<nlohmann::json> answerCommand(const std::string& line) {
        const auto request = nlohmann::json::parse(line, nullptr, false);
        const auto field = request.is_object() ? request.find("command") : request.end();
        if (!request.is_object() || field == request.end() || !field->is_string())
            co_return commandError(3, "the line is not a JSON object with a \"command\" text");
        const auto& command = field->get_ref<const std::string&>();
        nlohmann::json answer;
        if (command == "status") {
            answer = {{"ok", true}, {"version", options_.version}, {"pid", ::getpid()}};
            answer["extensionPid"] = extension_.pid > 0 ? nlohmann::json(extension_.pid) : nlohmann::json(nullptr);
            answer["extensionReady"] = extensionServes();
            answer["extensionStatus"] = extensionStatus_ ? nlohmann::json(*extensionStatus_) : nlohmann::json(nullptr);
        } else if (command == "awaitReady") {
            auto ready = awaitExtensionReady(kAwaitReadyBound);
            if (co_await std::move(ready))
                answer = {{"ok", true}, {"extensionPid", extension_.pid}};
            else
                answer = commandError(2, "the extension did not become ready");
        } else if (command == "stop") {
            stopRequested_.set();
            auto stopped = stopped_.wait();
            co_await std::move(stopped);
            answer = {{"ok", true}};
        } else {
            answer = commandError(1, "unknown command");
        }
        co_return answer;
    }

    SupervisorOptions options_;
    SupervisorPaths paths_;
    asio::io_context io_;
    kv::async::Event stopRequested_;
    kv::async::Event stopped_;
    kv::async::Event ready_;
    kv::async::Event readinessChanged_;  // notified at every change of extensionReady_
    bool extensionReady_ = false;
    std::optional<std::string> extensionStatus_;  // the current extension's last STATUS=
    asio::local::stream_protocol::acceptor acceptor_;
    asio::local::datagram_protocol::socket notify_;
    asio::signal_set signals_;
    RunningExtension extension_;
    std::vector<StoredDescriptor> stored_;
    std::deque<std::chrono::steady_clock::time_point> restarts_;
    std::function<void(SupervisorStatus)> reportStart_;
    std::shared_ptr<CommandPlaces> places_ = std::make_shared<CommandPlaces>();
    std::vector<kv::UniqueFd> reserve_;
    std::string startError_;  // why the last start failed
    int lockFd_ = -1;
    int exitStatus_ = 0;
};

Supervisor::Supervisor(SupervisorOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Supervisor::~Supervisor() = default;

int Supervisor::run(std::function<void(SupervisorStatus)> reportStart) { return impl_->run(std::move(reportStart)); }

}  // namespace kv::activation
