/*
 * Lets a test drive the extension's service step by step, without real waiting or a real
 * application. The service takes its timers and posted work from a scheduler whose time moves only
 * in advance(), and its exit and statistics hooks write to fields of the fixture. A test connects
 * a fake application through the fixture, moves time, then reads what the fake end recorded or
 * answers the replies it held. The scheduler runs callbacks with its lock released, so they may
 * post work and set or cancel timers themselves.
 */
#pragma once
// Shared helpers of the extension tests: a manual clock, a fake application end,
// and a capture of the extension logger's records.

#include "extension/ExtensionLogCapture.hpp"
#include "extension/core/KeptProfile.hpp"
#include "extension/core/TimerScheduler.hpp"
#include "extension/service/XPCService.hpp"
#include "public/AppExtensionProtocols.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/support/Files.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv::testing {

/// Virtual time: timers fire only inside advance(), posted work inside runPending(). Timers
/// may be set and read from any thread; advance() and runPending() run on the test's.
class ManualScheduler final : public kv::ext::TimerScheduler {
public:
    ManualScheduler() = default;
    ~ManualScheduler() override {
        // Callbacks released here may own objects whose destructors cancel timers.
        std::map<std::pair<kv::Clock::Monotonic, std::uint64_t>, std::shared_ptr<ManualTimer>> timers;
        std::deque<std::function<void()>> posted;
        {
            std::lock_guard lock(mutex_);
            // Makes a cancel() that arrives while the two local containers are freed return at
            // once. They are freed after this block, when cancel() can take the mutex again.
            destroying_ = true;
            timers.swap(timers_);
            posted.swap(posted_);
        }
    }
    ManualScheduler(const ManualScheduler&) = delete;
    ManualScheduler& operator=(const ManualScheduler&) = delete;

    const ManualClock& clock() const override { return clock_; }
    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
        ++postCount_;
    }
    /// Work posted so far.
    std::size_t postCount() {
        std::lock_guard lock(mutex_);
        return postCount_;
    }
    std::shared_ptr<Timer> after(kv::Clock::Duration delay, std::function<void(bool)> fn) override {
        auto t = std::make_shared<ManualTimer>(this, std::move(fn));
        std::lock_guard lock(mutex_);
        // The sequence number orders equal deadlines by creation: two timers set for the same
        // instant T get (T, 0) and (T, 1), and the first one set fires first.
        timers_.emplace(std::make_pair(clock_.now() + delay, seq_++), t);
        return t;
    }

    /// Runs posted work (and cancellations) until none is left.
    void runPending() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) return;
                fn = std::move(posted_.front());
                posted_.pop_front();
            }
            // Work posted by this call joins the queue and runs in the same loop, so work that
            // keeps posting itself would never let runPending() return.
            fn();
        }
    }

    /// Moves time forward, firing due timers in order of their deadlines.
    void advance(kv::Clock::Duration d) {
        // Fixed before any callback runs. With a callback first due at 3 s that sets itself again
        // for 3 s later, advancing 10 s fires it at 3, 6 and 9 s and leaves the one due at 12 s.
        const auto target = now() + d;
        for (;;) {
            // Drained before each pick, because posted work may set an earlier timer or cancel the
            // next one.
            runPending();
            std::shared_ptr<ManualTimer> t;
            kv::Clock::Monotonic due;
            {
                std::lock_guard lock(mutex_);
                while (!timers_.empty() && timers_.begin()->second->done) timers_.erase(timers_.begin());
                auto it = timers_.begin();
                // A deadline equal to the target still fires, so advancing by zero fires what is
                // due now.
                if (it == timers_.end() || it->first.first > target) break;
                due = it->first.first;
                t = it->second;
                // Marked under the lock, so a later cancel(), even from the callback itself, does
                // nothing and the callback does not run again with true.
                t->done = true;
                timers_.erase(it);
            }
            // The callback sees its own deadline as the current time, not the target.
            clock_.advanceTo(due);
            auto fn = std::move(t->fn);
            fn(false);
        }
        clock_.advanceTo(target);
        runPending();
    }
    void advance(double seconds) {
        advance(std::chrono::duration_cast<kv::Clock::Duration>(std::chrono::duration<double>(seconds)));
    }

    // Cancelled timers stay in the map until advance() finds them at the front, so its size alone
    // would count too many.
    std::size_t pendingTimers() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(timers_.begin(), timers_.end(), [](auto& e) { return !e.second->done; }));
    }

private:
    // The owner is a plain pointer, so cancel() needs a living scheduler. Whoever sets done under
    // the owner's mutex is the one that takes fn.
    struct ManualTimer final : Timer {
        ManualTimer(ManualScheduler* owner, std::function<void(bool)> fn) : owner(owner), fn(std::move(fn)) {}
        void cancel() override {
            std::function<void(bool)> f;
            {
                std::lock_guard lock(owner->mutex_);
                if (done || owner->destroying_) return;
                done = true;
                f = std::move(fn);
                // The callback gets true from the next runPending() or advance(), not inside
                // cancel(). Pushed directly, since post() would lock the mutex already held here.
                owner->posted_.push_back([f = std::move(f)] { f(true); });
            }
        }
        ManualScheduler* owner;
        std::function<void(bool)> fn;
        bool done = false;
    };

    mutable std::mutex mutex_;
    bool destroying_ = false;
    ManualClock clock_{kv::Clock::Monotonic{} + std::chrono::hours(1000), std::chrono::system_clock::now()};
    std::uint64_t seq_ = 0;
    std::map<std::pair<kv::Clock::Monotonic, std::uint64_t>, std::shared_ptr<ManualTimer>> timers_;
    std::deque<std::function<void()>> posted_;
    // Counts post() calls only; cancellations do not add to it, and running the work does not
    // lower it.
    std::size_t postCount_ = 0;
};

/// The application's end as the extension sees it. Replies are held until the test
/// answers them, unless an automatic answer is set.
class FakeApp final : public kv::AppCommunication {
public:
    using BoolReply = kv::AppCommunication::BoolReply;

    void receiveLog(kv::ByteBuffer record) override {
        std::lock_guard lock(mutex);
        logs.push_back(std::move(record));
    }
    void receiveConnectionStats(kv::ByteBuffer connections, BoolReply reply) override {
        std::lock_guard lock(mutex);
        stats.push_back(std::move(connections));
        if (statsAnswer)
            reply(*statsAnswer);
        else
            statsReplies.push_back(std::move(reply));
    }
    void receiveDNSRuntimeEvent(kv::ByteBuffer) override {}
    // Answered at once with batchAnswer; this reply is not held.
    void receiveDNSRuntimeEvents(kv::ByteBuffer events, BoolReply reply) override {
        std::lock_guard lock(mutex);
        batches.push_back(std::move(events));
        reply(batchAnswer);
    }
    void healthCheck(BoolReply reply) override {
        ++probes;
        if (healthAnswer)
            reply(*healthAnswer);
        else
            healthReplies.push_back(std::move(reply));
    }

    std::mutex mutex;
    std::vector<kv::ByteBuffer> logs;
    std::vector<kv::ByteBuffer> stats;
    std::vector<BoolReply> statsReplies;
    // With nullopt, replies gather in statsReplies for the test to call; setting a value later
    // does not answer those already held.
    std::optional<bool> statsAnswer = true;
    std::vector<kv::ByteBuffer> batches;
    bool batchAnswer = true;
    int probes = 0;
    std::optional<bool> healthAnswer = true;  // nullopt: never answers by itself
    std::vector<BoolReply> healthReplies;
};

class FakeConnection final : public kv::ext::AppConnection {
public:
    void invalidate() override { ++invalidated; }
    int invalidated = 0;
};

/// A service on a manual clock with recorded exits; its command handlers share a profile
/// slot and a provider slot of the fixture's own.
struct ServiceFixture {
    explicit ServiceFixture(kv::ext::ExtensionSettings settings = {}) {
        kv::ext::XPCService::Hooks hooks;
        // The hooks keep a pointer to this fixture, so it must stay in place while the service can
        // call them.
        hooks.exitProcess = [this](int status) { exits.push_back(status); };
        hooks.stopStatistics = [this] { ++statisticsStops; };
        // The queue and the service share the fixture's own slots, so a test can look at what a
        // command left there. The fixture does not run io; the test has to.
        auto queue = std::make_shared<kv::ext::ProfileApplyQueue>(io.get_executor(), profiles, tpProvider, kept);
        service = kv::ext::XPCService::create(scheduler, io.get_executor(), settings, hooks, {tpProvider, queue});
    }
    ~ServiceFixture() {
        // Pending work and cancellations run here, while the fields that the hooks write to still
        // exist.
        service.reset();
        scheduler.runPending();
    }

    /// Accepts a new connection to `app`.
    std::shared_ptr<FakeConnection> connect(std::shared_ptr<FakeApp> app) {
        auto connection = std::make_shared<FakeConnection>();
        // Holds the newest connection's handler only; a second connect() replaces the first one.
        handler = service->acceptConnection(connection, std::move(app));
        return connection;
    }

    ManualScheduler scheduler;
    asio::io_context io;
    // Built on the system clock, so scheduler.advance() does not move this slot's time.
    std::shared_ptr<kv::ext::ProxyProfileSlot> profiles = std::make_shared<kv::ext::ProxyProfileSlot>(systemClock());
    std::shared_ptr<kv::ext::TunnelProviderSlot> tpProvider = std::make_shared<kv::ext::TunnelProviderSlot>();
    // Declared before kept, whose initializer needs its path.
    TempDir run;
    std::shared_ptr<kv::ext::KeptTunnel> kept =
        std::make_shared<kv::ext::KeptTunnel>(kv::ext::KeptProfile(run.path() / kv::ext::KeptProfile::kFileName));
    std::vector<int> exits;
    int statisticsStops = 0;
    std::shared_ptr<kv::ext::XPCService> service;
    std::shared_ptr<kv::ext::ProviderCommunicationHandler> handler;
};

}  // namespace kv::testing
