#pragma once
// The one detached spawn: starts a coroutine that nobody awaits, and logs an exception
// that escapes it (with a label naming the work) instead of dropping it.
//
//   kv::async::spawn(strand, acceptLoop(self), "ipc accept loop", ipcLog());
//
// Cancellation (asio's operation_aborted) is an ordinary way for such work to end and is
// logged at debug level; any other escaping exception at error level.

#include "platform/log/Log.hpp"

#include <asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace kv::async {

/// Logs `error` (if any) from detached work named `label`; what spawn() calls on completion.
void reportEscaped(kv::log::Logger& logger, std::string_view label, std::exception_ptr error);

/// co_spawn with a completion that reports an escaping exception to `logger`.
/// `where` is an executor or execution context and `work` an asio::awaitable or a
/// function returning one, as for asio::co_spawn.
template <class Where, class Work>
void spawn(Where&& where, Work&& work, std::string_view label, kv::log::Logger& logger) {
    asio::co_spawn(std::forward<Where>(where), std::forward<Work>(work),
                   [&logger, label = std::string(label)](std::exception_ptr error, auto&&...) {
                       reportEscaped(logger, label, error);
                   });
}

}  // namespace kv::async
