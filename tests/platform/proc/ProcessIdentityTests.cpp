#include "platform/proc/ProcessIdentity.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <sys/wait.h>
#include <csignal>
#include <fcntl.h>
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
    /// `inThread`: a second thread of the child opens the connection and stays alive.
    explicit ChildWithConnection(const asio::ip::tcp::endpoint& server, bool inThread = false) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            auto hold = [&] {
                asio::io_context io;
                asio::ip::tcp::socket socket(io);
                std::error_code ec;
                socket.connect(server, ec);
                char ready = ec ? '0' : '1';
                if (::write(fromChild[1], &ready, 1) != 1) ::_exit(1);
                char done;
                if (::read(toChild[0], &done, 1) < 0) ::_exit(1);  // until the parent closes the pipe
            };
            if (inThread)
                std::thread(hold).join();
            else
                hold();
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
    ChildWithConnection threaded(acceptor.local_endpoint(), true);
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
    auto first = cache.startTime(child);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first, processStartTime(child));
    EXPECT_EQ(cache.startTime(child), first);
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
    EXPECT_FALSE(identifier.auditToken(key).has_value());  // the socket went with the process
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
