#pragma once
// A transparent proxy provider with its own service objects on a private event loop, an
// application end that records the pushed statistics, and a system end whose settings
// applies fail on demand.

#include "extension/ExtensionTestSupport.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/RelayTestSupport.hpp"
#include "extension/dns/DNSRuntimeResolver.hpp"
#include "extension/service/ProxyConnectionStats.hpp"
#include "extension/provider/TransparentProxyProvider.hpp"
#include "extension/service/XPCService.hpp"
#include "public/MessageCoding.hpp"
#include "public/ProxyConnection.hpp"

#include <condition_variable>
#include <mutex>

namespace kv::testing {

using namespace std::chrono_literals;

/// The application's end: answers everything and keeps every statistics push.
class StatsApp final : public kv::AppCommunication {
public:
    void receiveLog(kv::ByteBuffer) override {}
    void receiveConnectionStats(kv::ByteBuffer connections, BoolReply reply) override {
        auto list = kv::json::tryDecode<std::vector<kv::ProxyConnection>>(connections);
        {
            std::lock_guard lock(mutex_);
            pushes_.push_back(list.value_or(std::vector<kv::ProxyConnection>{}));
        }
        changed_.notify_all();
        reply(true);
    }
    void receiveDNSRuntimeEvent(kv::ByteBuffer) override {}
    void receiveDNSRuntimeEvents(kv::ByteBuffer events, BoolReply reply) override {
        auto batch = kv::json::tryDecode<std::vector<kv::DNSRuntimeEvent>>(events);
        {
            std::lock_guard lock(mutex_);
            for (auto& e : batch.value_or(std::vector<kv::DNSRuntimeEvent>{})) events_.push_back(e);
        }
        changed_.notify_all();
        reply(true);
    }
    void healthCheck(BoolReply reply) override { reply(true); }

    /// Waits until a push from index `cursor` on satisfies `pred`; that push, or nothing on
    /// time-out. `cursor` moves past the push found.
    template <class Pred>
    std::optional<std::vector<kv::ProxyConnection>> waitForPush(Pred pred, std::size_t& cursor,
                                                                std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        std::optional<std::vector<kv::ProxyConnection>> found;
        changed_.wait_for(lock, timeout, [&] {
            for (; cursor < pushes_.size(); ++cursor)
                if (pred(pushes_[cursor])) {
                    found = pushes_[cursor++];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::size_t pushCount() {
        std::lock_guard lock(mutex_);
        return pushes_.size();
    }
    std::vector<std::vector<kv::ProxyConnection>> pushes() {
        std::lock_guard lock(mutex_);
        return pushes_;
    }
    template <class Pred>
    std::optional<kv::DNSRuntimeEvent> waitForEvent(Pred pred, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        std::optional<kv::DNSRuntimeEvent> found;
        changed_.wait_for(lock, timeout, [&] {
            for (auto& e : events_)
                if (pred(e)) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<kv::ProxyConnection>> pushes_;
    std::vector<kv::DNSRuntimeEvent> events_;
};

/// Short intervals for the service objects, which run on real time; the provider's own timers
/// keep their lengths and run on the world's manual scheduler.
inline kv::ext::ExtensionSettings fastSettings() {
    kv::ext::ExtensionSettings s;
    s.statsSendInterval = 20ms;
    s.connectionRemovalDelay = 200ms;
    s.socks5ConnectTimeout = 1s;
    s.socks5ExchangeTimeout = 300ms;
    return s;
}

/// The service objects a provider works with, on one event loop of their own; the provider's
/// timers (self-monitor, restart retry, DNS flow idle times) move only when `timers` advances.
struct ProviderWorld {
    explicit ProviderWorld(kv::ext::ExtensionSettings settings = fastSettings())
        : scheduler(runner.context(), systemClock()),
          service(kv::ext::XPCService::create(
              scheduler, runner.context().get_executor(), settings,
              kv::ext::XPCService::Hooks{[this](int s) { exitStatus = s; }, [] {}},
              {tpProvider,
               std::make_shared<kv::ext::ProfileApplyQueue>(runner.context().get_executor(), profiles, tpProvider)})),
          stats(kv::ext::ProxyConnectionStats::create(scheduler, settings, [s = service] { return s->appProxy(); })),
          settings(settings) {}

    ~ProviderWorld() {
        tpProvider->store(nullptr);
        runOn(runner.context().get_executor(), [&] { service->stop(); });
    }

    /// The application connects: the service gets an application proxy.
    void connectApp() {
        runOn(runner.context().get_executor(), [&] { service->acceptConnection(connection, app); });
    }

    kv::ext::TransparentProxyProvider::Environment environment(std::string ownPath = "/nonexistent/kestrelvane-ext") {
        kv::ext::TransparentProxyProvider::Environment e;
        e.service = service;
        e.stats = stats;
        e.resolver = resolver;
        e.tpProvider = tpProvider;
        e.profile = [this] {
            std::lock_guard lock(profileMutex);
            return profile;
        };
        e.settings = settings;
        e.ownExecutablePath = std::move(ownPath);
        e.clock = &systemClock();
        e.scheduler = &timers;
        return e;
    }

    void setProfile(const std::string& xml) {
        auto engine = std::make_shared<const kv::ProxyProfileProvider>(xml, systemClock());
        std::lock_guard lock(profileMutex);
        profile = engine;
    }

    // Outlives the loop: waits still pending when the loop goes end with it.
    ManualScheduler timers;
    kv::async::EventLoopThread runner;
    std::shared_ptr<kv::ext::ProxyProfileSlot> profiles = std::make_shared<kv::ext::ProxyProfileSlot>(systemClock());
    std::shared_ptr<kv::ext::TunnelProviderSlot> tpProvider = std::make_shared<kv::ext::TunnelProviderSlot>();
    kv::ext::AsioScheduler scheduler;
    std::shared_ptr<kv::ext::XPCService> service;
    std::shared_ptr<kv::ext::ProxyConnectionStats> stats;
    kv::ext::ExtensionSettings settings;
    std::shared_ptr<kv::ext::DNSRuntimeResolver> resolver =
        std::make_shared<kv::ext::DNSRuntimeResolver>(systemClock(), 5);
    std::shared_ptr<StatsApp> app = std::make_shared<StatsApp>();
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    std::mutex profileMutex;
    std::shared_ptr<const kv::ProxyProfileProvider> profile;
    std::optional<int> exitStatus;
};

}  // namespace kv::testing
