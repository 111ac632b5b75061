#pragma once
// A scripted extension behind the recovery's link, on a manual clock: it answers from
// its own state (provider, app connection, proxy service), at once, later or never,
// and records every message, disconnect, connect and profile re-send with its time.

#include "app/Ext/AppCommunicationDelegate.hpp"
#include "app/Ext/Recovery/RecoveryLink.hpp"
#include "app/Models/Recovery/RecoveryState.hpp"
#include "platform/qt/Scheduler.hpp"
#include "platform/qt/Task.hpp"
#include "tests/support/ManualScheduler.hpp"

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kv::testing {

using Ms = std::chrono::milliseconds;

/// Delivers posted calls until none are left (a chain of hops included).
inline void settle() {
    for (int i = 0; i < 64; ++i) QCoreApplication::sendPostedEvents();
}

/// Moves the manual clock to now + `by` one due call at a time, letting the GUI thread
/// handle what each call posted before the clock moves on.
inline void runFor(kv::task::ManualScheduler& time, Ms by) {
    const auto target = time.now() + by;
    for (;;) {
        settle();
        const auto next = time.nextDueTime();
        if (!next || *next > target) break;
        time.advance(*next - time.now());
    }
    time.advance(target - time.now());
    settle();
}

/// A delegate of the link that drops every push.
class NoPushes final : public kv::app::AppCommunicationDelegate {
public:
    void didReceiveConnectionStats(std::vector<kv::ProxyConnection>) override {}
    void didReceiveDNSRuntimeEvents(std::vector<kv::DNSRuntimeEvent>) override {}
};

struct RecordedEvent {
    std::string name;
    Ms at;
    friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

/// How the extension answers one message.
struct Answer {
    enum class Kind { posted, delayed, never } kind = Kind::posted;
    Ms after{0};
    static Answer later(Ms delay) { return {Kind::delayed, delay}; }
    static Answer never() { return {Kind::never, {}}; }
};

class ScriptedExtension final : public kv::ProviderCommunication {
public:
    ScriptedExtension(kv::task::ManualScheduler& time, std::vector<RecordedEvent>& events)
        : time_(time), events_(events) {}

    bool providerActive = true;
    bool appConnected = true;
    bool serviceRunning = true;
    /// The extension's answer to forceStartProxyService:; by default the service starts
    /// when the provider is there.
    std::function<bool(ScriptedExtension&)> onForceStart = [](ScriptedExtension& ext) {
        ext.serviceRunning = ext.providerActive;
        return ext.serviceRunning;
    };
    /// Answers for the next calls of a message, in order; later calls are answered at once.
    std::map<std::string, std::deque<Answer>> script;

    void initExtension(BoolReply reply) override {
        answer("initExtension", [reply] { reply(true); });
    }
    void receiveProfile(kv::ByteBuffer, BoolReply reply) override {
        answer("receiveProfile", [reply] { reply(true); });
    }
    void enterWakeupToleranceMode(double, BoolReply reply) override {
        answer("enterWakeupToleranceMode", [reply] { reply(true); });
    }
    void exitWakeupToleranceMode(BoolReply reply) override {
        answer("exitWakeupToleranceMode", [reply] { reply(true); });
    }
    void isProxyServiceRunning(BoolReply reply) override {
        answer("isProxyServiceRunning", [this, reply] { reply(serviceRunning); });
    }
    void forceStartProxyService(BoolReply reply) override {
        const bool started = onForceStart(*this);
        answer("forceStartProxyService", [reply, started] { reply(started); });
    }
    void getHealthStatus(HealthStatusReply reply) override {
        answer("getHealthStatus", [this, reply] { reply(providerActive, appConnected); });
    }
    void enterRecoveryMode(double duration, BoolReply reply) override {
        recoveryModeDurations.push_back(duration);
        answer("enterRecoveryMode", [reply] { reply(true); });
    }
    void exitRecoveryMode(BoolReply reply) override {
        answer("exitRecoveryMode", [reply] { reply(true); });
    }
    void runDNSForwarderSelfCheck(DataReply reply) override {
        answer("runDNSForwarderSelfCheck", [reply] { reply(std::nullopt); });
    }
    void runRemoteDNSRouteDiagnostic(kv::ByteBuffer, DataReply reply) override {
        answer("runRemoteDNSRouteDiagnostic", [reply] { reply(std::nullopt); });
    }

    std::vector<double> recoveryModeDurations;

private:
    void answer(const std::string& name, std::function<void()> reply) {
        events_.push_back({name, time_.now()});
        Answer how;
        if (auto it = script.find(name); it != script.end() && !it->second.empty()) {
            how = it->second.front();
            it->second.pop_front();
        }
        switch (how.kind) {
            case Answer::Kind::posted: kv::task::postToMainThread(std::move(reply)); break;
            case Answer::Kind::delayed: delayed_.push_back(time_.schedule(how.after, std::move(reply))); break;
            case Answer::Kind::never: break;
        }
    }

    kv::task::ManualScheduler& time_;
    std::vector<RecordedEvent>& events_;
    std::vector<kv::task::ScheduledCall> delayed_;
};

class ScriptedLink final : public kv::app::RecoveryLink {
public:
    ScriptedLink(kv::task::ManualScheduler& time, std::vector<RecordedEvent>& events)
        : extension(std::make_shared<ScriptedExtension>(time, events)), time_(time), events_(events) {}

    std::shared_ptr<ScriptedExtension> extension;
    bool linked = true;
    /// Outcomes of the next connects (nothing: it never completes); later ones succeed.
    std::deque<std::optional<bool>> connectOutcomes;

    std::shared_ptr<kv::ProviderCommunication> providerProxy() const override { return linked ? extension : nullptr; }
    void gracefulDisconnect() override {
        events_.push_back({"disconnect", time_.now()});
        linked = false;
    }
    void connectExtension(std::weak_ptr<kv::app::AppCommunicationDelegate>,
                          std::function<void(bool)> completionHandler) override {
        events_.push_back({"connect", time_.now()});
        std::optional<bool> outcome = true;
        if (!connectOutcomes.empty()) {
            outcome = connectOutcomes.front();
            connectOutcomes.pop_front();
        }
        if (!outcome) return;
        if (*outcome) {
            linked = true;
            extension->appConnected = true;
        }
        kv::task::postToMainThread([completionHandler, ok = *outcome] { completionHandler(ok); });
    }

private:
    kv::task::ManualScheduler& time_;
    std::vector<RecordedEvent>& events_;
};

}  // namespace kv::testing

namespace kv::app {

inline void PrintTo(const RecoveryPhase& phase, std::ostream* out) { *out << phase.description(); }

}  // namespace kv::app

namespace kv::testing {

/// Lets the GUI thread work until `done()` holds (real time, bounded), then moves the manual
/// clock by `advanceBy` and waits again.
template <class Pred>
void runUntilOr(kv::task::ManualScheduler& time, Pred done, Ms advanceBy) {
    const auto wait = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    if (advanceBy.count() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        runFor(time, advanceBy);
    }
    wait();
}

}  // namespace kv::testing
