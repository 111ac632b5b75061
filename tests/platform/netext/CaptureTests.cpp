// Real capture in a network namespace of the test's own: nftables rules, REDIRECT and TPROXY,
// process identity, hand-back.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>

#include "platform/activation/Capabilities.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "platform/netext/NftablesRules.hpp"
#include "platform/netext/SocketMark.hpp"
#include "platform/netext/TunnelHost.hpp"
#include "tests/platform/netext/CaptureTestSupport.hpp"
#include "tests/support/DescriptorLimit.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/Servers.hpp"

namespace kv::netext {
namespace {

using namespace std::chrono_literals;
using testing::captureRule;
using testing::captureSettings;

// Runs a TunnelHost and its servers on a thread inside a network namespace, while the test body
// stays on its own thread. Work that creates sockets for the namespace goes through thread_->call,
// because a socket belongs to the namespace of the thread that makes it. A test usually adds
// servers, sets a handler, calls start, and then produces traffic with ns_->exec or with sockets
// of its own.
class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        ns_ = testing::TestNamespace::create(reason);
        // A skip here keeps the test body from running, but TearDown still runs, which is why it
        // has to cope with an empty thread_.
        if (!ns_) GTEST_SKIP() << reason;
        thread_ = std::make_unique<testing::NamespaceThread>(*ns_);
        ASSERT_TRUE(thread_->ok()) << "cannot enter the test namespace";
        provider_ = std::make_shared<testing::RecordingProvider>();
    }

    void TearDown() override {
        // The host and the servers use the io context of thread_, so they are destroyed on that
        // thread, while it still runs. The thread goes next, and the namespace it was built on
        // goes last.
        if (thread_) thread_->call([&] {
            host_.reset();
            servers_.clear();
            dnsServers_.clear();
            return 0;
        });
        thread_.reset();
        ns_.reset();
    }

    // Returns nullopt on success and otherwise the error, with a timeout turned into an error too,
    // so a test needs just one comparison. Handlers on provider_ have to be set before this call.
    std::optional<kv::Error> start(NETransparentProxyNetworkSettings settings, TunnelHostOptions options = {}) {
        provider_->settings = std::move(settings);
        thread_->call([&] {
            auto provider = provider_;
            // The factory hands out the same provider each time it is called, so records and
            // settings carry over when a test starts the host again.
            host_ = std::make_unique<TunnelHost>(thread_->io(), options, [provider] { return provider; });
            return 0;
        });
        // Shared with the callback: it may still come after the wait has given up.
        auto started = std::make_shared<std::promise<std::optional<kv::Error>>>();
        host_->startTunnel({}, [started](std::optional<kv::Error> error) { started->set_value(error); });
        auto result = started->get_future();
        // Thirty seconds bounds a start that does not complete, so that the test fails instead of
        // hanging.
        if (result.wait_for(30s) != std::future_status::ready) return kv::Error{"test", 1, "start timed out"};
        return result.get();
    }

    // The assertion returns from this helper only, not from the calling test, which goes on after
    // a timeout with a failure recorded.
    void stop() {
        auto stopped = std::make_shared<std::promise<void>>();
        host_->stopTunnel(NEProviderStopReason::userInitiated, [stopped] { stopped->set_value(); });
        ASSERT_EQ(stopped->get_future().wait_for(30s), std::future_status::ready);
    }

    // Servers are kept in the order they are added, and tests use that order: servers_[1] is the
    // second one added. Add them before the traffic that needs them.
    void addHttpServer(const std::string& address, std::uint16_t port) {
        thread_->call([&] {
            servers_.push_back(std::make_unique<testing::HttpEchoServer>(
                thread_->io(), asio::ip::tcp::endpoint(asio::ip::make_address(address), port)));
            return 0;
        });
    }

    std::unique_ptr<testing::TestNamespace> ns_;
    std::unique_ptr<testing::NamespaceThread> thread_;
    std::shared_ptr<testing::RecordingProvider> provider_;
    std::unique_ptr<TunnelHost> host_;
    std::vector<std::unique_ptr<testing::HttpEchoServer>> servers_;
    std::vector<std::unique_ptr<testing::DnsServer>> dnsServers_;
};

// With no tcpHandler set, the provider refuses every flow. The echoed upload therefore shows that
// a refused connection is still carried to the address the application asked for.
TEST_F(CaptureTest, TcpFlowsReachTheProviderAndGoBackToTheirDestination) {
    addHttpServer("10.77.0.2", 8080);
    addHttpServer("10.77.0.2", 9090);
    addHttpServer("fd77::2", 8080);
    // The second rule covers a whole /64, so fd77::2 matches it although the rule names fd77::.
    // The flow is expected to report the address that was dialled, not the rule's.
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.2", "8080", 32), captureRule("fd77::", "8080", 64)})), std::nullopt);

    testing::PatternFile upload(300000);
    struct Case {
        std::string url;
        NWHostEndpoint endpoint;
    };
    for (const auto& [url, endpoint] : {Case{"http://10.77.0.2:8080/", {"10.77.0.2", "8080"}},
                                        Case{"http://[fd77::2]:8080/", {"fd77::2", "8080"}}}) {
        SCOPED_TRACE(url);
        // Records pile up over the loop, so each round waits for one more than it found and then
        // looks at the last record.
        auto before = provider_->flows().size();
        testing::PatternFile download(0);
        // The -g switch stops curl from reading the brackets of the IPv6 URL as a pattern.
        auto curl = ns_->exec({"curl", "-g", "-s", "-S", "--max-time", "10", "--data-binary", "@" + upload.path().string(),
                               "-o", download.path().string(), url});
        ASSERT_EQ(curl.exitCode, 0) << curl.output;
        EXPECT_TRUE(download.contents() == upload.contents()) << "the echoed body differs";
        ASSERT_TRUE(provider_->waitForFlows(before + 1));
        auto flow = provider_->flows().back();
        EXPECT_TRUE(flow.tcp);
        EXPECT_EQ(flow.endpoint, endpoint);
        ASSERT_TRUE(flow.token.has_value());
        // The start time goes with the process id to identify a process, as ids are reused; zero
        // would mean that it was not filled in.
        EXPECT_NE(flow.token->startTime, 0u);
        EXPECT_EQ(testing::lastPathComponent(flow.path), "curl");
    }

    // Not in the settings: straight to the server, never offered.
    auto before = provider_->flows().size();
    auto direct = ns_->exec({"curl", "-s", "-S", "--max-time", "10", "--data-binary", "direct", "http://10.77.0.2:9090/"});
    EXPECT_EQ(direct.exitCode, 0) << direct.output;
    EXPECT_EQ(direct.output, "direct");
    // An unchanged count shows that the flow was not offered. The connection count of the second
    // server, the one on port 9090, shows that the request did arrive there.
    EXPECT_EQ(provider_->flows().size(), before);
    EXPECT_EQ(servers_[1]->connections(), 1u);
}

TEST_F(CaptureTest, TakenTcpFlowsAreServedByTheProvider) {
    provider_->tcpHandler = [](const std::shared_ptr<NEAppProxyTCPFlow>& flow) {
        asio::co_spawn(flow->executor(), [flow]() -> asio::awaitable<void> {
            co_await flow->open(asio::use_awaitable);
            std::string request;
            for (;;) {
                // useTuple delivers the error as a value, so a closed or failed read leaves the
                // loop instead of throwing out of the coroutine.
                auto [ec, data] = co_await flow->readData(testing::useTuple);
                if (ec || data.empty()) break;
                request.append(data.begin(), data.end());
                // The blank line ends a request without a body. Reading on until end of stream
                // would stall, because curl keeps its side open while it waits for the reply.
                if (request.find("\r\n\r\n") != std::string::npos) break;
            }
            // Content-Length is 8, the length of "provider"; the two have to change together.
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nprovider";
            co_await flow->writeData(ByteBuffer(reply.begin(), reply.end()), asio::use_awaitable);
            flow->closeWriteWithError();
            flow->closeReadWithError();
        }, asio::detached);
        return true;
    };
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.99", "80", 32)})), std::nullopt);
    auto curl = ns_->exec({"curl", "-s", "-S", "--max-time", "10", "http://10.77.0.99/"});
    EXPECT_EQ(curl.exitCode, 0) << curl.output;
    EXPECT_EQ(curl.output, "provider");
}

// Flows that are already up must survive when descriptors run out, new ones must fail fast instead
// of waiting, and service must return once descriptors are free again. The host shares this
// process, so lowering the limit here affects it too.
TEST_F(CaptureTest, AtTheDescriptorCeilingNewFlowsAreResetAtOnce) {
    if (testing::LoweredDescriptorLimit::runtimeNeedsDescriptors())
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own at the descriptor ceiling";
    // The provider takes every flow and echoes it until the application closes.
    provider_->tcpHandler = [](const std::shared_ptr<NEAppProxyTCPFlow>& flow) {
        asio::co_spawn(
            flow->executor(),
            [flow]() -> asio::awaitable<void> {
                co_await flow->open(asio::use_awaitable);
                for (;;) {
                    auto [ec, data] = co_await flow->readData(testing::useTuple);
                    if (ec || data.empty()) break;
                    auto [writeError] = co_await flow->writeData(std::move(data), testing::useTuple);
                    if (writeError) break;
                }
                flow->closeWriteWithError();
                flow->closeReadWithError();
            },
            asio::detached);
        return true;
    };
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.99", "80", 32)})), std::nullopt);

    // Every application socket is made first, inside the namespace: connecting needs no descriptor.
    constexpr int kHeld = 4, kExtra = 3, kLater = 2;
    // Sockets are made on the namespace thread and then moved to the test thread, which uses them
    // there: a socket keeps the namespace it was made in.
    auto sockets = [&](int n) {
        return thread_->call([n] {
            std::vector<UniqueFd> made;
            for (int i = 0; i < n; ++i) {
                made.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                // The timeouts turn a stalled connect, send or receive into a failure after ten
                // seconds, so that the test cannot hang.
                timeval limit{10, 0};
                ::setsockopt(made.back().get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                ::setsockopt(made.back().get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            }
            return made;
        });
    };
    auto held = sockets(kHeld), extra = sockets(kExtra), later = sockets(kLater);
    auto connectCaptured = [](const UniqueFd& fd) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(80);
        to.sin_addr.s_addr = htonl(0x0a4d0063);
        return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    };
    auto echoes = [](const UniqueFd& fd) {
        const std::string text = "ping";
        // MSG_NOSIGNAL makes a send on a closed connection return an error; without it SIGPIPE
        // would end the whole test process.
        if (::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) return false;
        std::string back(text.size(), '\0');
        // MSG_WAITALL gathers all four bytes even if the echo arrives in pieces.
        return ::recv(fd.get(), back.data(), back.size(), MSG_WAITALL) == ssize_t(back.size()) && back == text;
    };
    // True if the connection ends in time, by end of stream or by an error. Silence until the
    // timeout gives false, and so does a byte of data.
    auto resetWithin = [](const UniqueFd& fd, int milliseconds) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, milliseconds) != 1) return false;
        char c;
        return ::recv(fd.get(), &c, 1, MSG_DONTWAIT) <= 0;
    };
    for (auto& fd : held) {
        ASSERT_TRUE(connectCaptured(fd));
        // A finished connect shows only that the kernel answered. The echo shows that the provider
        // has opened the flow, so its descriptors are in use before the limit drops.
        ASSERT_TRUE(echoes(fd));
    }

    // Lowered only now, after every socket of the test exists and the held flows are running;
    // earlier, the setup itself would run out of descriptors.
    testing::LoweredDescriptorLimit ceiling;
    if (!ceiling.ok()) GTEST_SKIP() << "cannot lower the descriptor limit";
    for (auto& fd : extra) {
        ASSERT_TRUE(connectCaptured(fd));  // the kernel completes the handshake
        EXPECT_TRUE(resetWithin(fd, 1000)) << "a flow waited in the backlog";
    }
    // Running out of descriptors must not disturb the flows that were already open.
    for (auto& fd : held) EXPECT_TRUE(echoes(fd));
    // Closing the application's end also ends the echo loop of that flow, so descriptors come free
    // on both sides for the two later connections.
    held[0].reset();
    held[1].reset();
    for (auto& fd : later) {
        ASSERT_TRUE(connectCaptured(fd));
        EXPECT_TRUE(echoes(fd));
    }
}

TEST_F(CaptureTest, DnsQueriesReachTheProviderAndItsAnswersReachDig) {
    provider_->udpHandler = [](const std::shared_ptr<NEAppProxyUDPFlow>& flow) {
        asio::co_spawn(flow->executor(), [flow]() -> asio::awaitable<void> {
            co_await flow->open(asio::use_awaitable);
            for (;;) {
                auto [ec, datagrams] = co_await flow->readDatagrams(testing::useTuple);
                // An error or an empty batch ends the coroutine, and with it the copy of flow that
                // it held.
                if (ec || datagrams.empty()) co_return;
                std::vector<NEDatagram> answers;
                for (auto& datagram : datagrams)
                    answers.push_back({testing::dnsAnswer(datagram.data, {10, 9, 8, 7}), datagram.endpoint});
                co_await flow->writeDatagrams(std::move(answers), asio::use_awaitable);
            }
        }, asio::detached);
        return true;
    };
    ASSERT_EQ(start(captureSettings({captureRule("0.0.0.1", "53", 0, NENetworkRuleProtocol::UDP),
                                     captureRule("::1", "53", 0, NENetworkRuleProtocol::UDP)})),
              std::nullopt);
    struct Case {
        std::string server;
        NWHostEndpoint endpoint;
    };
    for (const auto& [server, endpoint] : {Case{"10.77.0.99", {"10.77.0.99", "53"}}, Case{"fd77::99", {"fd77::99", "53"}}}) {
        SCOPED_TRACE(server);
        auto before = provider_->flows().size();
        // dig drops answers that come from another address than the one it asked.
        auto dig = ns_->exec({"dig", "+time=3", "+tries=1", "+short", "@" + server, "example.test", "A"});
        EXPECT_EQ(dig.exitCode, 0) << dig.output;
        // With +short, dig prints just the address and a newline, so an exact comparison also
        // rules out a second answer.
        EXPECT_EQ(dig.output, "10.9.8.7\n");
        ASSERT_TRUE(provider_->waitForFlows(before + 1));
        auto flow = provider_->flows().back();
        EXPECT_FALSE(flow.tcp);
        EXPECT_EQ(flow.endpoint, endpoint);
        EXPECT_EQ(testing::lastPathComponent(flow.path), "dig");
    }
}

TEST_F(CaptureTest, UdpFlowsHandedBackReachTheirServer) {
    thread_->call([&] {
        dnsServers_.push_back(std::make_unique<testing::DnsServer>(
            thread_->io(), asio::ip::udp::endpoint(asio::ip::make_address("10.77.0.2"), 5300),
            std::array<std::uint8_t, 4>{10, 5, 5, 5}));
        return 0;
    });
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.2", "5300", 32, NENetworkRuleProtocol::UDP)})), std::nullopt);
    auto dig = ns_->exec({"dig", "+time=3", "+tries=1", "+short", "-p", "5300", "@10.77.0.2", "example.test", "A"});
    EXPECT_EQ(dig.exitCode, 0) << dig.output;
    EXPECT_EQ(dig.output, "10.5.5.5\n");
    ASSERT_TRUE(provider_->waitForFlows(1));
    EXPECT_EQ(provider_->flows().front().endpoint, (NWHostEndpoint{"10.77.0.2", "5300"}));
}

/// Takes the flows to port 53 and answers every query of a read in one write.
bool answerDnsFlows(const std::shared_ptr<NEAppProxyUDPFlow>& flow) {
    // The decision is made before any work is started on the flow: a missing endpoint or another
    // port returns false and hands the flow back untouched. Ports are text here, so the comparison
    // is with "53".
    auto remote = flow->initialRemoteEndpoint();
    if (!remote || remote->port != "53") return false;
    asio::co_spawn(
        flow->executor(),
        [flow]() -> asio::awaitable<void> {
            // The lambda owns a copy of the shared pointer, which keeps the flow alive after the
            // handler has returned.
            co_await flow->open(asio::use_awaitable);
            for (;;) {
                auto [ec, datagrams] = co_await flow->readDatagrams(kv::testing::useTuple);
                if (ec || datagrams.empty()) co_return;
                std::vector<NEDatagram> answers;
                for (auto& datagram : datagrams)
                    answers.push_back({kv::testing::dnsAnswer(datagram.data, {10, 9, 8, 7}), datagram.endpoint});
                // Answers keep the order of the queries in the batch, and each goes to the
                // endpoint its query came with. The burst test depends on this order.
                co_await flow->writeDatagrams(std::move(answers), asio::use_awaitable);
            }
        },
        asio::detached);
    return true;
}

// Builds a 30-byte query: a 12-byte header with the id in its first two bytes, then the question
// for example.test, type A, class IN. Id 1000 becomes the bytes 3 and 232, and 3 * 256 + 232 gives
// 1000 again on reading. Ids above 65535 would lose their high bits.
std::vector<std::uint8_t> dnsQuery(int id) {
    std::vector<std::uint8_t> query = {static_cast<std::uint8_t>(id >> 8),
                                       static_cast<std::uint8_t>(id),
                                       1,
                                       0,
                                       0,
                                       1,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       7,
                                       'e',
                                       'x',
                                       'a',
                                       'm',
                                       'p',
                                       'l',
                                       'e',
                                       4,
                                       't',
                                       'e',
                                       's',
                                       't',
                                       0,
                                       0,
                                       1,
                                       0,
                                       1};
    return query;
}

TEST_F(CaptureTest, ABurstOfQueriesFromOneSocketIsAnsweredInFullAndInOrder) {
    // More queries at once than one receive or send call takes: each is answered once, in order.
    provider_->udpHandler = answerDnsFlows;
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.99", "53", 32, NENetworkRuleProtocol::UDP)})), std::nullopt);
    // Made on the namespace thread, because the socket has to belong to that namespace; the test
    // thread may use it afterwards.
    UniqueFd socket = thread_->call([] { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
    ASSERT_GE(socket.get(), 0);
    // The whole burst is sent before the first answer is read, so the answers queue up here. The
    // kernel may grant less than the 1 MiB asked for.
    int size = 1 << 20;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // A lost answer makes recv fail after five seconds; answerId then returns -1 and the
    // comparison fails.
    timeval timeout{5, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = htonl(0x0a4d0063);
    auto ask = [&](int id) {
        auto query = dnsQuery(id);
        return ::sendto(socket.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(query.size());
    };
    std::array<std::uint8_t, 512> buffer;
    // Joins the first two bytes, high byte first, into the id. The result -1 for a failed or too
    // short receive cannot match a real id.
    auto answerId = [&]() -> int {
        ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        return n >= 2 ? buffer[0] << 8 | buffer[1] : -1;
    };
    // The first answer sets up the flow's path back; the burst then follows it.
    ASSERT_TRUE(ask(1000));
    ASSERT_EQ(answerId(), 1000);
    constexpr int kBurst = 150;
    for (int id = 0; id < kBurst; ++id) ASSERT_TRUE(ask(id));
    // Reading in order also catches repeats: if query 7 were answered twice, the read that expects
    // 8 would return 7.
    for (int id = 0; id < kBurst; ++id) ASSERT_EQ(answerId(), id);
}

TEST_F(CaptureTest, ConcurrentDnsQueriesEachGetTheirOwnAnswer) {
    // Answered by the provider (port 53) or handed back to a server (port 5300): every socket
    // gets exactly one answer, carrying the id of its own query.
    provider_->udpHandler = answerDnsFlows;
    thread_->call([&] {
        dnsServers_.push_back(std::make_unique<kv::testing::DnsServer>(
            thread_->io(), asio::ip::udp::endpoint(asio::ip::make_address("10.77.0.2"), 5300), std::array<std::uint8_t, 4>{10, 5, 5, 5}));
        return 0;
    });
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.99", "53", 32, NENetworkRuleProtocol::UDP),
                                     captureRule("10.77.0.2", "5300", 32, NENetworkRuleProtocol::UDP)})),
              std::nullopt);

    constexpr int kSockets = 400;
    // The fault shows in a short window per flow: a few bursts make it likely to show.
    for (int burst = 0; burst < 3; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        // Sockets belong to the namespace they are made in.
        std::vector<UniqueFd> sockets = thread_->call([&] {
            std::vector<UniqueFd> made;
            // Non-blocking, because the loop below drains each socket until recv fails; on a
            // blocking socket that last call would hang.
            for (int i = 0; i < kSockets; ++i) made.push_back(UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
            return made;
        });
        // The question part, the same for every query: example.test, type A, class IN. Only the
        // 12-byte header put in front of it differs, by its id.
        const std::vector<std::uint8_t> name = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
        auto ask = [&](int i) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(i % 2 ? 5300 : 53);
            to.sin_addr.s_addr = htonl(i % 2 ? 0x0a4d0002 : 0x0a4d0063);
            // The id is the index of the socket, so an answer shows on its own which socket it
            // belongs to: socket 399 sends the bytes 1 and 143.
            std::vector<std::uint8_t> query = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
            query.insert(query.end(), name.begin(), name.end());
            return ::sendto(sockets[i].get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                   static_cast<ssize_t>(query.size());
        };
        for (int i = 0; i < kSockets; ++i) {
            ASSERT_GE(sockets[i].get(), 0);
            ASSERT_TRUE(ask(i));
        }
        // A burst may overflow a receive buffer: unanswered sockets ask again, as resolvers do.
        // An answer carrying another socket's id is the fault this looks for.
        std::vector<int> answers(kSockets, 0);
        int wrong = 0;
        int pending = kSockets;
        // The loop ends when every socket has an answer or after 15 seconds, whichever comes
        // first; a shortage then shows up in pending.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        auto nextRetry = std::chrono::steady_clock::now() + 1s;
        std::vector<pollfd> polls(kSockets);
        while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
            if (std::chrono::steady_clock::now() >= nextRetry) {
                for (int i = 0; i < kSockets; ++i)
                    if (answers[i] == 0) ask(i);
                nextRetry = std::chrono::steady_clock::now() + 1s;
            }
            for (int i = 0; i < kSockets; ++i) polls[i] = {sockets[i].get(), POLLIN, 0};
            // The wait is short, so that the deadline and the retry time are checked even when
            // nothing arrives.
            if (::poll(polls.data(), polls.size(), 200) <= 0) continue;
            for (int i = 0; i < kSockets; ++i) {
                if (!(polls[i].revents & POLLIN)) continue;
                std::array<std::uint8_t, 512> buffer;
                while (::recv(sockets[i].get(), buffer.data(), buffer.size(), 0) >= 2) {
                    // Only the first answer of a socket lowers pending. Retries can bring more
                    // than one answer, and these must not be counted as other sockets being done.
                    if (answers[i]++ == 0) --pending;
                    // Checked for every datagram, not just the first: a late answer with a foreign
                    // id counts as wrong, while a repeat with the right id does not.
                    if ((buffer[0] << 8 | buffer[1]) != i) ++wrong;
                }
            }
        }
        EXPECT_EQ(pending, 0) << "sockets without an answer";
        EXPECT_EQ(wrong, 0) << "answers that reached another socket";
    }
}

// The same exchange runs twice and differs only in the mark, so the mark alone decides whether the
// provider sees the connection. Without this exemption, connections made by the host's own process
// would come back to it.
TEST_F(CaptureTest, MarkedSocketsAreNotCaptured) {
    addHttpServer("10.77.0.2", 8080);
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.2", "8080", 32)})), std::nullopt);
    const asio::ip::tcp::endpoint server(asio::ip::make_address("10.77.0.2"), 8080);
    testing::NamespaceThread client(*ns_);  // blocking client beside the host's thread
    auto exchange = [&](bool marked) {
        return client.call([&] {
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            if (marked) {
                // markSocket returns an error, so false means success. The mark has to be set
                // before connect, because the capture rules judge the connection from its first
                // packet.
                EXPECT_FALSE(markSocket(socket, asio::ip::tcp::v4()));
            }
            socket.connect(server);
            // Content-Length: 2 matches the body "ok", which the server sends back.
            std::string request = "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok";
            asio::write(socket, asio::buffer(request));
            std::string reply;
            std::error_code ec;
            // Reads until the server closes. End of stream is reported as an error, and ec takes
            // it so that it does not throw.
            asio::read(socket, asio::dynamic_buffer(reply), ec);
            return reply;
        });
    };
    // The blank line before "ok" ensures that the match is the whole body and not the tail of a
    // longer one.
    EXPECT_TRUE(exchange(true).ends_with("\r\n\r\nok"));
    // Checked before the unmarked exchange, which adds a flow.
    EXPECT_EQ(provider_->flows().size(), 0u);
    EXPECT_EQ(servers_[0]->connections(), 1u);

    // The same connection unmarked is captured, and attributed to this process.
    EXPECT_TRUE(exchange(false).ends_with("\r\n\r\nok"));
    ASSERT_TRUE(provider_->waitForFlows(1));
    ASSERT_TRUE(provider_->flows().front().token.has_value());
    // The client is a thread of this test, so the flow has to carry the test's own process id.
    EXPECT_EQ(provider_->flows().front().token->pid, ::getpid());
}

TEST_F(CaptureTest, TableGoesWithStopAndWithTheProcess) {
    // A table left by an extension that did not own it (older run, manual) is replaced at start.
    ASSERT_EQ(ns_->exec({"nft", "add", "table", "inet", "kestrelvane"}).exitCode, 0);
    // The extra chain is a marker: if it is gone after the start, the old table was replaced and
    // not merely added to.
    ASSERT_EQ(ns_->exec({"nft", "add", "chain", "inet", "kestrelvane", "stale"}).exitCode, 0);
    ASSERT_EQ(start(captureSettings({captureRule("0.0.0.1", "53", 0, NENetworkRuleProtocol::UDP)})), std::nullopt);
    auto listing = ns_->exec({"nft", "list", "table", "inet", "kestrelvane"});
    EXPECT_EQ(listing.output.find("chain stale"), std::string::npos);
    // A table with the owner flag belongs to the netlink socket that created it, and the kernel
    // removes it when that socket closes. The second half of this test relies on that.
    EXPECT_NE(listing.output.find("flags owner"), std::string::npos);
    // The table covers the rules only. Captured UDP also needs a policy routing rule, which has to
    // come with the start and go with the stop.
    EXPECT_NE(ns_->exec({"ip", "rule"}).output.find("lookup 27510"), std::string::npos);
    stop();
    EXPECT_FALSE(ns_->hasTable());
    EXPECT_EQ(ns_->exec({"ip", "rule"}).output.find("lookup 27510"), std::string::npos);

    // A process that dies holding the table takes it along.
    int ready[2];
    // The pipe tells the parent when the child has loaded its table; without it the check could
    // run too early.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The exit codes name the step that failed: 1 for entering the namespace, 2 for the rules,
        // 3 for the report. The child leaves through _exit, so it does not run the test
        // framework's cleanup.
        if (!ns_->enter()) ::_exit(1);
        NftablesRules rules({});
        auto compiled = compileCaptureRules(captureSettings({captureRule("10.77.0.2", "80", 32)}));
        CaptureRulesetConfig config;
        config.bypassMark = bypassMark();
        config.tcpPort4 = 4000;
        // Each call returns an error if it fails, so a set value stops the chain. No traffic is
        // sent to the child's rules, so nothing has to listen on port 4000.
        if (rules.removeStale() || rules.load(compiled, config)) ::_exit(2);
        char one = '1';
        if (::write(ready[1], &one, 1) != 1) ::_exit(3);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char signal = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file and a
    // result of 0, not an endless wait.
    ASSERT_EQ(::read(ready[0], &signal, 1), 1) << "the child could not load the table";
    ::close(ready[0]);
    EXPECT_TRUE(ns_->hasTable());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // waitpid has returned by now, so the process is gone and its sockets are closed; checking
    // right after the kill could still find the table.
    EXPECT_FALSE(ns_->hasTable());

    // Started again, the capture comes back.
    auto restarted = std::make_shared<std::promise<std::optional<kv::Error>>>();
    // The host is the one that was stopped above, and provider_ still holds its settings, so the
    // same capture is expected to come back.
    host_->startTunnel({}, [restarted](std::optional<kv::Error> error) { restarted->set_value(error); });
    auto restartResult = restarted->get_future();
    ASSERT_EQ(restartResult.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(restartResult.get(), std::nullopt);
    EXPECT_TRUE(ns_->hasTable());
}

TEST_F(CaptureTest, RemovingAStaleTableBeforeALoadKeepsTheDivertRouting) {
    // A start that failed after the stale cleanup, then a start that loads: the routing of
    // the diverted UDP is in place again with the table.
    auto routed = [&] { return ns_->exec({"ip", "rule"}).output.find("lookup 27510") != std::string::npos; };
    // IPv4 UDP only, which is why config gets just udpPort4. No queries are sent, so the port
    // needs no listener.
    auto compiled = compileCaptureRules(captureSettings({captureRule("0.0.0.0", "53", 0, NENetworkRuleProtocol::UDP)}));
    CaptureRulesetConfig config;
    config.bypassMark = bypassMark();
    config.udpPort4 = 4001;
    // The sequence is remove, load, remove, load on one object. The second load is the point: if
    // the object still believed its routing was in place after the second removal, it would not
    // add it again.
    auto result = thread_->call([&] {
        NftablesRules rules({});
        std::vector<std::optional<kv::Error>> steps;
        steps.push_back(rules.removeStale());
        steps.push_back(rules.load(compiled, config));
        steps.push_back(rules.removeStale());
        steps.push_back(rules.load(compiled, config));
        // Sampled before remove, which takes the routing away again; the caller checks both states
        // afterwards.
        const bool routedAfterReload = routed();
        steps.push_back(rules.remove());
        return std::pair{steps, routedAfterReload};
    });
    // The first removeStale finds an empty namespace, so this also checks that having nothing to
    // remove is not an error.
    for (const auto& step : result.first) EXPECT_EQ(step, std::nullopt);
    EXPECT_TRUE(result.second);
    EXPECT_FALSE(routed());
}

TEST_F(CaptureTest, TheNextExtensionRemovesTheDivertRoutingOfAKilledOne) {
    // The table goes with a killed process; its divert routing (IPv4 and IPv6 rule and route)
    // stays behind until the next extension starts, which removes it before it listens.
    auto leftovers = [&] {
        std::string found;
        // Without a family switch ip shows only IPv4, so both are asked for. An empty result means
        // that neither rule nor route is left in either family.
        for (const char* family : {"-4", "-6"}) {
            found += ns_->exec({"ip", family, "rule", "show", "pref", "27510"}).output;
            found += ns_->exec({"ip", family, "route", "show", "table", "27510"}).output;
        }
        return found;
    };
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!ns_->enter()) ::_exit(1);
        NftablesRules rules({});
        auto compiled =
            compileCaptureRules(captureSettings({captureRule("0.0.0.0", "53", 0, NENetworkRuleProtocol::UDP),
                                                 captureRule("::", "53", 0, NENetworkRuleProtocol::UDP)}));
        CaptureRulesetConfig config;
        config.bypassMark = bypassMark();
        config.udpPort4 = 4001;
        // Both families are loaded, so the dead child leaves an IPv4 and an IPv6 rule and route
        // behind.
        config.udpPort6 = 4002;
        if (rules.removeStale() || rules.load(compiled, config)) ::_exit(2);
        char one = '1';
        if (::write(ready[1], &one, 1) != 1) ::_exit(3);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char signal = 0;
    ASSERT_EQ(::read(ready[0], &signal, 1), 1) << "the child could not load the table";
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(ns_->hasTable());
    const std::string left = leftovers();
    // Confirms that there is something to clean up. Without this check, the final comparison with
    // an empty string could pass for no reason.
    ASSERT_NE(left.find("lookup 27510"), std::string::npos) << left;
    ASSERT_NE(left.find("local default dev lo"), std::string::npos) << left;

    // The extension in the namespace, until it says it listens (it has started no tunnel).
    testing::TempDir dir;
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    // The run directory lies in a temporary one, which keeps this process apart from any other
    // instance on the machine. The string is built before the fork, so the child only has to use
    // it.
    const std::string runDir = "KESTRELVANE_RUN_DIR=" + (dir.path() / "run").string();
    const pid_t extension = ::fork();
    ASSERT_GE(extension, 0);
    if (extension == 0) {
        // dup2 puts the pipe on standard output and standard error without the close-on-exec flag,
        // while the original ends close at the exec.
        if (!ns_->enter() || ::dup2(output[1], 1) < 0 || ::dup2(output[1], 2) < 0) ::_exit(1);
        char* argv[] = {const_cast<char*>(KV_EXT_BINARY), nullptr};
        // The child gets exactly these two variables and nothing from the environment of the test.
        char* envp[] = {const_cast<char*>(runDir.c_str()), const_cast<char*>("KV_EXT_LOG_LEVEL=error"), nullptr};
        ::execve(KV_EXT_BINARY, argv, envp);
        ::_exit(1);
    }
    ::close(output[1]);
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The text is searched for in everything read so far, because one read may end in the middle
    // of the phrase. The loop also ends after 20 seconds, or at end of file if the process dies.
    while (said.find("listening on") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{output[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buffer[512];
        const auto n = ::read(output[0], buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    // Taken while the extension is still running, so the result shows what its start cleaned up
    // and not what its end did.
    const std::string afterStart = leftovers();
    ::kill(extension, SIGKILL);
    ::waitpid(extension, nullptr, 0);
    ::close(output[0]);
    // The assertions wait until the process has been killed and reaped, so a failure does not
    // leave it running.
    ASSERT_NE(said.find("listening on"), std::string::npos) << said;
    EXPECT_EQ(afterStart, "") << said;
}

// The capabilities the supervisor and the systemd unit leave the extension are enough for
// everything it does as root: capture rules and divert routing, transparent, raw and marked
// sockets, an answer socket on a server's port 53, and process identity of another user's
// process. Each step runs in a child that dropped to that set, and names itself on failure.
TEST_F(CaptureTest, TheExtensionsCapabilitiesAreEnough) {
    const auto plan = activation::planCapabilities(activation::extensionCapabilities());
    // A process cannot keep what it does not hold, so a test run with fewer capabilities would
    // fail for reasons that have nothing to do with the set.
    if (plan.keep != activation::extensionCapabilities()) GTEST_SKIP() << "this test does not hold all of the set";

    // Another user's process, started from a fresh program so that its /proc entries are its own.
    int execd[2];
    // Nothing is written to this pipe. The write end closes by itself at a successful exec, and
    // the parent then reads end of file.
    ASSERT_EQ(::pipe2(execd, O_CLOEXEC), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // The order matters: groups and group id go first, because after setuid the process no
        // longer has the right to change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(1);
    }
    ::close(execd[1]);
    char ignored;
    ASSERT_EQ(::read(execd[0], &ignored, 1), 0) << "the other user's process did not start";
    ::close(execd[0]);

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Sends the name of the step and the error text to the parent and ends the child at once,
        // so the first failure is the one reported.
        auto fail = [&](const char* step) {
            std::string text = std::string(step) + ": " + std::strerror(errno);
            [[maybe_unused]] auto written = ::write(report[1], text.data(), text.size());
            ::_exit(1);
        };
        // Entering the namespace comes before the drop, since it needs CAP_SYS_ADMIN, which the
        // next steps take away and then check for.
        if (!ns_->enter()) fail("enter the namespace");
        if (activation::applyCapabilities(plan) != 0) fail("drop capabilities");
        // The call returns 1 while the capability is still in the bounding set, 0 when it is gone
        // and -1 on error; only 0 passes.
        if (::prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0) != 0) fail("CAP_SYS_ADMIN still bounded");
        // Asks for every capability there is, so keep shows all that the child still holds. It has
        // to equal the planned set, neither more nor less.
        if (activation::planCapabilities(~activation::CapabilityMask{0}).keep != plan.keep)
            fail("more capabilities held");

        NftablesRules rules({});
        auto compiled = compileCaptureRules(captureSettings(
            {captureRule("0.0.0.0", "53", 0, NENetworkRuleProtocol::UDP), captureRule("10.77.0.2", "80", 32)}));
        CaptureRulesetConfig config;
        config.bypassMark = bypassMark();
        config.tcpPort4 = 4000;
        config.udpPort4 = 4001;
        if (rules.removeStale() || rules.load(compiled, config)) fail("capture rules and divert routing");

        UniqueFd answer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int on = 1;
        if (::setsockopt(answer.get(), SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0) fail("IP_TRANSPARENT");
        if (markSocket(answer.get())) fail("SO_MARK");
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(53);
        ::inet_pton(AF_INET, "198.51.100.7", &server.sin_addr);
        if (::bind(answer.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            fail("bind a server's port 53");
        UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
        if (!raw) fail("raw socket");

        const std::string proc = "/proc/" + std::to_string(other);
        char target[4096];
        // readlink does not end its result with a zero byte, so the length it returns sets the
        // bounds of the text.
        const auto length = ::readlink((proc + "/exe").c_str(), target, sizeof target);
        if (length <= 0 || !std::string_view(target, static_cast<std::size_t>(length)).ends_with("sleep"))
            fail("read exe");
        DIR* fds = ::opendir((proc + "/fd").c_str());
        if (!fds) fail("list fd");
        ::closedir(fds);
        // Listing the directory and reading the links in it are separate permissions, so both are
        // tried.
        if (::readlink((proc + "/fd/0").c_str(), target, sizeof target) <= 0) fail("read an fd link");

        // The child cleans up by itself, so that this step is tested with the reduced set too; the
        // parent checks the result at the end.
        if (rules.remove()) fail("remove the capture");
        ::_exit(0);
    }
    ::close(report[1]);
    std::string failure;
    char buffer[256];
    // Reads until end of file, which comes when the child exits, as the parent has closed its own
    // write end. The text stays empty if every step succeeded.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        failure.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    // Passes only if the child exited normally with 0; a child ended by a signal fails as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << failure;
    EXPECT_FALSE(ns_->hasTable());
}

TEST_F(CaptureTest, CleanupRemovesWhatADeadExtensionLeft) {
    ASSERT_EQ(ns_->exec({"nft", "add", "table", "inet", "kestrelvane"}).exitCode, 0);
    // Both leftovers are made by hand, with no owner whose end would remove them, so only the
    // cleanup can do it.
    ASSERT_EQ(ns_->exec({"ip", "rule", "add", "fwmark", "0x6b760002", "lookup", "27510", "pref", "27510"}).exitCode, 0);
    // Runs on the namespace thread, so that it works on the rules of the test's namespace and not
    // on those of the machine.
    auto error = thread_->call([] { return cleanupCapture(); });
    EXPECT_EQ(error, std::nullopt);
    EXPECT_FALSE(ns_->hasTable());
    EXPECT_EQ(ns_->exec({"ip", "rule"}).output.find("lookup 27510"), std::string::npos);
}

TEST_F(CaptureTest, PerPortProfilesLoadAsRanges) {
    addHttpServer("10.77.0.2", 40000);
    // Three hosts with 65534 ports each give 196602 single-port rules, which are expected to load
    // as a few ranges.
    std::vector<NENetworkRule> rules;
    for (const char* host : {"10.77.0.2", "10.77.0.3", "fd77::2"})
        for (int port = 1; port <= 65535; ++port)
            if (port != 53) rules.push_back(captureRule(host, std::to_string(port), std::string(host).find(':') != std::string::npos ? 128 : 32));
    // A rule with a host name in place of an address; it is expected to get a set of its own,
    // checked further down.
    rules.push_back(captureRule("printer.lan", "443", 0));
    ASSERT_EQ(start(captureSettings(std::move(rules))), std::nullopt);
    auto set = ns_->exec({"nft", "list", "set", "inet", "kestrelvane", "tcp4"});
    // The host rule brings DNS capture, which fills the gap at port 53.
    EXPECT_NE(set.output.find("10.77.0.2/31 . 1-65535"), std::string::npos) << set.output;
    EXPECT_NE(set.output.find("0.0.0.0-10.77.0.1 . 53"), std::string::npos) << set.output;
    EXPECT_EQ(ns_->exec({"nft", "list", "set", "inet", "kestrelvane", "host0_4"}).exitCode, 0) << "the host's set";
    // Port 40000 lies inside the merged range, so this shows that the ranges really match traffic
    // and do not just load.
    auto curl = ns_->exec({"curl", "-s", "-S", "--max-time", "10", "--data-binary", "high", "http://10.77.0.2:40000/"});
    EXPECT_EQ(curl.output, "high");
    EXPECT_TRUE(provider_->waitForFlows(1));
}

TEST_F(CaptureTest, LongPortListsOnManyAddressesLoadAsPortSetRules) {
    addHttpServer("10.77.0.2", 40001);
    // Too many address-port pairs to list: the capture takes one rule with two sets.
    std::vector<NEPortRange> ranges;
    // Every second port from 39001 to 40199 is listed, so no two are neighbours and the list
    // cannot shrink into one range.
    for (int i = 0; i < 600; ++i) ranges.push_back({static_cast<std::uint16_t>(39001 + 2 * i), static_cast<std::uint16_t>(39001 + 2 * i)});
    auto ports = std::make_shared<const NEPortList>(std::move(ranges));
    auto settings = captureSettings({});
    for (int i = 0; i < 2000; ++i)
        settings.includedNetworkRules.append(
            {captureRule("10.88." + std::to_string(i / 200) + "." + std::to_string(i % 200), "0", 32), std::nullopt, ports});
    // The one address that has a server. Its port 40001 is in the list, as 39001 + 2 * 500.
    settings.includedNetworkRules.append({captureRule("10.77.0.2", "0", 32), std::nullopt, ports});
    ASSERT_EQ(start(std::move(settings)), std::nullopt);
    auto chain = ns_->exec({"nft", "list", "chain", "inet", "kestrelvane", "output_nat"});
    // A set of ports inside the rule itself shows that the compact form was chosen; the listing is
    // cut to 2000 characters to keep a failure message readable.
    EXPECT_NE(chain.output.find("tcp dport { 39001, 39003,"), std::string::npos) << chain.output.substr(0, 2000);
    auto curl = ns_->exec({"curl", "-s", "-S", "--max-time", "10", "--data-binary", "set", "http://10.77.0.2:40001/"});
    EXPECT_EQ(curl.output, "set");
    // The reply alone would also arrive without any capture; the recorded flow shows that the rule
    // matched.
    EXPECT_TRUE(provider_->waitForFlows(1));
}

}  // namespace
}  // namespace kv::netext
