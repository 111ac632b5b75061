#pragma once
// Fixture of the link tests: an XPCClient on a manual clock, wired to its own connection
// list, DNS event store and a recording lifecycle, in front of a test extension.

#include "app/Ext/ExtensionPushDelegate.hpp"
#include "app/Ext/LinkLifecycle.hpp"
#include "app/Ext/XPCClient.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/ConnectionHealth.hpp"
#include "app/Models/DNSRuntimeEventManager.hpp"
#include "app/Models/NotificationCenter.hpp"
#include "app/Models/XPCConnectionState.hpp"
#include "tests/support/AppConnectionList.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Wait.hpp"
#include "platform/qt/Task.hpp"
#include "platform/ipc/SocketSecurity.hpp"
#include "public/Identifiers.hpp"
#include "support/AppEventLoop.hpp"
#include "support/AppLogCapture.hpp"
#include "support/AppTestExtension.hpp"
#include "tests/support/ManualScheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::testing {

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

/// A fresh link per test: nothing is shared between tests or installed process-wide.
class LinkTest : public ::testing::Test {
protected:
    kv::testing::TempDir dir{"kvipc"};
    std::filesystem::path socketPath = kv::ipc::socketPathFor(dir.path() / "run", kv::kLinkSocketName);
    kv::task::ManualScheduler scheduler;
    std::shared_ptr<kv::app::ConnectionManager> connectionsOwner = makeConnectionManager(scheduler);
    kv::app::ConnectionManager& connections = *connectionsOwner;
    kv::app::NotificationCenter notifications;
    RecordingLifecycle lifecycle;
    CapturedLog appLines{kv::app::appLog()};
    TestExtension ext{socketPath};
    std::vector<kv::app::XPCConnectionState> states;
    std::vector<kv::app::ConnectionHealth> healths;
    // The link and what depends on it; useClient() builds them anew.
    std::unique_ptr<kv::app::XPCClient> client;
    std::unique_ptr<kv::app::DNSRuntimeEventManager> dnsEvents;
    std::shared_ptr<kv::app::ExtensionPushDelegate> delegate;

    LinkTest() { useClient({}); }

    /// Replaces the client (and the event store and push handling built on it). An empty
    /// socket path means the test extension's, an empty logs folder one in the test's folder.
    void useClient(kv::app::XPCClientSettings settings) {
        delegate.reset();
        dnsEvents.reset();
        client.reset();
        if (settings.socketPath.empty()) settings.socketPath = socketPath;
        if (settings.logsDirectory.empty()) settings.logsDirectory = dir.path() / "logs";
        client = std::make_unique<kv::app::XPCClient>(std::move(settings), scheduler, connections, notifications);
        client->setLifecycle(&lifecycle);
        QObject::connect(client.get(), &kv::app::XPCClient::connectionStateChanged,
                         [this](const kv::app::XPCConnectionState& s) { states.push_back(s); });
        QObject::connect(client.get(), &kv::app::XPCClient::connectionHealthUpdated,
                         [this](const kv::app::ConnectionHealth& h) { healths.push_back(h); });
        dnsEvents = std::make_unique<kv::app::DNSRuntimeEventManager>(*client);
        delegate = kv::app::ExtensionPushDelegate::create(connections, *dnsEvents, &lifecycle, scheduler.clock());
    }

    void TearDown() override {
        delegate.reset();
        dnsEvents.reset();
        client.reset();
        ext.kill();
        kv::testing::drainPosted();
    }

    /// Connects and runs the GUI thread until the completion came.
    std::optional<bool> connect() {
        Completion<bool> done;
        client->connectExtension(delegate, done.handler());
        kv::testing::runUntil([&] { return done.done(); });
        return done.value;
    }

    /// Moves the manual clock, then lets the GUI thread run what became due or was posted.
    void advance(std::chrono::milliseconds by) {
        kv::testing::drainPosted();
        scheduler.advance(by);
        kv::testing::drainPosted();
    }

    /// Returns once the GUI thread has handled every reply that reached the client before
    /// the reply to a fresh call: the connection delivers in order.
    void roundTrip() {
        auto proxy = client->providerProxy();
        ASSERT_TRUE(proxy);
        auto done = std::make_shared<std::atomic<bool>>(false);
        proxy->isProxyServiceRunning([done](bool) { kv::task::postToMainThread([done] { *done = true; }); });
        ASSERT_TRUE(kv::testing::runUntil([&] { return done->load(); }));
    }

    std::vector<std::string> stateTexts() const {
        std::vector<std::string> out;
        for (const auto& s : states) out.push_back(s.logText());
        return out;
    }
};

}  // namespace kv::testing
