// What the hand-back tests share: a server that tells each connection where it came from, the
// namespace's extra addresses and drops, and an application whose connection is handed back.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>

#include "platform/netext/HandBack.hpp"
#include "tests/platform/netext/CopyRelay.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/Servers.hpp"

namespace kv::netext::handback_testing {

/// The port every server of the hand-back tests listens on.
constexpr std::uint16_t kPort = 8080;

/// Answers each connection with the address it came from, then ends it.
inline asio::awaitable<void> tellPeer(asio::ip::tcp::socket socket) {
    std::error_code ec;
    auto peer = socket.remote_endpoint(ec).address().to_string();
    co_await asio::async_write(socket, asio::buffer(peer), asio::use_awaitable);
    socket.shutdown(asio::socket_base::shutdown_send, ec);
}

/// Runs each command (the namespace's addresses and its nft drops); a failure fails the test.
inline void runAll(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& command : commands) {
        auto result = kv::testing::runCommand(command);
        ASSERT_EQ(result.exitCode, 0) << command[3] << ": " << result.output;
    }
}

/// On the namespace's loop: an application at `source` connected to a listener of its own, whose
/// accepted end becomes a flow to `destination` with `meta`, handed back with `options`. Returns
/// the application's end, with reads that time out after 10 s (beyond every bound here).
inline int handBackFrom(kv::testing::NamespaceThread& thread, const std::string& source, const std::string& destination,
                        NEFlowMetaData meta, HandBackOptions options) {
    using asio::ip::make_address;
    int client = thread.call([&] {
        const auto family = make_address(source).is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
        asio::ip::tcp::acceptor acceptor(thread.io(), asio::ip::tcp::endpoint(make_address(source), 0));
        asio::ip::tcp::socket application(thread.io(), family);
        application.bind({make_address(source), 0});
        application.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket accepted(asio::make_strand(thread.io()));
        acceptor.accept(accepted);
        auto flow = std::make_shared<NEAppProxyTCPFlow>(
            std::move(accepted), asio::ip::tcp::endpoint(make_address(destination), kPort), std::move(meta));
        asio::dispatch(flow->executor(),
                       [flow, options] { startTCPHandBack(flow, kv::testing::withCopyRelay(options)); });
        return application.release();
    });
    timeval limit{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return client;
}

}  // namespace kv::netext::handback_testing
