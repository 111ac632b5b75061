// Captured UDP: DNS queries answered by the provider or handed back to their server, bursts
// from one socket and many sockets at once.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/FileDescriptor.hpp"
#include "platform/async/NameLookup.hpp"
#include "platform/netext/SocketMark.hpp"
#include "tests/platform/netext/CaptureFixture.hpp"

namespace kv::netext {
namespace {

using namespace std::chrono_literals;
using testing::captureRule;
using testing::captureSettings;

// Each server address goes through the whole path: dig runs inside the namespace, the rule turns
// its query into a UDP flow, the handler answers on that flow, and dig must print the made-up
// address. The flow's recorded endpoint and path then show that the capture reported the right
// server and program.
TEST_F(CaptureTest, DnsQueriesReachTheProviderAndItsAnswersReachDig) {
    provider_->udpHandler = [](const std::shared_ptr<NEAppProxyUDPFlow>& flow) {
        // co_spawn is given the lambda itself, not the awaitable from calling it, so it keeps the
        // captured flow alive for as long as the coroutine runs. With detached, an exception from
        // a failed open or write just ends the coroutine.
        asio::co_spawn(
            flow->executor(),
            [flow]() -> asio::awaitable<void> {
                co_await flow->open(asio::use_awaitable);
                for (;;) {
                    auto [ec, datagrams] = co_await flow->readDatagrams(testing::useTuple);
                    // An empty read without an error also counts as the end of the flow; without
                    // this check the loop would go on to write an empty batch.
                    if (ec || datagrams.empty()) co_return;
                    std::vector<NEDatagram> answers;
                    for (auto& datagram : datagrams)
                        answers.push_back({testing::dnsAnswer(datagram.data, {10, 9, 8, 7}), datagram.endpoint});
                    // Each answer keeps the endpoint its query was addressed to, so it comes back
                    // as if from that server.
                    co_await flow->writeDatagrams(std::move(answers), asio::use_awaitable);
                }
            },
            asio::detached);
        return true;
    };
    // With 0 as the third argument the rules take queries to both servers below, though neither
    // has the address written in its rule. The later tests pass 32 to pick out one address.
    ASSERT_EQ(start(captureSettings({captureRule("0.0.0.1", "53", 0, NENetworkRuleProtocol::UDP),
                                     captureRule("::1", "53", 0, NENetworkRuleProtocol::UDP)})),
              std::nullopt);
    struct Case {
        std::string server;
        NWHostEndpoint endpoint;
    };
    for (const auto& [server, endpoint] :
         {Case{"10.77.0.99", {"10.77.0.99", "53"}}, Case{"fd77::99", {"fd77::99", "53"}}}) {
        SCOPED_TRACE(server);
        // Flows of the earlier case stay in the list, so the wait below asks for one more than the
        // count taken here, and back() is then this case's flow.
        auto before = provider_->flows().size();
        // dig drops answers that come from another address than the one it asked.
        auto dig = ns_->exec({"dig", "+time=3", "+tries=1", "+short", "@" + server, "example.test", "A"});
        EXPECT_EQ(dig.exitCode, 0) << dig.output;
        // No server holds this address; only the handler puts it into an answer, so seeing it
        // proves that the provider replied.
        EXPECT_EQ(dig.output, "10.9.8.7\n");
        ASSERT_TRUE(provider_->waitForFlows(before + 1));
        auto flow = provider_->flows().back();
        EXPECT_FALSE(flow.tcp);
        EXPECT_EQ(flow.endpoint, endpoint);
        EXPECT_EQ(testing::lastPathComponent(flow.path), "dig");
    }
}

// No handler is set here, so the provider doesn't keep the flow and the query has to travel on to
// the real server. The flow is still recorded, which shows that the capture did see it first.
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

// The extension's own lookups carry its bypass mark, set before their sockets connect: the
// capture never takes them, however many there are. Without it the capture takes each one.
TEST_F(CaptureTest, LookupsThatCarryTheBypassMarkAreNotCaptured) {
    const asio::ip::udp::endpoint server(asio::ip::make_address("10.77.0.2"), 5300);
    thread_->call([&] {
        dnsServers_.push_back(
            std::make_unique<testing::DnsServer>(thread_->io(), server, std::array<std::uint8_t, 4>{10, 5, 5, 5}));
        return 0;
    });
    // A captured lookup is answered by the provider, with another address.
    provider_->udpHandler = [](const std::shared_ptr<NEAppProxyUDPFlow>& flow) {
        asio::co_spawn(
            flow->executor(),
            [flow]() -> asio::awaitable<void> {
                co_await flow->open(asio::use_awaitable);
                auto [ec, datagrams] = co_await flow->readDatagrams(testing::useTuple);
                if (ec) co_return;
                std::vector<NEDatagram> answers;
                for (auto& datagram : datagrams)
                    answers.push_back({testing::dnsAnswer(datagram.data, {10, 9, 8, 7}), datagram.endpoint});
                co_await flow->writeDatagrams(std::move(answers), asio::use_awaitable);
            },
            asio::detached);
        return true;
    };
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.2", "5300", 32, NENetworkRuleProtocol::UDP)})), std::nullopt);

    // The two lookups differ only in the third setting, a hook that gets the socket's descriptor
    // and marks it. Any difference in who answers therefore comes from the mark.
    const async::NameLookup marked(async::NameLookupSettings{{server}, {}, [](int fd) { return markSocket(fd); }});
    const async::NameLookup unmarked(async::NameLookupSettings{{server}});
    /// Looks up `count` distinct names, 100 at a time; how many were answered with each address.
    auto lookUp = [&](const async::NameLookup& names, int count, const std::string& prefix) {
        std::map<std::string, int> answers;
        // Batches bound how many lookups are open at once: a count of 2000 makes 20 rounds of 100,
        // and a count of 10 makes one round of 10.
        for (int from = 0; from < count; from += 100) {
            auto batch = std::make_shared<std::vector<std::string>>();
            std::promise<void> done;
            auto finished = done.get_future();
            thread_->call([&] {
                const int n = std::min(100, count - from);
                // The counter starts at the full batch size before any lookup is started, so it
                // can't reach zero while some are still to be launched.
                auto left = std::make_shared<int>(n);
                // Holds the started lookups until the batch is done. Their callbacks hold this
                // vector in turn, a cycle that the clear() in the last callback breaks.
                auto pending = std::make_shared<std::vector<async::PendingLookup>>();
                for (int i = 0; i < n; ++i)
                    pending->push_back(names.start(
                        thread_->io().get_executor(), prefix + std::to_string(from + i) + ".test",
                        async::AddressFamily::v4, names.deadlineIn(10s),
                        [batch, left, pending, &done](async::NameLookupResult result) {
                            // A failed lookup is recorded under its error text, so it becomes an
                            // extra key in the result and a failing comparison prints the reason.
                            batch->push_back(result.addresses.empty() ? result.error.message()
                                                                      : result.addresses.front().to_string());
                            if (--*left == 0) {
                                pending->clear();
                                done.set_value();
                            }
                        }));
                return 0;
            });
            // The wait is longer than the 10 s deadline of each lookup, so lookups that time out
            // still report and complete the batch.
            EXPECT_EQ(finished.wait_for(30s), std::future_status::ready);
            // An empty call queues behind the callback that fulfilled the promise. Once it
            // returns, that callback has finished with `done`, which is a local of this round and
            // is captured by reference.
            thread_->call([&] { return 0; });
            for (const auto& answer : *batch) ++answers[answer];
        }
        return answers;
    };
    constexpr int kLookups = 2000;
    // The whole map is compared, so a single lookup that failed or was answered by the provider
    // breaks the equality. The marked run has to come first, because the next check needs a flow
    // list that is still empty.
    EXPECT_EQ(lookUp(marked, kLookups, "own"), (std::map<std::string, int>{{"10.5.5.5", kLookups}}));
    EXPECT_TRUE(provider_->flows().empty()) << provider_->flows().size() << " of the marked lookups were captured";
    EXPECT_EQ(lookUp(unmarked, 10, "other"), (std::map<std::string, int>{{"10.9.8.7", 10}}));
    // Ten lookups give ten flows, which shows that the rule does match this server and that the
    // empty list above was due to the mark.
    EXPECT_EQ(provider_->flows().size(), 10u);
}

/// Takes the flows to port 53 and answers every query of a read in one write.

bool answerDnsFlows(const std::shared_ptr<NEAppProxyUDPFlow>& flow) {
    auto remote = flow->initialRemoteEndpoint();
    // Returning false declines the flow, which is then handed back to its own server. The
    // concurrent test relies on this for port 5300.
    if (!remote || remote->port != "53") return false;
    asio::co_spawn(
        flow->executor(),
        [flow]() -> asio::awaitable<void> {
            co_await flow->open(asio::use_awaitable);
            for (;;) {
                auto [ec, datagrams] = co_await flow->readDatagrams(kv::testing::useTuple);
                if (ec || datagrams.empty()) co_return;
                std::vector<NEDatagram> answers;
                // Answers are built in the order the queries were read and go out in one write;
                // the burst test checks that this order survives.
                for (auto& datagram : datagrams)
                    answers.push_back({kv::testing::dnsAnswer(datagram.data, {10, 9, 8, 7}), datagram.endpoint});
                co_await flow->writeDatagrams(std::move(answers), asio::use_awaitable);
            }
        },
        asio::detached);
    return true;
}

// Builds a 30-byte query for the A record of example.test. The id fills the first two bytes, high
// byte first: 1000 becomes 3 and 232. Only the low 16 bits of the id survive.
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
    // The socket is made on the thread to belong to its namespace, and keeps that namespace when
    // the test thread uses it afterwards.
    UniqueFd socket = thread_->call([] { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
    ASSERT_GE(socket.get(), 0);
    // Asks for a 1 MiB receive buffer, since all the queries are sent before the first answer is
    // read and the answers pile up meanwhile.
    int size = 1 << 20;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Turns a lost answer into a failure instead of a hang: recv gives up after 5 s and answerId
    // returns -1, which matches no id.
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
    auto answerId = [&]() -> int {
        ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        // Reverses the split in dnsQuery: bytes 3 and 232 give 3 << 8 | 232 = 1000. Anything
        // shorter than two bytes, or a failed recv, gives -1.
        return n >= 2 ? buffer[0] << 8 | buffer[1] : -1;
    };
    // The first answer sets up the flow's path back; the burst then follows it.
    ASSERT_TRUE(ask(1000));
    ASSERT_EQ(answerId(), 1000);
    constexpr int kBurst = 150;
    for (int id = 0; id < kBurst; ++id) ASSERT_TRUE(ask(id));
    // Expecting the ids in sequence catches loss and reordering alike: if answer 7 went missing, 8
    // would arrive where 7 is expected.
    for (int id = 0; id < kBurst; ++id) ASSERT_EQ(answerId(), id);
}

TEST_F(CaptureTest, ConcurrentDnsQueriesEachGetTheirOwnAnswer) {
    // Answered by the provider (port 53) or handed back to a server (port 5300): every socket
    // gets exactly one answer, carrying the id of its own query.
    provider_->udpHandler = answerDnsFlows;
    thread_->call([&] {
        dnsServers_.push_back(std::make_unique<kv::testing::DnsServer>(
            thread_->io(), asio::ip::udp::endpoint(asio::ip::make_address("10.77.0.2"), 5300),
            std::array<std::uint8_t, 4>{10, 5, 5, 5}));
        return 0;
    });
    ASSERT_EQ(start(captureSettings({captureRule("10.77.0.99", "53", 32, NENetworkRuleProtocol::UDP),
                                     captureRule("10.77.0.2", "5300", 32, NENetworkRuleProtocol::UDP)})),
              std::nullopt);

    // The sockets close at the end of each burst, so every burst starts with 400 new ones.
    constexpr int kSockets = 400;
    // The fault shows in a short window per flow: a few bursts make it likely to show.
    for (int burst = 0; burst < 3; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        // Sockets belong to the namespace they are made in.
        std::vector<UniqueFd> sockets = thread_->call([&] {
            std::vector<UniqueFd> made;
            // Non-blocking, so that the receive loop below can drain a socket until recv fails
            // instead of getting stuck on it.
            for (int i = 0; i < kSockets; ++i)
                made.push_back(UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
            return made;
        });
        const std::vector<std::uint8_t> name = {7,   'e', 'x', 'a', 'm', 'p', 'l', 'e', 4,
                                                't', 'e', 's', 't', 0,   0,   1,   0,   1};
        auto ask = [&](int i) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(i % 2 ? 5300 : 53);
            to.sin_addr.s_addr = htonl(i % 2 ? 0x0a4d0002 : 0x0a4d0063);
            std::vector<std::uint8_t> query = {
                static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
            query.insert(query.end(), name.begin(), name.end());
            return ::sendto(sockets[i].get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to),
                            sizeof to) == static_cast<ssize_t>(query.size());
        };
        for (int i = 0; i < kSockets; ++i) {
            ASSERT_GE(sockets[i].get(), 0);
            ASSERT_TRUE(ask(i));
        }
        // A burst may overflow a receive buffer: unanswered sockets ask again, as resolvers do.
        // An answer carrying another socket's id is the fault this looks for.
        std::vector<int> answers(kSockets, 0);
        int wrong = 0;
        // Counts the sockets whose entry in `answers` is still zero; the loop ends when none are
        // left or the deadline passes.
        int pending = kSockets;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        auto nextRetry = std::chrono::steady_clock::now() + 1s;
        std::vector<pollfd> polls(kSockets);
        while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
            if (std::chrono::steady_clock::now() >= nextRetry) {
                // A repeated query carries the same id, so a late answer to the first one is as
                // valid as an answer to the second.
                for (int i = 0; i < kSockets; ++i)
                    if (answers[i] == 0) ask(i);
                nextRetry = std::chrono::steady_clock::now() + 1s;
            }
            for (int i = 0; i < kSockets; ++i) polls[i] = {sockets[i].get(), POLLIN, 0};
            // The 200 ms limit brings the loop back to the retry and deadline checks even when
            // nothing arrives. A timeout and a failed poll both just start another round.
            if (::poll(polls.data(), polls.size(), 200) <= 0) continue;
            for (int i = 0; i < kSockets; ++i) {
                if (!(polls[i].revents & POLLIN)) continue;
                std::array<std::uint8_t, 512> buffer;
                while (::recv(sockets[i].get(), buffer.data(), buffer.size(), 0) >= 2) {
                    // Only the first answer lowers `pending`; extra ones, which a retry can cause,
                    // are still checked for their id.
                    if (answers[i]++ == 0) --pending;
                    if ((buffer[0] << 8 | buffer[1]) != i) ++wrong;
                }
            }
        }
        EXPECT_EQ(pending, 0) << "sockets without an answer";
        // Checked apart from `pending`, because a misdirected answer counts as an answer too: two
        // sockets that swapped replies would leave pending at 0 and wrong at 2.
        EXPECT_EQ(wrong, 0) << "answers that reached another socket";
    }
}

}  // namespace
}  // namespace kv::netext
