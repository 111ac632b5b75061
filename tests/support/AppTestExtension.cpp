/*
 * Plays the extension's end of the link. Each accepted connection exports an object that records a
 * call, looks up the current answer for its selector and runs it. The answers, recorded calls,
 * held replies and connections are shared by the IPC thread and the test under one mutex, while
 * answers and replies run outside it. callApp() and sendApp() need a connection accepted after
 * start() and throw without one. kill() keeps the answers and the recorded calls, so a later
 * start() goes on with them.
 */
#include "support/AppTestExtension.hpp"

#include "platform/async/EventLoopThread.hpp"
#include "platform/ipc/Listener.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "tests/support/Clocks.hpp"
#include "platform/qt/Task.hpp"
#include "public/IpcBinding/ProtocolInterfaces.hpp"

#include <stdexcept>

namespace kv::testing {

TestExtension::TestExtension(std::filesystem::path socketPath)
    : socketPath_(std::move(socketPath)), thread_(std::make_unique<kv::async::EventLoopThread>("test-ext")) {
    using S = kv::ProviderCommunicationSelectors;
    // Every selector of the interface gets a default, so that the lookup in exportedObject() finds
    // something to call: two trues for a reply of two values, otherwise one.
    for (const auto& [selector, signature] : kv::providerCommunicationInterface().methods())
        answers_[selector] = signature.reply.size() == 2 ? replyWith({true, true}) : replyBool(true);
    answers_[std::string(S::runDNSForwarderSelfCheck)] = replyWith({kv::ipc::Value()});
    answers_[std::string(S::runRemoteDNSRouteDiagnostic)] = replyWith({kv::ipc::Value()});
}

// After an earlier kill() this finds no listener and empty lists, and does nothing.
TestExtension::~TestExtension() { kill(); }

void TestExtension::start() {
    listener_ = kv::ipc::Listener::create(thread_->executor(), kv::ipc::ListenerOptions{socketPath_},
                                          kv::testing::systemClock());
    listener_->setDelegate([this](const std::shared_ptr<kv::ipc::Connection>& connection) {
        connection->setExportedObject(exportedObject());
        connection->setRemoteObjectInterface(kv::appCommunicationInterface());
        connection->setInvalidationHandler(wake);
        connection->setInterruptionHandler(wake);
        connection->resume();
        {
            // Recorded before wake(), so that a test woken by it finds the new connection counted.
            std::lock_guard lock(mutex_);
            connections_.push_back(connection);
        }
        wake();
        return true;
    });
    if (auto error = listener_->resume()) throw std::runtime_error("test extension cannot listen: " + error->text());
}

void TestExtension::kill() {
    if (listener_) listener_->invalidate();
    listener_.reset();
    std::vector<std::shared_ptr<kv::ipc::Connection>> connections;
    std::vector<std::pair<std::string, Reply>> held;
    {
        // Both lists are emptied under the lock but ended after it, so that nothing this sets off
        // meets a held mutex_.
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
        held.swap(held_);
    }
    for (auto& connection : connections) connection->invalidate();
    held.clear();  // after the end, so that no error reply goes out
}

void TestExtension::answer(std::string_view selector, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[std::string(selector)] = std::move(answer);
}

void TestExtension::holdAnswers(std::string_view selector) {
    // The key owns its text, since the caller's view may be gone when a call arrives.
    answer(selector, [this, key = std::string(selector)](const Values&, Reply reply) {
        {
            std::lock_guard lock(mutex_);
            held_.emplace_back(key, std::move(reply));
        }
        wake();
    });
}

bool TestExtension::release(std::string_view selector, Values values) {
    Reply reply;
    {
        std::lock_guard lock(mutex_);
        // New calls are appended, so the first match is the oldest: with a, b, a held, releasing a
        // leaves b, a.
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->first != selector) continue;
            reply = std::move(it->second);
            held_.erase(it);
            break;
        }
    }
    if (!reply) return false;
    // Sent without the lock, like the answers in exportedObject().
    reply(std::move(values));
    return true;
}

std::vector<TestExtension::Call> TestExtension::calls(std::string_view selector) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& call : calls_)
        if (selector.empty() || call.selector == selector) out.push_back(call);
    return out;
}

std::size_t TestExtension::heldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

std::size_t TestExtension::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

bool TestExtension::latestConnectionEnded() const {
    // Also false before the first connection and after kill(), which empties the list.
    auto connection = latest();
    return connection && connection->state() != kv::ipc::Connection::State::open;
}

std::future<std::optional<TestExtension::Values>> TestExtension::callApp(std::string_view selector, Values arguments) {
    auto promise = std::make_shared<std::promise<std::optional<Values>>>();
    auto future = promise->get_future();
    // The error handler and the reply share one promise; the first to come fills it, as a second
    // set_value would throw.
    auto once = std::make_shared<std::once_flag>();
    auto connection = latest();
    if (!connection) throw std::runtime_error("no application connection");
    auto proxy = connection->remoteObjectProxyWithErrorHandler([promise, once](const kv::Error&) {
        std::call_once(*once, [&] { promise->set_value(std::nullopt); });
        // Comes after the promise is set: waitOnGui() checks the future again when woken and must
        // find it ready.
        wake();
    });
    proxy.call(selector, std::move(arguments), [promise, once](Values reply) {
        std::call_once(*once, [&] { promise->set_value(std::move(reply)); });
        wake();
    });
    return future;
}

void TestExtension::sendApp(std::string_view selector, Values arguments) {
    auto connection = latest();
    if (!connection) throw std::runtime_error("no application connection");
    connection->remoteObjectProxy().send(selector, std::move(arguments));
}

void TestExtension::wake() {
    // The call is empty because its arrival is the point: it ends the wait for events in
    // runUntil(), which then tests its condition again.
    kv::task::postToMainThread([] {});
}

std::shared_ptr<kv::ipc::Connection> TestExtension::latest() const {
    std::lock_guard lock(mutex_);
    // The returned pointer keeps the connection alive after the unlock, even if kill() drops it
    // from the list meanwhile.
    return connections_.empty() ? nullptr : connections_.back();
}

kv::ipc::ExportedObject TestExtension::exportedObject() {
    kv::ipc::ExportedObject object(kv::providerCommunicationInterface());
    for (const auto& entry : kv::providerCommunicationInterface().methods()) {
        const std::string selector = entry.first;
        object.on(selector, [this, selector](Values arguments, Reply reply) {
            Answer answer;
            {
                std::lock_guard lock(mutex_);
                calls_.push_back({selector, arguments});
                // Copied so that it can run unlocked: the answer set by holdAnswers() locks mutex_
                // itself and would deadlock here.
                answer = answers_[selector];
            }
            // Wakes before answering, so that a test can wait for a call whose reply is held back.
            wake();
            answer(arguments, std::move(reply));
        });
    }
    return object;
}

}  // namespace kv::testing
