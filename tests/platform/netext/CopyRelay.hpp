/*
 * Joins a handed-back flow's socket to its upstream socket and copies until both directions have
 * ended or one fails. The relay takes the socket out of the flow, puts both sockets in a shared
 * Pair and starts one pump for each direction on the flow's executor. The pump that first meets an
 * error sets the pair's flag and closes both sockets, which also wakes the other pump. The
 * withCopyRelay helpers put this relay into options that have none and leave a relay already given
 * alone.
 */
#pragma once
// The hand-back's relay for the capture layer's own tests, which stand below the extension's
// relay (extension/relay): both directions copied through a buffer, each end passed on as a
// half-close, an error resetting both sides.

#include <array>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/netext/HandBack.hpp"
#include "platform/netext/TunnelHost.hpp"
#include "platform/netext/detail/FlowAccess.hpp"

namespace kv::testing {

class CopyRelay final : public kv::netext::HandBackRelay {
public:
    void relay(std::shared_ptr<kv::netext::NEAppProxyTCPFlow> flow, asio::ip::tcp::socket upstream) override {
        auto executor = flow->executor();
        auto pair = std::make_shared<Pair>(kv::netext::detail::FlowAccess::takeSocket(*flow), std::move(upstream));
        asio::co_spawn(
            executor,
            [pair]() -> asio::awaitable<void> {
                using namespace asio::experimental::awaitable_operators;
                // The && waits for both pumps, so one direction that ends leaves the other
                // running. Pumps return normally on errors, so it is the closing of the sockets
                // that stops the second one.
                co_await (pump(pair, pair->application, pair->upstream) &&
                          pump(pair, pair->upstream, pair->application));
            },
            asio::detached);
    }

private:
    struct Pair {
        Pair(asio::ip::tcp::socket application, asio::ip::tcp::socket upstream)
            : application(std::move(application)), upstream(std::move(upstream)) {}
        asio::ip::tcp::socket application;
        asio::ip::tcp::socket upstream;
        // A plain bool, so it relies on the flow's executor running one pump at a time.
        bool failed = false;
    };

    // The pair is held by value because in and out refer to its sockets and must outlive each
    // wait.
    static asio::awaitable<void> pump(std::shared_ptr<Pair> pair, asio::ip::tcp::socket& in,
                                      asio::ip::tcp::socket& out) {
        // Errors come back as values, not exceptions, since the end of a stream is a normal result
        // here.
        constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
        std::array<char, 64 * 1024> buffer;
        for (;;) {
            auto [readError, n] = co_await in.async_read_some(asio::buffer(buffer), tuple);
            // The other pump may have closed both sockets during the wait; this read's result no
            // longer matters then.
            if (pair->failed) co_return;
            if (readError == asio::error::eof) {
                std::error_code ignored;
                out.shutdown(asio::socket_base::shutdown_send, ignored);
                co_return;
            }
            if (readError) co_return fail(*pair);
            // The whole piece is written before the next read, so a slow receiver holds the sender
            // back and one buffer is enough.
            auto [writeError, written] = co_await asio::async_write(out, asio::buffer(buffer.data(), n), tuple);
            if (writeError || pair->failed) co_return fail(*pair);
        }
    }

    static void fail(Pair& pair) {
        // Only the first failure acts; the second pump finds the flag set.
        if (std::exchange(pair.failed, true)) return;
        for (auto* socket : {&pair.application, &pair.upstream}) {
            std::error_code ignored;
            // Zero linger makes close send a reset and drop unsent data, so it must be set before
            // the close.
            socket->set_option(asio::socket_base::linger(true, 0), ignored);
            socket->close(ignored);
        }
    }
};

/// `options` with the tests' relay where they give none.
inline kv::netext::TunnelHostOptions withCopyRelay(kv::netext::TunnelHostOptions options) {
    if (!options.handBackRelay) options.handBackRelay = std::make_shared<CopyRelay>();
    return options;
}
inline kv::netext::HandBackOptions withCopyRelay(kv::netext::HandBackOptions options) {
    if (!options.relay) options.relay = std::make_shared<CopyRelay>();
    return options;
}

}  // namespace kv::testing
