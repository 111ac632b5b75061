/*
 * Holds the state the lifecycle work shares and turns its changes into journal events, a notice
 * about the rules and calls to the owner. State changes go through updateState, which stores the
 * state, refreshes the notice, tells the owner and then journals a real transition. Outages and
 * capture fallbacks feed the same notice through their own setters. The task helpers at the end
 * run coroutines that keep the owner alive and end by CancellationError once the lifetime is
 * cancelled.
 */
#include "app/Ext/Lifecycle/LifecycleCore.hpp"

#include "platform/base/Clock.hpp"

#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "platform/qt/Task.hpp"

#include <QCoreApplication>

namespace kv::app::lifecycle {

using namespace lifecycle_output;
using kv::task::Async;

// The log, the event logger and the clock are read from the member services, because servicesIn
// has already been moved from; services must therefore be declared before them in the class.
LifecycleCore::LifecycleCore(LifecycleManagerServices servicesIn, Owner ownerIn)
    : services(std::move(servicesIn)),
      log(services.log),
      eventLogger(services.eventLogger),
      owner(std::move(ownerIn)),
      retryHistory(services.clock) {
    ExtensionInfo info;
    // A value given by the services wins, then the one set on QCoreApplication; if both are empty,
    // "unknown" is published.
    const std::string identifier = services.applicationIdentifier.empty()
                                       ? QCoreApplication::organizationDomain().toStdString()
                                       : services.applicationIdentifier;
    const std::string version = services.applicationVersion.empty()
                                    ? QCoreApplication::applicationVersion().toStdString()
                                    : services.applicationVersion;
    info.bundleIdentifier = identifier.empty() ? "unknown" : identifier;
    info.version = version.empty() ? "unknown" : version;
    info.startTime = now();
    publish(extensionInfo, info);
    publish(connectionHealth, healthRecord(false, std::nullopt, 0));
}

kv::Date LifecycleCore::now() const { return services.clock.wallNow(); }

void LifecycleCore::logJournal(EventType type, EventSource source, std::string message,
                               std::optional<EventDetails> details, EventSeverity severity) {
    eventLogger.logEvent(LifecycleEvent(now(), type, source, std::move(message), std::move(details), severity));
}

ConnectionHealth LifecycleCore::healthRecord(bool isConnected, std::optional<std::string> errorMessage,
                                             std::int64_t attempts) const {
    ConnectionHealth health;
    health.timestamp = now();
    health.isConnected = isConnected;
    health.errorMessage = std::move(errorMessage);
    health.connectionAttempts = attempts;
    health.quality = ConnectionQuality::unknown;
    return health;
}

// There is one reconnection timer: arming it again puts the new call in place of the earlier one.
void LifecycleCore::armReconnectionTimer(double seconds, std::function<void()> fire) {
    reconnectionTimer = services.scheduler.schedule(toMs(seconds), std::move(fire));
}

void LifecycleCore::updateState(ExtensionState state) {
    // These states start a new phase, so the remembered state is dropped; disconnected and failed
    // leave it as it is.
    if (state == ExtensionState::connected || state == ExtensionState::starting ||
        state == ExtensionState::reconnecting || state == ExtensionState::stopping)
        stateWhenLinkLost.reset();
    if (state == ExtensionState::connected) {
        // Without a peer process id the one from the earlier link stays.
        if (auto pid = services.link.peerProcessId()) linkedExtensionPid = pid;
    }
    // Taken before the assignment: the notice and the event below both need the previous state to
    // recognise a transition.
    const ExtensionState old = extensionState;
    extensionState = state;
    updateRulesNotice(old);
    owner.stateChanged(state);
    KV_DEBUG(log, "扩展状态从 " + raw(old) + " 变更为 " + raw(state));
    // A repeated state has still refreshed the notice and reached the owner by now; only the
    // journal entry and the timer handling are reserved for real changes.
    if (state == old) return;
    EventType type = EventType::configurationChanged;
    EventSeverity severity = EventSeverity::notice;
    switch (state) {
        case ExtensionState::connected:
            type = EventType::connectionEstablished;
            severity = EventSeverity::info;
            invalidateReconnectionTimer();
            break;
        // The category says what happened: a link lost, a stop ended, a start or a link that
        // failed; not a configuration change, not a time-out nobody measured.
        case ExtensionState::disconnected:
            // The previous state decides: stopping → disconnected is an orderly stop (info),
            // connected → disconnected a lost link with a warning, and starting → disconnected a
            // lost link with a mere notice.
            if (old == ExtensionState::stopping) {
                type = EventType::extensionStopped;
                severity = EventSeverity::info;
            } else {
                type = EventType::connectionLost;
                severity = old == ExtensionState::connected ? EventSeverity::warning : EventSeverity::notice;
            }
            break;
        case ExtensionState::failed:
            if (old == ExtensionState::connected) {
                type = EventType::connectionLost;
                severity = EventSeverity::warning;
            } else {
                type = EventType::errorOccurred;
                severity = EventSeverity::error;
            }
            break;
        case ExtensionState::starting:
        case ExtensionState::reconnecting:
            type = EventType::reconnectionAttempt;
            severity = EventSeverity::info;
            break;
        case ExtensionState::stopping:
            type = EventType::extensionStopped;
            severity = EventSeverity::info;
            break;
        default: break;
    }
    EventDetails details{{"之前状态", raw(old)},
                         {"当前状态", raw(state)},
                         {"状态转换", raw(old) + " → " + raw(state)},
                         {"连接尝试次数", std::to_string(connectionAttempts)},
                         {"连续失败次数", std::to_string(consecutiveFailures())}};
    logJournal(type, EventSource::lifecycleManager, "扩展状态变更: " + raw(old) + " → " + raw(state), details,
               severity);
}

// ---------------------------------------------------------------- the rules' notice

void LifecycleCore::setOutage(std::optional<RulesOutage> outage) {
    if (outage == outage_) return;
    outage_ = std::move(outage);
    // Passing the current state as the old one means no transition, so an outage set or cleared
    // while connected never counts as a fresh link.
    updateRulesNotice(extensionState);
}

void LifecycleCore::captureReleased() {
    if (!outage_ || !outage_->extensionServes) return;
    // Changed in a copy, because setOutage compares with outage_ and would return without
    // refreshing the notice if the member had been edited in place.
    auto outage = *outage_;
    outage.extensionServes = false;
    setOutage(outage);
}

// An empty value ends the fallback; an unchanged one neither logs nor publishes again.
void LifecycleCore::setCaptureFallback(std::optional<CaptureFallback> fallback) {
    if (fallback == captureFallback_) return;
    if (fallback)
        KV_WARNING(log, (fallback->kind == CaptureFallback::Kind::scope ? "扩展捕获所有应用的连接: "
                                                                        : "扩展通过 /proc 识别进程: ") +
                            fallback->why);
    captureFallback_ = std::move(fallback);
    updateRulesNotice(extensionState);
}

void LifecycleCore::updateRulesNotice(ExtensionState old) {
    std::optional<RulesNotice> next;
    const bool holding = rulesNotice_ && rulesNotice_->level == RulesNotice::Level::success;
    // While the rules hold: what the fallback costs, if the extension runs one.
    auto whileHolding = [this]() -> std::optional<RulesNotice> {
        if (!captureFallback_) return std::nullopt;
        return captureFallbackNotice(*captureFallback_);
    };
    // Only the step into connected comes here. The first link ever shows at most the fallback
    // notice; a later one announces the return of the rules if an outage or a notice of another
    // level than success was standing.
    if (extensionState == ExtensionState::connected && old != ExtensionState::connected) {
        // Linked again: whatever stopped the rules is over.
        if (everLinked_ && (outage_ || (rulesNotice_ && !holding))) {
            next = rulesBackNotice(outage_);
            // The announcement is temporary. The fallback is looked up when the timer fires, so
            // one that was set or cleared in the meantime is respected.
            rulesBackTimer_ = services.scheduler.schedule(rulesBackNoticeTime, [this, whileHolding] {
                rulesBackTimer_.reset();
                rulesNotice_ = whileHolding();
                owner.publishedValuesChanged();
            });
        } else {
            next = whileHolding();
        }
        // Cleared only now, since the announcement above is built from the outage that just ended.
        outage_.reset();
        everLinked_ = true;
    } else if (extensionState == ExtensionState::connected && !outage_) {
        // While the announcement's timer runs, a success notice stays up; otherwise a fallback
        // reported right after linking would cut it short.
        next = holding && rulesBackTimer_ ? rulesNotice_ : whileHolding();
    } else {
        // During a quit the link's end is the quit's own step, not a loss.
        const auto shown =
            isTerminating && extensionState != ExtensionState::failed ? ExtensionState::stopping : extensionState;
        // Also reached while connected if an outage is set: the link lives, but the rules do not
        // hold.
        next = kv::app::rulesNotice(shown, isTerminating ? std::nullopt : outage_, everLinked_);
        // A pending announcement timer would otherwise replace this notice with the one for
        // holding rules.
        rulesBackTimer_.reset();
    }
    if (next == rulesNotice_) return;
    rulesNotice_ = std::move(next);
    owner.publishedValuesChanged();
}

// ---------------------------------------------------------------- tasks

void LifecycleCore::throwIfShutDown() const {
    if (lifetime_.isCancelled()) throw kv::task::CancellationError();
}

void LifecycleCore::spawn(std::function<Async<void>()> body, std::string label) {
    runDetached(*this, owner.keepAlive(), std::move(body), std::move(label));
}

// The parameters are taken by value because they must live in the coroutine's frame: the starter
// has returned long before the work ends, and a coroutine made from a lambda still uses the
// captures stored in `body`.
kv::task::Task LifecycleCore::runDetached(LifecycleCore& core, [[maybe_unused]] std::shared_ptr<void> keepAlive,
                                          std::function<Async<void>()> body, std::string label) {
    // `keepAlive` holds the owner, and with it the core, while the task runs.
    ++core.runningTasks_;
    // Lowers the count on every way out, including the early return below. Being a local, it is
    // destroyed before the `keepAlive` parameter, so the core still exists at that moment.
    struct Running {
        std::size_t& count;
        ~Running() { --count; }
    } const running{core.runningTasks_};
    // A task starts in a later turn of the GUI thread, after its starter has returned.
    co_await kv::task::resumeOnMainThread();
    // A shutdown between the start and this turn means the body is never called.
    if (core.lifetime_.isCancelled()) co_return;
    std::string failure;
    try {
        // Cancellation is the normal end at shutdown and stays silent; other exceptions stop here
        // and are logged under the label, as nobody awaits a detached task.
        auto work = body();
        co_await work;
    } catch (const kv::task::CancellationError&) {
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) KV_ERROR(core.log, label + ": " + failure);
}

Async<void> LifecycleCore::pause(double seconds) {
    auto sleep = kv::task::sleep(toMs(seconds), lifetime_.token(), services.scheduler);
    bool completed = false;
    {
        // The inner scope ends the pending mark as soon as the sleep is over, before either throw
        // below.
        const PendingWait pending(*this);
        completed = co_await sleep;
    }
    // Checked even after a completed sleep, since the lifetime may have been cancelled before this
    // coroutine resumed.
    throwIfShutDown();
    // Only the manager's own lifetime cuts the pause short.
    if (!completed) throw kv::task::CancellationError();
}

// A time-out and an answer of false both give false, so callers cannot tell them apart; a shutdown
// throws instead.
Async<bool> LifecycleCore::expectTrue(std::chrono::milliseconds timeout,
                                      std::function<void(std::function<void(bool)>)> send) {
    auto [wait, replier] = kv::task::expectReply<bool>(timeout, lifetime_.token(), services.scheduler);
    // The callback owns a copy of the replier, so a receiver may keep it and answer after this
    // coroutine has gone.
    send([replier = replier](bool ok) { replier.reply(ok); });
    const PendingWait pending(*this);
    const auto outcome = co_await wait;
    throwIfShutDown();
    // The order matters: the value is read only if a reply came.
    co_return outcome.replied() && *outcome.value;
}

// Records the crash just seen, then adds the recorded ones from the window that ends at `at`.
// Successive calls read overlapping windows, so the same crash can reach record() more than once.
void LifecycleCore::countCrash(kv::Date at, std::optional<int> pid) {
    crashWindow.record(at, pid);
    // The supervisor's records hold also the crashes the application never linked to.
    const auto window =
        std::chrono::duration_cast<kv::Date::duration>(std::chrono::duration<double>(CrashWindow::windowSeconds));
    for (const auto& crash : services.crashEvidence.recordedCrashes(at - window))
        crashWindow.record(crash.at, crash.pid);
}

}  // namespace kv::app::lifecycle
