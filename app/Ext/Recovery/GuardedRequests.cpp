/*
 * Asks the extension for its health in at most two guarded calls and folds the replies into one
 * ExtensionHealthStatus. The second call depends on the first, so an extension that never answers
 * costs one 5 s time-out, not two.
 */
#include "app/Ext/Recovery/GuardedRequests.hpp"

namespace kv::app {

using namespace std::chrono_literals;

kv::task::Async<ExtensionHealthStatus> requestHealthStatus(const RecoveryLink& link, kv::task::Scheduler& scheduler,
                                                           kv::task::CancellationToken lifetime) {
    // The pointer is held across both waits, so both questions go to the same proxy even if the
    // link is rebuilt in between.
    auto proxy = link.providerProxy();
    if (!proxy) {
        KV_WARNING(appLog(), "⚠️ [Coordinator] providerProxy 为 nil，健康状态视为不可用");
        co_return ExtensionHealthStatus{};
    }
    using Pair = std::pair<bool, bool>;
    auto health = awaitXPCResponse<Pair>(
        5s, Pair{false, false}, "⚠️ [Coordinator] getHealthStatus 调用超时，假定需要恢复",
        [proxy](std::function<void(Pair)> reply) {
            proxy->getHealthStatus([reply](bool providerExists, bool appConnected) {
                reply({providerExists, appConnected});
            });
        },
        scheduler, lifetime);
    const auto [providerActive, xpcConnected] = co_await health;
    ExtensionHealthStatus status{providerActive, xpcConnected, false};
    // Otherwise the service stays reported as not running, without being asked.
    if (providerActive && xpcConnected) {
        auto running = awaitXPCResponse<bool>(
            5s, false, "⚠️ [Coordinator] isProxyServiceRunning 调用超时",
            [proxy](std::function<void(bool)> reply) { proxy->isProxyServiceRunning(std::move(reply)); }, scheduler,
            lifetime);
        status.proxyServiceRunning = co_await running;
    }
    co_return status;
}

}  // namespace kv::app
