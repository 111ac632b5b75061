#pragma once
// Requests to an extension that may be restarting, asleep or gone: each one races a
// fixed time-out and always completes, once, with the reply or with a fallback. A
// reply after the time-out is dropped; the time-out's warning is logged only when
// the time-out wins. Cancellation does not cut a request short: it ends with its
// reply or its time-out.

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
/// `timeout`.
template <class T>
kv::task::Async<T> awaitXPCResponse(std::chrono::milliseconds timeout, T fallback, std::string timeoutLog,
                                    std::function<void(std::function<void(T)>)> operation,
                                    kv::task::Scheduler& scheduler) {
    auto [wait, replier] = kv::task::expectReply<T>(timeout, {}, scheduler);
    operation([replier](T value) { replier.reply(std::move(value)); });
    auto outcome = co_await wait;
    if (outcome.replied()) co_return std::move(*outcome.value);
    KV_WARNING(appLog(), timeoutLog);
    co_return fallback;
}

/// getHealthStatus:, then isProxyServiceRunning: when the provider and the link are
/// both up; 5 s each. All false without a link.
kv::task::Async<ExtensionHealthStatus> requestHealthStatus(const RecoveryLink& link, kv::task::Scheduler& scheduler);

}  // namespace kv::app
