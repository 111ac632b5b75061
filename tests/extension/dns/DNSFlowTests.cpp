// DNS flows through the memory capture backend: which flows the provider takes, how the
// queries of a taken flow are answered, and how each flow ends.

#include "extension/RemoteDNSTestSupport.hpp"
#include "extension/relay/DirectRelay.hpp"
#include "platform/netext/TunnelHost.hpp"
#include "tests/support/Clocks.hpp"
#include "tests/platform/netext/MemoryCapture.hpp"
#include "platform/proc/ProcessIdentity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

namespace {

using namespace std::chrono_literals;
using kv::ByteBuffer;
using kv::DNSRuntimeEventKind;
using kv::DNSRuntimeTransport;
using kv::testing::dnsQuery;
using kv::testing::readAnswer;
using kv::testing::operator+;
using kv::testing::framed;

// The proxy comes before the rule that names it by p1. With this rule the tests expect an A query
// under managed.test to get a fake address, an AAAA query to get no records, and any other name to
// be forwarded. These strings are built in order at start-up, so the profiles must stay below
// kProxies and kRules.
const std::string kProxies = kv::testing::socksProxyXML("p1", "127.0.0.1", 1080);
const std::string kRules = kv::testing::dnsRuleXML("Via proxy", "<type>Proxy</type>p1", "*.managed.test");
const std::string kRemoteProfile = kv::testing::dnsProfileXML(kv::testing::dnsResolveXML(""), kProxies, kRules);
// Same proxies and rules as kRemoteProfile, so a test that switches between the two changes only
// the DNS settings.
const std::string kLocalProfile =
    kv::testing::dnsProfileXML(kv::testing::dnsResolveXML("", false, false), kProxies, kRules);

// TCP flows wait this long on real time, UDP flows on the world's timers.
constexpr auto kIdle = 300ms;

// Nothing listens here: forwards fail at once.
const asio::ip::address kServer = asio::ip::make_address("127.0.0.86");

// Returns void because ASSERT_ macros leave the function with a plain return. A failed write ends
// this helper only, not the test that called it.
void writeBytes(asio::ip::tcp::socket& socket, const ByteBuffer& bytes) {
    std::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
    ASSERT_FALSE(ec) << ec.message();
}

// Reads one DNS message as TCP carries it: a two-byte length in network order, then that many
// bytes. An error or the end of the stream in either part gives nullopt, so callers check the
// result before they use it.
std::optional<ByteBuffer> readFrame(asio::ip::tcp::socket& socket) {
    std::uint8_t prefix[2];
    std::error_code ec;
    asio::read(socket, asio::buffer(prefix), ec);
    if (ec) return std::nullopt;
    // The shift binds tighter than the or, so the high byte comes first: the prefix 0, 40 gives 40
    // and 1, 4 gives 260.
    ByteBuffer body(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
    asio::read(socket, asio::buffer(body), ec);
    if (ec) return std::nullopt;
    return body;
}

// Each test calls start() with a profile, offers flows through the memory backend and then
// compares both the bytes the application got and the events the provider kept. The host runs on
// the world's context while the test thread blocks on futures and sockets, so anything that
// touches the host's lifetime has to go through that context.
class DNSFlows : public ::testing::Test {
protected:
    void SetUp() override {
        kv::ext::RemoteDNSSettings settings;
        // Short limits keep the failing and idle cases quick: a forward may take one second, and a
        // flow ends after 300 ms without use.
        settings.dnsForwardTimeout = 1s;
        settings.dnsFlowIdleTimeout = kIdle;
        std::error_code ec;
        ownPath_ = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        auto environment = world.environment(ownPath_);
        // The handler must be in the environment before the provider is built from it, otherwise
        // the short limits above would not reach the provider under test.
        environment.dns = std::make_shared<kv::ext::RemoteDNSHandler>(settings);
        provider_ = std::make_shared<kv::testing::EventKeepingProvider>(environment);
        kv::netext::TunnelHostOptions options;
        options.backend = kv::netext::CaptureBackend::memory;
        options.handBackRelay = kv::ext::directRelay(nullptr);
        // A lambda cannot capture a member by value, so a local copy of the pointer is captured.
        // The factory hands the host this same provider, which is how the tests can read the
        // events of the flows the host passes on.
        auto provider = provider_;
        host_ = std::make_unique<kv::netext::TunnelHost>(world.runner.context(), kv::testing::systemClock(), options,
                                                         [provider] { return provider; });
    }
    // Stops the tunnel first and destroys the host afterwards. The wait is bounded and its result
    // unused, so a stop that does not report back within 10 s does not hang the run here.
    void TearDown() override {
        std::promise<void> stopped;
        host_->stopTunnel(kv::netext::NEProviderStopReason::userInitiated, [&] { stopped.set_value(); });
        stopped.get_future().wait_for(10s);
        // The host is destroyed on the executor of the context it was created with, not on the
        // test thread.
        kv::testing::runOn(world.runner.context().get_executor(), [&] { host_.reset(); });
    }

    void start(const std::string& profile) {
        // The profile has to be in place before the tunnel starts. The callback then delivers
        // nullopt for success or the error, and both a late and a failed start fail the test.
        world.setProfile(profile);
        std::promise<std::optional<kv::Error>> started;
        host_->startTunnel({}, [&](std::optional<kv::Error> e) { started.set_value(std::move(e)); });
        auto f = started.get_future();
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(f.get(), std::nullopt);
    }

    struct TCPOffer {
        asio::ip::tcp::socket application;
        bool taken;
    };
    // The decision arrives through a future, and EXPECT_ is used because the function returns a
    // value, which ASSERT_ does not allow. The socket is returned even when the flow is not taken,
    // so callers check taken first.
    TCPOffer offerTCP(std::uint16_t port = 53) {
        auto o = kv::testing::MemoryCapture(*host_).offerTCPFlow({kServer, port}, std::nullopt);
        kv::testing::setReceiveTimeout(o.application, 10s);
        EXPECT_EQ(o.taken.wait_for(10s), std::future_status::ready);
        return {std::move(o.application), o.taken.get()};
    }
    struct UDPOffer {
        std::shared_ptr<kv::testing::MemoryUDPApplication> application;
        bool taken;
    };
    // The first datagram is part of the offer, so it must not be sent again: the provider sees it
    // when it decides, and a taken flow answers it like later queries. Without a token the flow
    // carries no identity of its application.
    UDPOffer offerUDP(std::uint16_t port, ByteBuffer first,
                      std::optional<kv::netext::AuditToken> token = std::nullopt) {
        auto o = kv::testing::MemoryCapture(*host_).offerUDPFlow({asio::ip::address_v4::loopback(), 40053},
                                                                 {kServer, port}, std::move(first), token);
        EXPECT_EQ(o.taken.wait_for(10s), std::future_status::ready);
        return {o.application, o.taken.get()};
    }
    /// The flow was closed towards the application: the end of its stream, no reset.
    static void expectClosed(asio::ip::tcp::socket& socket) {
        // Reads all that is left, so a test must have consumed every expected answer before it
        // calls this; one unread byte fails the check.
        auto end = kv::testing::readToEnd(socket);
        EXPECT_TRUE(end.data.empty());
        EXPECT_EQ(end.end, asio::error::eof) << end.end.message();
    }

    // Declared first and so destroyed last: the provider and the host are built from its
    // environment and context.
    kv::testing::ProviderWorld world;
    std::string ownPath_;
    std::shared_ptr<kv::testing::EventKeepingProvider> provider_;
    std::unique_ptr<kv::netext::TunnelHost> host_;
};

TEST_F(DNSFlows, TcpMessagesAreAnsweredInOrderWhateverTheirSplit) {
    start(kRemoteProfile);
    auto o = offerTCP();
    ASSERT_TRUE(o.taken);
    auto& app = o.application;
    // Without this, Nagle's algorithm could hold back the small writes below and merge the pieces
    // that are meant to arrive separately.
    app.set_option(asio::ip::tcp::no_delay(true));

    // Two messages in one write: two answers, in query order.
    writeBytes(app, framed(dnsQuery(1, "a.managed.test", 1)) + framed(dnsQuery(2, "b.managed.test", 28)));
    auto first = readFrame(app), second = readFrame(app);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(readAnswer(*first)->id, 1);
    EXPECT_TRUE(kv::testing::isFakeAddress(readAnswer(*first)->firstA.value_or("")));
    EXPECT_EQ(readAnswer(*second)->id, 2);
    // Type 28 is AAAA. A managed name has no IPv6 answer here, so the reply has no records, and
    // its event is noData rather than a failure.
    EXPECT_EQ(readAnswer(*second)->ancount, 0);

    // A new profile changes nothing for a flow already taken.
    world.setProfile(kLocalProfile);
    // A message whose prefix and body come in pieces is answered once complete.
    auto third = framed(dnsQuery(3, "c.managed.test", 1));
    // The cuts fall inside the prefix and inside the body: first one byte of the length, then its
    // second byte with five bytes of the message, then the rest.
    writeBytes(app, ByteBuffer(third.begin(), third.begin() + 1));
    writeBytes(app, ByteBuffer(third.begin() + 1, third.begin() + 7));
    writeBytes(app, ByteBuffer(third.begin() + 7, third.end()));
    auto answer = readFrame(app);
    ASSERT_TRUE(answer);
    EXPECT_EQ(readAnswer(*answer)->id, 3);
    EXPECT_TRUE(kv::testing::isFakeAddress(readAnswer(*answer)->firstA.value_or("")));

    // The application closes its side with half a message: closed, no event.
    writeBytes(app, ByteBuffer{0, 40, 1, 2, 3});
    // Only the sending side is shut, so the socket can still read how the flow ends. The prefix
    // announced 40 bytes and three came.
    app.shutdown(asio::socket_base::shutdown_send);
    expectClosed(app);

    auto events = provider_->events();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& event : events) {
        EXPECT_EQ(event.transport, DNSRuntimeTransport::tcp);
        EXPECT_EQ(event.endpoint, "127.0.0.86:53");
        EXPECT_EQ(event.appName, "Unknown");
    }
    EXPECT_EQ(events[0].kind, DNSRuntimeEventKind::fakeIPAssigned);
    EXPECT_EQ(events[1].kind, DNSRuntimeEventKind::noData);
    EXPECT_EQ(events[2].hostname, "c.managed.test");
}

TEST_F(DNSFlows, TcpFlowsThatCannotGoOnAreClosed) {
    start(kRemoteProfile);
    using K = DNSRuntimeEventKind;
    struct Case {
        const char* name;
        ByteBuffer sent;
        std::vector<K> kinds;               // the events of the flow, in order
        std::optional<std::string> detail;  // of the last one, a servFail that closed the flow
    };
    // The second case has two events: one for the forward that failed and one for closing the
    // flow, whose detail is checked. In the third, the prefix promises 16 bytes and three arrive,
    // so the idle time ends it. An idle flow with nothing pending is a normal end and leaves no
    // event.
    const Case cases[] = {
        {"a zero length prefix", ByteBuffer{0, 0, 1, 2}, {K::servFail}, "DNS TCP invalid length prefix; closed flow"},
        {"a 5-byte message whose forward fails",
         framed({1, 2, 3, 4, 5}),
         {K::servFail, K::servFail},
         "DNS TCP response generation failed; closed flow"},
        {"idle with an incomplete message",
         ByteBuffer{0, 16, 1, 2, 3},
         {K::servFail},
         "DNS TCP flow idle with an incomplete message; closed flow"},
        {"idle without a message", ByteBuffer{}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = offerTCP();
        ASSERT_TRUE(o.taken);
        if (!c.sent.empty()) writeBytes(o.application, c.sent);
        expectClosed(o.application);
        // Taken after the end of the stream was seen, when the flow's events are complete. Taking
        // them also empties the list, so the next case starts from none.
        auto events = provider_->takeEvents();
        std::vector<K> kinds;
        for (const auto& e : events) kinds.push_back(e.kind);
        EXPECT_EQ(kinds, c.kinds);
        // The comparison above does not stop the test, so an empty list has to be skipped before
        // back() is called on it.
        if (!c.detail || events.empty()) continue;
        const auto& last = events.back();
        EXPECT_EQ(last.transport, DNSRuntimeTransport::tcp);
        EXPECT_EQ(last.endpoint, "127.0.0.86:53");
        EXPECT_EQ(last.hostname, std::nullopt);
        EXPECT_EQ(last.detail, *c.detail);
    }
}

TEST_F(DNSFlows, UdpQueriesAreAnsweredFromTheirServerUntilTheFlowIsIdle) {
    start(kRemoteProfile);
    auto o = offerUDP(53, dnsQuery(1, "a.managed.test", 1));
    ASSERT_TRUE(o.taken);
    auto answer = o.application->receive(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->endpoint, (kv::netext::NWHostEndpoint{"127.0.0.86", "53"}));
    EXPECT_TRUE(kv::testing::isFakeAddress(readAnswer(answer->data)->firstA.value_or("")));

    // A datagram to another port gets nothing; the next query is answered.
    o.application->send(dnsQuery(2, "b.managed.test", 1), {kServer, 123});
    o.application->send(dnsQuery(3, "c.managed.test", 28), {kServer, 53});
    answer = o.application->receive(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(readAnswer(answer->data)->id, 3);
    EXPECT_EQ(answer->endpoint.port, "53");

    // Queries less than the idle time apart keep the flow, however long it lives.
    for (std::uint16_t id : {4, 5}) {
        // Each step is 200 ms of the 300 ms idle time. Two steps make 400 ms, so the flow survives
        // only if every query starts the idle time anew.
        world.timers.advance(kIdle * 2 / 3);
        o.application->send(dnsQuery(id, "d.managed.test", 28), {kServer, 53});
        answer = o.application->receive(10s);
        ASSERT_TRUE(answer) << "the flow ended while in use";
        EXPECT_EQ(readAnswer(answer->data)->id, id);
    }

    // A burst, in however many reads it comes: the answers keep the queries' order, the
    // datagram to another port still gets none, and a forward that fails gets SERVFAIL.
    o.application->send(dnsQuery(6, "g.managed.test", 1), {kServer, 53});
    o.application->send(dnsQuery(7, "h.managed.test", 1), {kServer, 123});
    o.application->send(dnsQuery(8, "unmanaged.test", 1), {kServer, 53});
    o.application->send(dnsQuery(9, "i.managed.test", 28), {kServer, 53});
    // Id 7 went to port 123 and is missing from the list. Id 8 is no managed name, so it is
    // forwarded to a server where nothing listens and comes back with rcode 2, SERVFAIL, still
    // ahead of id 9.
    for (auto [id, rcode] : {std::pair{6, 0}, {8, 2}, {9, 0}}) {
        answer = o.application->receive(10s);
        ASSERT_TRUE(answer) << id;
        EXPECT_EQ(readAnswer(answer->data)->id, id);
        EXPECT_EQ(readAnswer(answer->data)->rcode(), rcode) << id;
        EXPECT_EQ(answer->endpoint, (kv::netext::NWHostEndpoint{"127.0.0.86", "53"}));
    }

    // Nothing more arrives: the flow ends after its idle time, without an event.
    EXPECT_FALSE(o.application->flowEnded());
    // Time is advanced on every poll, not once, so an idle timer that is armed only after the
    // first step still runs out.
    EXPECT_TRUE(kv::testing::pollUntil([&] {
        world.timers.advance(kIdle);
        return o.application->flowEnded();
    }));
    auto events = provider_->events();
    // Nine queries were sent and the two to port 123 leave no event, which gives seven, in the
    // order of ids 1, 3, 4, 5, 6, 8 and 9.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].transport, DNSRuntimeTransport::udp);
    EXPECT_EQ(events[0].kind, DNSRuntimeEventKind::fakeIPAssigned);
    EXPECT_EQ(events[1].kind, DNSRuntimeEventKind::noData);
    EXPECT_EQ(events[2].kind, DNSRuntimeEventKind::noData);
    EXPECT_EQ(events[3].kind, DNSRuntimeEventKind::noData);
    EXPECT_EQ(events[4].kind, DNSRuntimeEventKind::fakeIPAssigned);
    EXPECT_EQ(events[5].kind, DNSRuntimeEventKind::servFail);
    EXPECT_EQ(events[6].kind, DNSRuntimeEventKind::noData);
}

TEST_F(DNSFlows, WhichFlowsAreTaken) {
    start(kRemoteProfile);
    // The process start time goes with the pid, since a pid alone can be reused by another
    // process.
    const kv::netext::AuditToken own{::getpid(), ::getuid(), kv::proc::processStartTime(::getpid()).value_or(0)};
    EXPECT_FALSE(offerUDP(5353, dnsQuery(1, "a.managed.test", 1)).taken);
    EXPECT_FALSE(offerUDP(53, dnsQuery(1, "a.managed.test", 1), own).taken) << "the extension's own flow";
    EXPECT_TRUE(provider_->events().empty());

    // Remote DNS off and no rule naming a host applied: DNS flows go back, with one skipped
    // event per transport every 10 s.
    world.setProfile(kLocalProfile);
    std::promise<std::optional<kv::Error>> applied;
    // The qualified name calls the base class's version directly, past any override. Empty
    // settings replace those applied at start, and the test waits for the callback so that the
    // offers below are judged by the new state.
    provider_->kv::netext::NETransparentProxyProvider::setTunnelNetworkSettings(
        kv::netext::NETransparentProxyNetworkSettings{},
        [&](std::optional<kv::Error> e) { applied.set_value(std::move(e)); });
    ASSERT_EQ(applied.get_future().get(), std::nullopt);
    EXPECT_FALSE(offerUDP(53, dnsQuery(1, "a.managed.test", 1)).taken);
    EXPECT_FALSE(offerUDP(53, dnsQuery(2, "a.managed.test", 1)).taken);
    EXPECT_FALSE(offerUDP(123, ByteBuffer{1}).taken);
    EXPECT_FALSE(offerTCP().taken);
    EXPECT_FALSE(offerTCP().taken);
    // Five flows were refused but only two events are expected: the second UDP and second TCP flow
    // fall within the 10 s of the first, and the one to port 123 is not a DNS flow.
    auto events = provider_->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, DNSRuntimeEventKind::skipped);
    EXPECT_EQ(events[0].transport, DNSRuntimeTransport::udp);
    EXPECT_EQ(events[0].endpoint, "127.0.0.86:53");
    EXPECT_EQ(events[0].detail, "Remote DNS is disabled; skipped DNS UDP flow");
    EXPECT_EQ(events[1].transport, DNSRuntimeTransport::tcp);
    EXPECT_EQ(events[1].detail, "Remote DNS is disabled; skipped DNS TCP flow");
}

}  // namespace
