// Awaited calls, peers of other users, hostile and oversize frames, the socket folder.
#include "tests/platform/ipc/IpcConnectionFixture.hpp"

using namespace kv::ipc;
using namespace kv::testing;
using namespace kv::testing::ipcconn;

namespace {

// The parameters are taken by value because the coroutine runs on after the caller's statement has
// ended; they live in its frame. The calls run one after another, so the outcomes stand in the
// order reply, error, time-out.
asio::awaitable<void> threeAwaitedCalls(RemoteProxy proxy,
                                        std::shared_ptr<std::promise<std::vector<CallOutcome>>> done) {
    std::vector<CallOutcome> out;
    out.push_back(co_await asyncCall(proxy, "status:", Values(), 5s));
    out.push_back(co_await asyncCall(proxy, "missing:", Values(), 5s));
    Values late{Value::data("late")};  // a braced list inside co_await trips g++ 12
    // The server keeps the Reply of "hold:" in its inbox, so nothing answers within the 20 ms.
    out.push_back(co_await asyncCall(proxy, "hold:", std::move(late), 20ms));
    done->set_value(std::move(out));
}

TEST_F(IpcConnectionTest, AwaitedCallsEndWithReplyErrorOrTimeOut) {
    startListener();
    auto client = connectClient(std::make_shared<Events>());
    auto proxy = client->remoteObjectProxy();
    auto done = std::make_shared<std::promise<std::vector<CallOutcome>>>();
    asio::co_spawn(clientThread.executor(), threeAwaitedCalls(proxy, done), asio::detached);
    // Blocks the test thread while the coroutine runs on the client's loop thread.
    auto out = await(done->get_future());
    ASSERT_EQ(out.size(), 3u);
    ASSERT_TRUE(out[0].reply);
    EXPECT_EQ(*out[0].reply, (Values{true, false}));
    ASSERT_TRUE(out[1].error);
    EXPECT_TRUE(isError(*out[1].error, ErrorCode::unknownSelector));
    EXPECT_TRUE(out[2].timedOut());
    // The late reply finds nobody waiting.
    serverEvents->held.pop().second({Value::data("too late")});
    EXPECT_EQ(replyOf(callOn(client, "status:", {})), (Values{true, false}));
}

// Both ends belong to this process and have the same user, so a refusal is brought about by
// allowing only a different uid on the side under test. A refused client sees an interruption; a
// client that refuses ends itself with peerRefused.
TEST_F(IpcConnectionTest, PeersOfOtherUsersAreRefused) {
    // Derived from the current uid, so it differs from it whoever runs the test.
    const uid_t stranger = ::geteuid() + 4242;
    {
        SCOPED_TRACE("listener refuses the client's user");
        Inbox<PeerCredentials> rejected;
        ListenerOptions o;
        o.allowedUids = {stranger};
        startListener(o);
        // Set before the client connects, so its rejection cannot be missed.
        listener->setRejectionHandler([&](const Listener::Rejection& r) { rejected.push(r.peer); });
        auto ev = std::make_shared<Events>();
        ClientOptions co;
        co.allowedServerUids = {0, ::geteuid(), stranger};  // as root the socket file goes to the allowed user
        auto client = connectClient(ev, co);
        auto call = callOn(client, "status:", {});
        EXPECT_EQ(rejected.pop().pid, ::getpid());
        EXPECT_TRUE(isError(errorOf(call), ErrorCode::interrupted));
        // The delegate fills this inbox, so zero means that the peer was refused before the
        // delegate saw it.
        EXPECT_EQ(accepted.size(), 0u);
        // The rejection handler refers to the local `rejected`, so the listener is ended and its
        // strand drained before this scope closes.
        listener->invalidate();
        drain(listener->executor());
    }
    {
        SCOPED_TRACE("client refuses a socket of another owner");
        auto ev = std::make_shared<Events>();
        ListenerOptions lo;
        lo.socketPath = dir.path() / "run" / "second.sock";
        auto second = Listener::create(serverThread.executor(), lo, kv::testing::systemClock());
        ASSERT_FALSE(second->resume());
        ClientOptions o;
        o.socketPath = lo.socketPath;
        o.allowedServerUids = {stranger};
        auto client = connectClient(ev, o);
        // Waiting for the end comes first; only then is endError() sure to be set for the check
        // below.
        EXPECT_EQ(ev->ends.pop(), "invalidated");
        EXPECT_TRUE(isError(*client->endError(), ErrorCode::peerRefused));
        second->invalidate();
    }
}

// Separates two checks of the client: the owner of the socket file and the user of the process
// behind it. Changing the file's owner makes the first pass, so the second has to refuse.
TEST_F(IpcConnectionTest, ClientChecksTheListenersUserAfterConnecting) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket file to another user";
    const uid_t stranger = 4242;
    startListener();
    // A gid of -1 leaves the group as it is.
    ASSERT_EQ(::lchown(socketPath.c_str(), stranger, gid_t(-1)), 0);
    ClientOptions o;
    o.allowedServerUids = {stranger};  // the file passes, the listener process (root) does not
    auto ev = std::make_shared<Events>();
    auto client = connectClient(ev, o);
    EXPECT_EQ(ev->ends.pop(), "invalidated");
    ASSERT_TRUE(client->endError());
    EXPECT_TRUE(isError(*client->endError(), ErrorCode::peerRefused));
    // Both checks end in peerRefused, so the text is what shows that the listener's process was
    // refused and not the file.
    EXPECT_NE(client->endError()->description.find("listener"), std::string::npos) << client->endError()->text();
}

// The limit applies on each side by itself: 4096 bytes of data exceed 1024 for the client that
// sets the limit and for the listener that receives from a client without it.
TEST_F(IpcConnectionTest, OversizeFramesAreRefused) {
    ListenerOptions lo;
    lo.connection.maxFrameSize = 1024;
    startListener(lo);

    // Sending side: too large for our own limit fails the call, the connection stays.
    ClientOptions small;
    small.connection.maxFrameSize = 1024;
    auto c1 = connectClient(std::make_shared<Events>(), small);
    EXPECT_TRUE(isError(errorOf(callOn(c1, "echo:", {kv::ByteBuffer(4096, 1)})), ErrorCode::messageTooLarge));
    // The same connection still carries 100 bytes, so the refused call left it open.
    EXPECT_EQ(replyOf(callOn(c1, "echo:", {kv::ByteBuffer(100, 1)})), Values{kv::ByteBuffer(100, 1)});
    // Takes out the server end of c1, so that the next pop yields the one of c2.
    accepted.pop();

    // Receiving side: the listener drops a peer that sends more than its limit.
    auto ev = std::make_shared<Events>();
    // Keeps the default limit, so the large frame leaves the client and meets the listener's
    // limit.
    auto c2 = connectClient(ev);
    auto server = accepted.pop();
    // The sender learns only that the peer closed; the reason is in the server end's endError().
    EXPECT_TRUE(isError(errorOf(callOn(c2, "echo:", {kv::ByteBuffer(4096, 1)})), ErrorCode::interrupted));
    EXPECT_EQ(ev->ends.pop(), "interrupted");
    EXPECT_EQ(serverEvents->ends.pop(), "invalidated");
    ASSERT_TRUE(server->endError());
    EXPECT_TRUE(isError(*server->endError(), ErrorCode::messageTooLarge));
}

// Writes raw bytes to the socket, since a Connection would encode valid frames only. A frame
// starts with a four-byte big-endian length: 0, 0, 0, 7 in the last case counts the seven bytes
// after it, so that frame is complete and is refused for its content.
TEST_F(IpcConnectionTest, HostileFramesDropTheConnectionAtOnce) {
    startListener();
    struct Case {
        const char* name;
        kv::ByteBuffer bytes;
        ErrorCode expected;
    } cases[] = {
        // A header that announces 4 GiB: refused without waiting for the body.
        {"huge length", {0xff, 0xff, 0xff, 0xff}, ErrorCode::messageTooLarge},
        {"empty body", {0, 0, 0, 0}, ErrorCode::protocolError},
        {"unknown type", {0, 0, 0, 1, 9}, ErrorCode::protocolError},
        {"unknown value tag", {0, 0, 0, 7, 2, 0, 2, 'a', ':', 1, 9}, ErrorCode::protocolError},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; the zeroed struct supplies the
        // terminator.
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        auto server = accepted.pop();
        EXPECT_EQ(serverEvents->ends.pop(), "invalidated");
        ASSERT_TRUE(server->endError());
        EXPECT_TRUE(isError(*server->endError(), c.expected)) << server->endError()->text();
        char byte;
        // Blocks until the listener closes its end; a result of 0 is the end of the stream.
        EXPECT_EQ(::read(fd, &byte, 1), 0);  // closed by the listener
        ::close(fd);
    }
}

TEST_F(IpcConnectionTest, ListenerPreparesItsFolderAndSocketFile) {
    startListener();
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "run").c_str(), &st), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // lstat looks at the entry itself, so a symbolic link in its place would fail the next check.
    ASSERT_EQ(::lstat(socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A second listener on a live socket is refused; after invalidate() the file is gone.
    ListenerOptions o;
    o.socketPath = socketPath;
    auto second = Listener::create(serverThread.executor(), o, kv::testing::systemClock());
    auto err = second->resume();
    ASSERT_TRUE(err);
    EXPECT_NE(err->description.find("another listener"), std::string::npos) << err->text();
    listener->invalidate();
    // Lets the work queued by invalidate() finish before the file is looked for.
    drain(listener->executor());
    EXPECT_FALSE(std::filesystem::exists(socketPath));

    // A stale socket file left behind is replaced.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    // Binding creates the file, and closing the descriptor does not remove it. What stays is a
    // socket file with no listener behind it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    startListener();
    auto client = connectClient(std::make_shared<Events>());
    EXPECT_EQ(replyOf(callOn(client, "status:", {})), (Values{true, false}));
}

// A folder that group or others can write to is refused, and the sticky bit does not change that.
// Read access for others is accepted.
TEST_F(IpcConnectionTest, UnsafeSocketFoldersAreRefused) {
    struct Case {
        const char* name;
        mode_t mode;
        bool ok;
    } cases[] = {
        {"writable by others", 0777, false},
        {"writable by group", 0775, false},
        {"sticky and writable by all", 01777, false},
        {"private", 0700, true},
        {"readable by all", 0755, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The octal mode names the folder, such as "f1777" for 01777, so the cases do not share
        // one.
        auto folder = dir.path() / fmt::format("f{:o}", c.mode);
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        // Set by chmod because the mode of a newly created directory depends on the process's
        // umask.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        ListenerOptions o;
        o.socketPath = folder / "svc.sock";
        auto l = Listener::create(serverThread.executor(), o, kv::testing::systemClock());
        auto err = l->resume();
        EXPECT_EQ(!err, c.ok) << (err ? err->text() : "accepted");
        // A refused listener must not leave a socket file behind.
        EXPECT_EQ(std::filesystem::exists(o.socketPath), c.ok);
        l->invalidate();
    }
    // Giving a folder to another user needs root, so this case runs only then.
    if (::geteuid() == 0) {
        auto folder = dir.path() / "foreign";
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
        ListenerOptions o;
        o.socketPath = folder / "svc.sock";
        EXPECT_TRUE(Listener::create(serverThread.executor(), o, kv::testing::systemClock())->resume());
    }
}

}  // namespace
