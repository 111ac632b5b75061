/*
 * Exercises replies, one-way messages, batching, limits and the end of a connection over the
 * fixture's real socket. Tests that count frames or writes first make a "status:" call and wait
 * for its reply, then compare statistics() before and after the step under test. To make frames
 * queue up, some block the client's strand with a posted handler that waits for a promise. Where a
 * test claims that nothing more happened, it drains the strand first, so that queued work cannot
 * arrive after the check.
 */
#include "tests/platform/ipc/IpcConnectionFixture.hpp"

using namespace kv::ipc;
using namespace kv::testing;
using namespace kv::testing::ipcconn;

namespace {

TEST_F(IpcConnectionTest, CallsGoBothWaysWithEveryValueKind) {
    // Both ends on one caller-owned loop, and on two threads of their own.
    for (bool oneLoop : {true, false}) {
        SCOPED_TRACE(oneLoop ? "one loop" : "two threads");
        // Gives each pass a clean start: ends what the fixture may still hold; in the first pass
        // there is nothing yet.
        TearDown();
        clients.clear();
        asio::io_context shared;
        // Keeps run() from returning while the loop has no work, as before the listener starts.
        auto guard = asio::make_work_guard(shared);
        // Declared after `shared` and `guard`, so it is joined before they are destroyed. That
        // join needs the stop() at the end of the pass, or it could wait forever.
        std::jthread loop([&] { shared.run(); });
        auto serverEx = oneLoop ? asio::any_io_executor(shared.get_executor()) : serverThread.executor();
        auto clientEx = oneLoop ? asio::any_io_executor(shared.get_executor()) : clientThread.executor();
        {
            auto ev = std::make_shared<Events>();
            startListener({}, serverEx);
            auto client = connectClient(ev, {}, clientEx);
            auto server = accepted.pop();

            kv::ByteBuffer binary{0x00, 0xff, 0x0a, 0x00};
            // Grows the four bytes to 1048576 in total, filling with 0x5a. The zero bytes at the
            // start show that data is not cut off like a C string.
            binary.resize(1 << 20, 0x5a);  // a large profile
            EXPECT_EQ(replyOf(callOn(client, "echo:", {binary})), Values{binary});
            EXPECT_EQ(replyOf(callOn(client, "status:", {})), (Values{true, false}));
            // 180.5 seconds come back doubled, and equal a value made from the plain number 361.0.
            EXPECT_EQ(replyOf(callOn(client, "scale:", {std::chrono::duration<double>(180.5)})), Values{361.0});
            EXPECT_EQ(replyOf(callOn(client, "nothing:", {})), Values{Value()});
            // The listener's side calls the client's exported object.
            EXPECT_EQ(replyOf(callOn(server, "healthCheck:", {})), Values{true});

            auto peer = server->peerCredentials();
            ASSERT_TRUE(peer);
            EXPECT_EQ(peer->pid, ::getpid());
            EXPECT_EQ(peer->uid, ::geteuid());
            client->invalidate();
            listener->invalidate();
            // The client ended itself, so its own end reports "invalidated" while the server end
            // sees the peer go away.
            EXPECT_EQ(serverEvents->ends.pop(), "interrupted");
            EXPECT_EQ(ev->ends.pop(), "invalidated");
            drain(listener->executor());
        }
        // The fixture's members outlive this pass but hold objects that run on `shared`, so they
        // are let go while it still exists.
        listener.reset();
        clients.clear();
        while (accepted.size()) accepted.pop();
        guard.reset();
        shared.stop();
    }
}

TEST_F(IpcConnectionTest, RepliesMayComeOutOfOrder) {
    startListener();
    auto client = connectClient(std::make_shared<Events>());
    auto a = callOn(client, "hold:", {Value::data("a")});
    auto b = callOn(client, "hold:", {Value::data("b")});
    auto c = callOn(client, "hold:", {Value::data("c")});
    std::map<std::string, Reply> held;
    // All three calls must have reached the server before one is answered; the map then finds each
    // Reply by name, whatever the order of arrival.
    for (int i = 0; i < 3; ++i) {
        auto [name, reply] = serverEvents->held.pop();
        held[name] = reply;
    }
    // Answer c, then a (from another thread), then b; each reply reaches its own call.
    held["c"]({Value::data("reply c")});
    std::thread([&] { held["a"]({Value::data("reply a")}); }).join();
    EXPECT_EQ(text(replyOf(c)[0]), "reply c");
    EXPECT_EQ(text(replyOf(a)[0]), "reply a");
    // The replies to c and a have arrived, yet b must still be open: no reply may end another
    // call.
    EXPECT_EQ(b->future.wait_for(0s), std::future_status::timeout);
    held["b"]({Value::data("reply b")});
    held["b"]({Value::data("second reply is ignored")});
    EXPECT_EQ(text(replyOf(b)[0]), "reply b");
    drain(client);
    // One outcome for each call; the second answer to b would make it four.
    EXPECT_EQ(a->outcomes + b->outcomes + c->outcomes, 3);
}

TEST_F(IpcConnectionTest, OneWayMessagesArriveInOrderAndShareSocketWrites) {
    startListener();
    auto clientEvents = std::make_shared<Events>();
    auto client = connectClient(clientEvents);
    auto server = accepted.pop();
    auto proxy = client->remoteObjectProxy();

    // Many small messages from another thread all arrive, in order.
    constexpr int kMany = 20000;
    // The test thread sends while the client's loop thread writes, so frames can gather behind a
    // running write.
    for (int i = 0; i < kMany; ++i) proxy.send("log:", {Value::data("line " + std::to_string(i))});
    for (int i = 0; i < kMany; ++i) ASSERT_EQ(serverEvents->logs.pop(), "line " + std::to_string(i));
    auto stats = client->statistics();
    EXPECT_GE(stats.framesSent, std::uint64_t(kMany));
    // Fewer writes than frames proves that at least some frames shared a write.
    EXPECT_LT(stats.socketWrites, stats.framesSent);

    // Messages queued while the connection's thread is busy go out in one write.
    replyOf(callOn(client, "status:", {}));
    std::promise<void> release;
    std::promise<void> blocked;
    // Occupies the strand until `release` is set. The wait has a limit, so a failed test cannot
    // block the loop for good.
    asio::post(client->executor(), [&] {
        blocked.set_value();
        release.get_future().wait_for(kWait);
    });
    // Sending may start only once the handler really holds the strand; otherwise early messages
    // could go out in a write of their own.
    await(blocked.get_future());
    auto before = client->statistics();
    for (int i = 0; i < 1000; ++i) proxy.send("log:", {Value::data("burst " + std::to_string(i))});
    release.set_value();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(serverEvents->logs.pop(), "burst " + std::to_string(i));
    auto after = client->statistics();
    EXPECT_EQ(after.framesSent - before.framesSent, 1000u);
    // All 1000 frames were waiting when the strand came free, so a single write takes them.
    EXPECT_EQ(after.socketWrites - before.socketWrites, 1u);

    // The listener's side sends one-way messages the same way.
    server->remoteObjectProxy().send("log:", {Value::data("to the client")});
    EXPECT_EQ(clientEvents->logs.pop(), "to the client");
}

TEST_F(IpcConnectionTest, ABatchOfSendsWakesTheLinkOnceAtItsEnd) {
    startListener();
    auto client = connectClient(std::make_shared<Events>());
    auto proxy = client->remoteObjectProxy();
    replyOf(callOn(client, "status:", {}));
    auto before = client->statistics();
    {
        // Holds back the wake-up of the connection until the end of its scope, while the messages
        // are already queued.
        SendBatch batch;
        for (int i = 0; i < 500; ++i) proxy.send("log:", {Value::data("batched " + std::to_string(i))});
        {
            SendBatch inner;  // a nested batch leaves the wake-up to the outer one
            proxy.send("log:", {Value::data("nested")});
        }
        // Gives the strand a chance to run. Without this, an unchanged write count would only show
        // that it had not got to it yet.
        drain(client);
        EXPECT_EQ(client->statistics().socketWrites, before.socketWrites);  // held back until the end
    }
    for (int i = 0; i < 500; ++i) ASSERT_EQ(serverEvents->logs.pop(), "batched " + std::to_string(i));
    // The inner batch ended first, yet its message keeps its place in the order of sending, after
    // the 500.
    EXPECT_EQ(serverEvents->logs.pop(), "nested");
    auto after = client->statistics();
    // The 500 batched messages and the nested one.
    EXPECT_EQ(after.framesSent - before.framesSent, 501u);
    EXPECT_EQ(after.socketWrites - before.socketWrites, 1u);
}

// Messages encoded ahead (appendDataMessage) go out as they are, in one write; a frame over the
// size limit is left out and counted, the others still arrive.
TEST_F(IpcConnectionTest, PreEncodedMessagesArriveAsSentOnes) {
    startListener();
    ClientOptions options;
    options.connection.maxFrameSize = 1024;
    auto client = connectClient(std::make_shared<Events>(), options);
    replyOf(callOn(client, "status:", {}));
    // Appends one complete frame to `out`, so repeated calls lay several frames end to end in one
    // buffer.
    auto encode = [](kv::ByteBuffer& out, std::string_view selector, std::string_view text) {
        appendDataMessage(out, selector,
                          [&](kv::ByteBuffer& data) { data.insert(data.end(), text.begin(), text.end()); });
    };
    kv::ByteBuffer frames;
    encode(frames, "log:", "first");
    // 2000 bytes of data exceed the limit of 1024, so this is the one frame to be left out. The
    // empty message after it shows that its neighbours are still found.
    encode(frames, "log:", std::string(2000, 'x'));
    encode(frames, "log:", "");
    encode(frames, "log:", "last");
    // The same bytes as the frame encoder's.
    kv::ByteBuffer one;
    encode(one, "log:", "first");
    EXPECT_EQ(one,
              encodeFrame(Frame{.type = FrameType::message, .selector = "log:", .values = {Value::data("first")}}));

    auto before = client->statistics();
    // The last argument is the number of frames in the buffer, including the one that will be
    // dropped.
    client->remoteObjectProxy().sendEncoded("log:", std::move(frames), 4);
    EXPECT_EQ(serverEvents->logs.pop(), "first");
    EXPECT_EQ(serverEvents->logs.pop(), "");
    EXPECT_EQ(serverEvents->logs.pop(), "last");
    auto after = client->statistics();
    // Four frames encoded, one dropped: three sent.
    EXPECT_EQ(after.framesSent - before.framesSent, 3u);
    EXPECT_EQ(after.socketWrites - before.socketWrites, 1u);
    EXPECT_EQ(after.messagesDropped - before.messagesDropped, 1u);
    // A dropped message must not end the connection.
    client->remoteObjectProxy().send("log:", {Value::data("still open")});
    EXPECT_EQ(serverEvents->logs.pop(), "still open");
}

// A call whose data is written straight into its frame is answered like any call; one over the
// frame limit fails without being sent, and a selector outside the remote interface fails before
// the data is written.
TEST_F(IpcConnectionTest, CallsWithDataWrittenInPlaceAreAnsweredLikeOthers) {
    startListener();
    ClientOptions options;
    options.connection.maxFrameSize = 4096;
    auto client = connectClient(std::make_shared<Events>(), options);
    // Does what callOn() does, but lets a writer put the data into the frame. The writer refers to
    // the parameter `text`, so it must run before callWritingData() returns.
    auto callWriting = [](const std::shared_ptr<Connection>& c, std::string_view selector, std::string text) {
        auto res = std::make_shared<CallResult>();
        auto proxy = c->remoteObjectProxyWithErrorHandler([res](const kv::Error& e) {
            if (res->outcomes++ == 0) res->promise.set_value(e);
        });
        proxy.callWritingData(
            selector, [&](kv::ByteBuffer& out) { out.insert(out.end(), text.begin(), text.end()); },
            [res](Values v) {
                if (res->outcomes++ == 0) res->promise.set_value(std::move(v));
            });
        return res;
    };
    EXPECT_EQ(replyOf(callWriting(client, "echo:", "written in place")), (Values{Value::data("written in place")}));
    EXPECT_EQ(replyOf(callWriting(client, "echo:", "")), (Values{Value::data("")}));
    const auto sent = client->statistics().framesSent;
    // 5000 bytes of data exceed the limit of 4096. The unchanged frame count below shows that the
    // call failed on this side and was not refused by the peer.
    EXPECT_TRUE(isError(errorOf(callWriting(client, "echo:", std::string(5000, 'x'))), ErrorCode::messageTooLarge));
    EXPECT_EQ(client->statistics().framesSent, sent);

    auto server = accepted.pop();
    bool written = false;
    auto res = std::make_shared<CallResult>();
    // Uses the server end because its remote interface is set; the client has none and would send
    // the unknown selector.
    server
        ->remoteObjectProxyWithErrorHandler([res](const kv::Error& e) {
            if (res->outcomes++ == 0) res->promise.set_value(e);
        })
        .callWritingData(
            "nope:", [&](kv::ByteBuffer&) { written = true; }, [](Values) {});
    EXPECT_TRUE(isError(errorOf(res), ErrorCode::unknownSelector));
    // The selector is checked first, so the writer was not run for a call that cannot be made.
    EXPECT_FALSE(written);
    EXPECT_EQ(replyOf(callWriting(client, "echo:", "still open")), (Values{Value::data("still open")}));
}

TEST_F(IpcConnectionTest, TheSendQueueIsBoundedWhileThePeerCannotKeepUp) {
    startListener();
    ClientOptions o;
    o.connection.maxQueuedBytes = 4096;
    auto client = connectClient(std::make_shared<Events>(), o);
    replyOf(callOn(client, "status:", {}));
    std::promise<void> release;
    std::promise<void> blocked;
    // While this handler holds the strand nothing is written, so what is sent stays in the queue
    // and fills it.
    asio::post(client->executor(), [&] {
        blocked.set_value();
        release.get_future().wait_for(kWait);
    });
    await(blocked.get_future());
    auto proxy = client->remoteObjectProxy();
    int queued = 0;
    // Sends numbers padded to 100 digits until one is refused. At most 40 of them fit into 4096
    // bytes, so the loop ends long before its limit of 10000.
    while (client->statistics().messagesDropped == 0 && queued < 10000)
        proxy.send("log:", {Value::data(fmt::format("{:0100}", queued++))});
    auto refused = callOn(client, "echo:", {kv::ByteBuffer(200, 1)});  // larger than the message just refused
    release.set_value();
    // A call that finds no room gets an error, while a one-way message has nobody to tell and is
    // only counted as dropped.
    EXPECT_TRUE(isError(errorOf(refused), ErrorCode::sendQueueFull));
    ASSERT_LT(queued, 100);
    // `queued` includes the refused message, which was the last, so one fewer arrives.
    for (int i = 0; i < queued - 1; ++i) ASSERT_EQ(serverEvents->logs.pop(), fmt::format("{:0100}", i));
    // Still one: the refused call is reported through its error and not counted here.
    EXPECT_EQ(client->statistics().messagesDropped, 1u);
    EXPECT_EQ(replyOf(callOn(client, "status:", {})), (Values{true, false}));
}

// A burst of large frames (a big connection table, a call and a message) needs room while it is
// written; once everything is written, both send buffers give that room back.
TEST_F(IpcConnectionTest, TheRoomOfABurstIsGivenBackOnceWritten) {
    startListener();
    auto client = connectClient(std::make_shared<Events>());
    replyOf(callOn(client, "status:", {}));
    // 614400 bytes; the call and the message together need about 1.2 MB of send buffer, far above
    // the 128 KiB that may remain afterwards.
    const kv::ByteBuffer large(600 * 1024, 7);
    auto echoed = callOn(client, "echo:", {large});
    client->remoteObjectProxy().send("log:", {kv::ByteBuffer(large)});
    const Values reply = replyOf(echoed);
    ASSERT_TRUE(reply[0].asData());
    EXPECT_EQ(*reply[0].asData(), large);
    EXPECT_EQ(serverEvents->logs.pop().size(), large.size());
    // Polled, because the buffers may shrink a little after the peer has received the data.
    EXPECT_TRUE(pollUntil([&] { return client->statistics().sendBufferBytes <= 128 * 1024; }))
        << client->statistics().sendBufferBytes << " bytes kept";
    // Still sends as before.
    EXPECT_EQ(replyOf(callOn(client, "status:", {})), (Values{true, false}));
}

TEST_F(IpcConnectionTest, OutstandingCallsGetTheirErrorWhenThePeerGoesAway) {
    startListener();
    auto ev = std::make_shared<Events>();
    auto client = connectClient(ev);
    auto server = accepted.pop();

    // Answered before the peer goes away; the end of the connection must not give it a second
    // outcome.
    auto answered = callOn(client, "status:", {});
    replyOf(answered);
    std::vector<std::shared_ptr<CallResult>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(callOn(client, "hold:", {Value::data(std::to_string(i))}));
    std::atomic<int> plainReplies{0};
    // This proxy has no error handler, so the failure of the call is silent; its reply callback
    // must not run.
    client->remoteObjectProxy().call("hold:", {Value::data("plain")}, [&](Values) { ++plainReplies; });
    // Kept until the end of the test, since letting go of a Reply unanswered makes the call fail
    // with noReply instead.
    std::vector<std::pair<std::string, Reply>> held;  // unanswered while the peer lives
    for (int i = 0; i < 4; ++i) held.push_back(serverEvents->held.pop());

    server->invalidate();  // the peer goes away: its socket closes
    for (auto& w : waiting) EXPECT_TRUE(isError(errorOf(w), ErrorCode::interrupted));
    EXPECT_EQ(ev->ends.pop(), "interrupted");
    EXPECT_EQ(client->state(), Connection::State::interrupted);

    // Calls after the end fail at once; the connection can still be invalidated once.
    EXPECT_TRUE(isError(errorOf(callOn(client, "status:", {})), ErrorCode::interrupted));
    // Invalidating an interrupted connection still reports "invalidated", but the second call must
    // add nothing.
    client->invalidate();
    client->invalidate();
    EXPECT_EQ(ev->ends.pop(), "invalidated");
    drain(client);
    EXPECT_EQ(ev->ends.size(), 0u);
    EXPECT_EQ(answered->outcomes, 1);
    for (auto& w : waiting) EXPECT_EQ(w->outcomes, 1);
    // Read after the drain, so a late callback would have been counted.
    EXPECT_EQ(plainReplies, 0);
}

TEST_F(IpcConnectionTest, InvalidateEndsOnceAndThePeerSeesAnInterruption) {
    startListener();
    auto ev = std::make_shared<Events>();
    auto client = connectClient(ev);
    auto server = accepted.pop();
    auto pending = callOn(client, "hold:", {Value::data("x")});
    // Waiting for the held Reply makes sure that the call has reached the server before the client
    // ends.
    auto held = serverEvents->held.pop();
    // Messages queued just before invalidate() are still delivered.
    client->remoteObjectProxy().send("log:", {Value::data("last words")});
    client->invalidate();
    client->invalidate();
    // The caller's own invalidate() gives `invalid`; a peer that goes away gives `interrupted`.
    EXPECT_TRUE(isError(errorOf(pending), ErrorCode::invalid));
    EXPECT_EQ(ev->ends.pop(), "invalidated");
    // The message was queued before invalidate(), so the client writes its queue out before the
    // socket closes, and the server gets it ahead of the interruption.
    EXPECT_EQ(serverEvents->logs.pop(), "last words");
    EXPECT_EQ(serverEvents->ends.pop(), "interrupted");
    drain(client);
    drain(server);
    EXPECT_EQ(ev->ends.size(), 0u);
    EXPECT_EQ(serverEvents->ends.size(), 0u);
    EXPECT_TRUE(isError(errorOf(callOn(client, "status:", {})), ErrorCode::invalid));
}

// A plain socket stands in for the server, because a Connection would read what arrives.
// invalidate() then cannot finish writing the queue and must give up at its time-out.
TEST_F(IpcConnectionTest, ADrainThePeerNeverReadsEndsAtItsTimeOut) {
    // A peer that accepts and never reads: the queued frames cannot all be written.
    kv::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto path = dir.path() / "silent.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::listen(server.get(), 1), 0);
    ClientOptions o;
    o.socketPath = path;
    auto ev = std::make_shared<Events>();
    auto client = connectClient(ev, o);
    // Bounds the wait for the connect to 10 s; accept4 on this blocking socket would otherwise
    // hang if no client came.
    pollfd waiting{server.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
    kv::UniqueFd peer(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer);
    // 8 MiB, more than the socket takes while nobody reads, so a part stays queued.
    client->remoteObjectProxy().send("log:", {Value::data(std::string(8 << 20, 'x'))});
    // The drain is tested in the middle of a frame, so writing must have begun before
    // invalidate().
    ASSERT_TRUE(pollUntil([&] { return client->statistics().socketWrites > 0; }));

    const auto invalidated = std::chrono::steady_clock::now();
    client->invalidate();
    EXPECT_EQ(ev->ends.pop(), "invalidated");
    // Asks only for the hang-up. Waiting for POLLIN would return at once, and reading would make
    // room for the rest of the frame.
    pollfd hangUp{peer.get(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&hangUp, 1, 10000), 1) << "the socket stayed open";
    const auto heldOpen = std::chrono::steady_clock::now() - invalidated;
    // The lower bound leaves 100 ms for timer inaccuracy and proves that the socket was not closed
    // at once; the upper one leaves room for a slow machine.
    EXPECT_GE(heldOpen, 1900ms);  // the drain's time-out is 2 s
    EXPECT_LT(heldOpen, 8s);
}

TEST_F(IpcConnectionTest, ConnectingWithoutListenerInvalidates) {
    auto ev = std::make_shared<Events>();
    auto client = connectClient(ev);
    auto early = callOn(client, "status:", {});  // sent before the connect fails
    EXPECT_EQ(ev->ends.pop(), "invalidated");
    // The call learns only that the connection is invalid; the cause, connectFailed, is kept in
    // endError().
    EXPECT_TRUE(isError(errorOf(early), ErrorCode::invalid));
    ASSERT_TRUE(client->endError());
    EXPECT_TRUE(isError(*client->endError(), ErrorCode::connectFailed)) << client->endError()->text();
}

// The client has no remote interface at first, so these calls are sent and refused by the server.
// They share one connection, so a case that ended it would break the next ones.
TEST_F(IpcConnectionTest, MethodMismatchesAnswerWithAnErrorAndKeepTheConnection) {
    startListener();
    auto client = connectClient(std::make_shared<Events>());
    struct Case {
        const char* selector;
        Values args;
        ErrorCode expected;
    } cases[] = {
        {"missing:", {}, ErrorCode::unknownSelector},
        {"unhandled:", {}, ErrorCode::unknownSelector},
        {"echo:", {true}, ErrorCode::badArguments},
        {"echo:", {}, ErrorCode::badArguments},
        {"log:", {Value::data("one-way method called with a reply")}, ErrorCode::badArguments},
        {"drop:", {}, ErrorCode::noReply},
        {"wrongReply:", {}, ErrorCode::badArguments},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.selector);
        EXPECT_TRUE(isError(errorOf(callOn(client, c.selector, c.args)), c.expected));
    }
    EXPECT_EQ(replyOf(callOn(client, "status:", {})), (Values{true, false}));

    // With the remote interface set, mismatches fail before anything is sent.
    auto server = accepted.pop();
    auto sent = server->statistics().framesSent;
    // The client's interface declares "log:" as one-way, so calling it with a reply does not fit.
    EXPECT_TRUE(isError(errorOf(callOn(server, "log:", {Value::data("x")})), ErrorCode::badArguments));
    EXPECT_TRUE(isError(errorOf(callOn(server, "nope:", {})), ErrorCode::unknownSelector));
    // Both calls failed on the server's own side, so its frame count has not moved.
    EXPECT_EQ(server->statistics().framesSent, sent);

    // A reply that does not fit the caller's view of the method is an error too.
    Interface narrow = serverInterface();
    // Declares one boolean where the server answers with two, so the reply itself is sound but
    // does not fit what this client expects.
    narrow.add("status:", {{}, true, {kBool}});
    client->setRemoteObjectInterface(narrow);
    EXPECT_TRUE(isError(errorOf(callOn(client, "status:", {})), ErrorCode::badArguments));
    // The misfit fails only its own call; the connection goes on.
    EXPECT_EQ(replyOf(callOn(client, "nothing:", {})), Values{Value()});
}

}  // namespace
