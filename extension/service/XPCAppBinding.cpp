#include "extension/service/XPCAppBinding.hpp"

#include "extension/service/ProviderCommunicationHandler.hpp"
#include "public/IpcBinding/ProtocolInterfaces.hpp"

namespace kv::ext {

namespace {

using S = ProviderCommunicationSelectors;
using A = AppCommunicationSelectors;

bool firstBool(const ipc::Values& values) { return !values.empty() && values.front().asBool().value_or(false); }

class AppCommunicationProxy final : public AppCommunication {
public:
    explicit AppCommunicationProxy(std::shared_ptr<ipc::Connection> connection)
        : connection_(std::move(connection)), proxy_(connection_->remoteObjectProxy()) {}

    void receiveLog(ByteBuffer record) override { proxy_.send(A::receiveLog, {ipc::Value(std::move(record))}); }
    void receiveLogFrames(ByteBuffer frames, std::size_t count) override {
        proxy_.sendEncoded(A::receiveLog, std::move(frames), count);
    }

    void receiveConnectionStats(ByteBuffer connections, BoolReply reply) override {
        callOnce(std::move(reply), [&](const ipc::RemoteProxy& proxy, ipc::ReplyHandler answer) {
            proxy.call(A::receiveConnectionStats, {ipc::Value(std::move(connections))}, std::move(answer));
        });
    }

    void receiveConnectionStatsWritten(const std::function<void(ByteBuffer&)>& write, BoolReply reply) override {
        callOnce(std::move(reply), [&](const ipc::RemoteProxy& proxy, ipc::ReplyHandler answer) {
            proxy.callWritingData(A::receiveConnectionStats, write, std::move(answer));
        });
    }

    void receiveDNSRuntimeEvent(ByteBuffer event) override {
        proxy_.send(A::receiveDNSRuntimeEvent, {ipc::Value(std::move(event))});
    }

    void receiveDNSRuntimeEvents(ByteBuffer events, BoolReply reply) override {
        proxy_.call(A::receiveDNSRuntimeEvents, {ipc::Value(std::move(events))},
                    [reply = std::move(reply)](ipc::Values values) { reply(firstBool(values)); });
    }

    void healthCheck(BoolReply reply) override {
        proxy_.call(A::healthCheck, {}, [reply = std::move(reply)](ipc::Values values) { reply(firstBool(values)); });
    }

private:
    /// `call` makes the call through a proxy it is given, with the answer handler it is given:
    /// exactly one of the answer and the link's failure reaches `reply`.
    template <class Call>
    void callOnce(BoolReply reply, Call&& call) {
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto proxy = connection_->remoteObjectProxyWithErrorHandler([once, reply](const kv::Error&) {
            if (!once->exchange(true)) reply(false);
        });
        call(proxy, [once, reply](ipc::Values values) {
            if (!once->exchange(true)) reply(firstBool(values));
        });
    }

    std::shared_ptr<ipc::Connection> connection_;
    ipc::RemoteProxy proxy_;
};

ipc::Value dataOrNone(std::optional<ByteBuffer> data) { return data ? ipc::Value(std::move(*data)) : ipc::Value(); }

}  // namespace

std::shared_ptr<AppCommunication> makeAppCommunicationProxy(const std::shared_ptr<ipc::Connection>& connection) {
    return std::make_shared<AppCommunicationProxy>(connection);
}

ipc::ExportedObject makeProviderCommunicationObject(std::shared_ptr<ProviderCommunicationHandler> handler) {
    using ipc::Reply;
    using ipc::Value;
    using ipc::Values;
    auto boolReply = [](Reply reply) { return [reply](bool b) { reply({Value(b)}); }; };
    // Moved out of the decoded message, not copied.
    auto data = [](Values& args) { return args.empty() ? ByteBuffer{} : args[0].takeData(); };
    auto duration = [](const Values& args) { return args.empty() ? 0.0 : args[0].asDouble().value_or(0.0); };

    ipc::ExportedObject object(providerCommunicationInterface());
    object.on(S::initExtension, [handler, boolReply](Values, Reply r) { handler->initExtension(boolReply(r)); });
    object.on(S::receiveProfile, [handler, boolReply, data](Values args, Reply r) {
        handler->receiveProfile(data(args), boolReply(r));
    });
    object.on(S::enterWakeupToleranceMode, [handler, boolReply, duration](Values args, Reply r) {
        handler->enterWakeupToleranceMode(duration(args), boolReply(r));
    });
    object.on(S::exitWakeupToleranceMode,
              [handler, boolReply](Values, Reply r) { handler->exitWakeupToleranceMode(boolReply(r)); });
    object.on(S::isProxyServiceRunning,
              [handler, boolReply](Values, Reply r) { handler->isProxyServiceRunning(boolReply(r)); });
    object.on(S::forceStartProxyService,
              [handler, boolReply](Values, Reply r) { handler->forceStartProxyService(boolReply(r)); });
    object.on(S::getHealthStatus, [handler](Values, Reply r) {
        handler->getHealthStatus([r](bool provider, bool connection) { r({Value(provider), Value(connection)}); });
    });
    object.on(S::enterRecoveryMode, [handler, boolReply, duration](Values args, Reply r) {
        handler->enterRecoveryMode(duration(args), boolReply(r));
    });
    object.on(S::exitRecoveryMode, [handler, boolReply](Values, Reply r) { handler->exitRecoveryMode(boolReply(r)); });
    object.on(S::runDNSForwarderSelfCheck, [handler](Values, Reply r) {
        handler->runDNSForwarderSelfCheck([r](std::optional<ByteBuffer> d) { r({dataOrNone(std::move(d))}); });
    });
    object.on(S::runRemoteDNSRouteDiagnostic, [handler, data](Values args, Reply r) {
        handler->runRemoteDNSRouteDiagnostic(data(args),
                                             [r](std::optional<ByteBuffer> d) { r({dataOrNone(std::move(d))}); });
    });
    return object;
}

}  // namespace kv::ext
