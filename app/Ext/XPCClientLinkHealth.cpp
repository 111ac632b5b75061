// The link's health and end: heartbeat bookkeeping, the failures that end a link, the
// end events of a connection and what the client publishes about them. No transport here.

#include "app/Ext/LinkLifecycle.hpp"
#include "app/Ext/XPCClient.hpp"
#include "app/Ext/XPCClientSupport.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/ConnectionHealth.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Models/NotificationCenter.hpp"
#include "app/Models/XPCConnectionState.hpp"

#include <fmt/format.h>

#include <ctime>

namespace kv::app {

using detail::onGui;
using detail::seconds;

namespace {

/// A floating-point number as its shortest text with at least one decimal: "5.0", "0.05".
std::string decimalText(double value) {
    // The shortest text of 5.0 can be "5", which becomes "5.0" here; a text with a point or an
    // exponent, such as "0.05" or "1e-05", stays as it is.
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

/// "2024-05-01 08:30:00 +0000".
std::string utcDateText(kv::Date date) {
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    // gmtime_r fills this local struct instead of a shared static one, and it breaks the time down
    // in UTC, which is why the literal "+0000" in the format is right. A four-digit year gives 25
    // characters plus the terminator.
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buffer;
}

// The code tells the causes apart: -2 for a failed health check, -3 for an interruption, -4 for a
// heartbeat timeout.
kv::Error connectionError(int code, std::string description) {
    return kv::Error{std::string(kXPCConnectionErrorDomain), code, std::move(description)};
}

}  // namespace

// ---- heartbeat

void XPCClient::startConnectionHealthCheck() {
    KV_DEBUG(appLog(), "启动 XPC 连接健康检查，间隔: " + decimalText(seconds(settings_.heartbeatInterval)) + "秒");
    // Always from a later turn of the GUI thread, whoever calls.
    onGui(QPointer<XPCClient>(this), [](XPCClient& c) {
        // A start over a running check first cancels its timer and drops its pending heartbeats
        // and failure count, so the new run begins from zero.
        c.stopConnectionHealthCheck();
        c.heartbeatRunning_ = true;
        c.scheduleHeartbeatTick();
    });
}

void XPCClient::scheduleHeartbeatTick() {
    heartbeatTimer_ = scheduler_.schedule(settings_.heartbeatInterval, [this] {
        // The next tick is armed before the check runs. If the check ends the link,
        // stopConnectionHealthCheck() then cancels this new timer; in the reverse order the timer
        // would be armed after the stop and go on ticking.
        scheduleHeartbeatTick();
        performHealthCheck();
    });
}

void XPCClient::stopConnectionHealthCheck() {
    // The heartbeat fields are changed only past this check; the lambda repeats the whole call for
    // a caller on another thread.
    if (!onGuiThread([](XPCClient& c) { c.stopConnectionHealthCheck(); })) return;
    heartbeatTimer_.cancel();
    heartbeatRunning_ = false;
    pendingHeartbeats_.clear();
    consecutiveHeartbeatFailures_ = 0;
    KV_DEBUG(appLog(), "停止 XPC 连接健康检查");
}

std::optional<kv::Date> XPCClient::pendingHeartbeatSentAt() const {
    if (pendingHeartbeats_.empty()) return std::nullopt;
    // The last entry has the highest sequence number, so this is the send time of the newest
    // heartbeat, not of the one waiting longest.
    return pendingHeartbeats_.rbegin()->second;
}

// An accepted reply wipes the failure count and everything pending, while a refused one removes
// only its own sequence and adds one failure. With a limit of 3, two refusals, an acceptance and
// two more refusals leave the count at 2 and the link up; a third refusal in a row ends it.
void XPCClient::handleHeartbeatReply(Generation generation, std::uint64_t sequence, kv::Date sentAt, bool accepted) {
    if (generation != generation_) return;  // a heartbeat of a replaced connection
    if (accepted) {
        const kv::Date now = scheduler_.wallNow();
        consecutiveHeartbeatFailures_ = 0;
        // One good answer shows that the link is alive, so older unanswered heartbeats are
        // forgotten with it. Their late refusals then find no entry to erase and are not counted.
        pendingHeartbeats_.clear();
        lastSuccessfulHeartbeat_ = now;
        const std::chrono::nanoseconds latency = now - sentAt;
        KV_DEBUG(appLog(), fmt::format("XPC 心跳检查通过，延迟: {:.2f}ms", seconds(latency) * 1000));
        postConnectionHealth(true, latency, std::nullopt);
        return;
    }
    KV_WARNING(appLog(), "XPC 心跳检查失败：返回 false");
    // A heartbeat already counted as missed, or forgotten by a stop or a wake, counts no more.
    if (pendingHeartbeats_.erase(sequence) == 0) return;
    ++consecutiveHeartbeatFailures_;
    if (consecutiveHeartbeatFailures_ >= settings_.heartbeatFailureLimit) {
        KV_ERROR(appLog(), fmt::format("XPC 心跳连续失败 {} 次", consecutiveHeartbeatFailures_));
        handleConnectionFailure();
    }
}

// Unlike a refused heartbeat, an error does not count towards the failure limit: it ends the link
// at once.
void XPCClient::handleHeartbeatError(Generation generation, const kv::Error& error) {
    // After an orderly stop, on a replaced connection, once the link has already ended, or
    // while the application quits, the heartbeat was cut short: no error, and the loss is
    // known or wanted.
    if (generation != generation_ || !currentConnection_ || isIntentionallyStopped_ ||
        (lifecycle_ && lifecycle_->isTerminating())) {
        KV_INFO(appLog(), "健康检查已中止（连接已关闭）: " + error.description);
        return;
    }
    KV_ERROR(appLog(), "健康检查时发生错误: " + error.description);
    // Observers get the original error first; handleConnectionFailure() then publishes a second
    // failed state with its own code -2.
    notifyConnectionStateChange(XPCConnectionState::failed(error));
    handleConnectionFailure();
}

void XPCClient::handleConnectionTimeout() {
    KV_ERROR(appLog(), "🚨 处理 XPC 连接超时");
    stopConnectionHealthCheck();
    // Taken before the teardown, so that the loss is reported for the connection that timed out,
    // whatever happens to generation_ meanwhile.
    const Generation generation = generation_;
    teardown();
    notifyConnectionStateChange(XPCConnectionState::failed(connectionError(-4, "心跳超时")));
    postConnectionHealth(false, std::nullopt, "心跳超时，扩展可能已退出");
    reportLinkLoss(generation, false);
}

// Reached from a run of refused heartbeats and from a heartbeat error. The check is stopped before
// the teardown so that no tick is left for a link being taken down, and the loss is reported last,
// after observers have the failed state.
void XPCClient::handleConnectionFailure() {
    KV_ERROR(appLog(), "处理 XPC 连接失败");
    stopConnectionHealthCheck();
    const Generation generation = generation_;
    teardown();
    const kv::Error error = connectionError(-2, "连接健康检查失败");
    notifyConnectionStateChange(XPCConnectionState::failed(error));
    postConnectionHealth(false, std::nullopt, error.description);
    reportLinkLoss(generation, false);
}

void XPCClient::resetHeartbeatAfterWake() {
    if (!onGuiThread([](XPCClient& c) { c.resetHeartbeatAfterWake(); })) return;
    // Both values are read before the reset below overwrites them; they serve only the log lines.
    const auto previousSuccess = lastSuccessfulHeartbeat_;
    const auto pending = pendingHeartbeatSentAt();
    const kv::Date now = scheduler_.wallNow();
    // Counting the wake as a success keeps the time asleep from looking like silence of the peer.
    // It is set even when no heartbeat had succeeded before.
    lastSuccessfulHeartbeat_ = now;
    pendingHeartbeats_.clear();
    consecutiveHeartbeatFailures_ = 0;
    if (!previousSuccess)
        KV_INFO(appLog(), "⏰ 系统唤醒后重置心跳时间戳");
    else
        KV_INFO(appLog(), fmt::format("⏰ 系统唤醒后重置心跳时间戳（睡眠时长: {:.1f}秒，防止误判为超时）",
                                      seconds(now - *previousSuccess)));
    if (pending) KV_INFO(appLog(), "⏰ 已清理休眠前未完成心跳（发送时间: " + utcDateText(*pending) + "）");
}

// ---- the end of a link

void XPCClient::gracefulDisconnect() {
    if (!onGuiThread([](XPCClient& c) { c.gracefulDisconnect(); })) return;
    KV_INFO(appLog(), "开始优雅断开 XPC 连接");
    // Set before the teardown, because the end events it may cause read this flag:
    // handleInvalidation() and handleInterruption() then skip the loss report, and
    // handleHeartbeatError() only logs. No loss is reported from here either, so the lifecycle
    // does not start recovering from a wanted stop.
    isIntentionallyStopped_ = true;
    stopConnectionHealthCheck();
    teardown();
    notifyConnectionStateChange(XPCConnectionState::disconnected());
    postConnectionHealth(false, std::nullopt, "用户主动断开连接");
    KV_INFO(appLog(), "XPC 连接已优雅断开");
}

void XPCClient::handleInvalidation(Generation generation) {
    if (generation != generation_) {
        KV_DEBUG(appLog(), "a replaced XPC connection ended; the current link is not affected");
        return;
    }
    if (isIntentionallyStopped_)
        KV_INFO(appLog(), "XPC 连接被无效化");
    else
        KV_ERROR(appLog(), "XPC 连接被无效化");
    stopConnectionHealthCheck();
    // The connection has already ended by itself, so its fields are cleared here without the
    // teardown() that the heartbeat failures use.
    clearConnectionFields();
    notifyConnectionStateChange(XPCConnectionState::disconnected());
    postConnectionHealth(false, std::nullopt, "连接被无效化");
    // Runs for a wanted stop as well; only the report to the lifecycle below depends on the flag.
    connections_.handleConnectionLost();
    if (isIntentionallyStopped_) {
        KV_INFO(appLog(), "XPC 连接因主动停止被无效化，跳过断线恢复");
        return;
    }
    reportLinkLoss(generation, true);
}

// Differs from an invalidation in what is published: a failed state with code -3 instead of a
// plain disconnected one. The way to the loss report is the same.
void XPCClient::handleInterruption(Generation generation) {
    if (generation != generation_) {
        KV_DEBUG(appLog(), "a replaced XPC connection was interrupted; the current link is not affected");
        return;
    }
    stopConnectionHealthCheck();
    // Our connections do not come back after the peer went away: a new connect makes a new one.
    clearConnectionFields();
    const kv::Error error = connectionError(-3, "连接被中断");
    notifyConnectionStateChange(XPCConnectionState::failed(error));
    postConnectionHealth(false, std::nullopt, error.description);
    connections_.handleConnectionLost();
    if (isIntentionallyStopped_) return;
    KV_INFO(appLog(), "连接中断，将尝试重新连接");
    reportLinkLoss(generation, true);
}

// The first report for a generation also settles stopMonitoring. If a heartbeat timeout reports
// generation 7 with false and an invalidation of 7 follows with true, the second call returns
// early and the process monitoring is left as it was.
void XPCClient::reportLinkLoss(Generation generation, bool stopMonitoring) {
    // One connection is lost once, however many of its end events follow.
    if (lossReportedGeneration_ == generation) return;
    lossReportedGeneration_ = generation;
    // Posted, so the lifecycle acts after the handler that noticed the loss has finished.
    // lifecycle_ is tested inside the lambda because it may have changed by then.
    onGui(QPointer<XPCClient>(this), [stopMonitoring](XPCClient& c) {
        if (!c.lifecycle_) return;
        if (stopMonitoring) c.lifecycle_->stopExtensionProcessMonitoring();
        c.lifecycle_->handleExtensionDisconnection();
    });
}

// ---- publishing

void XPCClient::notifyConnectionStateChange(const XPCConnectionState& state) {
    // The same state goes out twice, on the client's own signal and through the notification
    // center, so a receiver connected to both sees each change two times.
    emit connectionStateChanged(state);
    emit notifications_.XPCConnectionStateDidChange(state);
    KV_INFO(appLog(), "发送连接状态变化通知: " + state.logText());
}

void XPCClient::postConnectionHealth(bool isConnected, std::optional<std::chrono::nanoseconds> latency,
                                     std::optional<std::string> errorMessage) {
    // Only the time, the connection flag, the latency and the message vary; quality is reported as
    // unknown even after a successful heartbeat.
    const ConnectionHealth health{scheduler_.wallNow(),      isConnected, latency,
                                  std::move(errorMessage),   0,           std::nullopt,
                                  ConnectionQuality::unknown};
    emit connectionHealthUpdated(health);
    emit notifications_.XPCConnectionHealthDidUpdate(health);
}

QMetaObject::Connection XPCClient::observeConnectionState(QObject* context,
                                                          std::function<void(const XPCConnectionState&)> handler) {
    // Being queued, the handler runs from the event loop of the thread of `context` and not inside
    // the emit, so it cannot re-enter a failure path halfway through. Destroying `context` ends
    // the subscription.
    return connect(
        this, &XPCClient::connectionStateChanged, context,
        [handler = std::move(handler)](const XPCConnectionState& state) { handler(state); }, Qt::QueuedConnection);
}

QMetaObject::Connection XPCClient::observeConnectionHealth(QObject* context,
                                                           std::function<void(const ConnectionHealth&)> handler) {
    // Queued for the same reason as the state observer. Handlers see successful heartbeats as well
    // as link ends; the returned handle lets a caller disconnect before `context` is destroyed.
    return connect(
        this, &XPCClient::connectionHealthUpdated, context,
        [handler = std::move(handler)](const ConnectionHealth& health) { handler(health); }, Qt::QueuedConnection);
}

}  // namespace kv::app
