/*
 * Holds the link to the extension's service: it opens the connection, does the handshake, sends
 * timed requests and checks the link with heartbeats. Connects, requests and stop() first pass
 * onGuiThread(), which keeps the client's state on one thread. A request makes a wait and a
 * replier; the IPC thread answers the replier, and a coroutine resumes with the outcome and calls
 * the completion. The proxy used decides what an error does: the link's own proxy tears the link
 * down, one made for a single request just fails that request. Each fresh connect raises
 * generation_, which marks events of older connections as stale.
 */
#include "app/Ext/XPCClient.hpp"

#include "app/Ext/AppCommunicationHandler.hpp"
#include "app/Ext/LinkLifecycle.hpp"
#include "app/Ext/XPCClientSupport.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/ConnectionHealth.hpp"
#include "app/Models/ConnectionManager.hpp"
#include "app/Models/NotificationCenter.hpp"
#include "app/Models/XPCConnectionState.hpp"
#include "platform/qt/Task.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "platform/ipc/SocketSecurity.hpp"
#include "platform/ipc/XPCConnection.hpp"
#include "public/Identifiers.hpp"
#include "public/IpcBinding/ProtocolInterfaces.hpp"

#include <QCoreApplication>
#include <QThread>

#include <fmt/format.h>

namespace kv::app {

using detail::onGui;
using detail::seconds;

std::vector<uid_t> defaultLinkServerUids() { return kv::ipc::defaultAllowedUids(); }

namespace {

using S = kv::ProviderCommunicationSelectors;
using kv::ipc::Value;
using kv::ipc::Values;

// An empty reply or a first value that is no bool counts as a refusal; a leading true is needed
// for true.
bool firstBool(const Values& values) { return !values.empty() && values.front().asBool().value_or(false); }

// Nullopt stands for no value as well as for a first value that is not data; further values are
// ignored.
std::optional<kv::ByteBuffer> optionalData(const Values& values) {
    if (values.empty() || !values.front().asData()) return std::nullopt;
    return *values.front().asData();
}

/// One argument, moved in: a braced list would copy it (a profile's bytes, a request).
Values oneValue(Value value) {
    Values values;
    values.push_back(std::move(value));
    return values;
}

/// Calls `completion` once on the GUI thread with the reply, or with `fallback` after an
/// error or the time-out (which writes `timeoutLine`). Nothing is called once the client is gone.
template <class T>
kv::task::Task completeOnGui(QPointer<XPCClient> self, kv::task::ReplyWait<T> wait, std::function<void(T)> completion,
                             T fallback, std::string timeoutLine) {
    // The parameters come by value because the coroutine outlives the call that starts it, and
    // self is tested after the wait because the client may have gone meanwhile. An error gets no
    // log line here; the proxy's error handler writes it.
    auto outcome = co_await wait;
    if (outcome.ending == kv::task::Ending::cancelled || !self) co_return;
    if (outcome.ending == kv::task::Ending::timedOut) KV_WARNING(appLog(), timeoutLine);
    completion(outcome.replied() ? std::move(*outcome.value) : std::move(fallback));
}

// Passes the whole outcome on instead of a bool: finishHandshake() must tell a refusal and a
// time-out, which close the link there, from an error, for which handleConnectError() has already
// closed it.
kv::task::Task handshakeOnGui(QPointer<XPCClient> self, kv::task::ReplyWait<bool> wait,
                              std::function<void(const kv::task::Outcome<bool>&)> finish) {
    auto outcome = co_await wait;
    if (outcome.ending == kv::task::Ending::cancelled || !self) co_return;
    finish(outcome);
}

std::string timeoutText(std::chrono::milliseconds timeout) { return fmt::format("{}", seconds(timeout)); }

// ProviderCommunication over the link's proxy: every failed message runs the proxy's
// error handler (which ends the link) instead of its reply.
class ProviderProxy final : public kv::ProviderCommunication {
public:
    explicit ProviderProxy(kv::ipc::RemoteProxy proxy) : proxy_(std::move(proxy)) {}

    void initExtension(BoolReply reply) override { callBool(S::initExtension, {}, std::move(reply)); }
    void receiveProfile(kv::ByteBuffer profile, BoolReply reply) override {
        callBool(S::receiveProfile, oneValue(Value(std::move(profile))), std::move(reply));
    }
    void enterWakeupToleranceMode(double duration, BoolReply reply) override {
        callBool(S::enterWakeupToleranceMode, {Value(duration)}, std::move(reply));
    }
    void exitWakeupToleranceMode(BoolReply reply) override {
        callBool(S::exitWakeupToleranceMode, {}, std::move(reply));
    }
    void isProxyServiceRunning(BoolReply reply) override { callBool(S::isProxyServiceRunning, {}, std::move(reply)); }
    void forceStartProxyService(BoolReply reply) override {
        callBool(S::forceStartProxyService, {}, std::move(reply));
    }
    void getHealthStatus(HealthStatusReply reply) override {
        proxy_.call(S::getHealthStatus, {}, [reply = std::move(reply)](Values values) {
            // Missing or non-bool entries read as false, so a reply with the single value true
            // yields (true, false).
            auto at = [&](std::size_t i) { return i < values.size() && values[i].asBool().value_or(false); };
            reply(at(0), at(1));
        });
    }
    void enterRecoveryMode(double duration, BoolReply reply) override {
        callBool(S::enterRecoveryMode, {Value(duration)}, std::move(reply));
    }
    void exitRecoveryMode(BoolReply reply) override { callBool(S::exitRecoveryMode, {}, std::move(reply)); }
    void runDNSForwarderSelfCheck(DataReply reply) override {
        proxy_.call(S::runDNSForwarderSelfCheck, {},
                    [reply = std::move(reply)](Values values) { reply(optionalData(values)); });
    }
    void runRemoteDNSRouteDiagnostic(kv::ByteBuffer request, DataReply reply) override {
        proxy_.call(S::runRemoteDNSRouteDiagnostic, oneValue(Value(std::move(request))),
                    [reply = std::move(reply)](Values values) { reply(optionalData(values)); });
    }

private:
    void callBool(std::string_view selector, Values arguments, BoolReply reply) {
        proxy_.call(selector, std::move(arguments), [reply = std::move(reply)](Values values) { reply(firstBool(values)); });
    }

    kv::ipc::RemoteProxy proxy_;
};

}  // namespace

// ---- the instance

struct XPCClient::Transport {
    // Declared first and so destroyed last: providerProxy is released before the thread is joined.
    kv::async::EventLoopThread thread{"ipc-client"};
    // Set while a connection exists: any failed message through it ends the link.
    kv::ipc::RemoteProxy providerProxy;
};

XPCClient::XPCClient(XPCClientSettings settings, kv::task::Scheduler& scheduler, ConnectionManager& connections,
                     NotificationCenter& notifications, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      scheduler_(scheduler),
      connections_(connections),
      notifications_(notifications),
      transport_(std::make_unique<Transport>()) {
    // An empty path asks for the default place. Both paths are settled here once, and
    // connectFresh() uses them for every connection.
    if (settings_.socketPath.empty())
        settings_.socketPath = kv::ipc::socketPathFor(kv::runDirectory(), kv::kLinkSocketName);
    if (settings_.logsDirectory.empty()) settings_.logsDirectory = logsDirectory();
    qRegisterMetaType<XPCConnectionState>();  // for queued observers
    qRegisterMetaType<ConnectionHealth>();
    KV_INFO(appLog(), "🚀 XPCClient initialized");
}

XPCClient::~XPCClient() {
    stopConnectionHealthCheck();
    // Set before teardown(), so that the end of the connection is already marked as wanted when it
    // comes.
    isIntentionallyStopped_ = true;
    teardown();
    // Waits still open end as cancelled, and their coroutines then return without calling the
    // completion.
    lifetime_.cancel();
    // Joins the IPC thread; what it still had queued for us finds the client gone.
    transport_.reset();
}

// True means go on; false means the call was queued and the caller must return at once. The queued
// lambda calls the same method again, which then passes this test on the GUI thread. Without an
// application object the call is queued as well.
bool XPCClient::onGuiThread(std::function<void(XPCClient&)> call) {
    auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) return true;
    onGui(QPointer<XPCClient>(this), std::move(call));
    return false;
}

// ---- connect

void XPCClient::connectExtension(std::weak_ptr<AppCommunicationDelegate> delegate, BoolCompletion completionHandler) {
    if (!onGuiThread([delegate, completionHandler](XPCClient& c) { c.connectExtension(delegate, completionHandler); }))
        return;
    // Three cases: a pending handshake takes the caller onto its list, an established link answers
    // true within this call, and without a connection a new one is opened. In the first two the
    // delegate passed in is not used; the handler made by the earlier connect stays.
    if (currentConnection_) {
        if (isHandshakePending()) {
            KV_INFO(appLog(), "extension handshake in progress, waiting for its outcome");
            handshakeWaiters_->push_back(std::move(completionHandler));
            return;
        }
        KV_WARNING(appLog(), "already connected to extension");
        completionHandler(true);
        return;
    }
    connectFresh(std::move(delegate), std::move(completionHandler));
}

void XPCClient::connectFresh(std::weak_ptr<AppCommunicationDelegate> delegate, BoolCompletion completion) {
    KV_INFO(appLog(), "attempting to connect to mach service: " + std::string(kv::kLinkServiceName));
    kv::ipc::ClientOptions options;
    options.socketPath = settings_.socketPath;
    options.allowedServerUids = settings_.allowedServerUids;
    options.connectTimeout = settings_.handshakeTimeout;
    auto connection = kv::ipc::Connection::connectTo(transport_->thread.executor(), std::move(options));
    // Raised before the handlers are made, so each captures the number of its own connection and
    // can later tell whether that is still the current one.
    const Generation generation = ++generation_;
    const QPointer<XPCClient> self(this);

    // The callback reads lifecycle_ when it is asked, so a lifecycle set after the connect still
    // counts. Without a client or a lifecycle it answers false.
    communicationHandler_ = std::make_shared<AppCommunicationHandler>(
        std::move(delegate), [self] { return self && self->lifecycle_ && self->lifecycle_->isTerminating(); },
        settings_.logsDirectory);
    connection->setExportedObject(makeAppCommunicationObject(communicationHandler_));
    connection->setRemoteObjectInterface(kv::providerCommunicationInterface());
    setupEnhancedConnectionHandlers(*connection, generation);
    currentConnection_ = connection;
    // The exported object, the interface and the end handlers are in place before this call, so an
    // early message or failure does not find them missing.
    connection->resume();
    isIntentionallyStopped_ = false;

    // Each handshake has a list of its own, whose pointer tells handshakes apart when an old one
    // ends after a new connect has begun.
    auto waiters = std::make_shared<HandshakeWaiters>();
    waiters->push_back(std::move(completion));
    handshakeWaiters_ = waiters;
    auto [wait, handshake] = expectReply<bool>(settings_.handshakeTimeout);
    // The plain this is used only after handshakeOnGui() has found self still set.
    handshakeOnGui(self, std::move(wait), [this, generation, waiters](const kv::task::Outcome<bool>& outcome) {
        finishHandshake(generation, waiters, outcome);
    });

    // Stays with the proxy for the connection's life: any failed message through it ends the link.
    transport_->providerProxy =
        connection->remoteObjectProxyWithErrorHandler([self, generation, handshake = handshake](const kv::Error& e) {
            onGui(self, [generation, handshake = handshake, e](XPCClient& c) {
                c.handleConnectError(generation, handshake, e);
            });
        });
    // Sent last, when the wait, the list of callers and the error path exist. An answer of false
    // is still a reply; finishHandshake() deals with the refusal.
    transport_->providerProxy.call(S::initExtension, {},
                                   [handshake = handshake](Values reply) { handshake.reply(firstBool(reply)); });
}

// Runs for a failure through the link's proxy, also long after the handshake, for example when
// forceStartProxyService() fails. With generation 4 current, an error from generation 3 is logged
// but leaves the connection alone.
void XPCClient::handleConnectError(Generation generation, const kv::task::Replier<bool>& handshake,
                                   const kv::Error& error) {
    KV_ERROR(appLog(), "failed to connect extension: " + error.description);
    if (generation == generation_) teardown();
    // Comes after the teardown, so that waiting callers learn of the failure when the broken link
    // is already gone and may connect again.
    handshake.fail(error);
}

void XPCClient::finishHandshake(Generation generation, const std::shared_ptr<HandshakeWaiters>& waiters,
                                const kv::task::Outcome<bool>& outcome) {
    bool connected = false;
    switch (outcome.ending) {
        case kv::task::Ending::replied:
            connected = *outcome.value;
            if (connected) {
                KV_INFO(appLog(), "extension initialization successful");
            } else {
                KV_ERROR(appLog(), "extension initialization failed");
                // A late refusal from an earlier connect must not close its successor; the
                // time-out below is guarded by the same test.
                if (generation == generation_) teardown();
            }
            break;
        case kv::task::Ending::timedOut:
            KV_ERROR(appLog(), fmt::format("XPC connection attempt timed out after {} seconds",
                                           timeoutText(settings_.handshakeTimeout)));
            if (generation == generation_) teardown();
            break;
        case kv::task::Ending::failed:  // logged and torn down by handleConnectError()
        case kv::task::Ending::cancelled:
            break;
    }
    // After a stop() and a new connect, handshakeWaiters_ belongs to the newer handshake; clearing
    // it here would make that one look finished.
    if (handshakeWaiters_ == waiters) handshakeWaiters_.reset();
    // The list is emptied before the calls and after the pending mark is cleared: a caller may
    // connect again from inside its completion, and must neither join this finished handshake nor
    // change the list being walked.
    auto callers = std::move(*waiters);
    waiters->clear();
    for (auto& caller : callers) caller(connected);
}

// Does nothing harmful without a link, so it may be repeated. handshakeWaiters_ stays as it is:
// those callers are answered when finishHandshake() runs.
void XPCClient::teardown() {
    // The local pointer keeps the connection alive until invalidate() returns, while the fields
    // are already empty, so whatever that call sets off sees no link.
    auto connection = std::move(currentConnection_);
    clearConnectionFields();
    if (connection) connection->invalidate();
}

void XPCClient::clearConnectionFields() {
    currentConnection_.reset();
    transport_->providerProxy = {};
    communicationHandler_.reset();
}

bool XPCClient::hasLink() const { return currentConnection_ && transport_->providerProxy; }

std::shared_ptr<kv::ProviderCommunication> XPCClient::providerProxy() const {
    if (!transport_->providerProxy) return nullptr;
    // The object gets its own copy of the proxy and keeps it after a teardown. A failure through
    // an old copy carries the old generation, so it cannot close a newer link.
    return std::make_shared<ProviderProxy>(transport_->providerProxy);
}

// ---- requests

void XPCClient::sendProfile(kv::ByteBuffer profile, BoolCompletion completion) {
    // The lambda copies its arguments because on the GUI thread the originals are still needed
    // below.
    if (!onGuiThread([profile, completion](XPCClient& c) { c.sendProfile(profile, completion); })) return;
    if (!currentConnection_) return completion(false);
    auto [wait, replier] = expectReply<bool>(settings_.requestTimeout);
    // A proxy for this request alone: its error fails the wait and leaves the link up, unlike a
    // failure through transport_->providerProxy.
    auto proxy = currentConnection_->remoteObjectProxyWithErrorHandler([replier = replier](const kv::Error& error) {
        KV_ERROR(appLog(), "XPC connection error: " + error.text());
        replier.fail(error);
    });
    proxy.call(S::receiveProfile, oneValue(Value(std::move(profile))),
               [replier = replier](Values reply) { replier.reply(firstBool(reply)); });
    completeOnGui<bool>(QPointer<XPCClient>(this), std::move(wait), std::move(completion), false,
                        fmt::format("sendProfile XPC call timed out after {} seconds",
                                    timeoutText(settings_.requestTimeout)));
}

void XPCClient::forceStartProxyService(BoolCompletion completion) {
    if (!onGuiThread([completion](XPCClient& c) { c.forceStartProxyService(completion); })) return;
    if (!transport_->providerProxy) {
        KV_ERROR(appLog(), "❌ XPC连接未建立，无法启动代理服务");
        return completion(false);
    }
    KV_INFO(appLog(), "🔧 请求强制启动代理服务...");
    auto [wait, replier] = expectReply<bool>(settings_.requestTimeout);
    // Through the link's proxy: a failure ends the link, and the time-out answers the caller.
    transport_->providerProxy.call(S::forceStartProxyService, {}, [replier = replier](Values reply) {
        const bool started = firstBool(reply);
        if (started)
            KV_INFO(appLog(), "✅ 代理服务启动成功");
        else
            KV_ERROR(appLog(), "❌ 代理服务启动失败");
        replier.reply(started);
    });
    // An error does not reach this wait's replier, so the caller hears of it when requestTimeout
    // runs out: with the default, a failure after 100 ms is answered with false after 3 s.
    completeOnGui<bool>(QPointer<XPCClient>(this), std::move(wait), std::move(completion), false,
                        fmt::format("forceStartProxyService XPC call timed out after {} seconds",
                                    timeoutText(settings_.requestTimeout)));
}

// Common path of both diagnostics. It must run on the GUI thread, and the caller must have checked
// currentConnection_, which is used here without a test.
template <class T>
void XPCClient::requestDiagnostic(std::string_view selector, Values arguments, const DiagnosticTexts& texts,
                                  std::function<void(std::optional<T>)> completion) {
    // The awaited value is itself optional: an answer without usable data counts as a reply and
    // ends the wait at once, instead of letting it run into the time-out. The completion gets
    // nullopt in either case.
    auto [wait, replier] = expectReply<std::optional<T>>(settings_.diagnosticsTimeout);
    auto proxy = currentConnection_->remoteObjectProxyWithErrorHandler(
        [replier = replier, prefix = std::string(texts.errorPrefix)](const kv::Error& error) {
            KV_ERROR(appLog(), prefix + error.text());
            replier.fail(error);
        });
    proxy.call(selector, std::move(arguments),
               [replier = replier, prefix = std::string(texts.decodePrefix)](Values reply) {
                   // Decoded on the IPC thread, which keeps a large result from holding up the
                   // GUI. A reply without data gives nullopt with no log line; data that cannot be
                   // decoded is logged first.
                   std::optional<T> result;
                   if (auto data = optionalData(reply)) {
                       std::string error;
                       result = kv::json::tryDecode<T>(*data, &error);
                       if (!result) KV_ERROR(appLog(), prefix + error);
                   }
                   replier.reply(std::move(result));
               });
    completeOnGui<std::optional<T>>(QPointer<XPCClient>(this), std::move(wait), std::move(completion), std::nullopt,
                                    fmt::format("{} XPC call timed out after {} seconds", texts.name,
                                                timeoutText(settings_.diagnosticsTimeout)));
}

void XPCClient::runDNSForwarderSelfCheck(SelfCheckCompletion completion) {
    if (!onGuiThread([completion](XPCClient& c) { c.runDNSForwarderSelfCheck(completion); })) return;
    // Tested here because requestDiagnostic() relies on it; the caller is answered within this
    // call.
    if (!currentConnection_) return completion(std::nullopt);
    static constexpr DiagnosticTexts texts{"runDNSForwarderSelfCheck", "DNS self-check XPC connection error: ",
                                           "decode DNS self-check result failed: "};
    requestDiagnostic<kv::DNSForwarderSelfCheckResult>(S::runDNSForwarderSelfCheck, {}, texts, std::move(completion));
}

void XPCClient::runRemoteDNSRouteDiagnostic(const kv::RemoteDNSRouteDiagnosticRequest& request,
                                            RouteDiagnosticCompletion completion) {
    if (!onGuiThread([request, completion](XPCClient& c) { c.runRemoteDNSRouteDiagnostic(request, completion); }))
        return;
    if (!currentConnection_) return completion(std::nullopt);
    static constexpr DiagnosticTexts texts{"runRemoteDNSRouteDiagnostic",
                                           "Remote DNS route diagnostic XPC connection error: ",
                                           "decode Remote DNS route diagnostic result failed: "};
    // The request is encoded as JSON into one value, and the result is decoded from JSON in the
    // same way.
    requestDiagnostic<kv::RemoteDNSRouteDiagnosticResult>(S::runRemoteDNSRouteDiagnostic,
                                                          {Value(kv::json::encode(request))}, texts,
                                                          std::move(completion));
}

void XPCClient::stop() {
    if (!onGuiThread([](XPCClient& c) { c.stop(); })) return;
    // The mark outlasts this call until connectFresh() clears it, so end events that arrive later
    // still count as an asked-for stop.
    isIntentionallyStopped_ = true;
    stopConnectionHealthCheck();
    teardown();
}

// ---- heartbeat

void XPCClient::performHealthCheck() {
    // teardown() does not stop the heartbeat itself, so a tick can find no connection; it then
    // ends the ticking and tells the observers.
    if (!currentConnection_) {
        KV_WARNING(appLog(), "健康检查失败：连接不存在");
        stopConnectionHealthCheck();
        notifyConnectionStateChange(XPCConnectionState::disconnected());
        return;
    }
    // Every heartbeat has its own deadline, so one that never gets an answer is missed
    // even though a new heartbeat goes out at every tick.
    const kv::Date now = scheduler_.wallNow();
    const auto limit = settings_.heartbeatFailureLimit;
    // Entries are in send order, so the loop can stop at the first one within its limit. With the
    // defaults and exact ticks, heartbeats sent at 0, 5 and 10 s are counted at 15, 20 and 25 s,
    // because an age of exactly 10 s is not yet too old; the third reaches the limit of 3.
    while (!pendingHeartbeats_.empty()) {
        const auto elapsed = now - pendingHeartbeats_.begin()->second;
        if (elapsed <= settings_.heartbeatTimeout) break;
        // Removed as it is counted, so that a later tick does not count the same heartbeat twice.
        pendingHeartbeats_.erase(pendingHeartbeats_.begin());
        ++consecutiveHeartbeatFailures_;
        KV_ERROR(appLog(), fmt::format("🚨 XPC 心跳超时：已发送 {:.1f}秒 无响应（第 {}/{} 次）", seconds(elapsed),
                                       consecutiveHeartbeatFailures_, limit));
        if (consecutiveHeartbeatFailures_ >= limit) {
            KV_ERROR(appLog(), fmt::format("🚨 XPC 心跳连续超时 {} 次，判定连接失效", consecutiveHeartbeatFailures_));
            handleConnectionTimeout();
            // Leaves before the send below: no new heartbeat goes out on a link just judged lost.
            return;
        }
    }

    const auto sequence = nextHeartbeat_++;
    const kv::Date sentAt = scheduler_.wallNow();
    // Recorded before the send, so the heartbeat is already on the books when its answer or error
    // comes.
    pendingHeartbeats_.emplace(sequence, sentAt);
    const Generation generation = generation_;
    const QPointer<XPCClient> self(this);
    // Uses a proxy of its own, so that a failed heartbeat goes to handleHeartbeatError() and not
    // down the link's error path.
    auto proxy = currentConnection_->remoteObjectProxyWithErrorHandler([self, generation](const kv::Error& error) {
        // Logged on the GUI thread, where it is known whether the link was closed on purpose.
        onGui(self, [generation, error](XPCClient& c) { c.handleHeartbeatError(generation, error); });
    });
    // The handshake's message serves as the heartbeat too. The reply carries sequence and sentAt
    // because several heartbeats can be open at once, up to three with the default interval and
    // time-out and exact ticks.
    proxy.call(S::initExtension, {}, [self, generation, sequence, sentAt](Values reply) {
        const bool accepted = firstBool(reply);
        onGui(self, [generation, sequence, sentAt, accepted](XPCClient& c) {
            c.handleHeartbeatReply(generation, sequence, sentAt, accepted);
        });
    });
}

void XPCClient::setupEnhancedConnectionHandlers(kv::ipc::Connection& connection, Generation generation) {
    KV_INFO(appLog(), "设置增强的 XPC 连接处理器");
    // The handlers hold the client weakly and not the connection; each knows its generation.
    const QPointer<XPCClient> self(this);
    connection.setInvalidationHandler([self, generation] {
        // Logged with the client's knowledge of why (handleInvalidation): a stop it asked
        // for is no error.
        onGui(self, [generation](XPCClient& c) { c.handleInvalidation(generation); });
    });
    // Written to the log at once, on the thread that reports it, while the handling itself waits
    // for the GUI thread and carries the generation it belongs to.
    connection.setInterruptionHandler([self, generation] {
        KV_ERROR(appLog(), "XPC 连接被中断");
        onGui(self, [generation](XPCClient& c) { c.handleInterruption(generation); });
    });
}

}  // namespace kv::app

#include "moc_XPCClient.cpp"
