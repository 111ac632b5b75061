// The decision for one intercepted DNS query: fake address, NODATA, SERVFAIL or an
// unchanged forward to the server the application asked.

#include "extension/dns/DNSForwarders.hpp"
#include "extension/dns/DNSRuntimeResolver.hpp"
#include "extension/core/ExtensionLog.hpp"
#include "extension/dns/RemoteDNSHandler.hpp"
#include "platform/base/FakeAddresses.hpp"

#include <fmt/format.h>

namespace kv::ext {

namespace {

constexpr auto fnResolve = "resolveDNSPacket(_:endpoint:transport:profile:appName:)";
constexpr auto fnForward = "forwardDNSQuery(_:to:transport:)";

}  // namespace

// Takes the packet by value and returns the reply for the application. Without remote DNS the
// query goes straight upstream. Otherwise answerLocally either turns the packet itself into the
// answer or leaves it as received, with the parsed query and a reason ready for the forwarding
// step.
asio::awaitable<std::optional<ByteBuffer>> RemoteDNSHandler::resolveDNSPacket(
    DNSFlowContext& provider, ByteBuffer packet, Endpoint endpoint, DNSRuntimeTransport transport,
    const ProxyProfileProvider& profile, std::string appName, std::optional<netext::LookupProcess> process,
    std::optional<netext::SocketUser> user) {
    if (!profile.dnsSettings().usesRemoteDNS()) {
        // Taken only to learn the addresses of hosts that rules name.
        auto forwarding = forwardDNSPacketForLearning(provider, std::move(packet), std::move(endpoint), transport,
                                                      std::move(appName), process, user);
        co_return co_await std::move(forwarding);
    }
    auto local = answerLocally(provider, packet, endpoint, transport, profile, appName);
    if (local.answered) co_return std::move(packet);
    // The parsed query is moved along, so the forwarding step need not parse the packet a second
    // time.
    auto forwarding =
        forwardDNSPacketRecordingEvent(provider, std::move(packet), std::move(endpoint), transport, std::move(appName),
                                       std::move(local.query), std::string(local.forwardDetail), process, user);
    co_return co_await std::move(forwarding);
}

// Tests in order: parse, exclusion list, A/IN question, then other types for a managed name. When
// `answered` is true, `packet` holds the reply. When it is false, `packet` is still the query and
// `forwardDetail` says why it goes upstream.
RemoteDNSHandler::LocalAnswer RemoteDNSHandler::answerLocally(DNSFlowContext& provider, ByteBuffer& packet,
                                                              const Endpoint& endpoint, DNSRuntimeTransport transport,
                                                              const ProxyProfileProvider& profile,
                                                              const std::string& appName) {
    LocalAnswer local;
    local.query = DNSMessage::parseQuery(packet);
    // Moves `local` out, so calling it has to be the last step of a path. The stored view stays
    // valid because the callers below pass string literals.
    auto forward = [&](std::string_view detail) {
        local.forwardDetail = detail;
        return std::move(local);
    };
    if (!local.query) return forward("Malformed DNS query forwarded upstream");
    const DNSMessage::Query& query = *local.query;
    const std::string_view hostname = query.hostname();
    // Tested before the record type, so an excluded name skips both the fake address and the
    // NODATA answer: its A and AAAA queries alike go upstream.
    if (profile.isExcludedFromRemoteDNS(hostname)) {
        KV_EXT_LOG(info, fnResolve, fmt::format("DNS fake-IP 跳过排除项并转发上游: {}", hostname));
        return forward("Excluded by DNS list");
    }
    // One verdict serves both branches below. If A and other types were judged separately, a name
    // could end up with a fake A record next to a real AAAA address.
    const bool managed = profile.shouldSynthesizeFakeIP(hostname, appName);
    auto record = [&](DNSRuntimeEventKind kind, std::optional<std::string> fakeIP, std::string detail) {
        provider.recordDNSRuntimeEvent(kind, transport, appName, std::string(hostname), endpointText(endpoint),
                                       std::move(fakeIP), query.qtype, query.qclass, std::move(detail));
    };
    auto servFail = [&] {
        // A query that parsed has the 12 header bytes makeServFailResponse needs. The reply is
        // built from the query, so this belongs only on paths where no answer has been written
        // into the packet yet.
        if (auto answer = DNSMessage::makeServFailResponse(packet, query)) packet = std::move(*answer);
        local.answered = true;
        return std::move(local);
    };

    if (query.qtype == DNSMessage::typeA && query.qclass == DNSMessage::classIN) {
        if (!managed) {
            KV_EXT_LOG(info, fnResolve, fmt::format("DNS fake-IP 跳过不需要运行时映射的域名并转发上游: {}", hostname));
            return forward("No proxy/block rule requires fake-IP");
        }
        // A name that still holds an address gets the same one again with its expiry renewed; a
        // new name takes a free one.
        const auto address = provider.resolver().fakeAddress(hostname);
        if (!address) {
            KV_EXT_LOG(error, fnResolve, fmt::format("DNS fake-IP 地址池耗尽，返回 SERVFAIL: {}", hostname));
            // Forwarding instead would give the application a real address for a name that was
            // judged to need a fake one.
            record(DNSRuntimeEventKind::servFail, std::nullopt, "Fake-IP pool exhausted; returned SERVFAIL");
            return servFail();
        }
        // Overwrites the query in place. `query` and `hostname` stay readable afterwards because
        // Query keeps its own copy of the bytes. On false the packet is unchanged, so servFail can
        // still build from it.
        if (!DNSMessage::replaceWithAResponse(packet, query, *address, fakeIPAnswerTTL)) {
            record(DNSRuntimeEventKind::servFail, std::nullopt, "Failed to build fake-IP DNS response");
            return servFail();
        }
        auto fakeIP = ipv4String(*address);
        KV_EXT_LOG(info, fnResolve, fmt::format("DNS fake-IP 映射: {} -> {}", hostname, fakeIP));
        record(DNSRuntimeEventKind::fakeIPAssigned, fakeIP, "Assigned fake IP " + fakeIP);
        local.answered = true;
        return local;
    }

    // An AAAA query (qtype 28, class 1) for a managed name gets an empty success here, so the
    // application sees no real IPv6 address and is left with the fake A record. `managed` is
    // tested first because the replacement rewrites the packet; if that fails, the unchanged query
    // goes on to the forward below.
    if (managed && DNSMessage::replaceWithNoDataResponse(packet, query)) {
        KV_EXT_LOG(info, fnResolve,
                   fmt::format("DNS fake-IP 对受控域名返回 NODATA: {}, qtype={}, qclass={}", hostname, query.qtype,
                               query.qclass));
        record(DNSRuntimeEventKind::noData, std::nullopt, "Managed hostname received non-A query; returned NODATA");
        local.answered = true;
        return local;
    }
    KV_EXT_LOG(info, fnResolve,
               fmt::format("DNS fake-IP 跳过非 A/IN 查询并转发上游: {}, qtype={}, qclass={}", hostname, query.qtype,
                           query.qclass));
    return forward("Query type/class is not eligible for fake-IP");
}

// Records one event per query, after the upstream exchange has ended: forwarded with the caller's
// detail, or servFail when no answer came.
asio::awaitable<std::optional<ByteBuffer>> RemoteDNSHandler::forwardDNSPacketRecordingEvent(
    DNSFlowContext& provider, ByteBuffer packet, Endpoint endpoint, DNSRuntimeTransport transport, std::string appName,
    std::optional<DNSMessage::Query> query, std::string detail, std::optional<netext::LookupProcess> process,
    std::optional<netext::SocketUser> user) {
    // Packet and endpoint are copied, not moved: the SERVFAIL reply and the event text are built
    // from them after the forward has finished.
    auto forwarding = forwardDNSQuery(packet, endpoint, transport, user);
    auto answer = co_await std::move(forwarding);

    std::optional<std::string> hostname;
    std::optional<std::uint16_t> qtype, qclass;
    // For a query that did not parse these stay empty, and the event carries no name, type or
    // class.
    if (query) {
        hostname = std::string(query->hostname());
        qtype = query->qtype;
        qclass = query->qclass;
    }
    if (answer) {
        // Awaited before the answer is returned, so the learning step has finished by the time the
        // application can use the addresses.
        auto learning = learnFromAnswer(provider, *answer, query, process);
        co_await std::move(learning);
        provider.recordDNSRuntimeEvent(DNSRuntimeEventKind::forwarded, transport, std::move(appName), std::move(hostname),
                                       endpointText(endpoint), std::nullopt, qtype, qclass, std::move(detail));
        co_return answer;
    }
    provider.recordDNSRuntimeEvent(DNSRuntimeEventKind::servFail, transport, std::move(appName), std::move(hostname),
                                   endpointText(endpoint), std::nullopt, qtype, qclass,
                                   "Upstream DNS forwarding failed; returned SERVFAIL");
    // Without a parsed query the one-argument form gives a bare 12-byte header, or nothing for a
    // shorter packet: 11 bytes yield no reply at all.
    co_return query ? DNSMessage::makeServFailResponse(packet, *query) : DNSMessage::makeServFailResponse(packet);
}

// Differs from forwardDNSPacketRecordingEvent in two ways: the query is parsed here, because
// answerLocally was skipped, and a successful forward records no event.
asio::awaitable<std::optional<ByteBuffer>> RemoteDNSHandler::forwardDNSPacketForLearning(
    DNSFlowContext& provider, ByteBuffer packet, Endpoint endpoint, DNSRuntimeTransport transport, std::string appName,
    std::optional<netext::LookupProcess> process, std::optional<netext::SocketUser> user) {
    auto query = DNSMessage::parseQuery(packet);
    auto forwarding = forwardDNSQuery(packet, endpoint, transport, user);
    auto answer = co_await std::move(forwarding);
    if (answer) {
        auto learning = learnFromAnswer(provider, *answer, query, process);
        co_await std::move(learning);
        co_return answer;
    }
    std::optional<std::string> hostname;
    std::optional<std::uint16_t> qtype, qclass;
    if (query) {
        hostname = std::string(query->hostname());
        qtype = query->qtype;
        qclass = query->qclass;
    }
    provider.recordDNSRuntimeEvent(DNSRuntimeEventKind::servFail, transport, std::move(appName), std::move(hostname),
                                   endpointText(endpoint), std::nullopt, qtype, qclass,
                                   "Upstream DNS forwarding failed; returned SERVFAIL");
    co_return query ? DNSMessage::makeServFailResponse(packet, *query) : DNSMessage::makeServFailResponse(packet);
}

// `answer` and `query` are references held across a suspension, so the caller must keep both alive
// until this finishes. Both callers do so by awaiting it while the objects sit in their own
// frames.
asio::awaitable<void> RemoteDNSHandler::learnFromAnswer(DNSFlowContext& provider, const ByteBuffer& answer,
                                                        const std::optional<DNSMessage::Query>& query,
                                                        std::optional<netext::LookupProcess> process) {
    // Only an answer to a query that parsed teaches, and only about the name it asked.
    if (!query || !provider.learnsHostAddresses()) co_return;
    // An answer that is malformed or carries an error code gives nothing here and teaches nothing,
    // yet the application still receives it as it came.
    auto resolved = DNSMessage::resolvedAddresses(answer, query->hostname());
    if (!resolved) co_return;
    resolved->process = process;
    // An upstream answer inside the fake range would pass for one of ours.
    std::erase_if(resolved->addresses, [](const auto& entry) {
        // The is_v4 test has to come first, since to_v4 is valid only for an IPv4 address. IPv6
        // entries are kept.
        return entry.first.is_v4() && fakeaddress::contains(entry.first.to_v4().to_uint());
    });
    if (resolved->addresses.empty()) co_return;
    auto learning = provider.learnHostAddresses(std::move(*resolved));
    co_await std::move(learning);
}

// An empty server name and a forwarder without an answer both end as an empty optional, which the
// callers turn into SERVFAIL.
asio::awaitable<std::optional<ByteBuffer>> RemoteDNSHandler::forwardDNSQuery(ByteBuffer packet, Endpoint endpoint,
                                                                             DNSRuntimeTransport transport,
                                                                             std::optional<netext::SocketUser> user) {
    if (endpoint.hostname.empty()) {
        KV_EXT_LOG(warning, fnForward, "DNS 上游转发失败: endpoint 无法解析 " + endpointText(endpoint));
        co_return std::nullopt;
    }
    if (transport == DNSRuntimeTransport::tcp) {
        auto forwarding = DNSTCPForwarder::forward(std::move(packet), endpoint.hostname, endpoint.port,
                                                   settings_.dnsForwardTimeout, prepareSocket_, user);
        co_return co_await std::move(forwarding);
    }
    auto forwarding = DNSUDPForwarder::forward(std::move(packet), endpoint.hostname, endpoint.port,
                                               settings_.dnsForwardTimeout, prepareSocket_, user);
    co_return co_await std::move(forwarding);
}

}  // namespace kv::ext
