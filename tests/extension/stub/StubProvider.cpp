/*
 * A tunnel provider that carries no traffic but behaves like a running one. start spawns run,
 * which starts the statistics, publishes the provider, registers one connection and begins the
 * ticks that add byte counts to it. Each tick arms the next timer until stop sets stopped_, which
 * shares mutex_ with ticker_. Diagnostics are answered from the active profile, and each result is
 * also recorded as a DNS runtime event.
 */
#include "tests/extension/stub/StubProvider.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "platform/async/Spawn.hpp"
#include "public/DNSRuntimeHealth.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"


#include <fmt/format.h>

namespace kv::ext {

namespace {
// Each tick adds 1000 bytes in and 100 out, so ten ticks a second show about 10000 and 1000 bytes
// per second.
constexpr auto kTick = std::chrono::milliseconds(100);
}

void StubProvider::record(const std::string& hostname, const std::optional<std::string>& endpoint,
                          DNSRuntimeEventKind kind, DNSRuntimeTransport transport, const std::string& detail) {
    env_.service->recordDNSRuntimeEvent(DNSRuntimeEvent(env_.scheduler.wallNow(), kind, transport, "Kestrelvane",
                                                        hostname.empty() ? std::nullopt : std::optional(hostname),
                                                        endpoint, std::nullopt, 1, 1, detail));
}

void StubProvider::start() {
    // shared_from_this throws unless a shared_ptr already owns the provider.
    kv::async::spawn(env_.executor, [self = shared_from_this()] { return self->run(); }, "stub provider start", extensionLog());
}

void StubProvider::stop() {
    std::shared_ptr<TimerScheduler::Timer> ticker;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Moving leaves ticker_ null, so a second stop has no timer to cancel.
        ticker = std::move(ticker_);
    }
    if (ticker) ticker->cancel();
    std::shared_ptr<TunnelProvider> published = shared_from_this();
    // Clears the slot only if it still holds this provider; one published since then stays.
    env_.tpProvider->compare_exchange_strong(published, nullptr);
}

asio::awaitable<void> StubProvider::run() {
    KV_EXT_LOG(info, "startProxy(options:)", "stub provider starting");
    auto stats = env_.stats;
    co_await stats->startLoggingAsync();
    env_.tpProvider->store(shared_from_this());
    env_.service->enterWakeupToleranceMode();
    running_ = true;
    ProxyConnection connection("stub", "127.0.0.1:9", "127.0.0.1:1080", ProxyConnectionStatus::connecting,
                               env_.scheduler.wallNow(), "stub rule", std::nullopt, "127.0.0.1:9", "127.0.0.1:9",
                               false);
    // Copied before the move below, as the update needs the id afterwards.
    auto id = connection.id;
    co_await stats->addConnectionAsync(std::move(connection), counters_);
    stats->updateConnection(id, ProxyConnectionStatus::connected, std::nullopt, std::nullopt);
    tick();
}

void StubProvider::tick() {
    counters_->addBytesIn(1000);
    counters_->addBytesOut(100);
    // The weak pointer keeps a pending timer from holding the provider alive; once it is gone the
    // chain of ticks ends.
    auto timer = env_.scheduler.after(kTick, [weak = weak_from_this()](bool cancelled) {
        if (auto self = weak.lock(); self && !cancelled) self->tick();
    });
    std::lock_guard lock(mutex_);
    // stop may run after the timer was made but before it is stored. It would find no timer to
    // cancel, so this check cancels it here and the ticking ends.
    if (stopped_) {
        timer->cancel();
        return;
    }
    ticker_ = std::move(timer);
}

asio::awaitable<bool> StubProvider::forceStartProxyService() {
    running_ = true;
    co_return true;
}

asio::awaitable<DNSForwarderSelfCheckResult> StubProvider::runDNSForwarderSelfCheck() {
    DNSForwarderSelfCheckResult result;
    result.timestamp = env_.scheduler.wallNow();
    if (!env_.profiles->proxyProfile()) {
        // Replaces the whole result, including the timestamp set above, so the time is passed in
        // again.
        result = DNSForwarderSelfCheckResult::noActiveProfile(env_.scheduler.wallNow());
    } else {
        result.status = DNSForwarderSelfCheckStatus::warning;
        result.summary = "Remote DNS is disabled";
        result.detail = "The stub provider runs no probes.";
    }
    record("", std::nullopt, DNSRuntimeDiagnosticEventMapper::eventKind(result), DNSRuntimeTransport::udp, result.detail);
    co_return result;
}

asio::awaitable<RemoteDNSRouteDiagnosticResult> StubProvider::runRemoteDNSRouteDiagnostic(
    RemoteDNSRouteDiagnosticRequest request) {
    RemoteDNSRouteDiagnosticResult result;
    if (auto engine = env_.profiles->proxyProfile()) {
        result = engine->diagnoseRemoteDNSRoute(request, env_.scheduler.wallNow());
    } else {
        result = RemoteDNSRouteDiagnosticResult::noActiveProfile(request, env_.scheduler.wallNow());
    }
    record(result.hostname, result.proxyEndpoint, DNSRuntimeDiagnosticEventMapper::eventKind(result),
           DNSRuntimeTransport::tcpConnect, result.detail);
    co_return result;
}

asio::awaitable<std::optional<Error>> StubProvider::setTunnelNetworkSettings(
    std::optional<netext::NETransparentProxyNetworkSettings> settings) {
    KV_EXT_LOG(info, "setTunnelNetworkSettings(_:)",
               fmt::format("stub provider applies {} capture rules", settings ? settings->includedNetworkRules.size() : 0));
    // No error means success to the caller, so a received profile counts as applied although only
    // the number of rules was logged; absent settings log 0.
    co_return std::nullopt;
}

}  // namespace kv::ext
