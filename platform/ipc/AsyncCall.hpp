#pragma once
// A call awaited from a coroutine, bounded by a time-out.

#include "platform/ipc/XPCConnection.hpp"

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace kv::ipc {

struct CallOutcome {
    std::optional<Values> reply;     // set when the reply came in time
    std::optional<kv::Error> error;  // set when the call failed before its time-out
    bool timedOut() const { return !reply && !error; }
};

/// Sends a call through `proxy`'s connection and resumes on the awaiting
/// coroutine's executor with the first of reply, error and time-out. The
/// proxy's own error handler is not used.
asio::awaitable<CallOutcome> asyncCall(const RemoteProxy& proxy, std::string_view selector, Values arguments,
                                       std::chrono::steady_clock::duration timeout);

}  // namespace kv::ipc
