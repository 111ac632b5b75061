#pragma once
// The completion token for awaiting an operation whose error is a value, not an exception:
// `auto [ec, n] = co_await socket.async_read_some(buffer, useTuple);`

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace kv::async {

inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace kv::async
