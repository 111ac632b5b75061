// The provider's lifecycle and the flow operations, with the memory backend: flows of the
// test's choosing, real loopback sockets for their application ends.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/async/EventLoopThread.hpp"
#include "tests/platform/netext/CopyRelay.hpp"
#include "platform/netext/TunnelHost.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/platform/netext/CaptureTestSupport.hpp"
#include "tests/platform/netext/MemoryCapture.hpp"
#include "tests/support/Servers.hpp"
#include "tests/support/Wait.hpp"

namespace kv::netext {
namespace {

using namespace std::chrono_literals;
using testing::captureRule;
using testing::captureSettings;
using testing::tryAwait;

const AuditToken kToken{4242, 1000, 777};

// The factory returns the same provider_ each time, so the pointer cannot show whether the host
// kept its provider or asked for a new one; created_ counts the factory's calls for that. The
// helpers turn the host's callbacks into blocking calls for the test's thread.
class MemoryHostTest : public ::testing::Test {
protected:
    void SetUp() override { provider_ = std::make_shared<testing::RecordingProvider>(); }
    void TearDown() override {
        onIo([&] { host_.reset(); });
    }

    // Runs `fn` on the event loop and waits for it. The posted lambda refers to the local `task`,
    // which the wait keeps alive. Called from the loop itself it would wait for ever, and an
    // exception from `fn` stays in the future, which is waited for but not read.
    template <class Fn>
    void onIo(Fn fn) {
        std::packaged_task<void()> task(std::move(fn));
        auto done = task.get_future();
        asio::post(io_.context(), [&] { task(); });
        done.wait();
    }

    // The memory backend is set whatever the caller's options say. A test that passes clock_
    // decides itself when the host's time moves; the others run on the system clock.
    void makeHost(TunnelHostOptions options = {}, const kv::Clock& clock = kv::testing::systemClock()) {
        options.backend = CaptureBackend::memory;
        host_ = std::make_unique<TunnelHost>(io_.context(), clock, kv::testing::withCopyRelay(options), [this] {
            ++created_;
            return provider_;
        });
    }

    // Returns the provider's start error, or nothing on success. A start that never completes
    // becomes an error of the domain "test", so callers expecting success fail instead of hanging.
    std::optional<kv::Error> start() {
        std::promise<std::optional<kv::Error>> started;
        host_->startTunnel({}, [&](std::optional<kv::Error> error) { started.set_value(error); });
        auto future = started.get_future();
        auto result = tryAwait(future);
        EXPECT_TRUE(result.has_value()) << "start did not complete";
        return result.value_or(kv::Error{"test", 1, "start timed out"});
    }

    // An ASSERT leaves just the function it stands in: after a time-out here the test is marked as
    // failed, but its body goes on.
    void stop(NEProviderStopReason reason = NEProviderStopReason::userInitiated) {
        std::promise<void> stopped;
        host_->stopTunnel(reason, [&] { stopped.set_value(); });
        ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    }

    // Applies settings as the provider's own code would, outside any start. This works on
    // provider_ even after the host has let go of it, which the lifecycle test uses.
    std::optional<kv::Error> applyThroughProvider(NETransparentProxyNetworkSettings settings) {
        std::promise<std::optional<kv::Error>> applied;
        provider_->setTunnelNetworkSettings(settings,
                                            [&](std::optional<kv::Error> error) { applied.set_value(error); });
        auto future = applied.get_future();
        return tryAwait(future).value_or(kv::Error{"test", 1, "apply timed out"});
    }

    kv::async::EventLoopThread io_;
    kv::testing::ManualClock clock_;  // for a test that moves time by hand
    std::shared_ptr<testing::RecordingProvider> provider_;
    std::unique_ptr<TunnelHost> host_;
    std::atomic<int> created_{0};
};

// Reads until the peer ends the stream. asio reports an orderly end as eof, which is turned into
// no error here; a reset stays an error, and the data read before it is returned as well.
std::pair<std::string, std::error_code> readAll(asio::ip::tcp::socket& socket) {
    std::string data;
    std::error_code ec;
    asio::read(socket, asio::dynamic_buffer(data), ec);
    if (ec == asio::error::eof) ec = {};
    return {data, ec};
}

// A flow's socket may come on a strand or on its loop's own executor; either way the flow runs
// on a strand of that loop.
TEST(FlowExecutor, AFlowRunsOnAStrandOfItsSocketsLoop) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    // The first executor is the loop's own and has to be wrapped in a strand; the second is a
    // strand already. In both cases the strand's inner executor must be the loop's.
    for (auto executor : {asio::any_io_executor(io.get_executor()), asio::any_io_executor(strand)}) {
        NEAppProxyTCPFlow flow(asio::ip::tcp::socket(executor), asio::ip::tcp::endpoint(), NEFlowMetaData{});
        EXPECT_EQ(flow.executor().get_inner_executor(), io.get_executor());
    }
    NEAppProxyTCPFlow onStrand(asio::ip::tcp::socket(strand), asio::ip::tcp::endpoint(), NEFlowMetaData{});
    // A socket that comes on a strand keeps that very strand. A new one around the same loop would
    // pass the check above, but would not keep the flow's work apart from other work on the
    // socket's strand.
    EXPECT_EQ(onStrand.executor(), strand);
}

TEST_F(MemoryHostTest, ProviderLifecycle) {
    auto settings = captureSettings({captureRule("10.0.0.2", "443", 32)});
    provider_->settings = settings;
    std::atomic<int> stoppedCalls{0};
    // The short sleep limit keeps the second sleep below, which nobody completes, from holding up
    // the test.
    makeHost(TunnelHostOptions{.sleepTimeout = 300ms, .stopped = [&] { ++stoppedCalls; }});
    EXPECT_EQ(host_->status(), TunnelStatus::stopped);
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_EQ(host_->status(), TunnelStatus::running);
    EXPECT_EQ(host_->provider(), provider_);
    EXPECT_EQ(host_->currentSettings(), settings);
    auto rules = kv::testing::MemoryCapture(*host_).appliedRules();
    ASSERT_TRUE(rules.has_value());
    // The settings hold a single rule, for one IPv4 address and port 443, so a single TCP entry
    // for IPv4 is compiled from it.
    EXPECT_EQ(rules->tcp4.size(), 1u);
    EXPECT_EQ(start(), std::nullopt) << "starting a running tunnel changes nothing";
    EXPECT_EQ(created_.load(), 1);

    std::promise<std::optional<ByteBuffer>> reply;
    host_->sendProviderMessage(ByteBuffer{'h', 'i'}, [&](std::optional<ByteBuffer> data) { reply.set_value(data); });
    EXPECT_EQ(reply.get_future().get(), (ByteBuffer{'h', 'i', '!'}));

    // Sleep waits for the provider's completion...
    std::promise<void> slept;
    host_->sleep([&] { slept.set_value(); });
    auto sleeping = slept.get_future();
    ASSERT_TRUE(provider_->waitForEvent("sleep"));
    // The event shows that the provider has been asked, so a completion within these 50 ms would
    // be the host not waiting for it. The wait is well below the 300 ms limit, which therefore
    // cannot be what completes the sleep.
    EXPECT_EQ(sleeping.wait_for(50ms), std::future_status::timeout);
    provider_->completeSleep();
    EXPECT_EQ(sleeping.wait_for(5s), std::future_status::ready);
    // ...but not for ever.
    std::promise<void> sleptAgain;
    // completeSleep is not called this time: the host itself completes the sleep once its 300 ms
    // are over. The five seconds are slack for a slow machine.
    host_->sleep([&] { sleptAgain.set_value(); });
    EXPECT_EQ(sleptAgain.get_future().wait_for(5s), std::future_status::ready);
    host_->wake();
    EXPECT_TRUE(provider_->waitForEvent("wake"));

    EXPECT_EQ(stoppedCalls.load(), 0);
    stop(NEProviderStopReason::internalError);
    // The recorded event carries the number of the reason, 17 for internalError.
    EXPECT_TRUE(provider_->waitForEvent("stop 17"));
    EXPECT_EQ(stoppedCalls.load(), 1) << "told before the stop completes, once the capture is gone";
    EXPECT_EQ(host_->status(), TunnelStatus::stopped);
    EXPECT_EQ(host_->provider(), nullptr);
    EXPECT_EQ(host_->currentSettings(), std::nullopt);
    EXPECT_EQ(kv::testing::MemoryCapture(*host_).appliedRules(), std::nullopt);
    // The test still holds the provider that the host has dropped. Applying settings through it
    // must end in an error, not bring the capture back.
    auto late = applyThroughProvider(settings);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->code, 1);  // a stopped provider has no tunnel any more
}

TEST_F(MemoryHostTest, FailedStartKeepsTheProviderForARecovery) {
    provider_->startError = kv::Error{"TransparentProxyProvider", 1, "no profile"};
    makeHost();
    auto error = start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, "TransparentProxyProvider");
    EXPECT_EQ(host_->status(), TunnelStatus::failed);
    // The failed start applied no settings, so there are no rules to capture by.
    EXPECT_EQ(kv::testing::MemoryCapture(*host_).appliedRules(), std::nullopt);

    // The provider applies settings later (its forced start) and receives flows again: the
    // tunnel then runs with it, and a new start keeps it.
    EXPECT_EQ(applyThroughProvider(captureSettings({captureRule("10.0.0.2", "80", 32)})), std::nullopt);
    ASSERT_TRUE(kv::testing::MemoryCapture(*host_).appliedRules().has_value());
    EXPECT_EQ(host_->status(), TunnelStatus::running);
    // No tcpHandler is set, so the provider turns the flow down and `taken` is false. What counts
    // is that the flow was offered to it at all, which the recorded flow confirms.
    auto offer = kv::testing::MemoryCapture(*host_).offerTCPFlow({asio::ip::make_address("10.0.0.2"), 80}, kToken);
    EXPECT_EQ(tryAwait(offer.taken), false);
    ASSERT_TRUE(provider_->waitForFlows(1));
    provider_->startError.reset();
    EXPECT_EQ(start(), std::nullopt);
    // The failed start, the recovery and the second start all used the provider created first.
    EXPECT_EQ(created_.load(), 1);
    stop();

    // A start that fails with nothing applied since is replaced by the next start.
    provider_->startError = kv::Error{"TransparentProxyProvider", 1, "no profile"};
    ASSERT_TRUE(start().has_value());
    EXPECT_EQ(host_->status(), TunnelStatus::failed);
    provider_->startError.reset();
    EXPECT_EQ(start(), std::nullopt);
    // One provider came from the first part of the test. The stop dropped it, so the failing start
    // made the second, and the start after that made the third because nothing had been applied in
    // between.
    EXPECT_EQ(created_.load(), 3);
    EXPECT_EQ(host_->status(), TunnelStatus::running);
    stop();
}

TEST_F(MemoryHostTest, TakenTcpFlowIsServedByTheProvider) {
    std::promise<std::string> firstErrors;
    // The handler answers at once with true, meaning the flow is taken, while the coroutine goes
    // on serving it. It is spawned on the flow's own executor, so its steps do not overlap with
    // the flow's other work, and its captured pointer keeps the flow alive.
    provider_->tcpHandler = [&](const std::shared_ptr<NEAppProxyTCPFlow>& flow) {
        asio::co_spawn(
            flow->executor(),
            [flow, &firstErrors]() -> asio::awaitable<void> {
                std::array<std::uint8_t, 8192> buffer;
                // A read before open() must fail with not_connected; the result is checked further
                // down together with the one after closing.
                auto [beforeOpen, none] = co_await flow->readSome(asio::buffer(buffer), testing::useTuple);
                co_await flow->open(asio::use_awaitable);
                std::size_t total = 0;
                // The 300000 bytes take at least 37 reads, since the buffer holds 8192. The loop
                // ends when the application shuts down its sending side.
                for (;;) {
                    auto [ec, n] = co_await flow->readSome(asio::buffer(buffer), testing::useTuple);
                    if (ec || n == 0) break;
                    total += n;
                }
                // This closes the reading half alone: a further read fails with shut_down, while
                // the reply can still be written.
                flow->closeReadWithError();
                auto [afterClose, nothing] = co_await flow->readData(testing::useTuple);
                // Both results are folded into one string, so a mismatch shows the two messages in
                // the test's output.
                firstErrors.set_value(beforeOpen == asio::error::not_connected && afterClose == asio::error::shut_down
                                          ? "ok"
                                          : beforeOpen.message() + " / " + afterClose.message());
                std::string reply = "got " + std::to_string(total);
                co_await flow->writeData(asio::buffer(reply), asio::use_awaitable);
                flow->closeWriteWithError();
            },
            asio::detached);
        return true;
    };
    makeHost();
    ASSERT_EQ(start(), std::nullopt);
    // The IPv6 address is not connected to, because the provider takes the flow; it has to arrive
    // as the recorded flow's host name and port, both as text.
    auto offer = kv::testing::MemoryCapture(*host_).offerTCPFlow({asio::ip::make_address("fd00::5"), 443}, kToken);
    EXPECT_EQ(tryAwait(offer.taken), true);
    std::string upload(300000, 'x');
    asio::write(offer.application, asio::buffer(upload));
    // Without this half-close the provider's read loop would go on waiting, no reply would be
    // written, and readAll would block.
    offer.application.shutdown(asio::socket_base::shutdown_send);
    auto [reply, ec] = readAll(offer.application);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(reply, "got 300000");
    auto errors = firstErrors.get_future();
    EXPECT_EQ(tryAwait(errors), "ok");
    ASSERT_TRUE(provider_->waitForFlows(1));
    auto flow = provider_->flows().front();
    EXPECT_EQ(flow.endpoint, (NWHostEndpoint{"fd00::5", "443"}));
    EXPECT_EQ(flow.token, kToken);
}

TEST_F(MemoryHostTest, ClosingTheWriteHalfEndsOrResetsTheStream) {
    struct Case {
        std::error_code closeError;
        std::error_code seen;
    };
    // Closing without an error must look like a normal end to the application, and closing with
    // connection_aborted like a reset.
    for (const Case& item : {Case{{}, {}}, Case{asio::error::connection_aborted, asio::error::connection_reset}}) {
        const std::error_code closeError = item.closeError;
        SCOPED_TRACE(closeError.message());
        // The error is captured by value because the coroutine runs on the event loop,
        // independently of this loop's variables.
        provider_->tcpHandler = [closeError](const std::shared_ptr<NEAppProxyTCPFlow>& flow) {
            asio::co_spawn(
                flow->executor(),
                [flow, closeError]() -> asio::awaitable<void> {
                    co_await flow->open(asio::use_awaitable);
                    ByteBuffer bye{'b', 'y', 'e'};  // (g++ 12 rejects a braced list inside co_await)
                    co_await flow->writeData(std::move(bye), asio::use_awaitable);
                    flow->closeWriteWithError(closeError);
                },
                asio::detached);
            return true;
        };
        // One host serves both cases. It is made after the first handler is in place; the second
        // round just replaces the handler on the same provider.
        if (!host_) {
            makeHost();
            ASSERT_EQ(start(), std::nullopt);
        }
        auto offer =
            kv::testing::MemoryCapture(*host_).offerTCPFlow({asio::ip::make_address("10.0.0.3"), 80}, std::nullopt);
        auto [data, ec] = readAll(offer.application);
        EXPECT_EQ(ec, item.seen);
        // The data is checked for the orderly end alone: a reset may discard bytes that the
        // application has not read yet.
        if (!closeError) {
            EXPECT_EQ(data, "bye");
        }
    }
}

TEST_F(MemoryHostTest, HandedBackTcpFlowsReachTheirDestination) {
    testing::EchoServer echo(io_.context());
    makeHost(TunnelHostOptions{.connectTimeout = 2000ms});
    ASSERT_EQ(start(), std::nullopt);
    // With no tcpHandler the provider declines, and the host itself then connects the flow to the
    // echo server.
    auto offer = kv::testing::MemoryCapture(*host_).offerTCPFlow(echo.endpoint(), kToken);
    EXPECT_EQ(tryAwait(offer.taken), false);
    std::string payload(200000, 'p');
    asio::write(offer.application, asio::buffer(payload));
    // The end of sending has to travel through the host to the echo server, and the server's end
    // back again; otherwise readAll would not return without an error.
    offer.application.shutdown(asio::socket_base::shutdown_send);
    auto [echoed, ec] = readAll(offer.application);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(echoed.size(), payload.size());
    EXPECT_TRUE(echoed == payload);

    // A destination that refuses: the application's connection is reset.
    asio::ip::tcp::endpoint closed;
    {
        // Port 0 lets the system choose a free port. When the acceptor goes out of scope nobody
        // listens there any more, so a connect to it is refused.
        asio::ip::tcp::acceptor probe(io_.context(), {asio::ip::address_v4::loopback(), 0});
        closed = probe.local_endpoint();
    }
    auto refused = kv::testing::MemoryCapture(*host_).offerTCPFlow(closed, kToken);
    auto [nothing, resetError] = readAll(refused.application);
    EXPECT_EQ(resetError, asio::error::connection_reset);
    // The echo server works on the event loop, so it is closed there, before it goes out of scope
    // with the loop still running.
    onIo([&] { echo.close(); });
}

TEST_F(MemoryHostTest, UdpFlowCarriesDatagramsBothWaysUntilIdle) {
    std::promise<std::vector<std::string>> reads;
    provider_->udpHandler = [&](const std::shared_ptr<NEAppProxyUDPFlow>& flow) {
        asio::co_spawn(
            flow->executor(),
            [flow, &reads]() -> asio::awaitable<void> {
                co_await flow->open(asio::use_awaitable);
                std::vector<std::string> seen;
                for (;;) {
                    auto [ec, datagrams] = co_await flow->readDatagrams(testing::useTuple);
                    if (ec || datagrams.empty()) break;  // ended: idle
                    for (auto& datagram : datagrams) {
                        seen.push_back(std::string(datagram.data.begin(), datagram.data.end()) + "@" +
                                       datagram.endpoint.hostname + ":" + datagram.endpoint.port);
                        std::vector<NEDatagram> answers;
                        // Two answers go out for each datagram: one in the name of the endpoint
                        // asked, one in the name of another. A flow may thus name a sender that
                        // the application never wrote to.
                        answers.push_back({ByteBuffer(1, 'a'), datagram.endpoint});
                        answers.push_back({ByteBuffer(1, 'b'), NWHostEndpoint{"10.0.0.99", "53"}});
                        co_await flow->writeDatagrams(std::move(answers), asio::use_awaitable);
                    }
                }
                reads.set_value(seen);
            },
            asio::detached);
        return true;
    };
    // With the manual clock the 300 ms pass when the test advances it and not by themselves, so
    // the limit can be checked to the millisecond.
    makeHost(TunnelHostOptions{.udpIdleTimeout = 300ms}, clock_);
    ASSERT_EQ(start(), std::nullopt);
    const asio::ip::udp::endpoint source(asio::ip::make_address("10.0.0.1"), 40000);
    const asio::ip::udp::endpoint server(asio::ip::make_address("10.0.0.53"), 53);
    // The datagram given with the offer is not lost to the provider: it is the first one that the
    // flow's read returns.
    auto offer = kv::testing::MemoryCapture(*host_).offerUDPFlow(source, server, ByteBuffer{'q', '1'}, kToken);
    EXPECT_EQ(tryAwait(offer.taken), true);
    auto first = offer.application->receive(5s);
    auto second = offer.application->receive(5s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (NEDatagram{ByteBuffer{'a'}, {"10.0.0.53", "53"}}));
    EXPECT_EQ(*second, (NEDatagram{ByteBuffer{'b'}, {"10.0.0.99", "53"}}));
    // The clock may move once the watch is set. Were it advanced earlier, the watch would start at
    // a later time and all the sums below would shift.
    ASSERT_TRUE(clock_.waitForAlarms(1));  // the idle watch, from the first datagram

    // Traffic 200 ms in: the idle time counts from it.
    clock_.advance(200ms);
    offer.application->send(ByteBuffer{'q', '2'}, {asio::ip::make_address("10.0.0.54"), 5353});
    // Both answers must be in before time moves on: they show that the flow has handled the second
    // datagram while the clock stood at 200 ms.
    ASSERT_TRUE(offer.application->receive(5s) && offer.application->receive(5s));
    // The clock is now at 300 ms, when the first watch goes off. The last traffic was at 200 ms,
    // just 100 ms ago, so the flow lives on and the watch is set again, for 500 ms.
    clock_.advance(100ms);
    ASSERT_TRUE(clock_.waitForAlarms(1)) << "the idle watch was not set again";
    EXPECT_FALSE(offer.application->flowEnded());
    // At 499 ms the flow has been idle for 299 ms, one short of the limit.
    clock_.advance(199ms);
    EXPECT_FALSE(offer.application->flowEnded());
    // At 500 ms the full 300 ms have passed since the last traffic: the provider's read ends and
    // its coroutine hands over what it saw.
    clock_.advance(1ms);

    auto seen = reads.get_future();
    auto result = tryAwait(seen);
    ASSERT_TRUE(result.has_value()) << "the flow did not end when idle";
    EXPECT_EQ(*result, (std::vector<std::string>{"q1@10.0.0.53:53", "q2@10.0.0.54:5353"}));
    EXPECT_TRUE(offer.application->flowEnded());
}

TEST_F(MemoryHostTest, HandedBackUdpFlowsReachTheirServer) {
    asio::ip::udp::socket server(io_.context(), {asio::ip::address_v4::loopback(), 0});
    // The socket is bound already, so a datagram that arrives before this coroutine starts to
    // receive waits in the socket's buffer. One exchange is served, then the coroutine ends.
    asio::co_spawn(
        io_.context(),
        [&server]() -> asio::awaitable<void> {
            std::array<char, 512> buffer;
            asio::ip::udp::endpoint from;
            auto [ec, n] = co_await server.async_receive_from(asio::buffer(buffer), from, testing::useTuple);
            // The temporary string lives until the whole co_await expression is done, so the
            // buffer made from it stays valid during the send.
            if (!ec)
                co_await server.async_send_to(asio::buffer("re:" + std::string(buffer.data(), n)), from,
                                              testing::useTuple);
        },
        asio::detached);
    makeHost();
    ASSERT_EQ(start(), std::nullopt);
    // The provider has no udpHandler and declines, so the host sends the first datagram on to the
    // real server. The source address merely describes the flow; the application's end is the
    // memory object in the offer.
    auto offer = kv::testing::MemoryCapture(*host_).offerUDPFlow({asio::ip::make_address("10.0.0.1"), 40001},
                                                                 server.local_endpoint(), ByteBuffer{'h', 'i'}, kToken);
    EXPECT_EQ(tryAwait(offer.taken), false);
    auto answer = offer.application->receive(5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(std::string(answer->data.begin(), answer->data.end()), "re:hi");
    // The answer must name the server's real endpoint as its sender, as it would if the
    // application had talked to the server directly.
    EXPECT_EQ(answer->endpoint, (NWHostEndpoint{"127.0.0.1", std::to_string(server.local_endpoint().port())}));
    // Closed on the event loop, because the coroutine there uses the same socket by reference.
    onIo([&] { server.close(); });
}

}  // namespace
}  // namespace kv::netext
