#include "platform/ipc/AsyncCall.hpp"

#include <mutex>

namespace kv::ipc {

namespace {

/// Completes the awaiting coroutine once, with the first outcome.
template <class Handler>
struct Waiter {
    Waiter(Handler h, asio::any_io_executor ex) : handler(std::move(h)), executor(ex), timer(ex) {}

    void complete(CallOutcome outcome, bool fromTimer) {
        std::optional<Handler> taken;
        {
            std::lock_guard lock(mutex);
            if (!handler) return;
            taken.emplace(std::move(*handler));
            handler.reset();
        }
        if (!fromTimer) timer.cancel();
        asio::post(executor, [h = std::move(*taken), outcome = std::move(outcome)]() mutable {
            std::move(h)(std::move(outcome));
        });
    }

    std::mutex mutex;
    std::optional<Handler> handler;
    asio::any_io_executor executor;
    asio::steady_timer timer;
};

}  // namespace

asio::awaitable<CallOutcome> asyncCall(const RemoteProxy& proxy, std::string_view selector, Values arguments,
                                       std::chrono::steady_clock::duration timeout) {
    if (!proxy) co_return CallOutcome{std::nullopt, makeError(ErrorCode::invalid, "no connection")};
    auto executor = co_await asio::this_coro::executor;
    auto connection = proxy.connection();
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(CallOutcome)>(
        [&](auto handler) {
            auto waiter = std::make_shared<Waiter<decltype(handler)>>(std::move(handler), executor);
            // The timer is armed before the call can complete, so cancel() never races async_wait().
            waiter->timer.expires_after(timeout);
            waiter->timer.async_wait([waiter](std::error_code ec) {
                if (!ec) waiter->complete(CallOutcome{}, true);
            });
            auto own = connection->remoteObjectProxyWithErrorHandler(
                [waiter](const kv::Error& e) { waiter->complete(CallOutcome{std::nullopt, e}, false); });
            own.call(selector, std::move(arguments),
                     [waiter](Values v) { waiter->complete(CallOutcome{std::move(v), std::nullopt}, false); });
        },
        asio::use_awaitable);
}

}  // namespace kv::ipc
