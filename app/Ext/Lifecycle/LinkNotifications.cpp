/*
 * Turns what the link reports into extension state, published values and journal entries. Reports
 * come in two forms, health checks and connection state changes, and both may announce the same
 * loss, so they share the core's memory of the state before it. In each handler the old values are
 * taken before anything is updated, since the records compare old with new.
 */
#include "app/Ext/Lifecycle/LinkNotifications.hpp"

#include "app/Ext/Lifecycle/CrashWatch.hpp"
#include "app/Ext/Lifecycle/StartAndRestart.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"

namespace kv::app::lifecycle {

namespace {

// Converts without rounding to whole seconds: 250,000,000 ns gives 0.25. A missing latency stays
// missing and does not become 0.
std::optional<double> inSeconds(std::optional<std::chrono::nanoseconds> latency) {
    if (!latency) return std::nullopt;
    return std::chrono::duration<double>(*latency).count();
}

}  // namespace

void LinkNotifications::handleConnectionHealthUpdate(const ConnectionHealth& health) {
    // Must run before the state is changed below. Only the first report of a loss is kept: if a
    // connected extension is lost, connected is stored, and a second report that finds the state
    // already disconnected does not overwrite it.
    if (!health.isConnected && !core_.stateWhenLinkLost) core_.stateWhenLinkLost = core_.extensionState;
    // A copy, because the next line replaces the published health and the comparison at the end
    // needs the old one.
    const auto previous = core_.connectionHealth;
    core_.publish(core_.connectionHealth, health);
    // Only the step into connected is handled here; further healthy reports just refresh the
    // published health, without a new connection time or another follow of the supervisor.
    if (health.isConnected && core_.extensionState != ExtensionState::connected) {
        core_.updateState(ExtensionState::connected);
        core_.publish(core_.lastConnectionTime, core_.now());
        crashWatch_.followSupervisor();
        core_.logJournal(EventType::connectionEstablished, EventSource::xpcClient, "XPC 连接健康检查通过",
                         health.statusDetails(), EventSeverity::info);
    }
    // An unhealthy report moves only a connected extension to disconnected. States such as failed,
    // crashed or reconnecting say more and are left alone.
    if (!health.isConnected && core_.extensionState == ExtensionState::connected) {
        core_.updateState(ExtensionState::disconnected);
        core_.logJournal(EventType::connectionLost, EventSource::xpcClient,
                         health.errorMessage.value_or("XPC 连接健康检查失败"), health.statusDetails(),
                         EventSeverity::warning);
    }
    // Records a flip between healthy and unhealthy. The first report has no predecessor and so is
    // never a flip, and two equal reports in a row add nothing.
    if (previous && previous->isConnected != health.isConnected) {
        EventDetails details{{"之前状态", previous->isConnected ? "健康" : "不健康"},
                             {"当前状态", health.isConnected ? "健康" : "不健康"},
                             {"延迟变化", lifecycle_texts::describeLatencyChange(inSeconds(previous->latency),
                                                                                 inSeconds(health.latency))}};
        core_.logJournal(EventType::connectionEstablished, EventSource::xpcClient, "连接健康状态变化", details,
                         health.isConnected ? EventSeverity::info : EventSeverity::warning);
    }
}

// Expresses the extension's state in the link's terms, to serve as the previous state in the
// journal. The codes -1 and -2 keep a failed connection and a crash apart, and states without a
// case of their own count as disconnected.
XPCConnectionState LinkNotifications::currentXPCConnectionState() const {
    switch (core_.extensionState) {
        case ExtensionState::starting:
        case ExtensionState::reconnecting: return XPCConnectionState::connecting();
        case ExtensionState::connected: return XPCConnectionState::connected();
        case ExtensionState::failed: return XPCConnectionState::failed(kv::Error{"LifecycleManager", -1, "连接失败"});
        case ExtensionState::crashed: return XPCConnectionState::failed(kv::Error{"LifecycleManager", -2, "扩展崩溃"});
        default: return XPCConnectionState::disconnected();
    }
}

void LinkNotifications::handleXPCConnectionStateChange(const XPCConnectionState& state) {
    const bool lost =
        state.kind == XPCConnectionState::Kind::disconnected || state.kind == XPCConnectionState::Kind::failed;
    if (lost && !core_.stateWhenLinkLost) core_.stateWhenLinkLost = core_.extensionState;
    // Taken before the switch, which changes the extension state this is derived from; read later,
    // it would show the new state as the previous one.
    const auto previous = currentXPCConnectionState();
    switch (state.kind) {
        case XPCConnectionState::Kind::connecting:
            // A reconnecting extension keeps that state when its link starts connecting, so a
            // reconnection is not shown as a first start.
            if (core_.extensionState != ExtensionState::starting &&
                core_.extensionState != ExtensionState::reconnecting)
                core_.updateState(ExtensionState::starting);
            break;
        case XPCConnectionState::Kind::connected:
            core_.updateState(ExtensionState::connected);
            core_.publish(core_.lastConnectionTime, core_.now());
            starts_.cleanupAllRetryStates();
            crashWatch_.followSupervisor();
            break;
        case XPCConnectionState::Kind::disconnected: core_.updateState(ExtensionState::disconnected); break;
        case XPCConnectionState::Kind::failed:
            core_.updateState(ExtensionState::failed);
            // Publishes an unhealthy record with the error's description, or an empty text when
            // the report carries no error. The event logged after the switch then already includes
            // this record.
            core_.publish(core_.connectionHealth,
                          core_.healthRecord(false, state.error ? state.error->description : std::string(),
                                             core_.connectionAttempts));
            break;
    }
    core_.eventLogger.logXPCConnectionEvent(state, previous, core_.connectionHealth, core_.connectionAttempts);
}

void LinkNotifications::monitorExtensionHealth() { KV_DEBUG(core_.log, "开始监控扩展健康状态"); }

}  // namespace kv::app::lifecycle
