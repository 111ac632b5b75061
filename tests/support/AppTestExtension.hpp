#pragma once
// A stand-in extension for the link tests: a listener on its own IPC thread that exports
// ProviderCommunication with scriptable answers (a reply, a reply held back until the
// test releases it, or silence), records every call, and calls the application back.
// Whatever it records also wakes the GUI thread, so that a test waiting there sees it.
// Compiled once (AppTestExtension.cpp): the tests that use it do not parse the transport.

#include "platform/ipc/Interface.hpp"
#include "platform/ipc/Value.hpp"
#include "public/IpcBinding/ProtocolInterfaces.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::async {
class EventLoopThread;
}  // namespace kv::async

namespace kv::ipc {
class Connection;
class Listener;
}  // namespace kv::ipc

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

    explicit TestExtension(std::filesystem::path socketPath);
    ~TestExtension();
    TestExtension(const TestExtension&) = delete;
    TestExtension& operator=(const TestExtension&) = delete;

    /// Listens (again) on the socket path.
    void start();
    /// Goes away as a process that dies: the listener and every connection close.
    void kill();

    /// How later calls of `selector` are answered.
    void answer(std::string_view selector, Answer answer);
    /// Later calls of `selector` get no answer until release() (or never).
    void holdAnswers(std::string_view selector);
    /// Answers the oldest held call of `selector`; false when none is held.
    bool release(std::string_view selector, Values values);

    std::vector<Call> calls(std::string_view selector = {}) const;
    std::size_t callCount(std::string_view selector) const { return calls(selector).size(); }
    std::size_t heldCount() const;
    std::size_t connectionCount() const;
    /// Whether the newest accepted connection has ended.
    bool latestConnectionEnded() const;

    /// Calls the application on the newest connection: its reply, or nothing when the call failed.
    std::future<std::optional<Values>> callApp(std::string_view selector, Values arguments);
    /// A one-way message to the application on the newest connection.
    void sendApp(std::string_view selector, Values arguments);

private:
    static void wake();
    std::shared_ptr<kv::ipc::Connection> latest() const;
    kv::ipc::ExportedObject exportedObject();

    std::filesystem::path socketPath_;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<Call> calls_;
    std::vector<std::pair<std::string, Reply>> held_;
    std::vector<std::shared_ptr<kv::ipc::Connection>> connections_;
    std::shared_ptr<kv::ipc::Listener> listener_;
    std::unique_ptr<kv::async::EventLoopThread> thread_;  // last: stops before what its handlers use goes
};

}  // namespace kv::testing
