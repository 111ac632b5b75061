// A proxy given by host name: its lookup runs beside every other on the loop, so proxies whose
// names get no DNS answer delay no connection through one whose name is answered. microsocks
// and a DNS server of the test's own, in a network namespace of the test's own.

#include "extension/relay/SOCKS5Client.hpp"

#include "extension/NetTestSupport.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/RelayTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace proxy_by_name {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kv::ext::ProxyConfiguration;
using kv::ext::ProxyRequestDescription;

// The port can be fixed because microsocks listens inside the test's own network namespace, where
// no listener of the host can hold it.
constexpr std::uint16_t kSocksPort = 1080;

// The target is a literal address, so the proxy's host is the one name in the configuration that
// needs DNS.
ProxyConfiguration proxyAt(const std::string& host, std::uint16_t targetPort) {
    ProxyConfiguration config;
    config.proxyHost = host;
    config.proxyPort = kSocksPort;
    config.targetHost = "127.0.0.1";
    config.targetPort = targetPort;
    config.srcAppName = "curl";
    return config;
}

TEST(ProxyByName, BlackHoledProxyNamesDelayNoConnectionThroughAnAnsweredOne) {
    if (!kv::testing::haveProgram("microsocks")) GTEST_SKIP() << "microsocks is needed";
    std::string reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    kv::testing::NamespaceThread thread(*ns);
    ASSERT_TRUE(thread.ok());
    std::unique_ptr<kv::testing::EchoServer> echo;
    std::unique_ptr<kv::testing::NamedDnsServer> dns;
    // Both servers are built on the namespace thread, since a socket belongs to the network
    // namespace of the thread that creates it.
    thread.call([&] {
        echo = std::make_unique<kv::testing::EchoServer>(thread.io());
        dns = std::make_unique<kv::testing::NamedDnsServer>(
            thread.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
            std::multimap<std::string, std::array<std::uint8_t, 4>>{{"socks.trial", {127, 0, 0, 1}}},
            std::set<std::string>{"black1.test", "black2.test", "black3.test", "black4.test"});
        return 0;
    });
    // The child has to enter the namespace too, hence ip netns exec. Its port is visible only in
    // there, so the wait for the listener runs through thread.call.
    kv::testing::BackgroundProcess socks(
        {"ip", "netns", "exec", ns->name(), "microsocks", "-i", "127.0.0.1", "-p", std::to_string(kSocksPort)});
    ASSERT_TRUE(socks.started());
    ASSERT_TRUE(thread.call([] { return kv::testing::waitForListener(kSocksPort); })) << "microsocks is not listening";

    const kv::async::NameLookup names(kv::async::NameLookupSettings{{dns->endpoint()}});
    // Both limits lie well above the 1 s checked at the end, so a connection that had to wait
    // until a hanging attempt ran out of time would miss that bound.
    const kv::ext::SOCKS5Timeouts timeouts{5s, 5s};
    const auto target = echo->port();
    // The completion handlers share ownership of the counter because they can run after the test
    // body has returned. It is atomic because they run on the loop while the test reads it from
    // its own thread.
    auto hanging = std::make_shared<std::atomic<int>>(0);
    thread.call([&] {
        for (const char* name : {"black1.test", "black2.test", "black3.test", "black4.test"}) {
            auto config = proxyAt(name, target);
            auto info = ProxyRequestDescription::make(config, "curl", "");
            ++*hanging;
            // The lambda captures nothing and takes everything by value: a coroutine keeps its
            // parameters in its frame, but captures would die with the lambda at the end of this
            // loop pass.
            auto attempt = [](ProxyConfiguration config, ProxyRequestDescription info, kv::ext::SOCKS5Timeouts timeouts,
                              kv::async::NameLookup names) -> asio::awaitable<void> {
                co_await kv::ext::openSOCKS5Connection(config, info, {}, timeouts, {}, names);
            };
            asio::co_spawn(thread.io(), attempt(config, info, timeouts, names),
                           [hanging](std::exception_ptr) { --*hanging; });
        }
        return 0;
    });
    // One unanswered query shows that the lookups are under way before the clock starts. Waiting
    // for all four would stop a one-at-a-time lookup here, before the timing check could report
    // it.
    ASSERT_TRUE(kv::testing::pollUntil([&] { return dns->unanswered() >= 1; }));

    // Through the proxy by name, to the echo server and back.
    std::promise<std::optional<std::string>> served;
    const auto started = Clock::now();
    thread.call([&] {
        asio::co_spawn(
            thread.io(),
            [&]() -> asio::awaitable<void> {
                auto config = proxyAt("socks.trial", target);
                auto info = ProxyRequestDescription::make(config, "curl", "");
                auto connection = co_await kv::ext::openSOCKS5Connection(config, info, {}, timeouts, {}, names);
                co_await asio::async_write(connection.socket, asio::buffer(std::string("ping")), asio::use_awaitable);
                std::string echoed(4, '\0');
                co_await asio::async_read(connection.socket, asio::buffer(echoed), asio::use_awaitable);
                served.set_value(echoed);
            },
            [&](std::exception_ptr error) {
                // The promise is set once on either path: set_value is the coroutine's last step,
                // so an error means it was not reached. The error text then appears in the
                // comparison with "ping".
                if (error) served.set_value(kv::ext::errorFromException(error).description);
            });
        return 0;
    });
    auto echoed = kv::testing::await(served.get_future());
    const auto took = Clock::now() - started;
    EXPECT_EQ(echoed, "ping");
    EXPECT_LT(took, 1s) << "the proxy's name waited behind the black-holed ones";
    EXPECT_EQ(hanging->load(), 4) << "the black-holed proxies' lookups still wait";
    EXPECT_GE(dns->unanswered(), 4u) << "every black-holed name was asked for";
    thread.call([&] {
        echo.reset();
        dns.reset();
        return 0;
    });
}

}  // namespace
}  // namespace proxy_by_name
