/*
 * Plays the application's end of the link to the extension. The connection is given the executor
 * of a thread of its own; its handlers append what arrives to the public fields through record_,
 * under the mutex, and wake a test blocked in waitFor. In the other direction, call() sends a
 * request and blocks the calling thread on a future until a reply, an error or the time-out.
 */
#include "tests/support/TestApp.hpp"

#include "platform/async/EventLoopThread.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "public/IpcBinding/ProtocolInterfaces.hpp"
#include "public/MessageCoding.hpp"

#include <future>

namespace kv::testing {

TestApp::TestApp(const std::filesystem::path& socketPath)
    : thread_(std::make_unique<kv::async::EventLoopThread>("test-app")) {
    using S = kv::AppCommunicationSelectors;
    kv::ipc::ClientOptions options;
    options.socketPath = socketPath;
    connection_ = kv::ipc::Connection::connectTo(thread_->executor(), options);
    kv::ipc::ExportedObject object(kv::appCommunicationInterface());
    object.on(S::receiveLog, [this](kv::ipc::Values args, kv::ipc::Reply) {
        if (auto record = kv::json::tryDecode<kv::LogRecord>(*args.at(0).asData()))
            record_([&] { logs.push_back(*record); });
    });
    object.on(S::receiveConnectionStats, [this](kv::ipc::Values args, kv::ipc::Reply reply) {
        auto list = kv::json::tryDecode<std::vector<kv::ProxyConnection>>(*args.at(0).asData());
        // Recorded even when decoding failed, as an empty list, so a waiting test still wakes; the
        // reply carries the failure.
        record_([&] {
            stats.push_back({std::chrono::steady_clock::now(), list.value_or(std::vector<kv::ProxyConnection>{})});
        });
        reply({kv::ipc::Value(list.has_value())});
    });
    object.on(S::receiveDNSRuntimeEvent, [](kv::ipc::Values, kv::ipc::Reply) {});
    object.on(S::receiveDNSRuntimeEvents, [this](kv::ipc::Values args, kv::ipc::Reply reply) {
        auto batch = kv::json::tryDecode<std::vector<kv::DNSRuntimeEvent>>(*args.at(0).asData());
        record_([&] { batches.push_back(batch.value_or(std::vector<kv::DNSRuntimeEvent>{})); });
        reply({kv::ipc::Value(batch.has_value())});
    });
    object.on(S::healthCheck, [this](kv::ipc::Values, kv::ipc::Reply reply) {
        // Chosen under the lock, together with the count, while the reply goes out after the lock
        // is released.
        bool answer;
        record_([&] {
            ++healthChecks;
            answer = answerHealth;
            if (!answer) heldReplies.push_back(reply);  // never answered: a hung application
        });
        if (answer) reply({kv::ipc::Value(true)});
    });
    connection_->setExportedObject(std::move(object));
    connection_->setRemoteObjectInterface(kv::providerCommunicationInterface());
    connection_->setInterruptionHandler([this] { record_([&] { ended = true; }); });
    connection_->setInvalidationHandler([this] { record_([&] { ended = true; }); });
    // Comes last, so that whatever arrives finds the exported object and the handlers in place.
    connection_->resume();
}

// The handlers capture this, so the connection is ended before any member goes.
TestApp::~TestApp() { connection_->invalidate(); }

std::optional<kv::ipc::Values> TestApp::call(std::string_view selector, kv::ipc::Values args,
                                             std::chrono::milliseconds timeout) {
    // Shared with the callbacks, since either may still run after a time-out has returned from
    // here. The once flag lets only the first of them set the promise; a second set_value would
    // throw.
    auto result = std::make_shared<std::promise<std::optional<kv::ipc::Values>>>();
    auto once = std::make_shared<std::once_flag>();
    auto proxy = connection_->remoteObjectProxyWithErrorHandler(
        [result, once](const kv::Error&) { std::call_once(*once, [&] { result->set_value(std::nullopt); }); });
    auto future = result->get_future();
    proxy.call(selector, std::move(args),
               [result, once](kv::ipc::Values v) { std::call_once(*once, [&] { result->set_value(std::move(v)); }); });
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

void TestApp::callAndForget(std::string_view selector, kv::ipc::Values args) {
    connection_->remoteObjectProxy().call(selector, std::move(args), [](kv::ipc::Values) {});
}

}  // namespace kv::testing
