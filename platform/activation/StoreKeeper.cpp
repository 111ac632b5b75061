/*
 * Keeps a second copy of a descriptor store in a child process and hands it to the next supervisor
 * after a kill. mirror() sends the whole store as one message, names as lines and descriptors as
 * SCM_RIGHTS, and start() forks the child when there is no channel to it. In the child,
 * runStoreKeeper() replaces what it holds with each accepted message until a drop or the end of
 * the socket pair; after the latter it waits, bounded, for SIGUSR2 and sends its copy to the
 * notify socket. Names and descriptors are paired by their order alone, on both sides.
 */
#include "platform/activation/StoreKeeper.hpp"

#include "platform/activation/ExtensionRecord.hpp"
#include "platform/base/Clock.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::activation {

namespace {

// Cannot be mistaken for a store: a snapshot ends each name with a newline, and this has none.
constexpr std::string_view kDrop = "drop";
/// A whole store's names: at most DescriptorStore::kLimit of at most 64 characters, a line each.
constexpr std::size_t kMaxSnapshot = DescriptorStore::kLimit * 65;

void say(const std::string& line) { std::fprintf(stderr, "kestrelvane-supervisor: store keeper: %s\n", line.c_str()); }

// True when the whole text went out. The kernel passes duplicates of `fds`, so the caller still
// owns its own. MSG_NOSIGNAL makes a closed peer an EPIPE failure, where SIGPIPE could end the
// process.
bool sendWithDescriptors(int socket, std::string_view text, const std::vector<int>& fds, int flags,
                         const sockaddr_un* to = nullptr) {
    iovec part{const_cast<char*>(text.data()), text.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    if (to) {
        header.msg_name = const_cast<sockaddr_un*>(to);
        header.msg_namelen = sizeof *to;
    }
    std::vector<char> control;
    if (!fds.empty()) {
        // CMSG_SPACE counts the padding after the data, CMSG_LEN does not: on 64-bit Linux three
        // descriptors take 16 + 12 = 28 bytes of length in 32 bytes of space.
        control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        auto* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return ::sendmsg(socket, &header, flags | MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Does not block: a child that still runs leaves `pid` as it is for a later call. Once collected
// it becomes 0, so that no kill or wait reaches a reused number.
void reap(pid_t& pid) {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) pid = 0;
}

}  // namespace

StoreKeeper::StoreKeeper(std::filesystem::path program, std::filesystem::path record,
                         std::filesystem::path notifySocket, std::chrono::milliseconds bound)
    : program_(std::move(program)), record_(std::move(record)), notifySocket_(std::move(notifySocket)),
      bound_(bound) {}

// channel_ closes after this body, as the members are destroyed; the keeper takes that for a
// supervisor that is gone.
StoreKeeper::~StoreKeeper() { reap(pid_); }

// SOCK_SEQPACKET keeps message boundaries, so one receive is one whole store, and it reports the
// peer's close. True means that the fork succeeded: a program that cannot be executed is not
// reported here.
bool StoreKeeper::start(std::string& error) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = fmt::format("socketpair: {}", std::strerror(errno));
        return false;
    }
    kv::UniqueFd ours(pair[0]), theirs(pair[1]);
    // Every string the child needs is built before the fork: another thread may hold the
    // allocator's lock at that moment, and the child could then wait on it for good.
    const std::string program = program_.string(), notify = notifySocket_.string(),
                      bound = std::to_string(bound_.count());
    std::array<const char*, 5> argv{program.c_str(), "--keep-store", notify.c_str(), bound.c_str(), nullptr};
    std::array<const char*, 2> envp{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child of a threaded process: system calls only, until exec. Its own session: it
        // outlives the supervisor and takes no signal of its terminal.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        // An ignored signal would stay ignored across exec, so each goes back to its default; the
        // calls for SIGKILL and SIGSTOP fail, which changes nothing.
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        // _exit rather than exit: the exit handlers and buffered output copied by the fork belong
        // to the parent.
        if (::dup2(theirs.get(), 3) != 3) ::_exit(127);
        ::close_range(4, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(program.c_str(), const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
        ::_exit(127);
    }
    if (pid < 0) {
        error = fmt::format("fork: {}", std::strerror(errno));
        return false;
    }
    pid_ = pid;
    // `theirs` closes on return, so the child has the other end to itself and its death makes the
    // next send fail.
    channel_ = std::move(ours);
    // The start time beside the pid tells this keeper from a later process with the same number. A
    // record that cannot be written is logged and the keeper is used all the same.
    const auto started = processStartTime(pid);
    if (!started || !writeExtensionRecord(record_, {pid, *started, program}))
        say(fmt::format("the record of the keeper (pid {}) cannot be written to {}; should the supervisor be "
                        "killed with its extension, the next one cannot take the copy",
                        pid, record_.string()));
    return true;
}

// Go by the result, not by `error`: when the second attempt succeeds, `error` still holds the text
// of the first.
bool StoreKeeper::mirror(const DescriptorStore& store, std::string& error) {
    if (program_.empty()) return true;
    if (store.empty()) {
        release();
        return true;
    }
    const auto names = store.names();
    std::string text;
    // Names "a" and "b" become "a\nb\n" beside two descriptors, the first for "a"; names() and
    // descriptors() have to run in the same order.
    for (const auto& name : names) text += name + "\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!channel_ && !start(error)) return false;
        // MSG_DONTWAIT: a keeper that has stopped reading fills its queue and fails the send,
        // where a blocking one would hold up the supervisor.
        if (sendWithDescriptors(channel_.get(), text, store.descriptors(), MSG_DONTWAIT)) return true;
        // Written before the channel is closed, since closing may change errno.
        error = fmt::format("the keeper (pid {}) did not take the store: {}", pid_, std::strerror(errno));
        // A keeper that is gone, or does not read, is replaced, once: one that still runs is
        // ended first, so that it does not hold its older copy for its bound.
        channel_.reset();
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        reap(pid_);
        pid_ = 0;
    }
    return false;
}

void StoreKeeper::release() {
    // Sent before the close: the keeper reads the queued message first, and ends at once instead
    // of holding its copy for the bound.
    if (channel_) sendWithDescriptors(channel_.get(), kDrop, {}, MSG_DONTWAIT);
    channel_.reset();
    if (pid_ > 0) removeExtensionRecord(record_);
    reap(pid_);
}

int runStoreKeeper(int channel, const std::filesystem::path& notifySocket, std::chrono::milliseconds bound,
                   const kv::Clock& clock) {
    // Blocked so that they are read through the signalfd; unblocked, SIGUSR2 would end the process
    // by default.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR2);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    const kv::UniqueFd signalled(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalled) return 1;
    // 0 when nothing is pending, as the descriptor does not block.
    const auto nextSignal = [&]() -> int {
        signalfd_siginfo info{};
        return ::read(signalled.get(), &info, sizeof info) == sizeof info ? static_cast<int>(info.ssi_signo) : 0;
    };
    std::vector<std::pair<std::string, kv::UniqueFd>> held;
    bool asked = false;  // the next supervisor asked before the end of the pair was read

    // While the supervisor lives: each message is the whole store.
    for (;;) {
        std::array<pollfd, 2> waits{{{channel, POLLIN, 0}, {signalled.get(), POLLIN, 0}}};
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (waits[1].revents != 0) {
            const int signal = nextSignal();
            if (signal == SIGTERM || signal == SIGINT) return 0;
            // SIGUSR2 counts once the supervisor is gone (its end of the pair closed).
            pollfd end{channel, POLLRDHUP, 0};
            // A zero-timeout look at the pair: with the supervisor still there, the signal is
            // ignored. The loop then goes on, so snapshots still queued are received before the
            // end is read.
            if (signal == SIGUSR2 && ::poll(&end, 1, 0) == 1 && (end.revents & (POLLHUP | POLLRDHUP)) != 0)
                asked = true;
            continue;
        }
        std::string text(kMaxSnapshot, '\0');
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * DescriptorStore::kLimit)> control{};
        iovec part{text.data(), text.size()};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        const auto n = ::recvmsg(channel, &header, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the supervisor is gone
        text.resize(static_cast<std::size_t>(n));
        std::vector<kv::UniqueFd> fds;
        for (auto* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // The reverse of the sender's sizes: a length of 28 less a header of 16 gives 12
            // bytes, three descriptors.
            for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                // Owned at once, before any check, so that a refused message closes its
                // descriptors.
                fds.emplace_back(fd);
            }
        }
        if (text == kDrop && fds.empty()) return 0;
        std::vector<std::string> names;
        for (std::string_view rest = text; !rest.empty();) {
            const auto end = rest.find('\n');
            names.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        // A cut or uneven message could pair names with the wrong descriptors; the copy held
        // before it stays.
        if ((header.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0 || names.size() != fds.size()) {
            say(fmt::format("a store of {} names and {} descriptors was refused", names.size(), fds.size()));
            continue;
        }
        held.clear();
        for (std::size_t i = 0; i < names.size(); ++i) held.emplace_back(std::move(names[i]), std::move(fds[i]));
    }

    if (held.empty()) return 0;
    say(fmt::format("the supervisor is gone; holding the capture ({} descriptors) up to {} ms for the next one",
                    held.size(), bound.count()));
    const auto deadline = clock.now() + bound;
    for (;; asked = false) {
        // Taken anew on each pass, so other wake-ups do not extend the bound: with 30000 ms and
        // one after 12000, 18000 are left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
        if (left.count() <= 0) {
            say("no supervisor took the capture over; ending, and the capture goes with this process");
            return 0;
        }
        if (!asked) {
            pollfd wait{signalled.get(), POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            const int signal = nextSignal();
            if (signal == SIGTERM || signal == SIGINT) return 0;
            if (signal != SIGUSR2) continue;
        }
        // The next supervisor listens: the copy goes to it, one descriptor a message as the
        // extension stores them, then READY=1.
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        const std::string path = notifySocket.string();
        // Equal is too long as well: the terminating zero needs a place.
        if (path.size() >= sizeof to.sun_path) return 1;
        std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
        const kv::UniqueFd out(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Flags 0 let a send wait for room in the receiver's queue. A failed one is not repeated,
        // and READY=1 follows whatever the count.
        std::size_t sent = 0;
        for (const auto& [name, fd] : held)
            sent += sendWithDescriptors(out.get(), "FDSTORE=1\nFDNAME=" + name, {fd.get()}, 0, &to) ? 1 : 0;
        sendWithDescriptors(out.get(), "READY=1", {}, 0, &to);
        say(fmt::format("handed {} of {} descriptors to the supervisor that took over", sent, held.size()));
        return 0;
    }
}

}  // namespace kv::activation
