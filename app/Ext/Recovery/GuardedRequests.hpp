#pragma once
// Requests to an extension that may be restarting, asleep or gone: each one races a
// fixed time-out and always completes, once, with the reply or with a fallback. A
// reply after the time-out is dropped; the time-out's warning is logged only when
// the time-out wins. Only the token given (the owner's lifetime) cuts a request short.

#include "app/Ext/Recovery/RecoveryLink.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/Recovery/RecoveryState.hpp"
#include "platform/qt/Async.hpp"
#include "platform/qt/Scheduler.hpp"
#include "platform/qt/Task.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <utility>

namespace kv::app {

/// `operation` starts the request and hands its reply (from any thread) to the callback
/// it is given. Resumes on the GUI thread with the reply, or with `fallback` after
/// `timeout`; throws kv::task::CancellationError once `lifetime` is cancelled.
template <class T>
kv::task::Async<T> awaitXPCResponse(std::chrono::milliseconds timeout, T fallback, std::string timeoutLog,
                                    std::function<void(std::function<void(T)>)> operation,
                                    kv::task::Scheduler& scheduler, kv::task::CancellationToken lifetime = {}) {
    kv::task::checkCancellation(lifetime);
    auto [wait, replier] = kv::task::expectReply<T>(timeout, lifetime, scheduler);
    operation([replier = replier](T value) { replier.reply(std::move(value)); });
    auto outcome = co_await wait;
    if (outcome.ending == kv::task::Ending::cancelled) throw kv::task::CancellationError();
    if (outcome.replied()) co_return std::move(*outcome.value);
    KV_WARNING(appLog(), timeoutLog);
    co_return fallback;
}

/// getHealthStatus:, then isProxyServiceRunning: when the provider and the link are
/// both up; 5 s each. All false without a link. Cut short like awaitXPCResponse().
kv::task::Async<ExtensionHealthStatus> requestHealthStatus(const RecoveryLink& link, kv::task::Scheduler& scheduler,
                                                           kv::task::CancellationToken lifetime = {});

}  // namespace kv::app
