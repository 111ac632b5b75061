#pragma once
// Remote DNS for the transparent proxy provider: serves the captured DNS flows (UDP
// datagrams, length-prefixed TCP messages), decides each query (fake address, NODATA,
// SERVFAIL or an unchanged forward to the server the application asked), records every
// decision as a DNS runtime event, and runs the self-check and the route diagnostic.

#include "extension/dns/DNSEventRecording.hpp"
#include "extension/dns/DNSFlowHandler.hpp"
#include "extension/dns/DNSMessage.hpp"
#include "extension/dns/RemoteDNSSettings.hpp"
#include "extension/relay/ConnectionIO.hpp"
#include "public/DNSRuntimeEvent.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kv::ext {

class RemoteDNSHandler final : public DNSFlowHandler, public std::enable_shared_from_this<RemoteDNSHandler> {
public:
    using UDPFlow = netext::NEAppProxyUDPFlow;
    using TCPFlow = netext::NEAppProxyTCPFlow;
    using Endpoint = netext::NWHostEndpoint;

    /// TTL of every fake-address answer, in seconds.
    static constexpr std::uint32_t fakeIPAnswerTTL = 30;

    /// `prepareSocket` gets every upstream and probe socket before it connects.
    explicit RemoteDNSHandler(RemoteDNSSettings settings, OutboundSocketPreparer prepareSocket = {});

    const RemoteDNSSettings& settings() const { return settings_; }

    // ---- taking flows (on the thread that offers them; never wait) --------------------------
    bool handleDNSUDPFlow(DNSFlowContext& provider, const std::shared_ptr<UDPFlow>& flow,
                          const std::optional<Endpoint>& remoteEndpoint, Profile profile) override;
    bool handleDNSTCPFlow(DNSFlowContext& provider, const std::shared_ptr<TCPFlow>& flow,
                          const Endpoint& remoteEndpoint, Profile profile, const std::string& appName) override;

    // ---- serving a taken flow to its end (never throw) ----------------------------------------
    asio::awaitable<void> processDNSUDPFlow(std::shared_ptr<DNSFlowContext> provider,
                                            std::shared_ptr<UDPFlow> flow,
                                            std::optional<Endpoint> initialRemoteEndpoint, Profile profile,
                                            std::string appName);
    asio::awaitable<void> processDNSTCPFlow(std::shared_ptr<DNSFlowContext> provider,
                                            std::shared_ptr<TCPFlow> flow, Endpoint remoteEndpoint, Profile profile,
                                            std::string appName);

    // ---- one query --------------------------------------------------------------------------
    /// The answer to send back, or nothing (only for a packet under 12 bytes whose forward
    /// failed). Records exactly one event. `provider` and `profile` must outlive the call.
    /// `process`: the querying process, whom the answer's names are learned for; `user`: its user
    /// and group, whose sockets the forwards are.
    asio::awaitable<std::optional<ByteBuffer>> resolveDNSPacket(DNSFlowContext& provider, ByteBuffer packet,
                                                                Endpoint endpoint, DNSRuntimeTransport transport,
                                                                const ProxyProfileProvider& profile,
                                                                std::string appName,
                                                                std::optional<netext::LookupProcess> process = {},
                                                                std::optional<netext::SocketUser> user = {});
    /// The decision for one query with remote DNS on, where it needs no waiting: `answered`
    /// when `packet` now holds the answer (fake address, NODATA, SERVFAIL) and its event is
    /// recorded; otherwise the query goes upstream with `forwardDetail`, and `query` holds
    /// what parsed.
    struct LocalAnswer {
        bool answered = false;
        std::optional<DNSMessage::Query> query;
        std::string_view forwardDetail;
    };
    LocalAnswer answerLocally(DNSFlowContext& provider, ByteBuffer& packet, const Endpoint& endpoint,
                              DNSRuntimeTransport transport, const ProxyProfileProvider& profile,
                              const std::string& appName);
    /// Forwards unchanged; the upstream answer with a forwarded event (`detail`), else
    /// SERVFAIL with a servFail event.
    asio::awaitable<std::optional<ByteBuffer>> forwardDNSPacketRecordingEvent(
        DNSFlowContext& provider, ByteBuffer packet, Endpoint endpoint, DNSRuntimeTransport transport,
        std::string appName, std::optional<DNSMessage::Query> query, std::string detail,
        std::optional<netext::LookupProcess> process = {}, std::optional<netext::SocketUser> user = {});
    /// With remote DNS off (the flow was taken to learn host addresses): forwards unchanged
    /// and records nothing but a failure (SERVFAIL).
    asio::awaitable<std::optional<ByteBuffer>> forwardDNSPacketForLearning(
        DNSFlowContext& provider, ByteBuffer packet, Endpoint endpoint, DNSRuntimeTransport transport,
        std::string appName, std::optional<netext::LookupProcess> process = {},
        std::optional<netext::SocketUser> user = {});
    /// Teaches the provider the addresses of an upstream answer to `query`, looked up by
    /// `process`, when the capture names hosts (fake addresses never).
    static asio::awaitable<void> learnFromAnswer(DNSFlowContext& provider, const ByteBuffer& answer,
                                                 const std::optional<DNSMessage::Query>& query,
                                                 std::optional<netext::LookupProcess> process);
    /// The upstream answer from the endpoint, over the transport the query came on, through a
    /// socket of `user` (the querying application's user and group).
    asio::awaitable<std::optional<ByteBuffer>> forwardDNSQuery(ByteBuffer packet, Endpoint endpoint,
                                                               DNSRuntimeTransport transport,
                                                               std::optional<netext::SocketUser> user = {});

    // ---- diagnostics ----------------------------------------------------------------------------
    asio::awaitable<DNSForwarderSelfCheckResult> runDNSForwarderSelfCheck(DNSFlowContext& provider) override;
    asio::awaitable<RemoteDNSRouteDiagnosticResult> runRemoteDNSRouteDiagnostic(
        DNSFlowContext& provider, RemoteDNSRouteDiagnosticRequest request) override;
    void recordSelfCheckEvent(DNSFlowContext& provider, const DNSForwarderSelfCheckResult& result);

    /// The source application's name: the executable's last path piece, "Unknown" without one.
    static std::string appName(const netext::NEAppProxyFlow& flow);
    /// "host:port".
    static std::string endpointText(const Endpoint& endpoint);

private:
    RemoteDNSSettings settings_;
    OutboundSocketPreparer prepareSocket_;
};

/// A self-check probe from a forwarder's answer: succeeded with the byte count for a
/// non-empty answer, else "<transport> received no upstream response".
DNSForwarderSelfCheckProbe makeForwarderProbe(DNSForwarderSelfCheckProbe::Transport transport, std::string endpoint,
                                              const std::optional<ByteBuffer>& response);

}  // namespace kv::ext
