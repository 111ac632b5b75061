#pragma once
// Fixture of the link tests: an XPCClient on a manual clock, wired to its own connection
// list, DNS event store and a recording lifecycle, in front of a test extension.

#include "app/EventLoop.hpp"
#include "app/Ext/InstallerPushDelegate.hpp"
#include "app/Ext/LinkLifecycle.hpp"
#include "app/Ext/XPCClient.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Models/DNSRuntimeEventManager.hpp"
#include "app/Models/NotificationCenter.hpp"
#include "app/TestExtension.hpp"
#include "platform/XpcTestSupport.hpp"
#include "platform/qt/Task.hpp"
#include "public/Identifiers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

using namespace std::chrono_literals;

class RecordingLifecycle final : public kv::app::LinkLifecycle {
public:
    bool terminating = false;
    int disconnections = 0;
    int monitoringStops = 0;
    std::optional<kv::Date> lastDataFlow;

    bool isTerminating() const override { return terminating; }
    void stopExtensionProcessMonitoring() override { ++monitoringStops; }
    void handleExtensionDisconnection() override { ++disconnections; }
    void setLastDataFlowTime(kv::Date time) override { lastDataFlow = time; }
};

/// Lines written to a logger while it lives.
class LogCapture {
public:
    explicit LogCapture(kv::log::Logger& logger) : logger_(logger), level_(logger.level()) {
        destination_ = std::make_shared<kv::log::CallbackDestination>([this](const kv::log::Record& record) {
            std::lock_guard lock(mutex_);
            lines_.push_back(record);
        });
        logger_.setLevel(kv::log::Level::verbose);
        logger_.addDestination(destination_);
    }
    ~LogCapture() {
        logger_.removeDestination(destination_);
        logger_.setLevel(level_);
    }
    std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& line : lines_)
            if (line.message.find(text) != std::string::npos) ++n;
        return n;
    }
    bool has(std::string_view text) const { return count(text) > 0; }
    std::optional<kv::log::Record> find(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.message.find(text) != std::string::npos) return line;
        return std::nullopt;
    }

private:
    kv::log::Logger& logger_;
    kv::log::Level level_;
    std::shared_ptr<kv::log::CallbackDestination> destination_;
    mutable std::mutex mutex_;
    std::vector<kv::log::Record> lines_;
};

/// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

/// A completion's value once the GUI thread has delivered it.
template <class T>
struct Completion {
    std::optional<T> value;
    int calls = 0;
    std::function<void(T)> handler() {
        return [this](T v) {
            ++calls;
            value = std::move(v);
        };
    }
    bool done() const { return calls > 0; }
};

/// Runs the GUI thread until the future is ready.
template <class T>
T waitOnGui(std::future<T>& future, std::chrono::milliseconds timeout = 5s) {
    if (!kv::test::runUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, timeout))
        throw std::runtime_error("timed out waiting on the GUI thread");
    return future.get();
}

class LinkTest : public ::testing::Test {
protected:
    kv::xpc::test::TempDir dir;
    std::filesystem::path socketPath = kv::xpc::socketPathForService(dir.path / "run", kv::kMachServiceName);
    kv::task::ManualScheduler scheduler;
    kv::app::ConnectionManager connections{scheduler};
    kv::app::NotificationCenter notifications;
    RecordingLifecycle lifecycle;
    LogCapture appLines{kv::app::appLog()};
    TestExtension ext{socketPath};
    std::unique_ptr<kv::app::XPCClient> client = makeClient(kv::app::XPCClientSettings{});
    kv::app::DNSRuntimeEventManager dnsEvents{*client};
    std::shared_ptr<kv::app::InstallerPushDelegate> delegate =
        kv::app::InstallerPushDelegate::create(connections, dnsEvents, &lifecycle);
    std::chrono::milliseconds wallClockAhead{0};  // how far the wall clock ran ahead of the timers (sleep)
    std::vector<kv::app::XPCConnectionState> states;
    std::vector<kv::app::ConnectionHealth> healths;

    std::unique_ptr<kv::app::XPCClient> makeClient(kv::app::XPCClientSettings settings) {
        if (settings.socketPath.empty()) settings.socketPath = socketPath;
        if (settings.logsDirectory.empty()) settings.logsDirectory = dir.path / "logs";
        auto c = std::make_unique<kv::app::XPCClient>(std::move(settings), scheduler, connections, notifications,
                                                      [this] { return kv::Date(scheduler.now() + wallClockAhead); });
        c->setLifecycle(&lifecycle);
        QObject::connect(c.get(), &kv::app::XPCClient::connectionStateChanged,
                         [this](const kv::app::XPCConnectionState& s) { states.push_back(s); });
        QObject::connect(c.get(), &kv::app::XPCClient::connectionHealthUpdated,
                         [this](const kv::app::ConnectionHealth& h) { healths.push_back(h); });
        return c;
    }

    void TearDown() override {
        client.reset();
        ext.kill();
        kv::test::drainPosted();
    }

    /// Connects and runs the GUI thread until the completion came.
    std::optional<bool> connect() {
        Completion<bool> done;
        client->connectExtension(delegate, done.handler());
        kv::test::runUntil([&] { return done.done(); });
        return done.value;
    }

    /// Moves the manual clock, then lets the GUI thread run what became due or was posted.
    void advance(std::chrono::milliseconds by) {
        kv::test::drainPosted();
        scheduler.advance(by);
        kv::test::drainPosted();
    }

    /// Returns once the GUI thread has handled every reply that reached the client before
    /// the reply to a fresh call: the connection delivers in order.
    void roundTrip() {
        auto proxy = client->providerProxy();
        ASSERT_TRUE(proxy);
        auto done = std::make_shared<std::atomic<bool>>(false);
        proxy->isProxyServiceRunning([done](bool) { kv::task::postToMainThread([done] { *done = true; }); });
        ASSERT_TRUE(kv::test::runUntil([&] { return done->load(); }));
    }

    std::vector<std::string> stateTexts() const {
        std::vector<std::string> out;
        for (const auto& s : states) out.push_back(s.logText());
        return out;
    }
};

}  // namespace kv::test
