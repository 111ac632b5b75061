/*
 * Turns a callback-style remote call into one awaited result: the reply and error handlers share
 * one answer callback, and withTimeout resumes the coroutine with what it got.
 */
#include "platform/ipc/AsyncCall.hpp"

#include "platform/async/Timeout.hpp"

namespace kv::ipc {

// The body first runs when awaited, and proxy and selector are held by reference, so what they
// refer to must live until then.
asio::awaitable<CallOutcome> asyncCall(const RemoteProxy& proxy, std::string_view selector, Values arguments,
                                       std::chrono::steady_clock::duration timeout) {
    if (!proxy) co_return CallOutcome{std::nullopt, makeError(ErrorCode::invalid, "no connection")};
    auto connection = proxy.connection();
    // Reply and error are one answer: the first of them (or the time-out) ends the call.
    auto call = [&](std::function<void(CallOutcome)> answer) {
        auto own = connection->remoteObjectProxyWithErrorHandler([answer](const kv::Error& e) {
            answer(CallOutcome{std::nullopt, e});
        });
        own.call(selector, std::move(arguments), [answer](Values v) {
            answer(CallOutcome{std::move(v), std::nullopt});
        });
    };
    auto outcome = co_await kv::async::withTimeout<CallOutcome>(std::move(call), timeout);
    // No value becomes an outcome with neither reply nor error, which timedOut() reads as true.
    co_return outcome.value_or(CallOutcome{});
}

}  // namespace kv::ipc
