// The listener's bounds on what local peers can hold: connections per user, receive
// buffers, the frame deadline, and the descriptor ceiling.

#include "platform/async/FileDescriptor.hpp"
#include "platform/log/Log.hpp"
#include "platform/ipc/Frame.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "platform/ipc/Listener.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/DescriptorLimit.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace kv::ipc;
using kv::async::EventLoopThread;
using namespace kv::testing;
using kv::UniqueFd;
using namespace std::chrono_literals;

namespace {

// One selector that takes no values and is answered with a single Bool. It must agree with
// statusCall, which sends no values, and with the handler in startListener.
Interface serverInterface() { return {{"status:", {{}, true, {ValueKind::boolean}}}}; }

/// An unconnected Unix stream socket whose blocking calls give up after the test's wait.
UniqueFd rawSocket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The division reads kWait as milliseconds and drops any part of a second. A result of zero
    // would turn the timeouts off, because the kernel takes a zero timeval as waiting without
    // limit.
    timeval limit{static_cast<time_t>(kWait.count() / 1000), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

bool rawConnect(int fd, const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array, so the zero from the initialisation above still
    // ends the path; a longer path would be cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool sendAll(int fd, const kv::ByteBuffer& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the test process. A send may take part of the bytes, so the loop continues
        // from where it stopped. On false, some bytes may already have gone out.
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

/// Whether the other end closed the socket within `timeout` (end of stream or reset).
bool closedByPeer(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    // No event within the timeout means the connection is still open. A timeout of zero just looks
    // at the present state.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char byte;
    // Takes one byte if there is one, and then the answer is false even if the peer has closed
    // behind it. Use it on sockets with no unread replies.
    auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The frame is 23 bytes long: 4 of header, then 1 type, 8 id, 2 selector length, 7 selector and 1
// value count. The deadline test relies on being able to send a few of these bytes without
// completing the frame.
kv::ByteBuffer statusCall(std::uint64_t id) {
    return encodeFrame(Frame{.type = FrameType::call, .requestId = id, .selector = "status:"});
}

/// Reads the reply frame to status: call `id`.
bool statusReplyArrives(int fd, std::uint64_t id) {
    std::uint8_t header[kFrameHeaderSize];
    // MSG_WAITALL gathers the whole header even if it arrives in pieces, and the socket's receive
    // timeout ends the wait if it never does. Reading exactly one header and then one body leaves
    // later replies in the socket for the next call.
    if (::recv(fd, header, sizeof header, MSG_WAITALL) != ssize_t(sizeof header)) return false;
    kv::ByteBuffer body(decodeHeader(header));
    if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != ssize_t(body.size())) return false;
    auto decoded = decodeBody(body);
    return decoded.ok && decoded.frame.type == FrameType::reply && decoded.frame.requestId == id &&
           decoded.frame.values == Values{true};
}

/// Calls status: over a plain socket and reads the reply frame.
bool rawCallWorks(int fd, std::uint64_t id = 1) { return sendAll(fd, statusCall(id)) && statusReplyArrives(fd, id); }

// Runs a listener on its own event loop thread and talks to it from the test's thread through
// plain sockets, so tests can send partial frames or never read. Members are destroyed in reverse
// order, so the listener goes before the threads and the threads before the directory that holds
// the socket.
class IpcListenerLimitsTest : public ::testing::Test {
protected:
    TempDir dir{"kvipclim"};
    EventLoopThread serverThread{"ipc-server"};
    EventLoopThread clientThread{"ipc-client"};
    std::filesystem::path socketPath = socketPathFor(dir.path() / "run", "com.example.limits");
    std::shared_ptr<Listener> listener;
    // Filled by the delegate and emptied by the tests. Entries are shared pointers, so they keep
    // the server's side of a connection alive until popped.
    Inbox<std::shared_ptr<Connection>> accepted;
    LogCapture log{kv::log::Logger::named("ipc"), kv::log::Level::info};

    void TearDown() override {
        // Null when a test is skipped before it starts a listener. Draining after invalidating
        // lets work already queued on the listener's executor finish before the fixture's members
        // go.
        if (listener) {
            listener->invalidate();
            drain(listener->executor());
        }
    }

    // Replaces the caller's socket path with the fixture's. The delegate is installed before the
    // listener resumes, so the first client already finds it there. Calling this again in one test
    // needs the previous listener invalidated and drained, since both use the same path.
    void startListener(ListenerOptions o = {}, const kv::Clock& clock = systemClock()) {
        o.socketPath = socketPath;
        listener = Listener::create(serverThread.executor(), std::move(o), clock);
        listener->setDelegate([this](const std::shared_ptr<Connection>& c) {
            ExportedObject object(serverInterface());
            // The value that statusReplyArrives compares with.
            object.on("status:", [](Values, Reply r) { r({true}); });
            c->setExportedObject(std::move(object));
            c->resume();
            accepted.push(c);
            return true;
        });
        auto err = listener->resume();
        ASSERT_FALSE(err) << err->text();
    }

    Listener::Statistics stats() const { return listener->statistics(); }

    /// Waits until the listener holds no connection and no receive buffer.
    bool backToIdle() {
        // Polls because closing is noticed on the server's thread some time after the client's
        // descriptor is gone.
        return pollUntil([&] { return stats().liveConnections == 0 && stats().bufferedBytes == 0; });
    }
};

TEST_F(IpcListenerLimitsTest, ManyConnectionsOfOneUserAreBoundedAndLeaveNothingBehind) {
    ListenerOptions o;
    o.maxConnectionsPerUser = 32;
    startListener(o);

    constexpr int kConnections = 5000;
    // Keeps the sockets open for the whole test; if they closed inside the loop, places would
    // become free and more than 32 connections would be let in.
    std::vector<UniqueFd> clients;
    clients.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(rawSocket());
        ASSERT_TRUE(clients.back()) << std::strerror(errno);
        // Connecting succeeds even for a connection that will be refused, because the kernel
        // completes it while it waits to be accepted. The refusal shows later, as a close.
        ASSERT_TRUE(rawConnect(clients.back().get(), socketPath)) << i << ": " << std::strerror(errno);
    }
    // 5000 - 32 = 4968 refusals. Reaching this count means the whole backlog has been dealt with,
    // so the checks below look at a settled state.
    ASSERT_TRUE(pollUntil([&] { return stats().refusedOverLimit == kConnections - 32u; })) << stats().refusedOverLimit;
    EXPECT_EQ(stats().liveConnections, 32u);
    EXPECT_EQ(accepted.size(), 32u);
    // Small buffers for the ones held, nothing for the ones refused.
    EXPECT_LE(stats().bufferedBytes, 32u * 4096u);
    // Connections are taken in the order they were made, so the last is among the refused and the
    // first still holds its place.
    EXPECT_TRUE(closedByPeer(clients.back().get(), kWait));
    EXPECT_FALSE(closedByPeer(clients.front().get(), std::chrono::milliseconds(0)));
    // The refusals are told, but not 4968 times.
    EXPECT_GE(log.count("the user already holds 32 connections"), 1);
    EXPECT_LE(log.count("the user already holds 32 connections"), 3);

    // The held connections work; a large frame's buffer is given back once it has been read.
    EXPECT_TRUE(rawCallWorks(clients[0].get()));
    // A 4 MiB message with a selector the interface does not have. The message gets no reply, so
    // the status call after it on the same connection shows that the stream was read past it and
    // is still usable. The bound is 32 * 4096 = 131,072 bytes, which a kept 4 MiB buffer would far
    // exceed.
    kv::ByteBuffer large = encodeFrame(
        Frame{.type = FrameType::message, .selector = "unknown:", .values = {Value(kv::ByteBuffer(4 << 20, 'x'))}});
    ASSERT_TRUE(sendAll(clients[1].get(), large));
    EXPECT_TRUE(rawCallWorks(clients[1].get(), 2));
    EXPECT_LE(stats().bufferedBytes, 32u * 4096u);

    // Closes the clients' ends while the accepted inbox still holds the server's connection
    // objects, so the counts have to fall without waiting for those references to go.
    clients.clear();
    EXPECT_TRUE(backToIdle()) << stats().liveConnections << " connections, " << stats().bufferedBytes << " bytes";
    while (accepted.size()) accepted.pop();

    // The user's places are free again.
    auto next = rawSocket();
    ASSERT_TRUE(rawConnect(next.get(), socketPath));
    EXPECT_TRUE(rawCallWorks(next.get()));
}

TEST_F(IpcListenerLimitsTest, AFrameAnnouncedLargeTakesRoomOnlyAsItArrives) {
    startListener();
    auto client = rawSocket();
    ASSERT_TRUE(rawConnect(client.get(), socketPath));
    // Announces 16 MiB and sends ten bytes of it.
    kv::ByteBuffer start{0x01, 0x00, 0x00, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    ASSERT_TRUE(sendAll(client.get(), start));
    auto server = accepted.pop();
    // SIOCOUTQ gives the bytes sent that the peer has not yet read, so zero means that the server
    // has taken all fourteen. Starting at -1 keeps an untouched variable from looking like
    // success.
    ASSERT_TRUE(pollUntil([&] {
        int unread = -1;
        return ::ioctl(client.get(), SIOCOUTQ, &unread) == 0 && unread == 0;
    }));
    // The socket is empty as soon as the bytes are read, which can be before the server's thread
    // has finished with them. The first drain waits behind that work, the second behind anything
    // it queued in turn.
    drain(server->executor());
    drain(server->executor());
    EXPECT_LE(stats().bufferedBytes, 64u * 1024u);
    client.reset();
    EXPECT_TRUE(backToIdle());
}

TEST_F(IpcListenerLimitsTest, ConnectionsThatNeverCompleteAFrameAreClosedAtTheDeadline) {
    ManualClock clock;
    ListenerOptions o;
    // Well above the 302 connections made here, so that none is refused by the per-user limit
    // instead of reaching the deadline.
    o.maxConnectionsPerUser = 1000;
    o.frameDeadline = 600ms;
    startListener(o, clock);

    // Slow writers: a byte of a frame every 100 ms, never a whole frame.
    constexpr int kSlow = 300;
    std::vector<UniqueFd> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(rawSocket());
        ASSERT_TRUE(rawConnect(slow.back().get(), socketPath));
    }
    // Silent: connects and sends nothing.
    auto silent = rawSocket();
    ASSERT_TRUE(rawConnect(silent.get(), socketPath));
    // A client that completes a frame now and then is not hurt, also when it idles between frames.
    auto active = rawSocket();
    ASSERT_TRUE(rawConnect(active.get(), socketPath));
    // This call completes a frame, after which the connection is idle between frames and has no
    // deadline running.
    ASSERT_TRUE(rawCallWorks(active.get()));
    // Every other connection waits for its first frame against the deadline.
    ASSERT_TRUE(clock.waitForAlarms(kSlow + 1)) << clock.alarmsSet();

    const kv::ByteBuffer frame = statusCall(9);
    // Six steps of 100 ms add up to the deadline of 600 ms, while six bytes are just the header
    // and two bytes of the body. Had each byte restarted the deadline, none of these connections
    // would be closed.
    for (std::size_t byte = 0; byte < 6; ++byte) {
        for (auto& fd : slow) ASSERT_TRUE(sendAll(fd.get(), kv::ByteBuffer{frame[byte]}));
        clock.advance(100ms);
    }
    for (auto& fd : slow) EXPECT_TRUE(closedByPeer(fd.get(), kWait));
    EXPECT_TRUE(closedByPeer(silent.get(), kWait));
    // The slow writers and the silent connection, 300 + 1; the active one must not be among them.
    EXPECT_TRUE(pollUntil([&] { return stats().timedOut == kSlow + 1u; })) << stats().timedOut;
    EXPECT_TRUE(log.contains("no complete frame within 600 ms"));
    // The active connection has been idle through the same 600 ms and must still answer.
    EXPECT_TRUE(rawCallWorks(active.get(), 2));
    EXPECT_EQ(stats().liveConnections, 1u);

    // A frame begun later has its own deadline from its first byte: done just before it, the
    // call is answered; left unfinished, the connection is closed at it.
    const kv::ByteBuffer call = statusCall(3);
    // Three bytes do not even complete the four-byte header, so the deadline has to begin with the
    // first byte and not with a known length.
    ASSERT_TRUE(sendAll(active.get(), kv::ByteBuffer(call.begin(), call.begin() + 3)));
    // Waits until the server has seen the bytes and set its alarm; advancing earlier would move
    // the clock before the deadline had begun.
    ASSERT_TRUE(clock.waitForAlarms(1));
    // Leaves one millisecond. The clock is moved by hand, so the rest of the frame arrives in time
    // however slowly the test runs.
    clock.advance(599ms);
    ASSERT_TRUE(sendAll(active.get(), kv::ByteBuffer(call.begin() + 3, call.end())));
    EXPECT_TRUE(statusReplyArrives(active.get(), 3));
    // The finished frame must have ended its deadline: this one gets a full 600 ms of its own, and
    // the connection is closed when they have passed.
    ASSERT_TRUE(sendAll(active.get(), kv::ByteBuffer(call.begin(), call.begin() + 3)));
    ASSERT_TRUE(clock.waitForAlarms(1));
    clock.advance(600ms);
    EXPECT_TRUE(closedByPeer(active.get(), kWait));

    active.reset();
    slow.clear();
    silent.reset();
    EXPECT_TRUE(backToIdle());
}

TEST_F(IpcListenerLimitsTest, AtTheDescriptorCeilingNewConnectionsAreClosedAtOnce) {
    if (LoweredDescriptorLimit::runtimeNeedsDescriptors())
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own at the descriptor ceiling";
    startListener();
    constexpr int kHeld = 6, kExtra = 5, kLater = 2;
    // Every client socket is made before the ceiling: connecting one needs no descriptor here.
    std::vector<UniqueFd> held, extra, later;
    for (int i = 0; i < kHeld; ++i) held.push_back(rawSocket());
    for (int i = 0; i < kExtra; ++i) extra.push_back(rawSocket());
    for (int i = 0; i < kLater; ++i) later.push_back(rawSocket());
    for (auto& fd : held) ASSERT_TRUE(rawConnect(fd.get(), socketPath));
    ASSERT_TRUE(pollUntil([&] { return stats().liveConnections == kHeld; }));
    // A completed call shows that the connection is fully set up, so whatever the server needs for
    // it has been opened before the limit drops.
    for (auto& fd : held) ASSERT_TRUE(rawCallWorks(fd.get()));

    {
        // Holds the limit down until the end of this block, so the block must enclose everything
        // that is to happen at the ceiling.
        LoweredDescriptorLimit ceiling;
        if (!ceiling.ok()) GTEST_SKIP() << "cannot lower the descriptor limit";
        for (auto& fd : extra) {
            ASSERT_TRUE(rawConnect(fd.get(), socketPath));
            // With no descriptor left a plain accept fails and leaves the connection waiting in
            // the backlog, where the client would see nothing. The check demands a prompt close
            // instead.
            EXPECT_TRUE(closedByPeer(fd.get(), std::chrono::seconds(1)));
        }
        EXPECT_TRUE(pollUntil([&] { return stats().refusedAtCeiling == kExtra; })) << stats().refusedAtCeiling;
        for (auto& fd : held) EXPECT_TRUE(rawCallWorks(fd.get(), 3));

        // Two held connections end: two new ones are served, with the limit still low.
        held.resize(kHeld - 2);
        // The limit counts the whole process, which holds both ends of these connections. Waiting
        // for the count to fall to four makes sure the server has let go of its ends before new
        // clients come.
        ASSERT_TRUE(pollUntil([&] { return stats().liveConnections == kHeld - 2; }));
        for (auto& fd : later) {
            ASSERT_TRUE(rawConnect(fd.get(), socketPath));
            EXPECT_TRUE(rawCallWorks(fd.get(), 4));
        }
        // Four kept and two new make six again.
        EXPECT_EQ(stats().liveConnections, std::size_t(kHeld));
    }
    // Five refusals give a single line when the ceiling is met, and the number refused is told
    // once connections are accepted again.
    EXPECT_EQ(log.count("out of file descriptors"), 1);
    EXPECT_TRUE(log.contains("accepting connections again after refusing 5"));
}

TEST_F(IpcListenerLimitsTest, OnlyPeersRunningANamedProgramAreAccepted) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    // Another link to this program's file names the same program.
    const auto alias = dir.path() / "alias";
    std::filesystem::create_symlink(self, alias);
    // Programs are matched by the file they name, not by the text of the path, so the link is
    // accepted as well. An empty list refuses everyone, unlike leaving the option unset as the
    // other tests do.
    struct Case {
        const char* name;
        std::vector<std::filesystem::path> programs;
        bool accepted;
    } cases[] = {
        {"another program", {"/bin/true"}, false},
        {"no program at all", {}, false},
        {"a path that names nothing", {dir.path() / "missing"}, false},
        {"this program among others", {"/bin/true", self}, true},
        {"this program through a link", {alias}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListenerOptions o;
        o.allowedPrograms = c.programs;
        startListener(o);
        Inbox<Listener::Rejection> rejected;
        // Set after the listener has started but before the first client connects below, so no
        // refusal is missed. It refers to an inbox local to this pass of the loop, which is why
        // the listener is invalidated and drained before the pass ends.
        listener->setRejectionHandler([&](const Listener::Rejection& r) { rejected.push(r); });
        constexpr int kTries = 20;
        std::vector<UniqueFd> clients;
        for (int i = 0; i < kTries; ++i) {
            clients.push_back(rawSocket());
            ASSERT_TRUE(rawConnect(clients.back().get(), socketPath));
        }
        if (c.accepted) {
            for (auto& fd : clients) EXPECT_TRUE(rawCallWorks(fd.get()));
            EXPECT_EQ(stats().refusedPeers, 0u);
            EXPECT_EQ(rejected.size(), 0u);
        } else {
            // Closed before any frame, holding no place, and reported once, not twenty times.
            for (auto& fd : clients) EXPECT_TRUE(closedByPeer(fd.get(), kWait));
            EXPECT_TRUE(pollUntil([&] { return stats().refusedPeers == kTries; })) << stats().refusedPeers;
            EXPECT_EQ(stats().liveConnections, 0u);
            EXPECT_EQ(accepted.size(), 0u);
            auto first = rejected.pop();
            // The clients live in this same process, so the refused peer is the test itself.
            EXPECT_EQ(first.peer.pid, ::getpid());
            // Nothing was held back before the first report. The other nineteen refusals come from
            // the same program and must not produce reports of their own.
            EXPECT_EQ(first.heldBack, 0u);
            EXPECT_EQ(rejected.size(), 0u);
            EXPECT_EQ(log.count("refused pid " + std::to_string(::getpid())), 1);
        }
        clients.clear();
        EXPECT_TRUE(backToIdle());
        while (accepted.size()) accepted.pop();
        // The next case listens on the same path, so this listener has to be finished first.
        listener->invalidate();
        drain(listener->executor());
        // Lets the count of refusal lines start from zero in the next case, since the pid is the
        // same throughout.
        log.clear();
    }
}

TEST_F(IpcListenerLimitsTest, APeerThatNeverReadsItsAnswersIsClosedAtTheQueueLimit) {
    ListenerOptions o;
    // A status reply takes 15 bytes, 4 of header and 11 of body, so about 4,370 unread ones fill
    // this queue, besides those the socket itself takes.
    o.connection.maxQueuedBytes = 64 * 1024;
    startListener(o);
    auto client = rawSocket();
    int small = 4096;
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(rawConnect(client.get(), socketPath));
    // Reads its one answer, which shows that the connection is open and in the inbox before the
    // flood starts.
    ASSERT_TRUE(rawCallWorks(client.get()));
    auto server = accepted.pop();

    // Calls, and never a read: the answers pile up behind the full socket.
    kv::ByteBuffer calls;
    // 2,000 calls a round, whose answers come to 30,000 bytes. The third round would pass the
    // 65,536-byte limit if the socket took nothing; the 200 rounds allowed below leave ample room
    // for what it does take.
    for (std::uint64_t id = 2; id < 2002; ++id) {
        auto frame = encodeFrame(Frame{.type = FrameType::call, .requestId = id, .selector = "status:"});
        calls.insert(calls.end(), frame.begin(), frame.end());
    }
    // Stops as soon as the server has ended the connection. A failed send ends the loop too, since
    // that is how the close may first show on this side.
    for (int round = 0; round < 200 && server->state() == Connection::State::open; ++round)
        if (!sendAll(client.get(), calls)) break;
    ASSERT_TRUE(pollUntil([&] { return server->state() != Connection::State::open; }))
        << "the answers' queue holds " << server->statistics().sendBufferBytes << " bytes, frames sent "
        << server->statistics().framesSent << " in " << server->statistics().socketWrites << " writes, received "
        << server->statistics().framesReceived;
    // Must hold before the error is dereferenced on the next line.
    ASSERT_TRUE(server->endError());
    EXPECT_TRUE(isError(*server->endError(), ErrorCode::sendQueueFull)) << server->endError()->text();
    EXPECT_TRUE(log.contains("its peer does not read"));
    // The queued answers and the place are given up although the client's socket is still open and
    // the test still holds the server's connection.
    EXPECT_TRUE(backToIdle());
}

}  // namespace
