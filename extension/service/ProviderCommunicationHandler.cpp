/*
 * Answers the application's requests on one connection by passing them to the service, the profile
 * queue or the current tunnel provider. The service is held weakly and the provider is loaded anew
 * for each request that needs it, so a handler can outlive both and then answers with false or an
 * empty result. Provider calls that have to be awaited run as coroutines on the service's executor
 * and reply when they finish. Wake-up tolerance requests are only acknowledged.
 */
#include "extension/service/ProviderCommunicationHandler.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "platform/async/Spawn.hpp"
#include "extension/service/TunnelProvider.hpp"
#include "extension/service/XPCService.hpp"


#include <fmt/format.h>

namespace kv::ext {

namespace {

constexpr auto fnForceStart = "forceStartProxyService(_:)";
constexpr auto fnSelfCheck = "runDNSForwarderSelfCheck(_:)";
constexpr auto fnRoute = "runRemoteDNSRouteDiagnostic(_:_:)";

// Turns an encoding exception into an empty result, which the application receives just like a
// failed run. failureText only selects the log wording: "self-check" picks the self-check texts,
// and any other value picks the route texts.
template <class T>
std::optional<ByteBuffer> encodeResult(const T& result, std::string_view failureText) {
    try {
        return json::encode(result);
    } catch (const std::exception& e) {
        KV_EXT_LOG(error, failureText == "self-check" ? fnSelfCheck : fnRoute,
             std::string(failureText == "self-check" ? "Remote DNS 自检结果编码失败: " : "Remote DNS 路径诊断结果编码失败: ") +
                 e.what());
        return std::nullopt;
    }
}

}  // namespace

ProviderCommunicationHandler::ProviderCommunicationHandler(std::weak_ptr<XPCService> service, Environment environment)
    : delegate(service), service_(std::move(service)), env_(std::move(environment)) {}

void ProviderCommunicationHandler::initExtension(BoolReply reply) {
    // The handshake and heartbeat of a connection that another one has replaced are refused:
    // its application learns that pushes and probes no longer reach it, and links again.
    if (auto service = service_.lock(); service && !service->isCurrentHandler(this)) {
        KV_EXT_LOG(warning, "initExtension(_:)",
                   "initExtension refused: another connection holds the application's link");
        reply(false);
        return;
    }
    // Also reached when the service is gone, since the check above needs a live one. The delegate
    // takes over the reply, so nothing here may use it afterwards.
    if (auto d = delegate.lock()) {
        d->didReceiveInitRequest(std::move(reply));
        return;
    }
    KV_EXT_LOG(error, "initExtension(_:)", "initExtension failed: delegate is nil");
    reply(false);
}

void ProviderCommunicationHandler::receiveProfile(ByteBuffer profile, BoolReply reply) {
    KV_EXT_LOG(verbose, fnReceiveProfile, fmt::format("update profile: {} bytes", profile.size()));
    // Without a service the queue is not called, so the profile is not loaded. loadAndSubmit()
    // leaves the reply untouched when it returns false, which is why it can be answered here;
    // after true the queue owns it and answers once the apply has finished.
    if (!service_.lock() || !env_.applyQueue->loadAndSubmit(profile, reply)) {
        KV_EXT_LOG(error, fnReceiveProfile, "receiveProfile failed: invalid profile data");
        reply(false);
    }
}

// The duration is ignored and no state changes; the true only tells the application that its
// request arrived.
void ProviderCommunicationHandler::enterWakeupToleranceMode(double, BoolReply completionHandler) {
    KV_EXT_LOG(debug, "enterWakeupToleranceMode(duration:completionHandler:)", "收到宽容模式通知（已忽略，扩展自动管理）");
    completionHandler(true);
}

void ProviderCommunicationHandler::exitWakeupToleranceMode(BoolReply completionHandler) {
    KV_EXT_LOG(debug, "exitWakeupToleranceMode(completionHandler:)", "收到退出宽容模式通知（已忽略，扩展自动管理）");
    completionHandler(true);
}

void ProviderCommunicationHandler::isProxyServiceRunning(BoolReply reply) {
    constexpr auto fn = "isProxyServiceRunning(_:)";
    KV_EXT_LOG(debug, fn, "收到代理服务状态检查请求");
    // Only the provider matters here, so this answers even when the service is gone.
    if (auto provider = env_.tpProvider->load()) {
        bool running = provider->isProxyRunning();
        KV_EXT_LOG(info, fn, std::string("📊 代理服务运行状态: ") + (running ? "运行中" : "已停止"));
        reply(running);
        return;
    }
    KV_EXT_LOG(warning, fn, "⚠️ Provider 未初始化，代理服务未运行");
    reply(false);
}

void ProviderCommunicationHandler::forceStartProxyService(BoolReply reply) {
    KV_EXT_LOG(info, fnForceStart, "🔧 收到强制启动代理服务请求");
    auto service = service_.lock();
    auto provider = env_.tpProvider->load();
    if (provider && service) {
        // The coroutine holds the provider by shared_ptr, so it stays alive across the await even
        // if the slot is emptied meanwhile. After an exception running is still false, and the
        // reply is sent either way.
        kv::async::spawn(
            service->executor(),
            [provider, reply = std::move(reply)]() -> asio::awaitable<void> {
                bool running = false;
                try {
                    running = co_await provider->forceStartProxyService();
                } catch (const std::exception& e) {
                    KV_EXT_LOG(error, fnForceStart, std::string("forceStartProxyService failed: ") + e.what());
                }
                reply(running);
            }, "forced start of the proxy service", extensionLog());
        return;
    }
    KV_EXT_LOG(error, fnForceStart, "❌ Provider 未初始化，无法启动代理服务");
    KV_EXT_LOG(error, fnForceStart, "🔄 扩展将主动退出以触发 macOS 自动重启");
    // The refusal goes out before the exit is scheduled, and the delay leaves it time to reach the
    // application.
    reply(false);
    // The timer and the exit both belong to the service, so without it the process keeps running.
    // The callback holds the service strongly until it has run.
    if (!service) return;
    // Status 0: the supervisor starts a fresh extension.
    service->scheduler().after(service->settings().forceStartExitDelay, [service](bool) {
        KV_EXT_LOG(error, fnForceStart, "💀 扩展执行 exit(0)，触发系统重启");
        service->exitProcess(0);
    });
}

void ProviderCommunicationHandler::getHealthStatus(HealthStatusReply reply) {
    constexpr auto fn = "getHealthStatus(_:)";
    KV_EXT_LOG(debug, fn, "🔍 收到健康状态查询请求");
    bool provider = env_.tpProvider->load() != nullptr;
    auto service = service_.lock();
    // True for any current connection, not just the one this handler serves: a handler whose
    // connection was replaced also reports xpc=true while the newer one is current.
    bool xpc = service && service->hasCurrentConnection();
    KV_EXT_LOG(info, fn, fmt::format("📊 健康状态: provider={}, xpc={}", provider, xpc));
    reply(provider, xpc);
}

void ProviderCommunicationHandler::enterRecoveryMode(double duration, BoolReply completionHandler) {
    KV_EXT_LOG(info, "enterRecoveryMode(duration:completionHandler:)",
         "🛡️ [RecoveryMode] 进入恢复模式，持续时间: " + formatSeconds(duration) + "秒");
    auto service = service_.lock();
    if (!service) {
        completionHandler(false);
        return;
    }
    // The application gives the duration in seconds. True means that the request was passed to the
    // service, not that the application has recovered.
    service->enterRecoveryMode(durationFromSeconds(duration));
    completionHandler(true);
}

void ProviderCommunicationHandler::exitRecoveryMode(BoolReply completionHandler) {
    KV_EXT_LOG(info, "exitRecoveryMode(completionHandler:)", "✅ [RecoveryMode] 退出恢复模式");
    // With no generation given, recovery mode ends whichever entry began it. The answer is true
    // even if there was no recovery mode to leave or no service to ask.
    if (auto service = service_.lock()) service->exitRecoveryModeIfCurrent(std::nullopt);
    completionHandler(true);
}

void ProviderCommunicationHandler::runDNSForwarderSelfCheck(DataReply reply) {
    KV_EXT_LOG(info, fnSelfCheck, "🔎 收到 Remote DNS 自检请求");
    auto service = service_.lock();
    auto provider = env_.tpProvider->load();
    if (!provider || !service) {
        KV_EXT_LOG(warning, fnSelfCheck, "Remote DNS 自检失败: Provider 未初始化");
        reply(std::nullopt);
        return;
    }
    kv::async::spawn(
        service->executor(),
        [provider, reply = std::move(reply)]() -> asio::awaitable<void> {
            std::optional<ByteBuffer> bytes;
            // A failed run is caught here and a failed encoding inside encodeResult(). Both leave
            // bytes empty, so one reply after the block serves every outcome.
            try {
                auto result = co_await provider->runDNSForwarderSelfCheck();
                bytes = encodeResult(result, "self-check");
            } catch (const std::exception& e) {
                KV_EXT_LOG(error, fnSelfCheck, std::string("Remote DNS 自检失败: ") + e.what());
            }
            reply(std::move(bytes));
        }, "DNS forwarder self-check", extensionLog());
}

void ProviderCommunicationHandler::runRemoteDNSRouteDiagnostic(ByteBuffer request, DataReply reply) {
    KV_EXT_LOG(info, fnRoute, "🔎 收到 Remote DNS 路径诊断请求");
    auto service = service_.lock();
    auto provider = env_.tpProvider->load();
    // Checked before the request is decoded, so without a provider even a malformed request gets
    // the provider warning.
    if (!provider || !service) {
        KV_EXT_LOG(warning, fnRoute, "Remote DNS 路径诊断失败: Provider 未初始化");
        reply(std::nullopt);
        return;
    }
    std::string error;
    // Decoded before anything is spawned, so a malformed request is answered at once and never
    // reaches the provider.
    auto decoded = json::tryDecode<RemoteDNSRouteDiagnosticRequest>(request, &error);
    if (!decoded) {
        KV_EXT_LOG(error, fnRoute, "Remote DNS 路径诊断请求解码失败: " + error);
        reply(std::nullopt);
        return;
    }
    kv::async::spawn(
        service->executor(),
        [provider, request = std::move(*decoded), reply = std::move(reply)]() -> asio::awaitable<void> {
            std::optional<ByteBuffer> bytes;
            try {
                auto result = co_await provider->runRemoteDNSRouteDiagnostic(request);
                bytes = encodeResult(result, "route");
            } catch (const std::exception& e) {
                KV_EXT_LOG(error, fnRoute, std::string("Remote DNS 路径诊断失败: ") + e.what());
            }
            reply(std::move(bytes));
        }, "remote DNS route diagnostic", extensionLog());
}

}  // namespace kv::ext
