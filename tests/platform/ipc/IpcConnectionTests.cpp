#include "platform/async/FileDescriptor.hpp"
#include "platform/ipc/AsyncCall.hpp"
#include "platform/ipc/Errors.hpp"
#include "platform/ipc/Frame.hpp"
#include "platform/ipc/IpcThread.hpp"
#include "platform/ipc/Listener.hpp"
#include "platform/ipc/SendBatch.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Wait.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <variant>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kv::ipc;
using namespace kv::testing;

namespace {

using kv::testing::drain;
/// Returns once everything queued on the connection's strand so far has run.
void drain(const std::shared_ptr<Connection>& c) { drain(c->executor()); }

constexpr auto kData = ValueKind::data;
constexpr auto kBool = ValueKind::boolean;

Interface serverInterface() {
    return {
        {"echo:", {{kData}, true, {kData}}},
        {"status:", {{}, true, {kBool, kBool}}},
        {"scale:", {{ValueKind::duration}, true, {ValueKind::duration}}},
        {"nothing:", {{}, true, {kData}}},
        {"hold:", {{kData}, true, {kData}}},
        {"drop:", {{}, true, {kBool}}},
        {"wrongReply:", {{}, true, {kBool}}},
        {"log:", {{kData}, false}},
        {"unhandled:", {{}, true, {kBool}}},
    };
}

Interface clientInterface() {
    return {
        {"healthCheck:", {{}, true, {kBool}}},
        {"log:", {{kData}, false}},
    };
}

std::string text(const Value& v) { return std::string(v.asText().value_or("<not data>")); }

/// What happened to one connection, in order.
struct Events {
    Inbox<std::string> ends;  // "invalidated" / "interrupted"
    Inbox<std::string> logs;  // the "log:" messages it received
    Inbox<std::pair<std::string, Reply>> held;
};

void watchEnds(Connection& c, const std::shared_ptr<Events>& ev) {
    c.setInvalidationHandler([ev] { ev->ends.push("invalidated"); });
    c.setInterruptionHandler([ev] { ev->ends.push("interrupted"); });
}

ExportedObject serverObject(const std::shared_ptr<Events>& ev) {
    ExportedObject o(serverInterface());
    o.on("echo:", [](Values a, Reply r) { r({std::move(a[0])}); })
        .on("status:",
            [](Values, Reply r) {
                r({true, false});
            })
        .on("scale:", [](Values a, Reply r) { r({*a[0].asDuration() * 2}); })
        .on("nothing:", [](Values, Reply r) { r({Value()}); })
        .on("hold:",
            [ev](Values a, Reply r) {
                ev->held.push({text(a[0]), std::move(r)});
            })
        .on("drop:", [](Values, Reply) {})
        .on("wrongReply:", [](Values, Reply r) { r({Value::data("not a Bool")}); })
        .on("log:", [ev](Values a, Reply) { ev->logs.push(text(a[0])); });
    return o;
}

ExportedObject clientObject(const std::shared_ptr<Events>& ev) {
    ExportedObject o(clientInterface());
    o.on("healthCheck:", [](Values, Reply r) { r({true}); })
        .on("log:", [ev](Values a, Reply) { ev->logs.push(text(a[0])); });
    return o;
}

/// The outcome of one call: its reply or its error, and how many of them came.
struct CallResult {
    std::promise<std::variant<Values, kv::Error>> promise;
    std::atomic<int> outcomes{0};
    std::future<std::variant<Values, kv::Error>> future = promise.get_future();
};

std::shared_ptr<CallResult> callOn(const std::shared_ptr<Connection>& c, std::string_view selector, Values args) {
    auto res = std::make_shared<CallResult>();
    auto proxy = c->remoteObjectProxyWithErrorHandler([res](const kv::Error& e) {
        if (res->outcomes++ == 0) res->promise.set_value(e);
    });
    proxy.call(selector, std::move(args), [res](Values v) {
        if (res->outcomes++ == 0) res->promise.set_value(std::move(v));
    });
    return res;
}

Values replyOf(const std::shared_ptr<CallResult>& r) {
    auto v = await(std::move(r->future));
    if (auto* e = std::get_if<kv::Error>(&v)) throw std::runtime_error("call failed: " + e->text());
    return std::get<Values>(v);
}

kv::Error errorOf(const std::shared_ptr<CallResult>& r) {
    auto v = await(std::move(r->future));
    if (!std::holds_alternative<kv::Error>(v)) throw std::runtime_error("call succeeded where it should fail");
    return std::get<kv::Error>(v);
}

class IpcConnectionTest : public ::testing::Test {
protected:
    TempDir dir{"kvipc"};
    IpcThread serverThread{"ipc-server"};
    IpcThread clientThread{"ipc-client"};
    std::filesystem::path socketPath = socketPathFor(dir.path() / "run", "com.example.test");
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Events> serverEvents = std::make_shared<Events>();
    Inbox<std::shared_ptr<Connection>> accepted;
    std::vector<std::shared_ptr<Connection>> clients;

    void TearDown() override {
        for (auto& c : clients) c->invalidate();
        if (listener) {
            listener->invalidate();
            drain(listener->executor());  // its delegate refers to this fixture
        }
    }

    void startListener(ListenerOptions o = {}, asio::any_io_executor ex = {}) {
        if (o.socketPath.empty()) o.socketPath = socketPath;
        listener = Listener::create(ex ? ex : serverThread.executor(), std::move(o));
        listener->setDelegate([this](const std::shared_ptr<Connection>& c) {
            c->setExportedObject(serverObject(serverEvents));
            c->setRemoteObjectInterface(clientInterface());
            watchEnds(*c, serverEvents);
            c->resume();
            accepted.push(c);
            return true;
        });
        auto err = listener->resume();
        ASSERT_FALSE(err) << err->text();
    }

    std::shared_ptr<Connection> connectClient(const std::shared_ptr<Events>& ev, ClientOptions o = {},
                                              asio::any_io_executor ex = {}) {
        if (o.socketPath.empty()) o.socketPath = socketPath;
        auto c = Connection::connectTo(ex ? ex : clientThread.executor(), std::move(o));
        c->setExportedObject(clientObject(ev));
        watchEnds(*c, ev);
        c->resume();
        clients.push_back(c);
        return c;
    }
};

TEST_F(IpcConnectionTest, CallsGoBothWaysWithEveryValueKind) {
    // Both ends on one caller-owned loop, and on two threads of their own.
    for (bool oneLoop : {true, false}) {
        SCOPED_TRACE(oneLoop ? "one loop" : "two threads");
        TearDown();
        clients.clear();
        asio::io_context shared;
        auto guard = asio::make_work_guard(shared);
        std::jthread loop([&] { shared.run(); });
        auto serverEx = oneLoop ? asio::any_io_executor(shared.get_executor()) : serverThread.executor();
        auto clientEx = oneLoop ? asio::any_io_executor(shared.get_executor()) : clientThread.executor();
        {
            auto ev = std::make_shared<Events>();
            startListener({}, serverEx);
            auto client = connectClient(ev, {}, clientEx);
            auto server = accepted.pop();

            kv::ByteBuffer binary{0x00, 0xff, 0x0a, 0x00};
            binary.resize(1 << 20, 0x5a);  // a large profile
            EXPECT_EQ(replyOf(callOn(client, "echo:", {binary})), Values{binary});
            EXPECT_EQ(replyOf(callOn(client, "status:", {})), (Values{true, false}));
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
            EXPECT_EQ(serverEvents->ends.pop(), "interrupted");
            EXPECT_EQ(ev->ends.pop(), "invalidated");
            drain(listener->executor());
        }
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
    for (int i = 0; i < 3; ++i) {
        auto [name, reply] = serverEvents->held.pop();
        held[name] = reply;
    }
    // Answer c, then a (from another thread), then b; each reply reaches its own call.
    held["c"]({Value::data("reply c")});
    std::thread([&] { held["a"]({Value::data("reply a")}); }).join();
    EXPECT_EQ(text(replyOf(c)[0]), "reply c");
    EXPECT_EQ(text(replyOf(a)[0]), "reply a");
    EXPECT_EQ(b->future.wait_for(0s), std::future_status::timeout);
    held["b"]({Value::data("reply b")});
    held["b"]({Value::data("second reply is ignored")});
    EXPECT_EQ(text(replyOf(b)[0]), "reply b");
    drain(client);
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
    for (int i = 0; i < kMany; ++i) proxy.send("log:", {Value::data("line " + std::to_string(i))});
    for (int i = 0; i < kMany; ++i) ASSERT_EQ(serverEvents->logs.pop(), "line " + std::to_string(i));
    auto stats = client->statistics();
    EXPECT_GE(stats.framesSent, std::uint64_t(kMany));
    EXPECT_LT(stats.socketWrites, stats.framesSent);

    // Messages queued while the connection's thread is busy go out in one write.
    replyOf(callOn(client, "status:", {}));
    std::promise<void> release;
    std::promise<void> blocked;
    asio::post(client->executor(), [&] {
        blocked.set_value();
        release.get_future().wait_for(kWait);
    });
    await(blocked.get_future());
    auto before = client->statistics();
    for (int i = 0; i < 1000; ++i) proxy.send("log:", {Value::data("burst " + std::to_string(i))});
    release.set_value();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(serverEvents->logs.pop(), "burst " + std::to_string(i));
    auto after = client->statistics();
    EXPECT_EQ(after.framesSent - before.framesSent, 1000u);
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
        SendBatch batch;
        for (int i = 0; i < 500; ++i) proxy.send("log:", {Value::data("batched " + std::to_string(i))});
        {
            SendBatch inner;  // a nested batch leaves the wake-up to the outer one
            proxy.send("log:", {Value::data("nested")});
        }
        drain(client);
        EXPECT_EQ(client->statistics().socketWrites, before.socketWrites);  // held back until the end
    }
    for (int i = 0; i < 500; ++i) ASSERT_EQ(serverEvents->logs.pop(), "batched " + std::to_string(i));
    EXPECT_EQ(serverEvents->logs.pop(), "nested");
    auto after = client->statistics();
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
    auto encode = [](kv::ByteBuffer& out, std::string_view selector, std::string_view text) {
        appendDataMessage(out, selector,
                          [&](kv::ByteBuffer& data) { data.insert(data.end(), text.begin(), text.end()); });
    };
    kv::ByteBuffer frames;
    encode(frames, "log:", "first");
    encode(frames, "log:", std::string(2000, 'x'));
    encode(frames, "log:", "");
    encode(frames, "log:", "last");
    // The same bytes as the frame encoder's.
    kv::ByteBuffer one;
    encode(one, "log:", "first");
    EXPECT_EQ(one,
              encodeFrame(Frame{.type = FrameType::message, .selector = "log:", .values = {Value::data("first")}}));

    auto before = client->statistics();
    client->remoteObjectProxy().sendEncoded("log:", std::move(frames), 4);
    EXPECT_EQ(serverEvents->logs.pop(), "first");
    EXPECT_EQ(serverEvents->logs.pop(), "");
    EXPECT_EQ(serverEvents->logs.pop(), "last");
    auto after = client->statistics();
    EXPECT_EQ(after.framesSent - before.framesSent, 3u);
    EXPECT_EQ(after.socketWrites - before.socketWrites, 1u);
    EXPECT_EQ(after.messagesDropped - before.messagesDropped, 1u);
    client->remoteObjectProxy().send("log:", {Value::data("still open")});
    EXPECT_EQ(serverEvents->logs.pop(), "still open");
}

TEST_F(IpcConnectionTest, TheSendQueueIsBoundedWhileThePeerCannotKeepUp) {
    startListener();
    ClientOptions o;
    o.connection.maxQueuedBytes = 4096;
    auto client = connectClient(std::make_shared<Events>(), o);
    replyOf(callOn(client, "status:", {}));
    std::promise<void> release;
    std::promise<void> blocked;
    asio::post(client->executor(), [&] {
        blocked.set_value();
        release.get_future().wait_for(kWait);
    });
    await(blocked.get_future());
    auto proxy = client->remoteObjectProxy();
    int queued = 0;
    while (client->statistics().messagesDropped == 0 && queued < 10000)
        proxy.send("log:", {Value::data(fmt::format("{:0100}", queued++))});
    auto refused = callOn(client, "echo:", {kv::ByteBuffer(200, 1)});  // larger than the message just refused
    release.set_value();
    EXPECT_TRUE(isError(errorOf(refused), ErrorCode::sendQueueFull));
    ASSERT_LT(queued, 100);
    for (int i = 0; i < queued - 1; ++i) ASSERT_EQ(serverEvents->logs.pop(), fmt::format("{:0100}", i));
    EXPECT_EQ(client->statistics().messagesDropped, 1u);
    EXPECT_EQ(replyOf(callOn(client, "status:", {})), (Values{true, false}));
}

TEST_F(IpcConnectionTest, OutstandingCallsGetTheirErrorWhenThePeerGoesAway) {
    startListener();
    auto ev = std::make_shared<Events>();
    auto client = connectClient(ev);
    auto server = accepted.pop();

    auto answered = callOn(client, "status:", {});
    replyOf(answered);
    std::vector<std::shared_ptr<CallResult>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(callOn(client, "hold:", {Value::data(std::to_string(i))}));
    std::atomic<int> plainReplies{0};
    client->remoteObjectProxy().call("hold:", {Value::data("plain")}, [&](Values) { ++plainReplies; });
    std::vector<std::pair<std::string, Reply>> held;  // unanswered while the peer lives
    for (int i = 0; i < 4; ++i) held.push_back(serverEvents->held.pop());

    server->invalidate();  // the peer goes away: its socket closes
    for (auto& w : waiting) EXPECT_TRUE(isError(errorOf(w), ErrorCode::interrupted));
    EXPECT_EQ(ev->ends.pop(), "interrupted");
    EXPECT_EQ(client->state(), Connection::State::interrupted);

    // Calls after the end fail at once; the connection can still be invalidated once.
    EXPECT_TRUE(isError(errorOf(callOn(client, "status:", {})), ErrorCode::interrupted));
    client->invalidate();
    client->invalidate();
    EXPECT_EQ(ev->ends.pop(), "invalidated");
    drain(client);
    EXPECT_EQ(ev->ends.size(), 0u);
    EXPECT_EQ(answered->outcomes, 1);
    for (auto& w : waiting) EXPECT_EQ(w->outcomes, 1);
    EXPECT_EQ(plainReplies, 0);
}

TEST_F(IpcConnectionTest, InvalidateEndsOnceAndThePeerSeesAnInterruption) {
    startListener();
    auto ev = std::make_shared<Events>();
    auto client = connectClient(ev);
    auto server = accepted.pop();
    auto pending = callOn(client, "hold:", {Value::data("x")});
    auto held = serverEvents->held.pop();
    // Messages queued just before invalidate() are still delivered.
    client->remoteObjectProxy().send("log:", {Value::data("last words")});
    client->invalidate();
    client->invalidate();
    EXPECT_TRUE(isError(errorOf(pending), ErrorCode::invalid));
    EXPECT_EQ(ev->ends.pop(), "invalidated");
    EXPECT_EQ(serverEvents->logs.pop(), "last words");
    EXPECT_EQ(serverEvents->ends.pop(), "interrupted");
    drain(client);
    drain(server);
    EXPECT_EQ(ev->ends.size(), 0u);
    EXPECT_EQ(serverEvents->ends.size(), 0u);
    EXPECT_TRUE(isError(errorOf(callOn(client, "status:", {})), ErrorCode::invalid));
}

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
    pollfd waiting{server.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
    kv::UniqueFd peer(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer);
    client->remoteObjectProxy().send("log:", {Value::data(std::string(8 << 20, 'x'))});
    ASSERT_TRUE(pollUntil([&] { return client->statistics().socketWrites > 0; }));

    const auto invalidated = std::chrono::steady_clock::now();
    client->invalidate();
    EXPECT_EQ(ev->ends.pop(), "invalidated");
    pollfd hangUp{peer.get(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&hangUp, 1, 10000), 1) << "the socket stayed open";
    const auto heldOpen = std::chrono::steady_clock::now() - invalidated;
    EXPECT_GE(heldOpen, 1900ms);  // the drain's time-out is 2 s
    EXPECT_LT(heldOpen, 8s);
}

TEST_F(IpcConnectionTest, ConnectingWithoutListenerInvalidates) {
    auto ev = std::make_shared<Events>();
    auto client = connectClient(ev);
    auto early = callOn(client, "status:", {});  // sent before the connect fails
    EXPECT_EQ(ev->ends.pop(), "invalidated");
    EXPECT_TRUE(isError(errorOf(early), ErrorCode::invalid));
    ASSERT_TRUE(client->endError());
    EXPECT_TRUE(isError(*client->endError(), ErrorCode::connectFailed)) << client->endError()->text();
}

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
    EXPECT_TRUE(isError(errorOf(callOn(server, "log:", {Value::data("x")})), ErrorCode::badArguments));
    EXPECT_TRUE(isError(errorOf(callOn(server, "nope:", {})), ErrorCode::unknownSelector));
    EXPECT_EQ(server->statistics().framesSent, sent);

    // A reply that does not fit the caller's view of the method is an error too.
    Interface narrow = serverInterface();
    narrow.add("status:", {{}, true, {kBool}});
    client->setRemoteObjectInterface(narrow);
    EXPECT_TRUE(isError(errorOf(callOn(client, "status:", {})), ErrorCode::badArguments));
    EXPECT_EQ(replyOf(callOn(client, "nothing:", {})), Values{Value()});
}

asio::awaitable<void> threeAwaitedCalls(RemoteProxy proxy, std::shared_ptr<std::promise<std::vector<CallOutcome>>> done) {
    std::vector<CallOutcome> out;
    out.push_back(co_await asyncCall(proxy, "status:", Values(), 5s));
    out.push_back(co_await asyncCall(proxy, "missing:", Values(), 5s));
    Values late{Value::data("late")};  // a braced list inside co_await trips g++ 12
    out.push_back(co_await asyncCall(proxy, "hold:", std::move(late), 20ms));
    done->set_value(std::move(out));
}

TEST_F(IpcConnectionTest, AwaitedCallsEndWithReplyErrorOrTimeOut) {
    startListener();
    auto client = connectClient(std::make_shared<Events>());
    auto proxy = client->remoteObjectProxy();
    auto done = std::make_shared<std::promise<std::vector<CallOutcome>>>();
    asio::co_spawn(clientThread.executor(), threeAwaitedCalls(proxy, done), asio::detached);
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

TEST_F(IpcConnectionTest, PeersOfOtherUsersAreRefused) {
    const uid_t stranger = ::geteuid() + 4242;
    {
        SCOPED_TRACE("listener refuses the client's user");
        Inbox<PeerCredentials> rejected;
        ListenerOptions o;
        o.allowedUids = {stranger};
        startListener(o);
        listener->setRejectionHandler([&](const PeerCredentials& p) { rejected.push(p); });
        auto ev = std::make_shared<Events>();
        ClientOptions co;
        co.allowedServerUids = {0, ::geteuid(), stranger};  // as root the socket file goes to the allowed user
        auto client = connectClient(ev, co);
        auto call = callOn(client, "status:", {});
        EXPECT_EQ(rejected.pop().pid, ::getpid());
        EXPECT_TRUE(isError(errorOf(call), ErrorCode::interrupted));
        EXPECT_EQ(accepted.size(), 0u);
        listener->invalidate();
        drain(listener->executor());
    }
    {
        SCOPED_TRACE("client refuses a socket of another owner");
        auto ev = std::make_shared<Events>();
        ListenerOptions lo;
        lo.socketPath = dir.path() / "run" / "second.sock";
        auto second = Listener::create(serverThread.executor(), lo);
        ASSERT_FALSE(second->resume());
        ClientOptions o;
        o.socketPath = lo.socketPath;
        o.allowedServerUids = {stranger};
        auto client = connectClient(ev, o);
        EXPECT_EQ(ev->ends.pop(), "invalidated");
        EXPECT_TRUE(isError(*client->endError(), ErrorCode::peerRefused));
        second->invalidate();
    }
}

TEST_F(IpcConnectionTest, ClientChecksTheListenersUserAfterConnecting) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the socket file to another user";
    const uid_t stranger = 4242;
    startListener();
    ASSERT_EQ(::lchown(socketPath.c_str(), stranger, gid_t(-1)), 0);
    ClientOptions o;
    o.allowedServerUids = {stranger};  // the file passes, the listener process (root) does not
    auto ev = std::make_shared<Events>();
    auto client = connectClient(ev, o);
    EXPECT_EQ(ev->ends.pop(), "invalidated");
    ASSERT_TRUE(client->endError());
    EXPECT_TRUE(isError(*client->endError(), ErrorCode::peerRefused));
    EXPECT_NE(client->endError()->description.find("listener"), std::string::npos) << client->endError()->text();
}

TEST_F(IpcConnectionTest, OversizeFramesAreRefused) {
    ListenerOptions lo;
    lo.connection.maxFrameSize = 1024;
    startListener(lo);

    // Sending side: too large for our own limit fails the call, the connection stays.
    ClientOptions small;
    small.connection.maxFrameSize = 1024;
    auto c1 = connectClient(std::make_shared<Events>(), small);
    EXPECT_TRUE(isError(errorOf(callOn(c1, "echo:", {kv::ByteBuffer(4096, 1)})), ErrorCode::messageTooLarge));
    EXPECT_EQ(replyOf(callOn(c1, "echo:", {kv::ByteBuffer(100, 1)})), Values{kv::ByteBuffer(100, 1)});
    accepted.pop();

    // Receiving side: the listener drops a peer that sends more than its limit.
    auto ev = std::make_shared<Events>();
    auto c2 = connectClient(ev);
    auto server = accepted.pop();
    EXPECT_TRUE(isError(errorOf(callOn(c2, "echo:", {kv::ByteBuffer(4096, 1)})), ErrorCode::interrupted));
    EXPECT_EQ(ev->ends.pop(), "interrupted");
    EXPECT_EQ(serverEvents->ends.pop(), "invalidated");
    ASSERT_TRUE(server->endError());
    EXPECT_TRUE(isError(*server->endError(), ErrorCode::messageTooLarge));
}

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
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        auto server = accepted.pop();
        EXPECT_EQ(serverEvents->ends.pop(), "invalidated");
        ASSERT_TRUE(server->endError());
        EXPECT_TRUE(isError(*server->endError(), c.expected)) << server->endError()->text();
        char byte;
        EXPECT_EQ(::read(fd, &byte, 1), 0);  // closed by the listener
        ::close(fd);
    }
}

TEST_F(IpcConnectionTest, ListenerPreparesItsFolderAndSocketFile) {
    startListener();
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat(socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A second listener on a live socket is refused; after invalidate() the file is gone.
    ListenerOptions o;
    o.socketPath = socketPath;
    auto second = Listener::create(serverThread.executor(), o);
    auto err = second->resume();
    ASSERT_TRUE(err);
    EXPECT_NE(err->description.find("another listener"), std::string::npos) << err->text();
    listener->invalidate();
    drain(listener->executor());
    EXPECT_FALSE(std::filesystem::exists(socketPath));

    // A stale socket file left behind is replaced.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    startListener();
    auto client = connectClient(std::make_shared<Events>());
    EXPECT_EQ(replyOf(callOn(client, "status:", {})), (Values{true, false}));
}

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
        auto folder = dir.path() / fmt::format("f{:o}", c.mode);
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        ListenerOptions o;
        o.socketPath = folder / "svc.sock";
        auto l = Listener::create(serverThread.executor(), o);
        auto err = l->resume();
        EXPECT_EQ(!err, c.ok) << (err ? err->text() : "accepted");
        EXPECT_EQ(std::filesystem::exists(o.socketPath), c.ok);
        l->invalidate();
    }
    if (::geteuid() == 0) {
        auto folder = dir.path() / "foreign";
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
        ListenerOptions o;
        o.socketPath = folder / "svc.sock";
        EXPECT_TRUE(Listener::create(serverThread.executor(), o)->resume());
    }
}

}  // namespace
