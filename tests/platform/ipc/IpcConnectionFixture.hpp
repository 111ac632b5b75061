/*
 * Runs a listener and its clients in one process, each side on its own loop thread unless a test
 * passes an executor. startListener() equips every connection its delegate gets with
 * serverObject() and puts it into `accepted`; connectClient() builds the other end. callOn() turns
 * the reply and error callbacks of a call into one future, which replyOf() or errorOf() then waits
 * for. Handlers record what happens in Events inboxes, and the test thread pops them to wait for
 * the other threads. All server ends share one `serverEvents`, so a test with several clients must
 * keep their events apart itself.
 */
#pragma once
// The two ends of a real IPC connection over a socket in a temporary folder, with the
// interfaces, exported objects and event inboxes the connection tests share.

#include "platform/async/FileDescriptor.hpp"
#include "platform/ipc/AsyncCall.hpp"
#include "platform/ipc/Errors.hpp"
#include "platform/ipc/Frame.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "platform/ipc/Listener.hpp"
#include "platform/ipc/SendBatch.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "tests/support/Clocks.hpp"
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

namespace kv::testing::ipcconn {

using namespace kv::ipc;
using kv::async::EventLoopThread;
using kv::testing::drain;

/// Returns once everything queued on the connection's strand so far has run.
inline void drain(const std::shared_ptr<Connection>& c) { drain(c->executor()); }

inline constexpr auto kData = ValueKind::data;
inline constexpr auto kBool = ValueKind::boolean;

// An entry gives the argument kinds, whether the method replies, and the reply kinds. "unhandled:"
// is declared here but has no handler in serverObject(), so calling it exercises that mismatch.
inline Interface serverInterface() {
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

// startListener() sets this as the remote interface of the server ends, so they can refuse a wrong
// call before sending it.
inline Interface clientInterface() {
    return {
        {"healthCheck:", {{}, true, {kBool}}},
        {"log:", {{kData}, false}},
    };
}

inline std::string text(const Value& v) { return std::string(v.asText().value_or("<not data>")); }

/// What happened to one connection, in order.
struct Events {
    Inbox<std::string> ends;  // "invalidated" / "interrupted"
    Inbox<std::string> logs;  // the "log:" messages it received
    // "hold:" calls with the text of their argument. A call stays unanswered while its Reply is
    // kept here or in the test.
    Inbox<std::pair<std::string, Reply>> held;
};

// The handlers share ownership of the Events, so they may still run after the test has let go of
// its own pointer. Call this before resume(), so that an early end is not missed.
inline void watchEnds(Connection& c, const std::shared_ptr<Events>& ev) {
    c.setInvalidationHandler([ev] { ev->ends.push("invalidated"); });
    c.setInterruptionHandler([ev] { ev->ends.push("interrupted"); });
}

inline ExportedObject serverObject(const std::shared_ptr<Events>& ev) {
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

inline ExportedObject clientObject(const std::shared_ptr<Events>& ev) {
    ExportedObject o(clientInterface());
    o.on("healthCheck:", [](Values, Reply r) { r({true}); }).on("log:", [ev](Values a, Reply) {
        ev->logs.push(text(a[0]));
    });
    return o;
}

/// The outcome of one call: its reply or its error, and how many of them came.
struct CallResult {
    std::promise<std::variant<Values, kv::Error>> promise;
    // Counts replies and errors together. Only the first one fulfils the promise, since a second
    // set_value would throw; the count lets a test prove that a call ended exactly once.
    std::atomic<int> outcomes{0};
    // Must stay below `promise`, because members are initialized in the order of their
    // declaration.
    std::future<std::variant<Values, kv::Error>> future = promise.get_future();
};

inline std::shared_ptr<CallResult> callOn(const std::shared_ptr<Connection>& c, std::string_view selector,
                                          Values args) {
    auto res = std::make_shared<CallResult>();
    auto proxy = c->remoteObjectProxyWithErrorHandler([res](const kv::Error& e) {
        if (res->outcomes++ == 0) res->promise.set_value(e);
    });
    proxy.call(selector, std::move(args), [res](Values v) {
        if (res->outcomes++ == 0) res->promise.set_value(std::move(v));
    });
    return res;
}

// Uses up the future, so a CallResult can be passed to replyOf() or errorOf() only once. An error
// outcome becomes an exception that fails the test.
inline Values replyOf(const std::shared_ptr<CallResult>& r) {
    auto v = await(std::move(r->future));
    if (auto* e = std::get_if<kv::Error>(&v)) throw std::runtime_error("call failed: " + e->text());
    return std::get<Values>(v);
}

inline kv::Error errorOf(const std::shared_ptr<CallResult>& r) {
    auto v = await(std::move(r->future));
    if (!std::holds_alternative<kv::Error>(v)) throw std::runtime_error("call succeeded where it should fail");
    return std::get<kv::Error>(v);
}

class IpcConnectionTest : public ::testing::Test {
protected:
    // Members are destroyed from the last to the first, so the handles to connections and listener
    // go before the loop threads and the folder.
    TempDir dir{"kvipc"};
    EventLoopThread serverThread{"ipc-server"};
    EventLoopThread clientThread{"ipc-client"};
    std::filesystem::path socketPath = socketPathFor(dir.path() / "run", "com.example.test");
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Events> serverEvents = std::make_shared<Events>();
    Inbox<std::shared_ptr<Connection>> accepted;
    std::vector<std::shared_ptr<Connection>> clients;

    // Also works without a listener, which lets a test call it in its own body.
    void TearDown() override {
        for (auto& c : clients) c->invalidate();
        if (listener) {
            listener->invalidate();
            drain(listener->executor());  // its delegate refers to this fixture
        }
    }

    // An empty path or executor selects the fixture's own. The assertion at the end leaves only
    // this helper, so a test carries on after a failed start. An earlier listener must be
    // invalidated before it is replaced here.
    void startListener(ListenerOptions o = {}, asio::any_io_executor ex = {}) {
        if (o.socketPath.empty()) o.socketPath = socketPath;
        listener = Listener::create(ex ? ex : serverThread.executor(), std::move(o), kv::testing::systemClock());
        listener->setDelegate([this](const std::shared_ptr<Connection>& c) {
            // Everything is set before resume(), so the first frame already finds its handlers.
            // The push comes last, so a test that pops the connection gets it fully set up.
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

    // Does not report a failed connect; that arrives as "invalidated" in `ev`. No remote interface
    // is set, so a call with a wrong selector or arguments travels to the server and is refused
    // there.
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

}  // namespace kv::testing::ipcconn
