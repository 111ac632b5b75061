#pragma once
// Fakes around the lifecycle manager on a manual clock: the link, the installer, the recovery
// coordinator, the crash evidence, the alerts and the host, with a real journal in a temporary
// folder.

#include "app/Ext/Lifecycle/LifecycleManager.hpp"
#include "app/Models/AppLog.hpp"
#include "support/AppLogCapture.hpp"
#include "support/Files.hpp"
#include "support/Wait.hpp"
#include "support/RecoveryFakes.hpp"
#include "tests/support/ManualScheduler.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::testing::lifecycle {

using kv::testing::CapturedLog;
using kv::testing::Ms;
using kv::testing::runFor;

inline const kv::Date kWallStart = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours(10);

struct FakeLink final : kv::app::LifecycleLink {
    bool linked = false;
    std::deque<bool> connectOutcomes;  // later connects succeed
    bool forceStartOutcome = true;
    std::optional<int> peerPid;  // the extension process at the other end
    std::vector<std::string> calls;

    bool hasLink() const override { return linked; }
    std::optional<int> peerProcessId() const override { return linked ? peerPid : std::nullopt; }
    void startConnectionHealthCheck() override { calls.push_back("startHeartbeat"); }
    void stopConnectionHealthCheck() override { calls.push_back("stopHeartbeat"); }
    void gracefulDisconnect() override {
        calls.push_back("disconnect");
        linked = false;
    }
    void resetHeartbeatAfterWake() override { calls.push_back("resetHeartbeat"); }
    void connectExtension(std::weak_ptr<kv::app::AppCommunicationDelegate>, std::function<void(bool)> done) override {
        calls.push_back("connect");
        bool ok = true;
        if (!connectOutcomes.empty()) {
            ok = connectOutcomes.front();
            connectOutcomes.pop_front();
        }
        if (ok) linked = true;
        kv::task::postToMainThread([done, ok] { done(ok); });
    }
    void forceStartProxyService(std::function<void(bool)> done) override {
        calls.push_back("forceStart");
        kv::task::postToMainThread([done, ok = forceStartOutcome] { done(ok); });
    }
};

struct FakeInstaller final : kv::app::LifecycleInstaller {
    std::deque<std::optional<kv::Error>> outcomes;  // later installs succeed
    int installs = 0;
    int quietInstalls = 0;  // asked not to ask the user
    FakeLink* link = nullptr;
    std::function<void()> duringInstall;  // called as each install begins

    void installAndConnect(int, std::function<void(std::optional<kv::Error>)> done, bool askUser) override {
        ++installs;
        if (duringInstall) duringInstall();
        if (!askUser) ++quietInstalls;
        std::optional<kv::Error> outcome;
        if (!outcomes.empty()) {
            outcome = outcomes.front();
            outcomes.pop_front();
        }
        if (!outcome && link) link->linked = true;
        kv::task::postToMainThread([done, outcome] { done(outcome); });
    }
    std::weak_ptr<kv::app::AppCommunicationDelegate> pushDelegate() const override { return {}; }
};

/// A coordinator whose runs end as scripted after `runTime`, or when cancelled.
struct FakeCoordinator final : kv::app::RecoveryCoordination {
    enum class Result { success, failure, pending };
    explicit FakeCoordinator(kv::task::ManualScheduler& time) : time_(time) {}

    Result result = Result::success;
    Ms runTime{5000};
    /// The extension never answers the exit from recovery mode.
    bool exitNeverAnswers = false;
    /// A cancel ends the session but not the run, which ends as scripted.
    bool runOutlivesCancel = false;
    kv::app::RecoveryPhase phase = kv::app::RecoveryPhase::idle();
    bool session = false;
    std::vector<std::string> calls;
    std::optional<kv::task::CancellationSource> run;

    void notifySleepDetected() override {
        calls.push_back("sleep");
        cancelRecovery();
        phase = kv::app::RecoveryPhase::sleepDetected();
    }
    void notifyWakeDetected() override {
        calls.push_back("wake");
        if (phase.isRunning()) cancelRecovery();
        phase = kv::app::RecoveryPhase::wakeDetected();
    }
    kv::task::Async<void> startRecovery(std::chrono::milliseconds window) override {
        calls.push_back("start " + std::to_string(window.count()));
        cancelRecovery();
        kv::task::CancellationSource source;
        run = source;
        session = true;
        phase = kv::app::RecoveryPhase::extHealthCheck();
        const Ms wait = result == Result::pending ? Ms(std::chrono::hours(1)) : runTime;
        auto pause = kv::task::sleep(wait, source.token(), time_);
        const bool finished = co_await pause;
        if (!finished) throw kv::task::CancellationError();
        run.reset();
        session = false;
        if (result == Result::failure) {
            phase = kv::app::RecoveryPhase::failed("健康检查失败");
            throw kv::app::RecoveryFailure(kv::app::RecoveryError::healthCheckFailed);
        }
        phase = kv::app::RecoveryPhase::completed();
    }
    void cancelRecovery() override {
        if (run && !runOutlivesCancel) run->cancel();
        run.reset();
        session = false;
    }
    kv::app::RecoveryPhase currentPhase() const override { return phase; }
    bool hasSessionID() const override { return session; }
    bool hasRecoveryTask() const override { return run.has_value(); }
    kv::task::Async<void> notifyExtensionExitRecoveryMode() override {
        calls.push_back("exitRecoveryMode");
        auto pause = kv::task::sleep(exitNeverAnswers ? Ms(std::chrono::hours(1)) : Ms(0), {}, time_);
        co_await pause;
    }

private:
    kv::task::ManualScheduler& time_;
};

struct FakeEvidence final : kv::app::CrashEvidence {
    bool crashed = false;
    int queries = 0;
    kv::task::Async<bool> extensionCrashedRecently() override {
        ++queries;
        co_return crashed;
    }
};

/// A supervisor whose status the test sets and whose end or give-up it announces.
struct FakeSupervisor final : kv::app::SupervisorWatch {
    using State = kv::app::SupervisorReport::State;
    kv::app::SupervisorReport current{State::running, 4242, 5000, true, "监督程序在运行"};
    int queries = 0;
    int follows = 0;
    bool seen = false;
    std::function<void(const kv::app::SupervisorReport&)> lost;
    std::function<void(const kv::app::SupervisorReport&)> found;

    kv::task::Async<kv::app::SupervisorReport> report() override {
        ++queries;
        co_return current;
    }
    void follow(std::function<void(const kv::app::SupervisorReport&)> onLost,
                std::function<void(const kv::app::SupervisorReport&)> onFound) override {
        ++follows;
        seen = current.state == State::running;
        lost = std::move(onLost);
        found = std::move(onFound);
        if (seen && found) found(current);
    }
    void stopFollowing() override {
        lost = {};
        found = {};
    }
    bool seenRunning() const override { return seen; }
    /// The supervisor followed ends (gone) or says it has given up; the follower hears it.
    void end(State state) {
        current.state = state;
        current.detail = state == State::gone ? "监督程序进程 4242 已结束" : "监督程序报告已放弃重启扩展";
        if (auto told = std::exchange(lost, {})) told(current);
    }
};

struct FakeAlerts final : kv::app::AlertPresenter {
    std::deque<int> answers;  // none left: closed without a button
    std::vector<kv::app::Alert> shown;
    int runModal(const kv::app::Alert& alert) override {
        shown.push_back(alert);
        if (answers.empty()) return -1;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

struct FakeHost final : kv::app::LifecycleHost {
    std::vector<std::string> calls;
    ExportResult exportResult = std::string();
    void exportLogs(std::function<void(ExportResult)> done) override {
        calls.push_back("export");
        kv::task::postToMainThread([done, result = exportResult] { done(result); });
    }
    void terminate() override { calls.push_back("terminate"); }
    void relaunchAfterQuit() override { calls.push_back("relaunch"); }
    bool replaced = false;
    bool programReplaced() const override { return replaced; }
};

class LifecycleFixture {
public:
    kv::task::ManualScheduler time{kWallStart};
    kv::testing::TempDir dir;
    kv::log::Logger journalLog{"lifecycle-test", kv::log::Level::verbose};
    kv::app::LifecycleEventLogger journal{dir.path() / "logs", journalLog, nullptr, time.clock()};
    FakeLink link;
    FakeInstaller installer;
    FakeAlerts alerts;
    FakeHost host;
    FakeEvidence evidence;
    /// The evidence the manager is built with.
    kv::app::CrashEvidence* crashEvidence = &evidence;
    FakeSupervisor supervisor;
    /// The supervisor watch the manager is built with; none: the extension has no supervisor.
    kv::app::SupervisorWatch* supervisorWatch = nullptr;
    std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>(time);
    CapturedLog lines{kv::app::appLog()};
    std::shared_ptr<kv::app::LifecycleManager> manager;

    LifecycleFixture() {
        installer.link = &link;
        useCoordinator(coordinator);
    }

    /// A fresh manager whose recovery coordinator is `coordination`.
    void useCoordinator(std::shared_ptr<kv::app::RecoveryCoordination> coordination) {
        if (manager) manager->shutdown();
        run();
        kv::app::LifecycleManagerServices services{
            link, installer,         journal,      alerts, host, *crashEvidence, std::move(coordination),
            time, kv::app::appLog(), time.clock(), 7};
        services.supervisor = supervisorWatch;
        manager = kv::app::LifecycleManager::create(std::move(services));
    }

    // The owner ends the manager's work; its tasks end at their waits and let it go.
    ~LifecycleFixture() {
        if (manager) manager->shutdown();
        // The fakes' long waits (a recovery that never ends, an exit never answered) end on
        // the manual clock, so that no task is left suspended when the clock goes.
        runFor(time, std::chrono::hours(2));
        kv::testing::settle();
    }

    kv::Date wallNow() const { return time.wallNow(); }
    void run(Ms by = Ms(0)) { runFor(time, by); }

    /// The manager connected through a start.
    void connect() {
        manager->core().spawn([m = manager.get()]() -> kv::task::Async<void> { return m->starts().startExtension(); },
                              "test start");
        run();
    }
    /// A lost link that the link reports `connectedFor` after the manager connected.
    void loseLinkAfter(Ms connectedFor) {
        connect();
        run(connectedFor);
        link.linked = false;
        manager->crashWatch().handleExtensionDisconnection();
    }
    /// Ten minutes of sleep, then the wake.
    void wake() {
        manager->wake().handleSystemSleep();
        run(std::chrono::minutes(10));
        manager->wake().handleSystemWake();
    }

    std::vector<kv::app::LifecycleEvent> eventsOf(kv::app::EventType type) const {
        std::vector<kv::app::LifecycleEvent> out;
        for (const auto& event : journal.events())
            if (event.type == type) out.push_back(event);
        return out;
    }
    std::size_t countMessage(std::string_view message) const {
        std::size_t n = 0;
        for (const auto& event : journal.events())
            if (event.message == message) ++n;
        return n;
    }
};

}  // namespace kv::testing::lifecycle
