#pragma once
// A stand-in extension for the link tests: a listener on its own IPC thread that exports
// ProviderCommunication with scriptable answers (a reply, a reply held back until the
// test releases it, or silence), records every call, and calls the application back.
// Whatever it records also wakes the GUI thread, so that a test waiting there sees it.

#include "platform/ipc/XPCConnection.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "platform/qt/Task.hpp"
#include "platform/ipc/Listener.hpp"
#include "public/IpcBinding/ProtocolInterfaces.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kv::testing {

class TestExtension {
public:
    using Values = kv::ipc::Values;
    using Reply = kv::ipc::Reply;
    /// Answers one call; runs on the extension's IPC thread.
    using Answer = std::function<void(const Values& arguments, Reply reply)>;

    struct Call {
        std::string selector;
        Values arguments;
    };

    static Answer replyWith(Values values) {
        return [values](const Values&, Reply reply) { reply(values); };
    }
    static Answer replyBool(bool value) { return replyWith({kv::ipc::Value(value)}); }
    static Answer replyText(std::string json) { return replyWith({kv::ipc::Value::data(json)}); }

    explicit TestExtension(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {
        using S = kv::ProviderCommunicationSelectors;
        for (const auto& [selector, signature] : kv::providerCommunicationInterface().methods())
            answers_[selector] = signature.reply.size() == 2 ? replyWith({true, true}) : replyBool(true);
        answers_[std::string(S::runDNSForwarderSelfCheck)] = replyWith({kv::ipc::Value()});
        answers_[std::string(S::runRemoteDNSRouteDiagnostic)] = replyWith({kv::ipc::Value()});
    }
    ~TestExtension() { kill(); }
    TestExtension(const TestExtension&) = delete;
    TestExtension& operator=(const TestExtension&) = delete;

    /// Listens (again) on the socket path.
    void start() {
        listener_ = kv::ipc::Listener::create(thread_.executor(), kv::ipc::ListenerOptions{socketPath_});
        listener_->setDelegate([this](const std::shared_ptr<kv::ipc::Connection>& connection) {
            connection->setExportedObject(exportedObject());
            connection->setRemoteObjectInterface(kv::appCommunicationInterface());
            connection->setInvalidationHandler(wake);
            connection->setInterruptionHandler(wake);
            connection->resume();
            {
                std::lock_guard lock(mutex_);
                connections_.push_back(connection);
            }
            wake();
            return true;
        });
        if (auto error = listener_->resume()) throw std::runtime_error("test extension cannot listen: " + error->text());
    }

    /// Goes away as a process that dies: the listener and every connection close.
    void kill() {
        if (listener_) listener_->invalidate();
        listener_.reset();
        std::vector<std::shared_ptr<kv::ipc::Connection>> connections;
        std::vector<std::pair<std::string, Reply>> held;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
            held.swap(held_);
        }
        for (auto& connection : connections) connection->invalidate();
        held.clear();  // after the end, so that no error reply goes out
    }

    /// How later calls of `selector` are answered.
    void answer(std::string_view selector, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[std::string(selector)] = std::move(answer);
    }
    /// Later calls of `selector` get no answer until release() (or never).
    void holdAnswers(std::string_view selector) {
        answer(selector, [this, key = std::string(selector)](const Values&, Reply reply) {
            {
                std::lock_guard lock(mutex_);
                held_.emplace_back(key, std::move(reply));
            }
            wake();
        });
    }
    /// Answers the oldest held call of `selector`; false when none is held.
    bool release(std::string_view selector, Values values) {
        Reply reply;
        {
            std::lock_guard lock(mutex_);
            for (auto it = held_.begin(); it != held_.end(); ++it) {
                if (it->first != selector) continue;
                reply = std::move(it->second);
                held_.erase(it);
                break;
            }
        }
        if (!reply) return false;
        reply(std::move(values));
        return true;
    }

    std::vector<Call> calls(std::string_view selector = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<Call> out;
        for (const auto& call : calls_)
            if (selector.empty() || call.selector == selector) out.push_back(call);
        return out;
    }
    std::size_t callCount(std::string_view selector) const { return calls(selector).size(); }
    std::size_t heldCount() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    std::size_t connectionCount() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }
    /// Whether the newest accepted connection has ended.
    bool latestConnectionEnded() const {
        auto connection = latest();
        return connection && connection->state() != kv::ipc::Connection::State::open;
    }

    /// Calls the application on the newest connection: its reply, or nothing when the call failed.
    std::future<std::optional<Values>> callApp(std::string_view selector, Values arguments) {
        auto promise = std::make_shared<std::promise<std::optional<Values>>>();
        auto future = promise->get_future();
        auto once = std::make_shared<std::once_flag>();
        auto connection = latest();
        if (!connection) throw std::runtime_error("no application connection");
        auto proxy = connection->remoteObjectProxyWithErrorHandler([promise, once](const kv::Error&) {
            std::call_once(*once, [&] { promise->set_value(std::nullopt); });
            wake();
        });
        proxy.call(selector, std::move(arguments), [promise, once](Values reply) {
            std::call_once(*once, [&] { promise->set_value(std::move(reply)); });
            wake();
        });
        return future;
    }
    /// A one-way message to the application on the newest connection.
    void sendApp(std::string_view selector, Values arguments) {
        auto connection = latest();
        if (!connection) throw std::runtime_error("no application connection");
        connection->remoteObjectProxy().send(selector, std::move(arguments));
    }

private:
    static void wake() {
        kv::task::postToMainThread([] {});
    }

    std::shared_ptr<kv::ipc::Connection> latest() const {
        std::lock_guard lock(mutex_);
        return connections_.empty() ? nullptr : connections_.back();
    }

    kv::ipc::ExportedObject exportedObject() {
        kv::ipc::ExportedObject object(kv::providerCommunicationInterface());
        for (const auto& entry : kv::providerCommunicationInterface().methods()) {
            const std::string selector = entry.first;
            object.on(selector, [this, selector](Values arguments, Reply reply) {
                Answer answer;
                {
                    std::lock_guard lock(mutex_);
                    calls_.push_back({selector, arguments});
                    answer = answers_[selector];
                }
                wake();
                answer(arguments, std::move(reply));
            });
        }
        return object;
    }

    std::filesystem::path socketPath_;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<Call> calls_;
    std::vector<std::pair<std::string, Reply>> held_;
    std::vector<std::shared_ptr<kv::ipc::Connection>> connections_;
    std::shared_ptr<kv::ipc::Listener> listener_;
    kv::async::EventLoopThread thread_{"test-ext"};  // last: stops before what its handlers use goes
};

}  // namespace kv::testing
