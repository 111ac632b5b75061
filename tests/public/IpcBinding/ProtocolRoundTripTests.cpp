// Every message of both protocols, sent through a real connection: the selector, its
// arguments and its reply cross the frame codec and both sides' signature checks.

#include "platform/ipc/Errors.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "platform/ipc/Listener.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "public/IpcBinding/ProtocolInterfaces.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <variant>

using namespace kv;
using namespace kv::testing;
using ipc::Value;
using ipc::Values;

namespace {

// Builds one valid argument list for each declared kind.
Values argumentsOf(MessageArgument argument) {
    switch (argument) {
        case MessageArgument::none: return {};
        // Holds a zero byte and 0xff, which never occurs in UTF-8, so a codec that treated the
        // data as text would be noticed.
        case MessageArgument::data: return {Value(ByteBuffer{0x00, 0x7b, 0xff, 0x0a})};
        // The half second would be lost if the duration were cut to whole seconds.
        case MessageArgument::duration: return {Value(std::chrono::duration<double>(180.5))};
    }
    return {};
}

/// The answers a receiver may give; "data or none" has two.
std::vector<Values> repliesOf(MessageReply reply) {
    switch (reply) {
        case MessageReply::none: return {};
        case MessageReply::boolean: return {{Value(true)}, {Value(false)}};
        // Both orders are tried, so swapped values cannot go unnoticed.
        case MessageReply::twoBooleans: return {{Value(true), Value(false)}, {Value(false), Value(true)}};
        case MessageReply::optionalData: return {{Value::data(R"({"ok":true})")}, {Value()}};
    }
    return {};
}

/// A wrong argument list for the message: a different kind, or one too many.
Values wrongArgumentsOf(MessageArgument argument) {
    switch (argument) {
        case MessageArgument::none: return {Value(true)};
        // A plain number is neither data nor a duration, so the list has the right length and the
        // wrong kind.
        case MessageArgument::data: return {Value(1.5)};
        case MessageArgument::duration: return {Value::data("180")};
    }
    return {};
}

// What the server's handler saw, handed over to the test thread through an Inbox.
struct Received {
    std::string selector;
    Values arguments;
};

using Outcome = std::variant<Values, kv::Error>;

// Demands the badArguments code, so that a call failing for another reason, such as a lost
// connection, does not pass as a refusal.
bool refusedForItsShape(const Outcome& outcome) {
    const auto* error = std::get_if<kv::Error>(&outcome);
    return error && ipc::isError(*error, ipc::ErrorCode::badArguments);
}

/// What a call ended with, for a failure message.
std::string describe(const Outcome& outcome) {
    if (const auto* error = std::get_if<kv::Error>(&outcome)) return "error: " + error->text();
    return "a reply of " + std::to_string(std::get<Values>(outcome).size()) + " values";
}

// Runs a listener and a client on two event loop threads, joined by a socket in a temporary
// directory. The test thread queues a reply, makes the call, and then takes what the handler
// recorded. The parameter selects one protocol for both ends.
class ProtocolRoundTrip : public ::testing::TestWithParam<std::string_view> {
protected:
    // A span gives both tables one return type whatever their lengths.
    std::span<const MessageSignature> table() const {
        return GetParam() == "provider" ? std::span<const MessageSignature>(kProviderCommunicationMessages)
                                        : std::span<const MessageSignature>(kAppCommunicationMessages);
    }
    const ipc::Interface& interface() const {
        return GetParam() == "provider" ? providerCommunicationInterface() : appCommunicationInterface();
    }

    // The listener must be running before the client connects, and each end gets its interface
    // before it is resumed.
    void SetUp() override {
        // The receiver answers each call with the reply it is told to give next.
        listener =
            ipc::Listener::create(serverThread.executor(), {.socketPath = socketPath}, kv::testing::systemClock());
        listener->setDelegate([this](const std::shared_ptr<ipc::Connection>& c) {
            ipc::ExportedObject object(interface());
            for (const auto& message : table()) {
                object.on(message.selector,
                          [this, selector = std::string(message.selector)](Values args, ipc::Reply reply) {
                              // Recorded before the reply is sent, so a caller that has its answer
                              // is sure to find the entry.
                              received.push({selector, std::move(args)});
                              // For a message sent without a reply the callback is empty, and
                              // nothing may then be taken from nextReply.
                              if (reply) reply(nextReply.pop());
                          });
            }
            c->setExportedObject(std::move(object));
            c->resume();
            // Keeps the server's end of the connection reachable for TearDown.
            accepted.push(c);
            return true;
        });
        auto error = listener->resume();
        ASSERT_FALSE(error) << error->text();
        client = ipc::Connection::connectTo(clientThread.executor(), {.socketPath = socketPath});
        client->setRemoteObjectInterface(interface());
        client->resume();
    }

    void TearDown() override {
        // The pointers are tested because a failed assertion in SetUp returns before the client
        // exists, and TearDown still runs.
        if (client) client->invalidate();
        while (accepted.size() > 0) accepted.pop()->invalidate();
        if (listener) listener->invalidate();
    }

    // Turns the asynchronous call into a blocking one that ends with either the reply's values or
    // an error.
    Outcome call(std::string_view selector, Values arguments) {
        // Shared with both callbacks, which may still exist after this function has returned.
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        // Setting a promise twice throws. The exchange returns the former value, so only the first
        // callback to arrive gets false and sets the result.
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto proxy = client->remoteObjectProxyWithErrorHandler([promise, once](const kv::Error& e) {
            if (!once->exchange(true)) promise->set_value(e);
        });
        proxy.call(selector, std::move(arguments), [promise, once](Values v) {
            if (!once->exchange(true)) promise->set_value(std::move(v));
        });
        return await(std::move(future));
    }

    // Members are destroyed in reverse order, so the directory outlives the connections, the
    // listener and the threads.
    TempDir dir{"kvprotocol"};
    std::filesystem::path socketPath = ipc::socketPathFor(dir.path() / "run", "com.example.protocol");
    // Before the threads: the handlers that use them run on the server's thread.
    Inbox<Received> received;
    Inbox<Values> nextReply;
    Inbox<std::shared_ptr<ipc::Connection>> accepted;
    async::EventLoopThread serverThread{"protocol-server"};
    async::EventLoopThread clientThread{"protocol-client"};
    std::shared_ptr<ipc::Listener> listener;
    std::shared_ptr<ipc::Connection> client;
};

TEST_P(ProtocolRoundTrip, EverySelectorArrivesWithItsArgumentsAndItsReplyReturns) {
    for (const auto& message : table()) {
        SCOPED_TRACE(std::string(message.selector));
        const Values arguments = argumentsOf(message.argument);
        // No answer will signal completion here, so taking the entry from received is what waits
        // for delivery.
        if (message.reply == MessageReply::none) {
            client->remoteObjectProxy().send(message.selector, arguments);
            auto got = received.pop();
            EXPECT_EQ(got.selector, message.selector);
            EXPECT_EQ(got.arguments, arguments);
            continue;
        }
        // Goes through every answer the signature allows; "data or none" makes two calls, one with
        // data and one with the empty value.
        for (const auto& reply : repliesOf(message.reply)) {
            // Queued before the call, because the handler takes it while the call is still
            // waiting.
            nextReply.push(reply);
            auto outcome = call(message.selector, arguments);
            auto got = received.pop();
            EXPECT_EQ(got.selector, message.selector);
            EXPECT_EQ(got.arguments, arguments);
            // The error text is read only when the assertion fails, and then the variant does hold
            // an error.
            ASSERT_TRUE(std::holds_alternative<Values>(outcome)) << std::get<kv::Error>(outcome).text();
            EXPECT_EQ(std::get<Values>(outcome), reply);
        }
    }
}

// Checks both directions: wrong arguments on the way out and a wrong reply on the way back.
TEST_P(ProtocolRoundTrip, ArgumentsAndRepliesOutsideTheSignatureAreRefused) {
    for (const auto& message : table()) {
        // Without a reply there is no callback through which a refusal could be observed.
        if (message.reply == MessageReply::none) continue;
        SCOPED_TRACE(std::string(message.selector));
        // Refused before any handler runs.
        const Outcome refused = call(message.selector, wrongArgumentsOf(message.argument));
        EXPECT_TRUE(refusedForItsShape(refused)) << describe(refused);
        // A reply of the wrong shape reaches the caller as an error, not as values.
        nextReply.push({Value(1.5)});
        const Outcome wrongReply = call(message.selector, argumentsOf(message.argument));
        ASSERT_TRUE(refusedForItsShape(wrongReply)) << describe(wrongReply);
        // Only the second call may have reached a handler. An entry from the refused one would
        // come out first or be left over for the final count.
        EXPECT_EQ(received.pop().selector, message.selector);
        EXPECT_EQ(nextReply.size(), 0u);
    }
    EXPECT_EQ(received.size(), 0u);
}

// The generator uses the parameter as the test name's suffix, so a failure names the protocol.
INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolRoundTrip, ::testing::Values("provider", "app"),
                         [](const auto& info) { return std::string(info.param); });

TEST(ProtocolTables, EachSelectorIsDeclaredOnceAndKeptByItsInterface) {
    std::set<std::string_view> all;
    for (const auto& m : kProviderCommunicationMessages) all.insert(m.selector);
    for (const auto& m : kAppCommunicationMessages) all.insert(m.selector);
    // The sizes agree only if no selector occurs twice, be it within one table or across both.
    EXPECT_EQ(all.size(), kProviderCommunicationMessages.size() + kAppCommunicationMessages.size());
    // An interface that lost or merged a message would have fewer methods than its table has rows.
    EXPECT_EQ(providerCommunicationInterface().methods().size(), kProviderCommunicationMessages.size());
    EXPECT_EQ(appCommunicationInterface().methods().size(), kAppCommunicationMessages.size());
    // The other side's selectors are not part of an interface.
    EXPECT_EQ(providerCommunicationInterface().find(AppCommunicationSelectors::healthCheck), nullptr);
    EXPECT_EQ(appCommunicationInterface().find(ProviderCommunicationSelectors::receiveProfile), nullptr);
}

}  // namespace
