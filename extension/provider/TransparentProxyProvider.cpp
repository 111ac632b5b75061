/*
 * Drives the life of the transparent proxy: it installs the network rules built by the current
 * profile, marks the proxy as running once they are accepted, and keeps a timed loop that
 * re-applies them when that mark is found cleared. System callbacks, forced starts and the loop
 * share isProxyRunning_, isRestarting_ and the monitor slot, so the order in which they are
 * changed matters. Stop and sleep cancel the loop before clearing the running flag, because the
 * loop treats a cleared flag as an unexpected stop. DNS flows and diagnostics go to the optional
 * DNS handler, with a plain fallback here when it is absent.
 */
#include "extension/provider/TransparentProxyProvider.hpp"

#include "extension/dns/DNSRuntimeResolver.hpp"
#include "extension/core/ExtensionLog.hpp"
#include "platform/async/Spawn.hpp"
#include "extension/service/XPCService.hpp"
#include "platform/async/UseTuple.hpp"
#include "platform/base/Clock.hpp"
#include "public/DNSRuntimeHealth.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace kv::ext {

namespace {

using netext::NEAppProxyTCPFlow;
using netext::NEAppProxyUDPFlow;
using netext::NWHostEndpoint;

using kv::async::useTuple;

// These labels are handed to the logger as the function name, so log lines carry them instead of
// the C++ method names.
constexpr auto fnStart = "startProxy(options:)";
constexpr auto fnStop = "stopProxy(with:)";
constexpr auto fnSleep = "sleep(completionHandler:)";
constexpr auto fnWake = "wake()";
constexpr auto fnMessage = "handleAppMessage(_:completionHandler:)";
constexpr auto fnForceStart = "forceStartProxyService()";
constexpr auto fnMonitor = "startProxyServiceMonitor()";
constexpr auto fnCheck = "checkAndRestartProxyIfNeeded()";
constexpr auto fnFallback = "closeFakeIPDirectFallback(_:remoteAddress:targetPort:appName:reason:)";

/// "30" for whole seconds, else the seconds with their fraction.
std::string intervalText(ExtensionSettings::Duration d) {
    // Truncation decides the form: 30.0 equals its truncated value and prints as an integer, while
    // 1.5 truncates to 1, differs, and prints as 1.5.
    double seconds = toSeconds(d);
    if (std::trunc(seconds) == seconds) return fmt::format("{}", static_cast<long long>(seconds));
    return fmt::format("{}", seconds);
}

std::string protocolText(netext::NENetworkRuleProtocol protocol) {
    switch (protocol) {
        case netext::NENetworkRuleProtocol::any: return "any";
        case netext::NENetworkRuleProtocol::TCP: return "TCP";
        case netext::NENetworkRuleProtocol::UDP: return "UDP";
    }
    // Reached when the value matches none of the enumerators above; the raw number still makes the
    // log line useful.
    return std::to_string(static_cast<int>(protocol));
}

// Only logs. An empty rule set is warned about but does not stop the start, so the caller goes on
// to apply it.
void reportRuleSet(const netext::NETransparentProxyNetworkSettings& settings) {
    const auto& rules = settings.includedNetworkRules;
    if (rules.empty()) {
        KV_EXT_LOG(warning, fnStart, "警告：没有生成任何网络规则！请检查规则配置是否正确。");
        return;
    }
    KV_EXT_LOG(info, fnStart, "生成的网络规则数量: " + std::to_string(rules.size()));
    // A rule per port of wide ranges can make millions: only the first are listed.
    constexpr std::size_t listed = 256;
    std::size_t i = 0;
    for (auto it = rules.begin(); it != rules.end(); ++it, ++i) {
        // With 300 rules, indexes 0 to 255 are listed and the line logged here reports the
        // remaining 44. With exactly 256 the loop ends before this test can succeed, so no such
        // line appears.
        if (i == listed) {
            KV_EXT_LOG(info, fnStart, fmt::format("另有 {} 条网络规则未逐条记录", rules.size() - listed));
            break;
        }
        const auto rule = *it;
        // A rule without a remote network would be dereferenced below, so it gets its own line.
        // The index still advances, which keeps the logged numbers equal to positions in the rule
        // list.
        if (!rule.remoteNetwork) {
            KV_EXT_LOG(info, fnStart, fmt::format("规则[{}]: 无法解析远程端点", i));
            continue;
        }
        KV_EXT_LOG(info, fnStart,
             fmt::format("规则[{}]: 远程地址={}:{}, 前缀长度={}, 方向={}, 协议={}", i, rule.remoteNetwork->hostname,
                         rule.remoteNetwork->port, rule.remotePrefix,
                         rule.direction == netext::NETrafficDirection::outbound ? "出站" : "入站",
                         protocolText(rule.protocol)));
    }
}

// Called from the constructor's initializer list, before the constructor body can check anything,
// so a null clock has to be rejected here ahead of the dereference. It reads env_, which is
// declared before the throttle and therefore already initialized; the constructor's parameter has
// been moved from by then.
const kv::Clock& clockOf(const TransparentProxyProvider::Environment& environment) {
    if (!environment.clock) throw std::invalid_argument("TransparentProxyProvider needs its clock");
    if (!environment.scheduler) throw std::invalid_argument("TransparentProxyProvider needs its scheduler");
    return *environment.clock;
}

}  // namespace

TransparentProxyProvider::TransparentProxyProvider(Environment environment)
    : env_(std::move(environment)), dnsSkippedEventThrottle_(clockOf(env_)) {
    // For the profile this tests that a callable was supplied, not that it yields a profile. A
    // null profile is a normal state at run time and is handled where the callable is invoked.
    if (!env_.service || !env_.stats || !env_.resolver || !env_.profile || !env_.tpProvider)
        throw std::invalid_argument("TransparentProxyProvider needs its service, statistics, resolver, profile and slot");
}

TransparentProxyProvider::~TransparentProxyProvider() = default;

// Works only while a shared_ptr owns the provider; otherwise shared_from_this throws
// std::bad_weak_ptr. That rules out calling it from the constructor.
std::shared_ptr<TransparentProxyProvider> TransparentProxyProvider::self() {
    return std::static_pointer_cast<TransparentProxyProvider>(shared_from_this());
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void TransparentProxyProvider::startProxy(Options, std::function<void(std::optional<kv::Error>)> completionHandler) {
    // The coroutine holds its own reference to the provider, so the object survives until the
    // start has finished, even if the host lets go of it meanwhile.
    kv::async::spawn(
        executor(),
        [self = self(), completionHandler = std::move(completionHandler)]() -> asio::awaitable<void> {
            std::optional<kv::Error> error;
            try {
                error = co_await self->startProxyService();
            } catch (...) {
                // A thrown failure is turned into the same optional error that a refused start
                // returns, so the host gets an answer in both cases.
                error = errorFromException(std::current_exception());
            }
            // Kept outside the try block so that an exception from the handler itself cannot lead
            // to a second call.
            completionHandler(std::move(error));
        }, "provider start", extensionLog());
}

// The one duration from the settings goes to both the service and the log. The prefix must end
// right where the number belongs, since the seconds are appended directly to it.
void TransparentProxyProvider::enterTolerance(const char* function, const std::string& prefix) {
    const auto duration = env_.settings.wakeupToleranceDuration;
    env_.service->enterWakeupToleranceMode(duration);
    KV_EXT_LOG(info, function, prefix + formatSeconds(duration) + " 秒宽容模式保护期");
}

// Returns nullopt on success and an error when no profile is loaded or the settings are refused.
// Exceptions pass through to startProxy, which converts them.
asio::awaitable<std::optional<kv::Error>> TransparentProxyProvider::startProxyService() {
    co_await env_.stats->startLoggingAsync();
    // Published before the steps that can fail, so a reader of the slot can still reach this
    // provider after a failed start, for instance to call forceStartProxyService.
    env_.tpProvider->store(self());
    KV_EXT_LOG(debug, fnStart, "startProxy");
    enterTolerance(fnStart, "🛡️ 代理服务启动，进入 ");
    auto profile = env_.profile();
    if (!profile) {
        KV_EXT_LOG(error, fnStart, "proxyProfile is nil, 无法启动代理服务");
        co_return kv::Error{"TransparentProxyProvider", 1, "配置文件未加载，无法启动代理服务"};
    }
    auto settings = profile->makeProxySettings();
    reportRuleSet(settings);
    // The base class must be named: this class declares a setTunnelNetworkSettings of its own,
    // which hides the one that takes a completion token.
    auto applying = NETransparentProxyProvider::setTunnelNetworkSettings(std::move(settings), asio::use_awaitable);
    auto error = co_await std::move(applying);
    if (error) co_return error;
    // Set only once the settings are accepted, and before the monitor starts, so that its first
    // check finds a running proxy and leaves it alone.
    isProxyRunning_ = true;
    KV_EXT_LOG(debug, fnStart, "Applied. Proxy start complete.");
    startProxyServiceMonitor();
    co_return std::nullopt;
}

std::string TransparentProxyProvider::stopReasonText(netext::NEProviderStopReason reason) {
    // Switching on the integer lets a reason number unknown to this list fall through to the
    // default text.
    switch (static_cast<int>(reason)) {
        case 0: return "No specific reason - Provider stopped without a clear cause";
        case 1: return "User manually stopped the provider";
        case 2: return "Provider encountered an unexpected failure and could not continue";
        case 3: return "Provider stopped due to complete loss of network connectivity";
        case 4: return "Provider stopped because the device attached to a new network that requires reconfiguration";
        case 5: return "Provider was explicitly disabled through system settings";
        case 6: return "Authentication process was cancelled, preventing provider from starting";
        case 7: return "Provider could not be configured with the specified settings";
        case 8: return "Provider was terminated due to prolonged inactivity";
        case 9: return "Associated network configuration was disabled";
        case 10: return "Associated network configuration was permanently deleted";
        case 11: return "Provider was stopped because a higher-priority network configuration was activated";
        case 12: return "Provider stopped because the user logged out of the current session";
        case 13: return "Provider stopped due to switching between user accounts";
        case 14: return "Provider failed to establish the required network connection";
        case 15: return "Device went to sleep and disconnectOnSleep is enabled in the configuration";
        case 16: return "Network Extension is being updated to a new version";
        case 17: return "An unexpected internal system error occurred";
        default: return "An unknown or future stop reason not currently defined";
    }
}

void TransparentProxyProvider::stopProxy(netext::NEProviderStopReason reason, std::function<void()> completionHandler) {
    kv::async::spawn(
        executor(),
        [self = self(), reason, completionHandler = std::move(completionHandler)]() -> asio::awaitable<void> {
            KV_EXT_LOG(info, fnStop, "Stopping proxy service: " + stopReasonText(reason));
            // The monitor goes first. The wait for the statistics below suspends this coroutine,
            // and a live monitor waking in that gap would see the cleared flag and try to restart
            // the proxy.
            self->cancelProxyServiceMonitor();
            self->isProxyRunning_ = false;
            co_await self->env_.stats->stopLoggingAsync();
            KV_EXT_LOG(info, fnStop, "Connection stats logging stopped");
            self->env_.service->stop();
            // The slot is emptied only if it still holds this provider. If another one has
            // published itself in the meantime, the exchange fails and leaves that one in place.
            // The expected value must be a variable of the slot's pointer type because the
            // exchange may write to it.
            std::shared_ptr<TunnelProvider> published = self;
            self->env_.tpProvider->compare_exchange_strong(published, nullptr);
            completionHandler();
        }, "provider stop", extensionLog());
}

// Works synchronously and, unlike stopProxy, leaves the statistics log and the published slot
// untouched. Clearing the running flag matters for later: forceStartProxyService returns early
// while it is set, and would then not re-apply the settings after waking.
void TransparentProxyProvider::sleep(std::function<void()> completionHandler) {
    KV_EXT_LOG(info, fnSleep, "🌙 [Provider] sleep - 系统即将睡眠");
    cancelProxyServiceMonitor();
    isProxyRunning_ = false;
    env_.service->willSleep();
    completionHandler();
}

// Does not set isProxyRunning_ and starts no monitor. After a sleep both stay off until a later
// start, such as forceStartProxyService, has applied the settings.
void TransparentProxyProvider::wake() {
    KV_EXT_LOG(info, fnWake, "🌞 [Provider] wake - 系统已唤醒");
    // Expecting null means the slot is filled only when empty; a provider already published there
    // is not displaced.
    std::shared_ptr<TunnelProvider> empty;
    if (env_.tpProvider->compare_exchange_strong(empty, self()))
        KV_EXT_LOG(info, fnWake, "🔧 [Provider] wake 时 tpProvider 为 nil，已重新设置");
    env_.service->didWake();
    KV_EXT_LOG(info, fnWake, "🛡️ [Provider] 唤醒后仅做轻量保护，等待 APP 侧 Coordinator 恢复代理服务");
}

void TransparentProxyProvider::handleAppMessage(ByteBuffer messageData,
                                                std::function<void(std::optional<ByteBuffer>)> completionHandler) {
    KV_EXT_LOG(info, fnMessage, fmt::format("handleAppMessage: {} bytes", messageData.size()));
    // Echoes the received bytes back unchanged. The size is logged first because the buffer is
    // moved away here, and an empty handler means the message is merely logged.
    if (completionHandler) completionHandler(std::move(messageData));
}

// Passes the caller's settings, or their absence, straight to the base class. It leaves
// isProxyRunning_ and the monitor alone, so whoever calls it does not change what the self-monitor
// believes.
asio::awaitable<std::optional<Error>> TransparentProxyProvider::setTunnelNetworkSettings(
    std::optional<netext::NETransparentProxyNetworkSettings> settings) {
    auto applying = NETransparentProxyProvider::setTunnelNetworkSettings(std::move(settings), asio::use_awaitable);
    co_return co_await std::move(applying);
}

// Builds fresh settings from the profile on each call. The profile is taken by reference, so the
// caller has to keep it alive; checkAndRestart does so with its local shared_ptr.
asio::awaitable<std::optional<kv::Error>> TransparentProxyProvider::apply(const ProxyProfileProvider& profile) {
    auto applying = NETransparentProxyProvider::setTunnelNetworkSettings(profile.makeProxySettings(), asio::use_awaitable);
    co_return co_await std::move(applying);
}

asio::awaitable<bool> TransparentProxyProvider::forceStartProxyService() {
    KV_EXT_LOG(info, fnForceStart, "🔧 收到强制启动代理服务请求");
    // Makes repeated requests harmless: a second call while the proxy runs reports true without
    // re-applying settings or replacing the monitor.
    if (isProxyRunning_) {
        KV_EXT_LOG(info, fnForceStart, "✅ 代理服务已经在运行，无需重复启动");
        co_return true;
    }
    KV_EXT_LOG(warning, fnForceStart, "⚠️ 检测到代理服务未运行，尝试强制启动...");
    auto profile = env_.profile();
    if (!profile) {
        KV_EXT_LOG(error, fnForceStart, "❌ 无法启动代理服务：配置文件未加载");
        co_return false;
    }
    // Comes after the profile check, so a request that cannot proceed does not put the service
    // into tolerance mode.
    enterTolerance(fnForceStart, "🛡️ 强制启动代理服务，进入 ");
    auto settings = profile->makeProxySettings();
    // The rule count has to be read here, since the settings are moved into the apply call below.
    if (!settings.includedNetworkRules.empty())
        KV_EXT_LOG(info, fnForceStart, "📋 生成的网络规则数量: " + std::to_string(settings.includedNetworkRules.size()));
    else
        KV_EXT_LOG(warning, fnForceStart, "⚠️ 警告：没有生成任何网络规则");
    std::optional<kv::Error> error;
    try {
        auto applying = NETransparentProxyProvider::setTunnelNetworkSettings(std::move(settings), asio::use_awaitable);
        error = co_await std::move(applying);
    } catch (...) {
        // The result is a bool, so a thrown failure is folded into the error path below, logged
        // there and reported as false.
        error = errorFromException(std::current_exception());
    }
    if (error) {
        KV_EXT_LOG(error, fnForceStart, "❌ 强制启动代理服务失败: " + error->description);
        co_return false;
    }
    isProxyRunning_ = true;
    KV_EXT_LOG(info, fnForceStart, "✅ 代理服务强制启动成功");
    // Stop and sleep have cancelled the earlier loop, so a forced start needs a new one to be
    // watched again.
    startProxyServiceMonitor();
    co_return true;
}

// ---------------------------------------------------------------------------------------------
// Self-monitor

void TransparentProxyProvider::cancelProxyServiceMonitor() {
    // The exchange takes the monitor out of the slot in one step, so when two callers race only
    // one gets it and the other returns at the null test.
    auto monitor = proxyServiceMonitor_.exchange(nullptr);
    if (!monitor) return;
    // Set at once rather than in the posted task, so the loop sees it at its next test even if it
    // has no timer yet. The posted task then cuts short a wait that is already pending.
    monitor->cancelled = true;
    // The wait's handle belongs to the provider's executor; cancel it there.
    asio::post(executor(), [monitor] {
        if (monitor->timer) monitor->timer->cancel();
    });
}

void TransparentProxyProvider::startProxyServiceMonitor() {
    // Cancelling first keeps at most one live loop behind the slot. Each loop tests the flag of
    // its own Monitor object, so storing a new one cannot bring an old loop back to life.
    cancelProxyServiceMonitor();
    KV_EXT_LOG(info, fnMonitor, "🔍 启动代理服务自我监控（每" + intervalText(env_.settings.proxyServiceMonitorInterval) + "秒检查一次）");
    auto monitor = std::make_shared<Monitor>();
    proxyServiceMonitor_.store(monitor);
    // The loop owns a reference to the provider, which therefore stays alive until the monitor is
    // cancelled and the loop has left.
    kv::async::spawn(
        executor(),
        [self = self(), monitor]() -> asio::awaitable<void> {
            for (;;) {
                // Catches a cancel that arrived before the first wait or while the previous check
                // was running; without it the loop would sit through one more interval.
                if (monitor->cancelled) break;
                // The wait precedes the check, so with an interval of 30 s the first check comes
                // about 30 s after the start. The timer handle is stored in the monitor so that
                // cancelProxyServiceMonitor can end the wait.
                co_await waitOn(*self->env_.scheduler, self->env_.settings.proxyServiceMonitorInterval,
                                &monitor->timer);
                // The wait also returns when its timer is cancelled; this test keeps a cancelled
                // loop from running one last check and restarting a proxy that was just stopped.
                if (monitor->cancelled) break;
                // The raw pointer stays valid because the coroutine's lambda holds the shared_ptr
                // throughout the call.
                co_await self->checkAndRestart(monitor.get());
            }
            KV_EXT_LOG(info, fnMonitor, "🛑 代理服务自我监控已停止");
        }, "provider self-monitor", extensionLog());
}

// Without a monitor there is no handle through which the pause between the two attempts could be
// cut short.
asio::awaitable<void> TransparentProxyProvider::checkAndRestartProxyIfNeeded() { co_await checkAndRestart(nullptr); }

// Re-applies the current profile's settings when the proxy is found stopped, with at most two
// attempts per call. If both fail the running flag stays false, so a live monitor begins another
// pair at its next check.
asio::awaitable<void> TransparentProxyProvider::checkAndRestart(Monitor* monitor) {
    if (isProxyRunning_) {
        KV_EXT_LOG(debug, fnCheck, "✅ 代理服务状态正常");
        co_return;
    }
    // The awaits below suspend this coroutine, and a direct check may overlap with the monitor's.
    // The flag makes the later one skip instead of applying settings twice.
    if (isRestarting_) {
        KV_EXT_LOG(debug, fnCheck, "⏸️ 代理服务正在重启中，跳过本次检查");
        co_return;
    }
    // With no app connected the provider does not restart on its own. Nothing is changed here, so
    // a later check can still proceed once the connection exists.
    if (!env_.service->appProxy()) {
        KV_EXT_LOG(info, fnCheck, "⏸️ APP 侧 XPC 连接不存在，不自主重启代理服务（等待 APP 侧指令或健康检查超时退出）");
        co_return;
    }
    KV_EXT_LOG(warning, fnCheck, "⚠️ 检测到代理服务意外停止，准备自动重启...");
    // Each co_return from here on must clear this flag first; left set, it would make all later
    // checks skip.
    isRestarting_ = true;
    auto profile = env_.profile();
    if (!profile) {
        KV_EXT_LOG(error, fnCheck, "❌ 无法重启代理服务：配置文件未加载");
        isRestarting_ = false;
        co_return;
    }
    enterTolerance(fnCheck, "🛡️ 自动重启代理服务，进入 ");
    auto error = co_await apply(*profile);
    if (!error) {
        isProxyRunning_ = true;
        KV_EXT_LOG(info, fnCheck, "✅ 代理服务自动重启成功");
        isRestarting_ = false;
        co_return;
    }
    KV_EXT_LOG(error, fnCheck, "❌ 代理服务自动重启失败: " + error->description);
    // A cancelled monitor ends the wait early; the second attempt follows all the same.
    if (monitor && !monitor->cancelled)
        co_await waitOn(*env_.scheduler, env_.settings.proxyRestartRetryDelay, &monitor->timer);
    else if (!monitor)
        co_await waitOn(*env_.scheduler, env_.settings.proxyRestartRetryDelay);
    KV_EXT_LOG(info, fnCheck, "🔄 尝试第二次重启代理服务...");
    // Uses the profile fetched before the first attempt, so one swapped in during the pause is not
    // picked up until a later check. The settings themselves are built anew by apply.
    error = co_await apply(*profile);
    if (!error) {
        isProxyRunning_ = true;
        KV_EXT_LOG(info, fnCheck, "✅ 代理服务第二次重启成功");
    } else {
        KV_EXT_LOG(error, fnCheck, "❌ 代理服务第二次重启也失败: " + error->description);
    }
    isRestarting_ = false;
}

// ---------------------------------------------------------------------------------------------
// Remote DNS hooks

Date TransparentProxyProvider::wallNow() const { return env_.clock->wallNow(); }

// False tells the caller the flow was not taken, which without a DNS handler sends it back to the
// system. The provider passes itself as the context through which the handler reaches the
// resolver, the timers and the event recording.
bool TransparentProxyProvider::handleDNSUDPFlow(const std::shared_ptr<NEAppProxyUDPFlow>& flow,
                                                const std::optional<NWHostEndpoint>& remoteEndpoint, Profile profile) {
    if (env_.dns) return env_.dns->handleDNSUDPFlow(*this, flow, remoteEndpoint, std::move(profile));
    return false;
}

bool TransparentProxyProvider::handleDNSTCPFlow(const std::shared_ptr<NEAppProxyTCPFlow>& flow,
                                                const NWHostEndpoint& remoteEndpoint, Profile profile,
                                                const std::string& appName) {
    if (env_.dns) return env_.dns->handleDNSTCPFlow(*this, flow, remoteEndpoint, std::move(profile), appName);
    return false;
}

void TransparentProxyProvider::closeFakeIPDirectFallback(const std::shared_ptr<NEAppProxyTCPFlow>& flow,
                                                         const std::string& remoteAddress, const std::string& targetPort,
                                                         const std::string& appName, const std::string& reason) {
    KV_EXT_LOG(warning, fnFallback,
         "fake-IP TCP fallback fail-closed，避免本地 DNS 泄漏: " + appName + " -> " + remoteAddress + ":" + targetPort + " (" +
             reason + ")");
    // The flow knows just the fake address, so the resolver is asked which host name belongs to
    // it, letting the recorded event name the host.
    auto hostname = env_.resolver->hostname(remoteAddress);
    // The endpoint joins address and port, for example ending in :443, while the fake address is
    // also stored alone. The two empty values are qtype and qclass, as a TCP connect carries no
    // DNS question.
    recordDNSRuntimeEvent(DNSRuntimeEventKind::failClosed, DNSRuntimeTransport::tcpConnect, appName, std::move(hostname),
                          remoteAddress + ":" + targetPort, remoteAddress, std::nullopt, std::nullopt,
                          "Closed fake-IP fallback to avoid local DNS leak: " + reason);
    // Both halves are closed so that the connection ends here and is not carried on directly to an
    // address that exists only as a placeholder.
    flow->closeReadWithError();
    flow->closeWriteWithError();
}

void TransparentProxyProvider::recordDNSRuntimeEvent(DNSRuntimeEventKind kind, DNSRuntimeTransport transport,
                                                     std::string appName, std::optional<std::string> hostname,
                                                     std::optional<std::string> endpoint,
                                                     std::optional<std::string> fakeIP,
                                                     std::optional<std::uint16_t> qtype,
                                                     std::optional<std::uint16_t> qclass, std::string detail) {
    // The event is stamped with the wall clock here, at the moment of recording, so callers need
    // not supply a time.
    env_.service->recordDNSRuntimeEvent(DNSRuntimeEvent(wallNow(), kind, transport, std::move(appName),
                                                        std::move(hostname), std::move(endpoint), std::move(fakeIP),
                                                        qtype, qclass, std::move(detail)));
}

asio::awaitable<void> TransparentProxyProvider::learnHostAddresses(netext::ResolvedAddresses resolved) {
    // The qualified name selects the base class's version with a completion token; the unqualified
    // one would refer to this override.
    auto learning = NETransparentProxyProvider::learnHostAddresses(std::move(resolved), asio::use_awaitable);
    co_await std::move(learning);
}

bool TransparentProxyProvider::shouldRecordSkippedDNSEvent(DNSRuntimeTransport transport, const std::string& detail) {
    // The detail text is part of the key, so two different texts are throttled separately. A
    // detail that varied with each flow would hardly be held back.
    return dnsSkippedEventThrottle_.shouldRecord(transport, detail);
}

asio::awaitable<DNSForwarderSelfCheckResult> TransparentProxyProvider::runDNSForwarderSelfCheck() {
    // With a handler present its result is returned as it is, and the event at the end of this
    // method is not recorded; that call belongs to the fallback.
    if (env_.dns) co_return co_await env_.dns->runDNSForwarderSelfCheck(*this);
    DNSForwarderSelfCheckResult result;
    result.timestamp = wallNow();
    if (!env_.profile()) {
        // Replaces the whole result, including the timestamp set above, whereas the other branch
        // keeps that timestamp and fills in the remaining fields.
        result = DNSForwarderSelfCheckResult::noActiveProfile(wallNow());
    } else {
        result.status = DNSForwarderSelfCheckStatus::warning;
        result.summary = "Remote DNS self-check unavailable";
        result.detail = "This extension build runs no remote DNS probes.";
    }
    // The event kind is derived from the finished result, so this must follow both branches. The
    // two 1s are qtype and qclass, in DNS terms an A record of class IN.
    recordDNSRuntimeEvent(DNSRuntimeDiagnosticEventMapper::eventKind(result), DNSRuntimeTransport::udp, "Kestrelvane",
                          std::nullopt, std::nullopt, std::nullopt, 1, 1, result.detail);
    co_return result;
}

asio::awaitable<RemoteDNSRouteDiagnosticResult> TransparentProxyProvider::runRemoteDNSRouteDiagnostic(
    RemoteDNSRouteDiagnosticRequest request) {
    if (env_.dns) {
        // The request is moved into the handler; that is fine because this branch returns and the
        // fallback below no longer needs it.
        auto diagnosing = env_.dns->runRemoteDNSRouteDiagnostic(*this, std::move(request));
        co_return co_await std::move(diagnosing);
    }
    RemoteDNSRouteDiagnosticResult result;
    // The local shared_ptr keeps the profile alive for the diagnosis even if the current profile
    // is replaced meanwhile.
    if (auto profile = env_.profile()) {
        result = profile->diagnoseRemoteDNSRoute(request, wallNow());
    } else {
        result = RemoteDNSRouteDiagnosticResult::noActiveProfile(request, wallNow());
    }
    // Host name and proxy endpoint come from the result rather than the request, so the event
    // shows what the diagnosis concluded.
    recordDNSRuntimeEvent(DNSRuntimeDiagnosticEventMapper::eventKind(result), DNSRuntimeTransport::tcpConnect,
                          "Kestrelvane", result.hostname, result.proxyEndpoint, std::nullopt, 1, 1, result.detail);
    co_return result;
}

}  // namespace kv::ext
