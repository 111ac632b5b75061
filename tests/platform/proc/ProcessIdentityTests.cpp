#include "platform/proc/IdentityQueue.hpp"
#include "platform/proc/ProcessIdentity.hpp"
#include "platform/proc/ProcessInfo.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <unistd.h>

namespace kv::proc {
namespace {

std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

ConnectionKey keyOf(const asio::ip::tcp::socket& socket) {
    auto local = socket.local_endpoint();
    auto remote = socket.remote_endpoint();
    return {IPPROTO_TCP, {local.address(), local.port()}, {remote.address(), remote.port()}};
}

/// A child process that holds a connection to `server` until told to exit.
class ChildWithConnection {
public:
    enum class Holder { mainThread, secondThread, secondThreadAfterMainEnded };

    /// Holder: which thread of the child opens the connection and stays alive; with
    /// secondThreadAfterMainEnded the main thread ends once the connection is made.
    explicit ChildWithConnection(const asio::ip::tcp::endpoint& server, Holder holder = Holder::mainThread) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            auto hold = [server, in = toChild[0], out = fromChild[1]] {
                asio::io_context io;
                asio::ip::tcp::socket socket(io);
                std::error_code ec;
                socket.connect(server, ec);
                char ready = ec ? '0' : '1';
                if (::write(out, &ready, 1) != 1) ::_exit(1);
                char done;
                if (::read(in, &done, 1) < 0) ::_exit(1);  // until the parent closes the pipe
            };
            if (holder == Holder::mainThread) {
                hold();
            } else if (holder == Holder::secondThread) {
                std::thread(hold).join();
            } else {
                std::thread([hold] {
                    hold();
                    ::_exit(0);
                }).detach();
                ::syscall(SYS_exit, 0);  // this thread only, without unwinding into the test body
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        release_ = toChild[1];
        char ready = 0;
        connected_ = ::read(fromChild[0], &ready, 1) == 1 && ready == '1';
        ::close(fromChild[0]);
    }
    ~ChildWithConnection() { reap(); }

    void reap() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    bool connected() const { return connected_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool connected_ = false;
};

TEST(ProcessIdentity, FindsTheOwnerOfAConnection) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});

    // This process's own connection.
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto server = acceptor.accept();
    ConnectionIdentifier identifier;
    auto token = identifier.auditToken(keyOf(client));
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->pid, ::getpid());
    EXPECT_EQ(token->uid, ::geteuid());
    EXPECT_EQ(token->startTime, processStartTime(::getpid()));
    EXPECT_EQ(executablePath(*token), selfExecutable());

    // Another process's connection, found in the same batch as ours.
    ChildWithConnection child(acceptor.local_endpoint());
    ASSERT_TRUE(child.connected());
    auto childServer = acceptor.accept();
    auto childPeer = childServer.remote_endpoint();
    ConnectionKey childKey{IPPROTO_TCP, {childPeer.address(), childPeer.port()}, {acceptor.local_endpoint().address(), acceptor.local_endpoint().port()}};
    auto tokens = identifier.auditTokens(std::vector<ConnectionKey>{childKey, keyOf(client)});
    ASSERT_TRUE(tokens[0].has_value());
    EXPECT_EQ(tokens[0]->pid, child.pid());
    ASSERT_TRUE(tokens[1].has_value());
    EXPECT_EQ(tokens[1]->pid, ::getpid());

    // A new process whose connection belongs to one of its threads: the owner is the process.
    ChildWithConnection threaded(acceptor.local_endpoint(), ChildWithConnection::Holder::secondThread);
    ASSERT_TRUE(threaded.connected());
    auto threadedServer = acceptor.accept();
    auto threadedPeer = threadedServer.remote_endpoint();
    auto threadedToken = identifier.auditToken(
        {IPPROTO_TCP, {threadedPeer.address(), threadedPeer.port()}, {acceptor.local_endpoint().address(), acceptor.local_endpoint().port()}});
    ASSERT_TRUE(threadedToken.has_value());
    EXPECT_EQ(threadedToken->pid, threaded.pid());

    // No such connection.
    auto missing = keyOf(client);
    missing.remote.port = static_cast<std::uint16_t>(missing.remote.port + 1);
    EXPECT_FALSE(identifier.auditToken(missing).has_value());
}

// New sockets take the lowest free descriptor number; one far above the others is found too, by
// the full search and from the caches.
TEST(ProcessIdentity, FindsASocketAtAnyDescriptorNumber) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    // Sockets above the low one: a search from either end passes some.
    std::vector<asio::ip::tcp::socket> others;
    std::vector<asio::ip::tcp::socket> accepted;
    for (int i = 0; i < 8; ++i) {
        others.emplace_back(io).connect(acceptor.local_endpoint());
        accepted.push_back(acceptor.accept());
    }
    others.front().close();
    struct Case {
        const char* where;
        int atLeast;
    };
    for (auto [where, atLeast] : {Case{"the lowest free number", 0}, Case{"far above the others", 1000}}) {
        SCOPED_TRACE(where);
        ConnectionIdentifier identifier;
        // Moves a new connection's socket to the first free number from `atLeast`.
        auto placed = [&, atLeast = atLeast] {
            asio::ip::tcp::socket client(io);
            client.connect(acceptor.local_endpoint());
            accepted.push_back(acceptor.accept());
            auto key = keyOf(client);
            int fd = ::fcntl(client.native_handle(), F_DUPFD_CLOEXEC, atLeast);
            EXPECT_GE(fd, atLeast);
            client.close();
            return std::pair{key, fd};
        };
        auto [searchedKey, searchedFd] = placed();
        auto searched = identifier.auditToken(searchedKey);
        ASSERT_TRUE(searched.has_value());
        EXPECT_EQ(searched->pid, ::getpid());
        auto [cachedKey, cachedFd] = placed();
        auto cached = identifier.cachedToken(cachedKey);
        ASSERT_TRUE(cached.has_value()) << "this process owned a connection lately";
        EXPECT_EQ(*cached, *searched);
        ::close(searchedFd);
        ::close(cachedFd);
        // Closed: no owner, from the caches or the search.
        EXPECT_FALSE(identifier.cachedToken(cachedKey).has_value());
        EXPECT_FALSE(identifier.auditToken(searchedKey).has_value());
    }
}

TEST(ProcessIdentity, FindsTheOwnerOfAUdpSocket) {
    asio::io_context io;
    asio::ip::udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
    auto local = socket.local_endpoint();
    ConnectionIdentifier identifier;
    // An unconnected socket that sent to some server: the kernel finds it by the answer's addresses.
    auto token = identifier.auditToken({IPPROTO_UDP, {local.address(), local.port()}, {asio::ip::make_address("127.0.0.9"), 53}});
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->pid, ::getpid());
}

// The caches alone answer for a process that owned a connection lately; for any other (one
// never seen, a socket that does not exist) they answer nothing and leave it to the search,
// never another process's token.
TEST(ProcessIdentity, AProgramThatConnectedLatelyIsKnownFromTheCaches) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    auto identifyQueued = [](IdentityQueue& queue, const ConnectionKey& key) {
        std::promise<std::optional<AuditToken>> answer;
        queue.identify(key, [&](std::optional<AuditToken> token) { answer.set_value(token); });
        auto future = answer.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    };
    IdentityQueue queue;

    asio::ip::tcp::socket first(io);
    first.connect(acceptor.local_endpoint());
    auto firstServer = acceptor.accept();
    EXPECT_FALSE(queue.identifyFromCache(keyOf(first)).has_value()) << "nothing is cached yet";
    auto searched = identifyQueued(queue, keyOf(first));
    ASSERT_TRUE(searched.has_value());
    EXPECT_EQ(searched->pid, ::getpid());

    // This process has connected lately: its next connection is known at once, exactly.
    asio::ip::tcp::socket second(io);
    second.connect(acceptor.local_endpoint());
    auto secondServer = acceptor.accept();
    auto cached = queue.identifyFromCache(keyOf(second));
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, *searched);
    EXPECT_EQ(queue.counters().cached, 1u);

    // Another process's connection is not in the caches: not taken for this process's.
    ChildWithConnection child(acceptor.local_endpoint());
    ASSERT_TRUE(child.connected());
    auto childServer = acceptor.accept();
    auto childPeer = childServer.remote_endpoint();
    ConnectionKey childKey{IPPROTO_TCP,
                           {childPeer.address(), childPeer.port()},
                           {acceptor.local_endpoint().address(), acceptor.local_endpoint().port()}};
    EXPECT_FALSE(queue.identifyFromCache(childKey).has_value());
    auto childToken = identifyQueued(queue, childKey);
    ASSERT_TRUE(childToken.has_value());
    EXPECT_EQ(childToken->pid, child.pid());

    // No such connection.
    auto missing = keyOf(second);
    missing.remote.port = static_cast<std::uint16_t>(missing.remote.port + 1);
    EXPECT_FALSE(queue.identifyFromCache(missing).has_value());
    EXPECT_EQ(queue.counters().cached, 1u);
}

TEST(ProcessIdentity, PathsCheckTheProcessIsStillTheSame) {
    const auto self = AuditToken{::getpid(), ::geteuid(), processStartTime(::getpid()).value_or(0)};
    EXPECT_EQ(executablePath(self), selfExecutable());
    // Cached: the same answer again, and an unknown start time does not matter.
    EXPECT_EQ(executablePath(self), selfExecutable());
    EXPECT_EQ(executablePath({::getpid(), 0, 0}), selfExecutable());

    // The pid now belongs to another process (another start time): no name.
    auto reused = self;
    reused.startTime += 1;
    EXPECT_EQ(executablePath(reused), std::nullopt);

    // A process that has ended.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    auto start = processStartTime(child);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(executablePath({child, 0, start.value_or(1)}), std::nullopt);
    EXPECT_EQ(processStartTime(child), std::nullopt);
    EXPECT_EQ(executablePath({-1, 0, 0}), std::nullopt);
}

// A remembered start time holds only while its process lives: once it has ended the pid
// names nobody (or someone else), and nothing is answered from memory.
TEST(ProcessIdentity, StartTimesAreRememberedOnlyWhileTheProcessLives) {
    StartTimeCache cache;
    EXPECT_EQ(cache.startTime(::getpid()), processStartTime(::getpid()));
    EXPECT_EQ(cache.startTime(-1), std::nullopt);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(gate[1]);
        char byte;
        (void)!::read(gate[0], &byte, 1);
        ::_exit(0);
    }
    ::close(gate[0]);
    // A pidfd opened in this call vouches for nothing read before it; the kept one, from then on.
    const auto beforeFirst = cache.nextSerial();
    std::uint64_t watched = 0;
    auto first = cache.startTime(child, &watched);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first, processStartTime(child));
    EXPECT_GE(watched, beforeFirst);
    const auto beforeSecond = cache.nextSerial();
    std::uint64_t watchedAgain = 0;
    EXPECT_EQ(cache.startTime(child, &watchedAgain), first);
    EXPECT_EQ(watchedAgain, watched);
    EXPECT_LT(watchedAgain, beforeSecond);
    ::close(gate[1]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(cache.startTime(child), std::nullopt);
}

TEST(ProcessIdentity, ConnectionOfAnEndedProcessHasNoOwner) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    ChildWithConnection child(acceptor.local_endpoint());
    ASSERT_TRUE(child.connected());
    auto server = acceptor.accept();
    auto peer = server.remote_endpoint();
    ConnectionKey key{IPPROTO_TCP, {peer.address(), peer.port()}, {acceptor.local_endpoint().address(), acceptor.local_endpoint().port()}};
    ConnectionIdentifier identifier;
    auto token = identifier.auditToken(key);
    ASSERT_TRUE(token.has_value());
    child.reap();
    EXPECT_EQ(executablePath(*token), std::nullopt);
    // The socket went with the process: nobody, and nothing to look for again.
    auto gone = identifier.identify(std::span(&key, 1)).front();
    EXPECT_FALSE(gone.token.has_value());
    EXPECT_FALSE(gone.ownerMissing);
}

/// The key of the connection the acceptor's peer made, as the capture layer sees it.
ConnectionKey keyOfAccepted(const asio::ip::tcp::socket& accepted) {
    auto peer = accepted.remote_endpoint();
    auto local = accepted.local_endpoint();
    return {IPPROTO_TCP, {peer.address(), peer.port()}, {local.address(), local.port()}};
}

// Two processes connected to one listener: each connection names its own process, by its exact
// addresses, for IPv4, IPv6 and an IPv6 socket talking to an IPv4 peer.
TEST(ProcessIdentity, FindsEachOwnerByTheConnectionsExactAddresses) {
    struct Case {
        const char* name;
        const char* listen;
        const char* connect;
    };
    for (const auto& c : {Case{"IPv4", "127.0.0.1", "127.0.0.1"}, Case{"IPv6", "::1", "::1"},
                          Case{"dual-stack", "127.0.0.1", "::ffff:127.0.0.1"}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io);
        asio::ip::tcp::endpoint listen(asio::ip::make_address(c.listen), 0);
        std::error_code ec;
        acceptor.open(listen.protocol(), ec);
        if (!ec) acceptor.bind(listen, ec);
        if (!ec) acceptor.listen(16, ec);
        if (ec) {
            if (listen.address().is_v6()) continue;  // no IPv6 loopback here
            FAIL() << ec.message();
        }
        asio::ip::tcp::endpoint target(asio::ip::make_address(c.connect), acceptor.local_endpoint().port());
        ChildWithConnection first(target), second(target);
        ASSERT_TRUE(first.connected() && second.connected());
        auto a = acceptor.accept(), b = acceptor.accept();
        ConnectionIdentifier identifier;
        auto tokens = identifier.auditTokens(std::vector<ConnectionKey>{keyOfAccepted(a), keyOfAccepted(b)});
        ASSERT_TRUE(tokens[0] && tokens[1]);
        EXPECT_NE(tokens[0]->pid, tokens[1]->pid);
        for (const auto& token : tokens) EXPECT_TRUE(token->pid == first.pid() || token->pid == second.pid());
        // One side's address with the other's port is no connection at all.
        auto other = keyOfAccepted(a);
        other.remote.port = static_cast<std::uint16_t>(other.remote.port + 1);
        EXPECT_FALSE(identifier.auditToken(other).has_value());
    }
}

// A process whose main thread has ended while another thread holds a connection: its own
// descriptor table reads empty, its thread's does not, and its name comes through that thread.
TEST(ProcessIdentity, AProcessWhoseMainThreadEndedStillOwnsItsThreadsConnections) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    ChildWithConnection child(acceptor.local_endpoint(), ChildWithConnection::Holder::secondThreadAfterMainEnded);
    ASSERT_TRUE(child.connected());
    auto accepted = acceptor.accept();
    // The main thread is gone once the process's own executable link reads nothing.
    const std::filesystem::path exe = "/proc/" + std::to_string(child.pid()) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::error_code ec;
    while (std::filesystem::exists(exe, ec) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_FALSE(std::filesystem::exists(exe, ec)) << "the child's main thread did not end";
    ConnectionIdentifier identifier;  // fresh: no process was seen before
    auto token = identifier.auditToken(keyOfAccepted(accepted));
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->pid, child.pid());
    EXPECT_EQ(executablePath(*token), selfExecutable());
}

/// A directory laid out as procfs is, for searches whose timing the test decides.
class FakeProc {
public:
    FakeProc() : root_(std::filesystem::temp_directory_path() / ("kv-fakeproc-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "sys/kernel");
        write("sys/kernel/pid_max", "4194304\n");
    }
    ~FakeProc() { std::filesystem::remove_all(root_); }
    std::string root() const { return root_.string(); }
    void lastPid(pid_t pid) { write("sys/kernel/ns_last_pid", std::to_string(pid) + "\n"); }
    /// `id` with its descriptor directory; a status naming its process when `tgid` is given.
    void task(pid_t id, std::optional<pid_t> tgid) {
        std::filesystem::create_directories(root_ / std::to_string(id) / "fd");
        if (tgid)
            write(std::to_string(id) + "/status",
                  "Name:\tclient\nTgid:\t" + std::to_string(*tgid) + "\nPid:\t" + std::to_string(id) + "\n");
    }
    void socket(pid_t id, int fd, std::uint64_t inode) {
        std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]",
                                        root_ / std::to_string(id) / "fd" / std::to_string(fd));
    }

private:
    void write(const std::string& name, const std::string& text) { std::ofstream(root_ / name) << text; }
    std::filesystem::path root_;
};

// A new process's socket seen first through one of its threads, which ends before its process
// is asked of it (a resolver thread of a program that has just connected): the thread's id is
// no owner, the process is.
TEST(ProcessIdentity, AThreadThatHasEndedIsNoOwner) {
    FakeProc proc;
    proc.lastPid(99);
    proc.task(100, 100);
    SocketOwnerFinder finder(proc.root());
    EXPECT_FALSE(finder.owners(std::vector<SocketIdentity>{{555, 0}}).front());  // the search has started
    proc.socket(100, 3, 777);
    proc.task(101, std::nullopt);  // its status is gone, its table was still read
    proc.socket(101, 3, 777);
    proc.lastPid(101);
    auto owner = finder.owners(std::vector<SocketIdentity>{{777, 0}}).front();
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, 100);
    EXPECT_EQ(owner->fd, 3);
    EXPECT_TRUE(finder.holds(*owner, 777));
    EXPECT_FALSE(finder.holds(*owner, 778));
}

// A client that opened many connections at once: the first search notes all its sockets, each
// later connection is answered from the note, and a note goes once its connection was asked for
// (a burst leaves none behind).
TEST(ProcessIdentity, NotesOfABurstGoOnceItsConnectionsWereAskedFor) {
    FakeProc proc;
    proc.lastPid(99);
    proc.task(100, 100);
    SocketOwnerFinder finder(proc.root());
    EXPECT_FALSE(finder.owners(std::vector<SocketIdentity>{{5, 0}}).front());  // the search has started
    constexpr int kSockets = 300;
    for (int fd = 3; fd < 3 + kSockets; ++fd) proc.socket(100, fd, 1000 + static_cast<std::uint64_t>(fd));
    proc.lastPid(100);
    for (int fd = 3; fd < 3 + kSockets; ++fd) {
        auto owner = finder.owners(std::vector<SocketIdentity>{{1000 + static_cast<std::uint64_t>(fd), 0}}).front();
        ASSERT_TRUE(owner.has_value()) << fd;
        EXPECT_EQ(owner->pid, 100);
        EXPECT_EQ(owner->fd, fd);
        if (fd == 3) {
            EXPECT_EQ(finder.notedSockets(), static_cast<std::size_t>(kSockets - 1));
        }
    }
    EXPECT_EQ(finder.notedSockets(), 0u);
}

/// Connections whose client descriptor is on its way over a Unix socket pair: while the
/// message waits, no process holds the socket; `receive` takes it (here).
class SocketsInFlight {
public:
    SocketsInFlight() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        ok_ = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) == 0;
    }
    ~SocketsInFlight() {
        if (!ok_) return;
        ::close(pair_[0]);
        ::close(pair_[1]);
    }
    bool ok() const { return ok_; }

    /// A new connection whose client descriptor is sent over the pair and closed here; its
    /// accepted end.
    asio::ip::tcp::socket connect() {
        asio::ip::tcp::socket client(io_);
        client.connect(acceptor_.local_endpoint());
        auto accepted = acceptor_.accept();
        int fd = client.native_handle();
        char byte = 'x';
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        auto* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        EXPECT_EQ(::sendmsg(pair_[0], &message, 0), 1);
        return accepted;
    }
    /// The next descriptor in flight, now held by this process; -1 when none came.
    int receive() {
        char byte;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(pair_[1], &message, MSG_CMSG_CLOEXEC) != 1) return -1;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof fd);
        return fd;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    int pair_[2] = {-1, -1};
    bool ok_ = false;
};

// A socket that no process holds for a moment (on its way between two processes) is looked at
// again, and found once one holds it; one that nobody takes ends without a token.
TEST(ProcessIdentity, ASocketHeldByNobodyForAMomentIsFoundOnALaterLook) {
    SocketsInFlight sockets;
    ASSERT_TRUE(sockets.ok());
    auto connectInFlight = [&] { return sockets.connect(); };
    auto receive = [&] { return sockets.receive(); };

    auto inFlight = connectInFlight();
    ConnectionIdentifier identifier;
    auto key = keyOfAccepted(inFlight);
    auto first = identifier.identify(std::span(&key, 1)).front();
    EXPECT_FALSE(first.token.has_value());
    EXPECT_TRUE(first.ownerMissing);

    std::atomic<int> received{-1};
    IdentityQueue::Options options;
    options.retryDelays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    options.onRetry = [&](const ConnectionKey&) {
        if (received < 0) received = receive();  // taken before the next look
    };
    std::promise<std::optional<AuditToken>> answer;
    {
        IdentityQueue queue(options);
        queue.identify(key, [&](std::optional<AuditToken> token) { answer.set_value(token); });
        auto future = answer.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto token = future.get();
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(token->pid, ::getpid());
        EXPECT_EQ(queue.counters().retried, 1u);
    }
    ASSERT_GE(received.load(), 0);
    ::close(received);

    // Nobody takes it: after the last look, no token.
    auto abandoned = connectInFlight();
    auto abandonedKey = keyOfAccepted(abandoned);
    std::promise<std::optional<AuditToken>> none;
    IdentityQueue::Options never;
    never.retryDelays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    IdentityQueue queue(never);
    queue.identify(abandonedKey, [&](std::optional<AuditToken> token) { none.set_value(token); });
    auto future = none.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(future.get().has_value());
    EXPECT_EQ(queue.counters().missed, 1u);
}

// The default looks of the /proc search span about 2 s: a socket whose owner takes it 1.5 s
// after the first look is still named, by its last look.
TEST(ProcessIdentity, TheDefaultLooksNameAnOwnerThatAppearsAfterOneAndAHalfSeconds) {
    SocketsInFlight sockets;
    ASSERT_TRUE(sockets.ok());
    auto inFlight = sockets.connect();
    const auto key = keyOfAccepted(inFlight);
    std::atomic<int> received{-1};
    std::chrono::steady_clock::time_point asked;
    IdentityQueue::Options options;  // the default looks
    // Each further look is told before its wait: the owner takes the socket before the first
    // look that comes 1.5 s or more after the first.
    std::size_t retries = 0;
    options.onRetry = [&](const ConnectionKey&) {
        const auto lookAt = std::chrono::steady_clock::now() - asked + options.retryDelays.at(retries++);
        if (received < 0 && lookAt >= std::chrono::milliseconds(1500)) received = sockets.receive();
    };
    std::promise<std::optional<AuditToken>> answer;
    {
        IdentityQueue queue(options);
        asked = std::chrono::steady_clock::now();
        queue.identify(key, [&](std::optional<AuditToken> token) { answer.set_value(token); });
        auto future = answer.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto token = future.get();
        EXPECT_GE(received.load(), 0) << "the looks ended before 1.5 s had passed";
        ASSERT_TRUE(token.has_value()) << "no look after the owner appeared";
        EXPECT_EQ(token->pid, ::getpid());
    }
    if (received >= 0) ::close(received);
}

TEST(ProcessIdentity, AReplacedBinaryReadsTheSameForItselfAndForItsFlows) {
    // The path a process reads of itself and the path read for its flows agree after its binary
    // was replaced on disk (the kernel then names it "<path> (deleted)").
    auto dir = std::filesystem::temp_directory_path() / ("kv-exe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto copy = dir / "sleeper";
    std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing);
    int execDone[2];
    ASSERT_EQ(::pipe2(execDone, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(copy.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The pipe's write end closes with the exec.
    ::close(execDone[1]);
    char byte;
    ASSERT_EQ(::read(execDone[0], &byte, 1), 0);
    ::close(execDone[0]);
    ASSERT_EQ(executablePathOf(child), copy.string());
    std::filesystem::remove(copy);
    auto start = processStartTime(child);
    EXPECT_EQ(executablePathOf(child), copy.string());
    EXPECT_EQ(executablePath({child, 0, start.value_or(0)}), executablePathOf(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv::proc
