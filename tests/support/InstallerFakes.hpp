/*
 * Lets a test drive the installer step by step: the fakes record the calls they get and answer
 * from fields set beforehand, while extension requests stay open until the test ends them through
 * finish or fail. Only the control socket works on a thread of its own; what it shares with the
 * test is either guarded by its mutex or changed by a task posted to that thread. It also posts
 * empty tasks to the main thread, so that a test waiting there checks its condition again. The
 * functions at the end are the opposite side, a client that sends one command to a supervisor's
 * socket.
 */
#pragma once
// Fakes around the extension installer: a scripted extension manager whose answers the test
// gives on the GUI thread, a control socket that records commands, the link, the host and
// the alerts.

#include "support/AppEventLoop.hpp"
#include "app/Ext/Lifecycle/ExtensionInstaller.hpp"
#include "support/AppLinkFixture.hpp"
#include "support/RecoveryFakes.hpp"
#include "platform/activation/ActivationError.hpp"
#include "platform/activation/LineClient.hpp"
#include "platform/async/EventLoopThread.hpp"

#include <asio/steady_timer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <deque>
#include <memory>
#include <string>
#include <future>
#include <mutex>

namespace kv::testing {

using kv::activation::ExtensionProperties;
using kv::activation::ReplacementAction;
using kv::activation::Request;
using kv::activation::RequestKind;
using kv::activation::RequestResult;

class ScriptedExtensionManager final : public kv::activation::ExtensionManager {
public:
    struct Submitted {
        Request request;
        std::weak_ptr<kv::activation::RequestDelegate> delegate;
    };
    std::vector<Submitted> submitted;

    void submitRequest(const Request& request, std::weak_ptr<kv::activation::RequestDelegate> delegate) override {
        submitted.push_back({request, std::move(delegate)});
    }
    // The delegate must still be owned elsewhere: the shared_ptr from lock() is a temporary, so
    // the returned reference keeps nothing alive. An index that was never submitted throws
    // std::out_of_range.
    kv::activation::RequestDelegate& delegate(std::size_t i) { return *submitted.at(i).delegate.lock(); }
    const Request& request(std::size_t i) const { return submitted.at(i).request; }
    void finish(std::size_t i, RequestResult result = RequestResult::completed) {
        delegate(i).requestDidFinish(request(i), result);
    }
    void fail(std::size_t i, kv::Error error) { delegate(i).requestDidFail(request(i), error); }
    void failWithCode(std::size_t i, kv::activation::ErrorCode code) {
        fail(i, kv::activation::makeError(code, "scripted"));
    }
    // Asks the delegate directly and returns its decision; the request stays open, so the test
    // still has to finish or fail it.
    ReplacementAction askReplacement(std::size_t i, std::string installed, std::string shipped) {
        return delegate(i).actionForReplacing(request(i), ExtensionProperties{"id", std::move(installed)},
                                              ExtensionProperties{"id", std::move(shipped)});
    }
};

/// A control socket in the test's folder: records each command and answers from a script
/// (by default {"ok": true}).
class FakeControlSocket {
public:
    // The socket is listening before the constructor returns, so a client may connect at once. The
    // path must not exist yet, or bind throws.
    explicit FakeControlSocket(std::filesystem::path path) : path_(std::move(path)), acceptor_(thread_.context()) {
        acceptor_.open(asio::local::stream_protocol());
        acceptor_.bind(asio::local::stream_protocol::endpoint(path_.string()));
        acceptor_.listen();
        asio::co_spawn(thread_.context(), serve(), asio::detached);
    }
    ~FakeControlSocket() {
        std::promise<void> closed;
        // The acceptor, held_ and the timer belong to the fake's thread, so they are changed
        // there. Closing ends a pending accept with an error, which ends serve(); clearing held_
        // matters because a cancelled wait would otherwise start again. Waiting for the promise
        // keeps the by-reference captures valid.
        asio::post(thread_.context(), [&] {
            std::error_code ec;
            acceptor_.close(ec);
            held_ = false;
            release_.cancel();
            closed.set_value();
        });
        closed.get_future().wait();
    }

    std::vector<std::string> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    /// Held: commands are recorded but answered only once released.
    void holdAnswers(bool hold) {
        // Takes effect when the fake's thread runs the task, not when this call returns. A release
        // has to clear held_ as well as cancel the timer, since the waiting loop tests held_
        // again.
        asio::post(thread_.context(), [this, hold] {
            held_ = hold;
            if (!hold) release_.cancel();
        });
    }
    /// The next answer to `command`.
    void answer(std::string command, nlohmann::json reply) {
        // Answers queue up per command and each is used once, in order; when the queue is empty
        // the default returns.
        std::lock_guard lock(mutex_);
        answers_[std::move(command)].push_back(std::move(reply));
    }

private:
    // Handles one connection at a time, with one line in and one line out; the socket closes as
    // the iteration ends. While an answer is held, further clients can connect but their commands
    // are not read or recorded until it is released.
    asio::awaitable<void> serve() {
        using asio::experimental::as_tuple;
        while (acceptor_.is_open()) {
            auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(asio::use_awaitable));
            if (ec) co_return;
            std::string line;
            auto [readError, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(line), '\n',
                                                                  as_tuple(asio::use_awaitable));
            if (readError) continue;
            // The count n includes the newline, so n - 1 drops it: a line of 18 characters gives n
            // = 19. With exceptions off, malformed JSON yields a discarded value, which is
            // recorded as an empty command and still answered.
            const auto request = nlohmann::json::parse(line.substr(0, n - 1), nullptr, false);
            const std::string command = request.is_object() ? request.value("command", "") : "";
            nlohmann::json reply = {{"ok", true}};
            {
                // Recorded before the hold below, so a test can see a command whose answer is
                // still held back.
                std::lock_guard lock(mutex_);
                commands_.push_back(command);
                if (auto& queue = answers_[command]; !queue.empty()) {
                    reply = queue.front();
                    queue.pop_front();
                }
            }
            kv::task::postToMainThread([] {});  // wakes a test waiting on the GUI thread
            while (held_) {
                // The timer serves as a wake-up signal: it is set never to expire, so the wait
                // ends only through cancel().
                release_.expires_at(asio::steady_timer::time_point::max());
                auto [waited] = co_await release_.async_wait(as_tuple(asio::use_awaitable));
                (void)waited;
            }
            const std::string text = reply.dump() + "\n";
            auto [writeError, written] =
                co_await asio::async_write(socket, asio::buffer(text), as_tuple(asio::use_awaitable));
            (void)writeError, (void)written;
            kv::task::postToMainThread([] {});  // wakes a test waiting on the GUI thread
        }
    }

    std::filesystem::path path_;
    // Must stay declared before the acceptor and the timer: both are built from its context and
    // have to be destroyed before it.
    kv::async::EventLoopThread thread_{"fake-control"};
    asio::local::stream_protocol::acceptor acceptor_;
    asio::steady_timer release_{thread_.context()};
    bool held_ = false;  // on the fake's thread
    // Guards commands_ and answers_, which the test's thread and the fake's thread both use.
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::map<std::string, std::deque<nlohmann::json>> answers_;
};

// Completes inside the call itself, so the caller's completion runs before connectExtension
// returns. The delegate is ignored.
class FakeLink final : public kv::app::InstallerLink {
public:
    bool answer = true;
    int connects = 0;
    int stops = 0;
    void connectExtension(std::weak_ptr<kv::app::AppCommunicationDelegate>,
                          std::function<void(bool)> completion) override {
        ++connects;
        completion(answer);
    }
    void stop() override { ++stops; }
};

// Counts or stores what the installer asks of its host. Unlike a real exit, exitProcess returns,
// so the code after the call keeps running in a test and several statuses can pile up in exits.
class FakeHost final : public kv::app::InstallerHost {
public:
    int profileLoads = 0;
    int terminations = 0;
    std::vector<int> exits;
    std::optional<ExportResult> exportAnswer;  // none: never answers
    int exports = 0;
    void loadAvailableConfigs() override { ++profileLoads; }
    void exportLogs(std::function<void(ExportResult)> completion) override {
        ++exports;
        if (exportAnswer) completion(*exportAnswer);
    }
    void terminate() override { ++terminations; }
    void exitProcess(int status) override { exits.push_back(status); }
};

// Returns at once instead of blocking for the user, taking one scripted answer per alert and
// keeping a copy of each alert for the test to inspect.
class FakeAlerts final : public kv::app::AlertPresenter {
public:
    std::vector<kv::app::Alert> shown;
    std::deque<int> answers;  // empty: the first button
    int runModal(const kv::app::Alert& alert) override {
        shown.push_back(alert);
        if (answers.empty()) return kv::app::kAlertFirstButtonReturn;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

/// The answer of a supervisor to `command` on its command socket, waited for on the GUI
/// thread for at most `bound`; none when no supervisor answered.
inline std::optional<nlohmann::json> supervisorCommand(kv::async::EventLoopThread& thread,
                                                       const std::filesystem::path& socket, const std::string& command,
                                                       std::chrono::seconds bound = std::chrono::seconds(3)) {
    // Shared with the coroutine because the exchange may finish after this function has given up
    // waiting. The value is written in a task on the main thread, where it is also read, so it
    // needs no lock.
    auto answer = std::make_shared<std::optional<kv::activation::LineAnswer>>();
    asio::co_spawn(
        thread.context(),
        [socket = socket, command, bound, answer]() -> asio::awaitable<void> {
            auto exchange = kv::activation::exchangeLine({socket, {0}, bound}, {{"command", command}});
            auto got = co_await std::move(exchange);
            kv::task::postToMainThread([answer, got] { *answer = got; });
        },
        asio::detached);
    // Allows two seconds more than the exchange's own bound, 5 against 3 by default, so that the
    // exchange can report its timeout first.
    kv::testing::runUntil([&] { return answer->has_value(); }, bound + std::chrono::seconds(2));
    // None covers both cases: nothing came back in time, or what came back carried no object.
    if (!*answer || !(*answer)->object) return std::nullopt;
    return (*answer)->object;
}

/// The answer of a supervisor's status command.
inline std::optional<nlohmann::json> supervisorStatus(kv::async::EventLoopThread& thread,
                                                      const std::filesystem::path& socket) {
    return supervisorCommand(thread, socket, "status");
}

}  // namespace kv::testing
