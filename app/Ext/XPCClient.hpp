#pragma once
// The application's one client of the extension's IPC service: connect with the
// initExtension: handshake, timed requests, the heartbeat and the link's end handlers.
//
// All of its state lives on the GUI thread; a call from another thread moves there
// first. The connection runs on the client's own IPC thread; its replies, errors and
// end events come back to the GUI thread by queued calls. Time-outs fire on the GUI
// thread through the scheduler. Every request completes exactly once, on the GUI
// thread: reply, error or time-out, whichever comes first (a client destroyed before
// that completes nothing more). Observers are called in a later turn of the GUI
// thread, so they may call the client again.

// moc cannot parse the C++20 library headers behind the message types.
#ifndef Q_MOC_RUN
#include "app/Models/DNSDiagnosticsClient.hpp"
#include "app/Models/Profiles/ProfileSender.hpp"
#include "platform/qt/Cancellation.hpp"
#include "platform/qt/Scheduler.hpp"
#include "platform/qt/Task.hpp"
#include "public/AppExtensionProtocols.hpp"
#endif

#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kv::ipc {
class Connection;
class Value;
}  // namespace kv::ipc

namespace kv::app {

class AppCommunicationDelegate;
class AppCommunicationHandler;
struct ConnectionHealth;
class ConnectionManager;
class LinkLifecycle;
class NotificationCenter;
struct XPCConnectionState;

/// Root and the user this application runs as.
std::vector<uid_t> defaultLinkServerUids();

/// Intervals and the listener the client accepts; the defaults are the product's.
struct XPCClientSettings {
    /// Empty: the service's socket in kv::runDirectory().
    std::filesystem::path socketPath;
    /// Folder of "ext.log", where the extension's relayed records go; empty: logsDirectory().
    std::filesystem::path logsDirectory;
    /// Owners of the socket file and users of the listening process that are accepted:
    /// root and the user this application runs as.
    std::vector<uid_t> allowedServerUids = defaultLinkServerUids();
    std::chrono::milliseconds handshakeTimeout{3000};
    std::chrono::milliseconds requestTimeout{3000};      // profile, forced start
    std::chrono::milliseconds diagnosticsTimeout{8000};  // self-check, route diagnostic
    std::chrono::milliseconds heartbeatInterval{5000};
    std::chrono::milliseconds heartbeatTimeout{10000};   // a heartbeat unanswered this long is missed
    std::int64_t heartbeatFailureLimit = 3;              // missed or refused heartbeats in a row
};

/// Errors the link posts in its failed state.
inline constexpr std::string_view kXPCConnectionErrorDomain = "XPCConnectionError";

class XPCClient final : public QObject, public DNSDiagnosticsClient, public ProfileSender {
    Q_OBJECT
public:
    using BoolCompletion = std::function<void(bool)>;

    /// `scheduler` (the GUI thread's, whose clock dates the heartbeats), `connections` and
    /// `notifications` must outlive the client.
    XPCClient(XPCClientSettings settings, kv::task::Scheduler& scheduler, ConnectionManager& connections,
              NotificationCenter& notifications, QObject* parent = nullptr);
    ~XPCClient() override;
    XPCClient(const XPCClient&) = delete;
    XPCClient& operator=(const XPCClient&) = delete;

    /// The lifecycle's crash watch that is told of a lost link and answers the health probe;
    /// none: nobody is told and the application never reports that it is quitting.
    void setLifecycle(LinkLifecycle* lifecycle) { lifecycle_ = lifecycle; }

    // ---- connect and requests

    /// Opens the connection, exports a new AppCommunicationHandler for `delegate` and
    /// sends the initExtension: handshake. Completes with true once it answered true
    /// (at once when the link is already up), false after a refusal, an error or the
    /// handshake time-out (the connection is then closed). A connect while a handshake
    /// is pending gets that handshake's outcome.
    void connectExtension(std::weak_ptr<AppCommunicationDelegate> delegate, BoolCompletion completionHandler);
    /// receiveProfile:: with the profile file's unchanged bytes; false on any failure.
    void sendProfile(kv::ByteBuffer profile, BoolCompletion completion) override;
    /// forceStartProxyService: through the link's proxy; false on any failure.
    void forceStartProxyService(BoolCompletion completion);
    void runDNSForwarderSelfCheck(SelfCheckCompletion completion) override;
    void runRemoteDNSRouteDiagnostic(const kv::RemoteDNSRouteDiagnosticRequest& request,
                                     RouteDiagnosticCompletion completion) override;
    /// The application's own stop at quit: stops the heartbeat and closes the link.
    void stop();

    // ---- heartbeat and link health

    /// (Re)starts the heartbeat from the GUI thread's next turn; the first tick comes
    /// one interval later.
    void startConnectionHealthCheck();
    void stopConnectionHealthCheck();
    /// Closes the link as a stop that the application asked for: no recovery follows.
    void gracefulDisconnect();
    /// After a wake: forgets unanswered heartbeats and the failure count.
    void resetHeartbeatAfterWake();
    /// Calls `handler` with every state (health) this client posts; GUI thread.
    QMetaObject::Connection observeConnectionState(QObject* context,
                                                   std::function<void(const XPCConnectionState&)> handler);
    QMetaObject::Connection observeConnectionHealth(QObject* context,
                                                    std::function<void(const ConnectionHealth&)> handler);

    // ---- state, for the lifecycle manager, the recovery coordinator and tests

    /// A connection exists and its proxy is set (a handshake may still be pending).
    bool hasLink() const;
    bool isHandshakePending() const { return handshakeWaiters_ != nullptr; }
    const std::shared_ptr<kv::ipc::Connection>& currentConnection() const { return currentConnection_; }
    /// The link's ProviderCommunication proxy, or null without a link. Every message
    /// through it that fails ends the link; replies come on the IPC thread, and a
    /// failed message gets no reply (callers bound their waits themselves).
    std::shared_ptr<kv::ProviderCommunication> providerProxy() const;
    bool isIntentionallyStopped() const { return isIntentionallyStopped_; }

    bool isHeartbeatRunning() const { return heartbeatRunning_; }
    /// Send time of the newest unanswered heartbeat.
    std::optional<kv::Date> pendingHeartbeatSentAt() const;
    std::int64_t consecutiveHeartbeatFailures() const { return consecutiveHeartbeatFailures_; }
    const XPCClientSettings& settings() const { return settings_; }

signals:
    /// Also posted as NotificationCenter::XPCConnectionStateDidChange.
    void connectionStateChanged(const kv::app::XPCConnectionState& state);
    /// Also posted as NotificationCenter::XPCConnectionHealthDidUpdate.
    void connectionHealthUpdated(const kv::app::ConnectionHealth& health);

private:
    using Generation = std::uint64_t;
    using HandshakeWaiters = std::vector<BoolCompletion>;

    struct DiagnosticTexts {
        std::string_view name;           // in the time-out line
        std::string_view errorPrefix;    // before the connection error
        std::string_view decodePrefix;   // before the decoding error
    };
    template <class T>
    void requestDiagnostic(std::string_view selector, std::vector<kv::ipc::Value> arguments,
                           const DiagnosticTexts& texts, std::function<void(std::optional<T>)> completion);
    /// A reply wait on the GUI thread's scheduler that ends when the client does.
    template <class T>
    std::pair<kv::task::ReplyWait<T>, kv::task::Replier<T>> expectReply(std::chrono::milliseconds timeout) {
        return kv::task::expectReply<T>(timeout, lifetime_.token(), scheduler_);
    }

    /// False after queueing `call` to the GUI thread when called from another thread.
    bool onGuiThread(std::function<void(XPCClient&)> call);

    void connectFresh(std::weak_ptr<AppCommunicationDelegate> delegate, BoolCompletion completion);
    void handleConnectError(Generation generation, const kv::task::Replier<bool>& handshake, const kv::Error& error);
    /// Answers every caller waiting for the handshake of `generation`, on the GUI thread.
    void finishHandshake(Generation generation, const std::shared_ptr<HandshakeWaiters>& waiters,
                         const kv::task::Outcome<bool>& outcome);
    void teardown();
    void clearConnectionFields();

    void scheduleHeartbeatTick();
    void performHealthCheck();
    void handleHeartbeatReply(Generation generation, std::uint64_t sequence, kv::Date sentAt, bool accepted);
    void handleHeartbeatError(Generation generation, const kv::Error& error);
    void handleConnectionTimeout();
    void handleConnectionFailure();
    void setupEnhancedConnectionHandlers(kv::ipc::Connection& connection, Generation generation);
    void handleInvalidation(Generation generation);
    void handleInterruption(Generation generation);
    /// Tells the lifecycle manager, once per connection, in a later turn of the GUI thread.
    void reportLinkLoss(Generation generation, bool stopMonitoring);
    void notifyConnectionStateChange(const XPCConnectionState& state);
    void postConnectionHealth(bool isConnected, std::optional<std::chrono::nanoseconds> latency,
                              std::optional<std::string> errorMessage);

    XPCClientSettings settings_;
    kv::task::Scheduler& scheduler_;
    ConnectionManager& connections_;
    NotificationCenter& notifications_;
    LinkLifecycle* lifecycle_ = nullptr;
    // The IPC thread and the link's proxy; only the implementation file sees the transport.
    struct Transport;
    std::unique_ptr<Transport> transport_;

    std::shared_ptr<kv::ipc::Connection> currentConnection_;
    std::shared_ptr<AppCommunicationHandler> communicationHandler_;
    bool isIntentionallyStopped_ = false;

    // Each fresh connect starts a generation; events of an older one are stale.
    Generation generation_ = 0;
    Generation lossReportedGeneration_ = 0;
    // Callers of the pending handshake; none when no handshake is pending.
    std::shared_ptr<HandshakeWaiters> handshakeWaiters_;
    // Cancelled when the client goes: requests still waiting end without their completion.
    kv::task::CancellationSource lifetime_;

    bool heartbeatRunning_ = false;
    kv::task::ScheduledCall heartbeatTimer_;
    std::uint64_t nextHeartbeat_ = 1;
    std::map<std::uint64_t, kv::Date> pendingHeartbeats_;  // unanswered, not yet counted; by send order
    std::optional<kv::Date> lastSuccessfulHeartbeat_;
    std::int64_t consecutiveHeartbeatFailures_ = 0;
};

}  // namespace kv::app
