// The provider's decision for each new flow: hand it back, close it, or relay it through
// a SOCKS5 proxy with a row in the connection statistics.

#include "extension/core/ExtensionLog.hpp"
#include "extension/dns/DNSRuntimeResolver.hpp"
#include "extension/provider/TransparentProxyProvider.hpp"
#include "extension/relay/FlowRelay.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/base/FakeAddresses.hpp"
#include "platform/proc/ProcessInfo.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>

namespace kv::ext {

namespace {

using netext::NEAppProxyFlow;
using netext::NEAppProxyTCPFlow;
using netext::NEAppProxyUDPFlow;
using netext::NWHostEndpoint;

constexpr auto fnNewFlow = "handleNewFlow(_:)";
constexpr auto fnNewUDPFlow = "handleNewUDPFlow(_:initialRemoteEndpoint:)";

using Kind = ProxyProfileProvider::TrafficAction::Kind;

/// The provider's answer as the flow carries it. A Direct holds at another address of the flow's
/// host name where the rules it came from, asked without a new match, take that one direct too.
netext::FlowDecision decisionOf(const std::optional<ProxyProfileProvider::TrafficAction>& action,
                                const TransparentProxyProvider::Profile& profile,
                                ProxyProfileProvider::MatchedRule matched, const std::string& port,
                                const std::string& appName, const std::optional<std::string>& hostname) {
    using Action = netext::FlowDecision::Action;
    netext::FlowDecision decision;
    decision.application = appName;
    if (action) {
        decision.rule = action->ruleName;
        decision.action = action->kind == Kind::block   ? Action::block
                          : action->kind == Kind::proxy ? Action::proxy
                                                        : Action::direct;
    }
    if (decision.action == Action::direct)
        decision.holdsAt = [profile, matched, port, appName, hostname](const asio::ip::address& address) {
            std::optional<std::string_view> name;
            if (hostname) name = *hostname;
            return profile->kindAtOtherAddress(matched, address.to_string(), port, appName, name) == Kind::direct;
        };
    return decision;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// New flows

bool TransparentProxyProvider::isOwnProcess(const std::optional<std::string>& path) const {
    return path && !env_.ownExecutablePath.empty() && *path == env_.ownExecutablePath;
}

bool TransparentProxyProvider::handleNewFlow(const std::shared_ptr<NEAppProxyFlow>& flow) {
    auto profile = env_.profile();
    if (!profile) {
        KV_EXT_LOG(warning, fnNewFlow, "handleNewFlow: proxyProfile 为空");
        return false;
    }
    if (flow->isUDP())
        return handleDNSUDPFlow(std::static_pointer_cast<NEAppProxyUDPFlow>(flow), std::nullopt, std::move(profile));
    if (!flow->isTCP()) {
        KV_EXT_LOG(verbose, fnNewFlow, "不是TCP流量，跳过");
        return false;
    }
    auto tcp = std::static_pointer_cast<NEAppProxyTCPFlow>(flow);
    const NWHostEndpoint& endpoint = tcp->remoteEndpoint();
    const std::string& host = endpoint.hostname;
    const std::string& port = endpoint.port;
    const auto& metaData = flow->metaData();
    auto process = proc::ProcessInfoCache::processInfo(metaData.sourceAppAuditToken, metaData.sourceAppPath);
    std::string appName = proc::sourceAppName(process);

    if (process && isOwnProcess(process->path)) {
        KV_EXT_LOG(verbose, fnNewFlow, "跳过扩展自身发起的 TCP flow，避免 DNS 上游转发递归: " + host + ":" + port);
        return false;
    }
    if (port == "53") return handleDNSTCPFlow(tcp, endpoint, std::move(profile), appName);

    // Settled by the capture when it accepted the connection (a fake address's name among them).
    auto hostname = tcp->remoteHostname();
    // A learned name the process neither looked up nor sent is a guess: the line says so.
    const bool guessed = tcp->remoteHostnameGuessed();
    KV_EXT_LOG(debug, fnNewFlow,
               "处理新的流量: 应用[" + appName + "] 目标[" + host + ":" + port + "] hostname[" +
                   hostname.value_or("无") + "]" +
                   (guessed ? " (推测: 该进程未查询此地址的任何名称，连接首字节未指明主机)" : ""));

    const bool fakeRange = fakeaddress::contains(host);
    const bool liveFake = fakeRange && env_.resolver->hostname(host).has_value();
    if (fakeRange && !liveFake) {
        // A fake address whose entry is gone names no host any more; going direct would leak.
        closeFakeIPDirectFallback(tcp, host, port, appName, "expired fake address");
        return true;
    }

    std::optional<std::string_view> matchHostname;
    if (hostname) matchHostname = *hostname;
    ProxyProfileProvider::MatchedRule matched;
    auto action = profile->matchTrafficAction(host, port, appName, matchHostname, &matched);
    // The answer travels with the flow: the hand-back reads it rather than asking again.
    tcp->decide(decisionOf(action, profile, matched, port, appName, hostname));
    if (!action) {
        KV_EXT_LOG(debug, fnNewFlow, "未找到匹配规则，直接连接: " + appName + " -> " + host + ":" + port);
        if (liveFake) {
            closeFakeIPDirectFallback(tcp, host, port, appName, "no matched rule");
            return true;
        }
        return false;
    }
    switch (action->kind) {
        case Kind::block:
            KV_EXT_LOG(debug, fnNewFlow,
                       "阻止连接: 规则[" + action->ruleName + "] " + appName + " -> " + host + ":" + port);
            tcp->closeReadWithError();
            tcp->closeWriteWithError();
            return true;
        case Kind::direct:
            KV_EXT_LOG(debug, fnNewFlow,
                       "直接连接: 规则[" + action->ruleName + "] " + appName + " -> " + host + ":" + port);
            if (liveFake) {
                closeFakeIPDirectFallback(tcp, host, port, appName, "direct rule " + action->ruleName);
                return true;
            }
            return false;
        case Kind::proxy: break;
    }
    auto proxy = profile->getProxyInfo(action->id);
    if (!proxy) {
        // Going direct would bypass the rule.
        KV_EXT_LOG(error, fnNewFlow, "无法找到代理信息: ID=" + action->id + ". 关闭连接避免绕过规则");
        tcp->closeReadWithError();
        tcp->closeWriteWithError();
        return true;
    }
    if (!proxy->isSOCKS5) {
        KV_EXT_LOG(error, fnNewFlow,
                   "代理类型不支持: ID=" + action->id + ", type=" + proxy->type +
                       ". 当前运行时仅支持 SOCKS5，关闭连接避免绕过规则");
        tcp->closeReadWithError();
        tcp->closeWriteWithError();
        return true;
    }
    KV_EXT_LOG(info, fnNewFlow,
               fmt::format("匹配到代理规则: {} - 使用代理 {}:{} 用于 {} 到 {}:{}", action->ruleName, proxy->host,
                           proxy->port, appName, host, port));
    relay(tcp, std::move(profile), host, port, std::move(hostname), std::move(appName), action->ruleName,
          std::move(*proxy));
    return true;
}

bool TransparentProxyProvider::handleNewUDPFlow(const std::shared_ptr<NEAppProxyUDPFlow>& flow,
                                                const std::optional<NWHostEndpoint>& initialRemoteEndpoint) {
    auto profile = env_.profile();
    if (!profile) {
        KV_EXT_LOG(warning, fnNewUDPFlow, "handleNewUDPFlow: proxyProfile 为空");
        return false;
    }
    return handleDNSUDPFlow(flow, initialRemoteEndpoint, std::move(profile));
}

void TransparentProxyProvider::relay(const std::shared_ptr<NEAppProxyTCPFlow>& flow, Profile profile, std::string host,
                                     std::string port, std::optional<std::string> hostname, std::string appName,
                                     std::string ruleName, ProxyProfileProvider::ProxyInfo proxy) {
    auto task = [](std::shared_ptr<TransparentProxyProvider> self, std::shared_ptr<NEAppProxyTCPFlow> flow,
                   Profile profile, std::string host, std::string port, std::optional<std::string> hostname,
                   std::string appName, std::string ruleName,
                   ProxyProfileProvider::ProxyInfo proxy) -> asio::awaitable<void> {
        constexpr auto& fn = fnNewFlow;
        auto targetPort = parsePort(port);
        if (!targetPort) {
            KV_EXT_LOG(error, fn, "无效的远程端口: " + port);
            flow->closeReadWithError();
            flow->closeWriteWithError();
            co_return;
        }
        std::optional<std::string_view> flowHostname;
        if (hostname) flowHostname = *hostname;
        std::string target = profile->resolvedProxyTargetHost(host, flowHostname);
        const std::string endpointText = host + ":" + port;
        const std::string proxyText = proxy.host + ":" + std::to_string(proxy.port);
        const UUID id = UUID::random();
        auto stats = self->env_.stats;
        // One block for the connection's byte counters (read by the statistics) and its
        // once-only end report, instead of one allocation each.
        struct Row {
            ConnectionCounters counters;
            std::atomic<bool> reported{false};
        };
        auto row = std::make_shared<Row>();
        std::shared_ptr<ConnectionCounters> counters(row, &row->counters);
        // The row and its lines wait behind this turn, which opens the proxy connection: they
        // cost the connection nothing while its first packets travel. Not awaited: the
        // statistics run their operations in the order they are posted, and every later update
        // of this row comes from a later turn of this strand (a failure here posts its own).
        asio::post(flow->executor(), [stats, id, counters, startTime = self->wallNow(), appName, endpointText,
                                      proxyText, ruleName, hostname, target, port, host] {
            ProxyConnection connection(appName, endpointText, proxyText, ProxyConnectionStatus::connecting, startTime,
                                       ruleName, hostname, endpointText, target + ":" + port, target != host);
            connection.id = id;
            const bool usesRemoteDNS = connection.usesRemoteDNS;
            stats->addConnection(std::move(connection), counters);
            KV_EXT_LOG(verbose, fn,
                       "已将连接添加到统计器: ID=" + id.uuidString() + ", DNS链路=" +
                           (usesRemoteDNS ? target + ":" + port + " via " + endpointText : std::string("直接目标")));
            KV_EXT_LOG(verbose, fn,
                       "通过 " + proxyText + " 代理到 " + target + ":" + port + " (endpoint=" + host +
                           ", hostname=" + hostname.value_or("无") + ")");
        });

        ProxyCallbacks callbacks;
        // The counting callbacks hold a plain pointer (kept inside std::function, no allocation):
        // they travel with onDisconnected, which owns the row, as one ProxyCallbacks.
        callbacks.onDataSent = [count = &row->counters](std::int64_t n) { count->addBytesOut(n); };
        callbacks.onDataReceived = [count = &row->counters](std::int64_t n) { count->addBytesIn(n); };
        // The callbacks live as long as the relay: they keep the id, not its text.
        callbacks.onConnected = [stats, id] {
            stats->updateConnection(id, ProxyConnectionStatus::connected, std::nullopt, std::nullopt);
            KV_EXT_LOG(verbose, fn, "代理连接已成功建立: ID=" + id.uuidString());
        };
        callbacks.onDisconnected = [stats, id, row](const std::optional<kv::Error>& error) {
            if (row->reported.exchange(true)) return;
            auto status = error ? ProxyConnectionStatus::failed : ProxyConnectionStatus::disconnected;
            stats->updateConnection(id, status, row->counters.bytesIn.load(), row->counters.bytesOut.load());
            KV_EXT_LOG(debug, fn,
                       "代理连接已断开或完成: ID=" + id.uuidString() + ", 状态=" + std::string(rawValue(status)) +
                           ", 错误=" + (error ? error->text() : std::string("nil")));
            stats->removeConnectionLater(id);
        };

        ProxyConfiguration config{proxy.host, proxy.port, target, *targetPort, proxy.username, proxy.password, appName};
        SOCKS5Timeouts timeouts{self->env_.settings.socks5ConnectTimeout, self->env_.settings.socks5ExchangeTimeout};
        try {
            auto proxying = proxyFlow(flow, std::move(config), std::move(callbacks), timeouts, self->env_.prepareSocket,
                                      self->env_.kernelRelays, self->env_.names);
            co_await std::move(proxying);
            KV_EXT_LOG(verbose, fn, "proxy方法执行完毕，已设置好数据复制流程");
        } catch (...) {
            kv::Error error = errorFromException(std::current_exception());
            KV_EXT_LOG(error, fn, "代理连接失败: " + error.description);
            auto code = flowCloseError(error);
            flow->closeReadWithError(code);
            flow->closeWriteWithError(code);
            // Behind the row's entry, which may still wait when the proxy failed at once.
            asio::post(flow->executor(), [stats, id] {
                stats->updateConnection(id, ProxyConnectionStatus::failed, std::nullopt, std::nullopt);
                stats->removeConnection(id);
                KV_EXT_LOG(debug, fn, "连接失败，已从统计中移除: ID=" + id.uuidString());
            });
        }
    };
    kv::async::spawn(flow->executor(),
                     task(self(), flow, std::move(profile), std::move(host), std::move(port), std::move(hostname),
                          std::move(appName), std::move(ruleName), std::move(proxy)),
                     "relay of a proxied flow", extensionLog());
}

}  // namespace kv::ext
