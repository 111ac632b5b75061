#pragma once
// Awaiting an operation that reports its end through a callback taking no arguments:
//
//   co_await kv::async::awaitCompletion([&](std::function<void()> done) { stats.stopLogging(done); });
//
// The callback may run on any thread; the awaiting coroutine resumes on its own executor.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace kv::async {

/// Not a coroutine itself: the returned awaitable starts the operation when awaited.
template <class Op>
asio::awaitable<void> awaitCompletion(Op op) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [op = std::move(op)](auto handler) mutable {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            op([h] {
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, std::move(*h));
            });
        },
        asio::use_awaitable);
}

}  // namespace kv::async
