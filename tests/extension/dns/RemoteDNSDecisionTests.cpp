// The decision for one DNS query (fake address, NODATA, SERVFAIL or a forward to dnsmasq on
// loopback) with the event each decision records, and the throttle of skipped events.

#include "extension/RemoteDNSTestSupport.hpp"
#include "extension/dns/DNSEventRecording.hpp"
#include "tests/support/Clocks.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kv::ByteBuffer;
using kv::DNSRuntimeEvent;
using kv::DNSRuntimeEventKind;
using kv::DNSRuntimeTransport;
using kv::testing::dnsQuery;
using kv::testing::readAnswer;

// Rule order matters here. direct.test matches both the Direct rule and the proxy rule, and
// because Direct comes first its query is forwarded. excluded.test matches the proxy rule too, but
// the resolve list takes it out, so it is forwarded with a different reason.
const std::string kManagedProfile = kv::testing::dnsProfileXML(
    kv::testing::dnsResolveXML("excluded.test"), kv::testing::socksProxyXML("p1", "127.0.0.1", 1080),
    kv::testing::dnsRuleXML("Direct first", "<type>Direct</type>", "direct.test") +
        kv::testing::dnsRuleXML("Via proxy", "<type>Proxy</type>p1", "*.managed.test;excluded.test;direct.test") +
        kv::testing::dnsRuleXML("Blocked", "<type>Block</type>", "blocked.test"));
// Only names on the list take part in remote DNS.
const std::string kOnlyFromListProfile = kv::testing::dnsProfileXML(
    kv::testing::dnsResolveXML("listed.test", true), kv::testing::socksProxyXML("p1", "127.0.0.1", 1080),
    kv::testing::dnsRuleXML("All", "<type>Proxy</type>p1", "*.test"));

// gtest builds a new fixture for each test, so a pool filled or an event left over in one test
// does not reach the next. The handler, the provider and the dnsmasq process are shared by the
// queries within one test.
class RemoteDNSDecision : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps gtest from running the test body, so the bodies
        // can use handler_ and provider_ without checking them.
        if (!kv::testing::haveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
        // Each of the four names has its own address, so the address in an answer shows which name
        // dnsmasq was really asked for.
        auto port = kv::testing::startListeningServer(dnsmasq_, [](std::uint16_t p) {
            return kv::testing::dnsmasqArguments(
                "127.0.0.1", p,
                {"/excluded.test/10.9.9.8", "/plain.test/10.9.9.9", "/other.test/10.9.9.7", "/direct.test/10.9.9.6"});
        });
        ASSERT_TRUE(port) << "dnsmasq did not start";
        upstreamPort_ = std::to_string(*port);
        kv::ext::RemoteDNSSettings settings;
        // A short limit, since the dead-port queries may have to wait for an answer that does not
        // come.
        settings.dnsForwardTimeout = 1s;
        handler_ = std::make_shared<kv::ext::RemoteDNSHandler>(settings);
        // Built on world_'s environment, so the addresses handed out while answering can be looked
        // up in world_.resolver afterwards.
        provider_ = std::make_shared<kv::testing::EventKeepingProvider>(world_.environment());
        managed_ = std::make_shared<const kv::ProxyProfileProvider>(kManagedProfile, kv::testing::systemClock());
        onlyFromList_ =
            std::make_shared<const kv::ProxyProfileProvider>(kOnlyFromListProfile, kv::testing::systemClock());
    }

    // Runs the coroutine to its end on io_, so the event is already recorded when this returns and
    // onlyEvent() can be called straight away. Without a port the query goes to dnsmasq; the
    // failure cases pass a dead one. An empty result means there is nothing to send back.
    std::optional<ByteBuffer> resolve(const kv::ProxyProfileProvider& profile, ByteBuffer packet,
                                 DNSRuntimeTransport transport = DNSRuntimeTransport::udp,
                                 std::optional<std::string> port = std::nullopt) {
        kv::netext::NWHostEndpoint endpoint{"127.0.0.1", port.value_or(upstreamPort_)};
        return kv::testing::run(
            io_, handler_->resolveDNSPacket(*provider_, std::move(packet), endpoint, transport, profile, "curl"));
    }
    // Takes the events out of the provider, so it has to be called after each decision or the next
    // count is off. The count is checked with EXPECT because ASSERT cannot be used in a function
    // that returns a value; an empty list then yields a default event instead of reading front()
    // of nothing.
    DNSRuntimeEvent onlyEvent() {
        auto events = provider_->takeEvents();
        EXPECT_EQ(events.size(), 1u) << "one event per decision";
        return events.empty() ? DNSRuntimeEvent() : events.front();
    }

    kv::testing::BackgroundProcess dnsmasq_;
    std::string upstreamPort_;
    // Declared before provider_, which is built from its environment, so the fixture lets go of
    // the provider first.
    kv::testing::ProviderWorld world_;
    asio::io_context io_;
    std::shared_ptr<kv::ext::RemoteDNSHandler> handler_;
    std::shared_ptr<kv::testing::EventKeepingProvider> provider_;
    std::shared_ptr<const kv::ProxyProfileProvider> managed_, onlyFromList_;
};

// Sends one query per table row and checks the answer and its event together, so a reply that is
// right but recorded under the wrong kind or reason still fails.
TEST_F(RemoteDNSDecision, EachQueryGetsItsAnswerAndOneEvent) {
    enum Answer { fakeA, noData, upstream };
    struct Case {
        const char* name;
        const kv::ProxyProfileProvider* profile;
        std::string qname;
        std::uint16_t qtype, qclass;
        DNSRuntimeTransport transport;
        DNSRuntimeEventKind kind;
        std::string detail;  // empty: "Assigned fake IP " and the address
        Answer answer;
        // Left empty where dnsmasq has no record to give, as for MX; the response code and the
        // address are then not checked.
        std::string upstreamAddress = {};
    };
    const auto U = DNSRuntimeTransport::udp;
    const auto T = DNSRuntimeTransport::tcp;
    // Types are 1 for A, 28 for AAAA and 15 for MX; class 1 is IN and 3 is CH. A fake address
    // needs type A and class IN at once, so a managed name asked with AAAA, or with A in class CH,
    // gets NODATA and is not passed upstream.
    const Case cases[] = {
        {"managed A (name kept as received)", managed_.get(), "WWW.Managed.test", 1, 1, U, DNSRuntimeEventKind::fakeIPAssigned, "", fakeA},
        {"managed A over TCP", managed_.get(), "api.managed.test", 1, 1, T, DNSRuntimeEventKind::fakeIPAssigned, "", fakeA},
        {"Block rule target", managed_.get(), "blocked.test", 1, 1, U, DNSRuntimeEventKind::fakeIPAssigned, "", fakeA},
        {"managed AAAA", managed_.get(), "www.managed.test", 28, 1, U, DNSRuntimeEventKind::noData,
         "Managed hostname received non-A query; returned NODATA", noData},
        {"managed A of class CH", managed_.get(), "www.managed.test", 1, 3, T, DNSRuntimeEventKind::noData,
         "Managed hostname received non-A query; returned NODATA", noData},
        {"managed but on the exclusion list", managed_.get(), "excluded.test", 1, 1, U, DNSRuntimeEventKind::forwarded,
         "Excluded by DNS list", upstream, "10.9.9.8"},
        {"only-from-list: listed", onlyFromList_.get(), "listed.test", 1, 1, U, DNSRuntimeEventKind::fakeIPAssigned, "", fakeA},
        {"only-from-list: not listed", onlyFromList_.get(), "other.test", 1, 1, U, DNSRuntimeEventKind::forwarded,
         "Excluded by DNS list", upstream, "10.9.9.7"},
        {"a Direct rule comes first", managed_.get(), "direct.test", 1, 1, U, DNSRuntimeEventKind::forwarded,
         "No proxy/block rule requires fake-IP", upstream, "10.9.9.6"},
        {"unmanaged A", managed_.get(), "plain.test", 1, 1, U, DNSRuntimeEventKind::forwarded,
         "No proxy/block rule requires fake-IP", upstream, "10.9.9.9"},
        {"unmanaged A over TCP", managed_.get(), "plain.test", 1, 1, T, DNSRuntimeEventKind::forwarded,
         "No proxy/block rule requires fake-IP", upstream, "10.9.9.9"},
        {"unmanaged MX", managed_.get(), "plain.test", 15, 1, U, DNSRuntimeEventKind::forwarded,
         "Query type/class is not eligible for fake-IP", upstream},
    };
    // Raised before each use, so the first query carries 0x101 and no two rows share an id. An
    // answer left over from an earlier row would show up as a wrong id.
    std::uint16_t id = 0x100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answerBytes = resolve(*c.profile, dnsQuery(++id, c.qname, c.qtype, c.qclass), c.transport);
        ASSERT_TRUE(answerBytes);
        auto answer = readAnswer(*answerBytes);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->id, id);
        // dnsmasq refuses what it has no data for; that answer is passed on as it is.
        if (c.answer != upstream || !c.upstreamAddress.empty()) {
            EXPECT_EQ(answer->rcode(), 0);
        }
        EXPECT_EQ(answer->qdcount, 1);
        EXPECT_EQ(answer->questionName, c.qname);

        // Also empties the list, so the next row starts from zero events.
        auto event = onlyEvent();
        EXPECT_EQ(event.kind, c.kind);
        EXPECT_EQ(event.transport, c.transport);
        EXPECT_EQ(event.appName, "curl");
        EXPECT_EQ(event.hostname, c.qname);
        // The endpoint is the resolver the query was addressed to, and it is recorded even when
        // the answer was made up locally and nothing was sent there.
        EXPECT_EQ(event.endpoint, "127.0.0.1:" + upstreamPort_);
        EXPECT_EQ(event.qtype, c.qtype);
        EXPECT_EQ(event.qclass, c.qclass);
        switch (c.answer) {
            case fakeA:
                ASSERT_TRUE(answer->firstA);
                EXPECT_TRUE(kv::testing::isFakeAddress(*answer->firstA)) << *answer->firstA;
                // Fake answers carry a TTL of 30 seconds.
                EXPECT_EQ(answer->firstTTL, 30u);
                EXPECT_EQ(event.fakeIP, answer->firstA);
                EXPECT_EQ(event.detail, "Assigned fake IP " + *answer->firstA);
                // The reverse lookup gives the normalized name, while the event above keeps the
                // spelling of the query.
                EXPECT_EQ(world_.resolver->hostname(*answer->firstA), kv::ext::normalizeHostname(c.qname));
                break;
            case noData:
                // NODATA is response code 0 with no answer records, which tells the client that
                // the name exists but has no data of this type.
                EXPECT_EQ(answer->ancount, 0);
                EXPECT_EQ(event.fakeIP, std::nullopt);
                EXPECT_EQ(event.detail, c.detail);
                break;
            case upstream:
                if (!c.upstreamAddress.empty()) {
                    EXPECT_EQ(answer->firstA, c.upstreamAddress);
                }
                EXPECT_EQ(event.fakeIP, std::nullopt);
                EXPECT_EQ(event.detail, c.detail);
                break;
        }
    }

    // The same name keeps its address and records a second event.
    auto first = readAnswer(*resolve(*managed_, dnsQuery(1, "www.managed.test", 1)));
    // Capitals and a trailing dot differ from the first query, so an equal address shows that the
    // pool is keyed by the normalized name.
    auto again = readAnswer(*resolve(*managed_, dnsQuery(2, "WWW.MANAGED.TEST.", 1)));
    EXPECT_EQ(first->firstA, again->firstA);
    EXPECT_EQ(provider_->takeEvents().size(), 2u);
}

// Covers queries that cannot be parsed and an upstream that gives no answer. An unparsable query
// is still forwarded, and SERVFAIL is the result when forwarding fails.
TEST_F(RemoteDNSDecision, MalformedQueriesAndFailedUpstreams) {
    // A compressed question name does not parse: forwarded unchanged, no name in the event.
    ByteBuffer compressed = dnsQuery(0x4242, "", 1);
    // Keeps the 12-byte header, with its id and question count, and drops the question so that a
    // hand-made one can follow.
    compressed.erase(compressed.begin() + 12, compressed.end());
    // 0xC0 0x0C is a compression pointer to offset 12, which is where the pointer itself stands,
    // so following it would loop. Type A and class IN come after it.
    compressed.insert(compressed.end(), {0xC0, 0x0C, 0, 1, 0, 1});
    auto answer = resolve(*managed_, compressed);
    ASSERT_TRUE(answer);
    EXPECT_EQ(readAnswer(*answer)->id, 0x4242);
    auto event = onlyEvent();
    EXPECT_EQ(event.kind, DNSRuntimeEventKind::forwarded);
    EXPECT_EQ(event.detail, "Malformed DNS query forwarded upstream");
    // With no parsed question the name, type and class stay unset, rather than holding zero or an
    // empty string.
    EXPECT_EQ(event.hostname, std::nullopt);
    EXPECT_EQ(event.qtype, std::nullopt);
    EXPECT_EQ(event.qclass, std::nullopt);

    // A managed name longer than 255 bytes on the wire is no name: forwarded, never faked.
    std::string longName;
    // Each label has 63 characters, the longest allowed, so only the total length is wrong. Four
    // labels take 4 * 64 = 256 bytes on the wire, and managed.test with the closing zero adds 14,
    // which makes 270.
    for (int i = 0; i < 4; ++i) longName += std::string(63, 'x') + ".";
    longName += "managed.test";
    answer = resolve(*managed_, dnsQuery(0x4343, longName, 1));
    ASSERT_TRUE(answer);
    // The name would match *.managed.test, so a missing address is the sign that the length check
    // came before the rules.
    EXPECT_EQ(readAnswer(*answer)->firstA, std::nullopt);
    event = onlyEvent();
    EXPECT_EQ(event.kind, DNSRuntimeEventKind::forwarded);
    EXPECT_EQ(event.detail, "Malformed DNS query forwarded upstream");

    // Nobody answers on the port: SERVFAIL that echoes the question, over both transports.
    const std::string deadPort = std::to_string(kv::testing::freeLoopbackPort());
    // The same failure must look the same over UDP and TCP, apart from the transport in the event.
    for (auto transport : {DNSRuntimeTransport::udp, DNSRuntimeTransport::tcp}) {
        SCOPED_TRACE(std::string(kv::rawValue(transport)));
        auto failed = resolve(*managed_, dnsQuery(0x5151, "plain.test", 1), transport, deadPort);
        ASSERT_TRUE(failed);
        auto servFail = readAnswer(*failed);
        EXPECT_EQ(servFail->id, 0x5151);
        // Response code 2 is SERVFAIL. The id and the question are echoed so that the client can
        // match the failure to its query.
        EXPECT_EQ(servFail->rcode(), 2);
        EXPECT_EQ(servFail->questionName, "plain.test");
        event = onlyEvent();
        EXPECT_EQ(event.kind, DNSRuntimeEventKind::servFail);
        EXPECT_EQ(event.transport, transport);
        EXPECT_EQ(event.detail, "Upstream DNS forwarding failed; returned SERVFAIL");
        EXPECT_EQ(event.hostname, "plain.test");
        EXPECT_EQ(event.qtype, 1);
        EXPECT_EQ(event.endpoint, "127.0.0.1:" + deadPort);
    }

    // Too short to answer at all, yet one event.
    EXPECT_EQ(resolve(*managed_, ByteBuffer{1, 2, 3, 4, 5}, DNSRuntimeTransport::udp, deadPort), std::nullopt);
    // Five bytes do not fill the 12-byte header, so no SERVFAIL can be built from them; the
    // failure is still recorded, without a name.
    event = onlyEvent();
    EXPECT_EQ(event.kind, DNSRuntimeEventKind::servFail);
    EXPECT_EQ(event.hostname, std::nullopt);
}

// A full pool must not turn into a forward, since that would send a managed name to the upstream
// resolver.
TEST_F(RemoteDNSDecision, AnExhaustedPoolGivesServFailWhileForwardsGoOn) {
    // Fills the pool through the resolver directly and not with queries, so no events pile up and
    // the onlyEvent() below still sees one.
    for (std::uint32_t i = 0; i < kv::ext::DNSRuntimeResolver::maxHostCount; ++i)
        ASSERT_TRUE(world_.resolver->fakeIP("h" + std::to_string(i) + ".fill")) << i;
    // This name has no address yet, so the query needs a free one and finds none.
    auto answer = readAnswer(*resolve(*managed_, dnsQuery(7, "new.managed.test", 1)));
    EXPECT_EQ(answer->rcode(), 2);
    EXPECT_EQ(answer->questionName, "new.managed.test");
    auto event = onlyEvent();
    EXPECT_EQ(event.kind, DNSRuntimeEventKind::servFail);
    EXPECT_EQ(event.detail, "Fake-IP pool exhausted; returned SERVFAIL");
    EXPECT_EQ(event.hostname, "new.managed.test");
    EXPECT_EQ(event.qtype, 1);
    EXPECT_EQ(event.qclass, 1);

    // Forwarding takes nothing from the pool, so an unmanaged name still gets its real address.
    EXPECT_EQ(readAnswer(*resolve(*managed_, dnsQuery(8, "plain.test", 1)))->firstA, "10.9.9.9");
    EXPECT_EQ(onlyEvent().kind, DNSRuntimeEventKind::forwarded);
}

/// Keeps what the answers teach.
class LearningProvider final : public kv::ext::TransparentProxyProvider {
public:
    using TransparentProxyProvider::TransparentProxyProvider;
    bool learnsHostAddresses() const override { return true; }
    // co_return makes this a coroutine, as the awaitable return type requires. It does not
    // suspend, so the entry is in the list once the caller's await is done.
    asio::awaitable<void> learnHostAddresses(kv::netext::ResolvedAddresses resolved) override {
        learned.push_back(std::move(resolved));
        co_return;
    }
    std::vector<kv::netext::ResolvedAddresses> learned;
};

/// An answer to `query` with one A record for each address.
ByteBuffer answerWith(ByteBuffer query, const std::vector<std::array<std::uint8_t, 4>>& addresses) {
    // These two flag bytes mark the message as a response with recursion desired and available,
    // and response code 0.
    query[2] = 0x81;
    query[3] = 0x80;
    // The low byte of the answer count; the high byte is left as it is, so up to 255 addresses can
    // be counted.
    query[7] = static_cast<std::uint8_t>(addresses.size());
    // Each record points back to the question name at offset 12, then gives type A, class IN, a
    // TTL of 0x0258 = 600 seconds and four address bytes. The records are appended, so the query
    // must end with its question.
    for (const auto& a : addresses)
        query.insert(query.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x02, 0x58, 0, 4, a[0], a[1], a[2], a[3]});
    return query;
}

// Upstream answers teach the addresses of the name asked, for the process that asked; never an
// address of the fake range (all of 198.18.0.0/15), never an error.
TEST(RemoteDNSLearning, AnswersTeachNoFakeAddressAndNoError) {
    kv::testing::ProviderWorld world;
    auto provider = std::make_shared<LearningProvider>(world.environment());
    asio::io_context io;
    const auto query = dnsQuery(0x1234, "a.test", 1);
    const auto parsed = kv::ext::DNSMessage::parseQuery(query);
    // The numbers are arbitrary; they only have to come back unchanged with what is learned.
    const kv::netext::LookupProcess asker{4242, 777};
    // Clears earlier results, feeds in one answer and flattens what was learned into address
    // strings in the order received. The last call's raw entries stay in provider->learned for a
    // check afterwards.
    auto learn = [&](const ByteBuffer& answer) {
        provider->learned.clear();
        kv::testing::run(io, kv::ext::RemoteDNSHandler::learnFromAnswer(*provider, answer, parsed, asker));
        std::vector<std::string> addresses;
        for (const auto& resolved : provider->learned) {
            EXPECT_EQ(resolved.process, asker);
            for (const auto& [address, ttl] : resolved.addresses) addresses.push_back(address.to_string());
        }
        return addresses;
    };
    EXPECT_EQ(learn(answerWith(
                  query, {{198, 18, 0, 5}, {198, 19, 200, 1}, {198, 17, 255, 255}, {198, 20, 0, 1}, {10, 0, 0, 1}})),
              (std::vector<std::string>{"198.17.255.255", "198.20.0.1", "10.0.0.1"}));
    EXPECT_TRUE(learn(answerWith(query, {{198, 19, 0, 1}})).empty()) << "nothing left to learn";
    // A bare header whose last flag byte, 0x85, holds response code 5, REFUSED, in its low four
    // bits.
    EXPECT_TRUE(learn(ByteBuffer{0x12, 0x34, 0x81, 0x85, 0, 0, 0, 0, 0, 0, 0, 0}).empty()) << "a refusal";
    // Stricter than the empty result above: learn() would also return nothing for an entry without
    // addresses, while this shows that the provider was not called at all.
    EXPECT_TRUE(provider->learned.empty());
}

// Within one transport and detail, an event is recorded when at least 10 seconds have passed since
// the last one recorded.
TEST(DNSSkippedEvents, ThrottlePerTransportAndDetail) {
    kv::testing::ManualClock clock{kv::Clock::Monotonic{}, std::chrono::system_clock::now()};
    kv::ext::DNSSkippedEventThrottle throttle(clock);
    const auto start = clock.wallNow();
    // Places the wall clock at an absolute offset from the start. The shift is worked out from the
    // current reading and may be negative, which is how a step can go back in time.
    auto set = [&](double seconds) {
        const auto at =
            start + std::chrono::duration_cast<kv::Clock::Wall::duration>(std::chrono::duration<double>(seconds));
        clock.shiftWall(at - clock.wallNow());
    };
    struct Step {
        double time;
        bool recorded;
    };
    // A steady stream every 5 s, one at 9.9 s, and the clock moving back.
    const Step steps[] = {{0, true}, {5, false}, {9.9, false}, {10, true}, {15, false}, {20, true},
                          {12, false}, {29.9, false}, {30, true}};
    // Skipped events do not restart the wait: 10 is recorded although 9.9 was just asked. Going
    // back from 20 to 12 does not move the mark either; with a mark at 12 the step at 29.9 would
    // be recorded, but it waits for 30.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.time);
        set(step.time);
        EXPECT_EQ(throttle.shouldRecord(DNSRuntimeTransport::udp, "d"), step.recorded);
    }
    // Another transport or another detail is a key of its own.
    EXPECT_TRUE(throttle.shouldRecord(DNSRuntimeTransport::tcp, "d"));
    // The trailing space is enough for a new key, so details are compared exactly.
    EXPECT_TRUE(throttle.shouldRecord(DNSRuntimeTransport::udp, "d "));
    // The clock has not moved since this key was first recorded, so the repeat is held back.
    EXPECT_FALSE(throttle.shouldRecord(DNSRuntimeTransport::tcp, "d"));
}

// The reasons are tried in order: disabled, then local mode, then unavailable. Default settings
// are both disabled and local, so the first text shows which reason wins, and each change below
// uncovers the next.
TEST(DNSSkippedEvents, DetailNamesTheReason) {
    kv::ProxyProfile::DNSSettings settings;
    EXPECT_EQ(kv::ext::skippedDNSEventDetail(settings, "DNS UDP flow"), "Remote DNS is disabled; skipped DNS UDP flow");
    settings.enabled = true;
    EXPECT_EQ(kv::ext::skippedDNSEventDetail(settings, "self-check"), "Remote DNS mode is local; skipped self-check");
    settings.mode = kv::ProxyProfile::DNSSettings::Mode::remote;
    EXPECT_EQ(kv::ext::skippedDNSEventDetail(settings, "DNS TCP flow"), "Remote DNS is unavailable; skipped DNS TCP flow");
}

}  // namespace

namespace {

// The diagnostics where nothing answers: no profile, remote DNS off, a resolver address with
// nothing on port 53 and a profile without a SOCKS5 proxy.
TEST(RemoteDNSDiagnostics, OutcomesWithoutAnyServer) {
    using Status = kv::DNSForwarderSelfCheckStatus;
    // Starts without an active profile, which the first checks rely on; setProfile() comes later.
    kv::testing::ProviderWorld world;
    kv::ext::RemoteDNSSettings settings;
    settings.selfCheckResolverAddress = "127.0.0.86";
    // The .invalid domain is reserved and does not exist in public DNS, so the check cannot
    // succeed by accident.
    settings.selfCheckHostname = "check.invalid";
    settings.diagnosticProbeTimeout = 2s;
    auto handler = std::make_shared<kv::ext::RemoteDNSHandler>(settings);
    auto provider = std::make_shared<kv::testing::EventKeepingProvider>(world.environment());
    asio::io_context io;
    auto selfCheck = [&] { return kv::testing::run(io, handler->runDNSForwarderSelfCheck(*provider)); };
    auto route = [&](kv::RemoteDNSRouteDiagnosticRequest request) {
        return kv::testing::run(io, handler->runRemoteDNSRouteDiagnostic(*provider, std::move(request)));
    };

    auto noProfile = selfCheck();
    EXPECT_EQ(noProfile.status, Status::failed);
    EXPECT_EQ(noProfile.summary, "No active profile");
    EXPECT_TRUE(noProfile.probes.empty());
    auto noRoute = route({"www.shop.test", 443, "Safari", true});
    EXPECT_EQ(noRoute.action, kv::RemoteDNSRouteDiagnosticAction::unavailable);
    EXPECT_EQ(noRoute.status, Status::failed);
    // Both diagnostics ran before the events were taken, so index 0 is the self-check and index 1
    // the route.
    auto events = provider->takeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, DNSRuntimeEventKind::servFail);
    EXPECT_EQ(events[0].transport, DNSRuntimeTransport::udp);
    EXPECT_EQ(events[0].hostname, "check.invalid");
    // Without a profile the self-check ends before its probes, and the event names no resolver.
    EXPECT_EQ(events[0].endpoint, std::nullopt);
    // An unavailable route is an error for the event list (servFail, not skipped).
    EXPECT_EQ(events[1].kind, DNSRuntimeEventKind::servFail);
    EXPECT_EQ(events[1].transport, DNSRuntimeTransport::tcpConnect);
    EXPECT_EQ(events[1].hostname, "www.shop.test");
    // The event does not carry the app named in the request.
    EXPECT_EQ(events[1].appName, "Kestrelvane");

    world.setProfile(kv::testing::dnsProfileXML(kv::testing::dnsResolveXML("", false, false), "",
                                                kv::testing::dnsRuleXML("Block", "<type>Block</type>", "*.test")));
    auto off = selfCheck();
    // Remote DNS being off is a choice in the profile, so the result is a warning and the event
    // counts as skipped, not as a failure.
    EXPECT_EQ(off.status, Status::warning);
    EXPECT_EQ(off.summary, "Remote DNS is disabled");
    EXPECT_EQ(off.detail, "Remote DNS is disabled; skipped self-check");
    events = provider->takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, DNSRuntimeEventKind::skipped);

    // Remote DNS on, no SOCKS5 proxy, nothing on the resolver's port 53.
    world.setProfile(kv::testing::dnsProfileXML(kv::testing::dnsResolveXML(""), "",
                                                kv::testing::dnsRuleXML("Block", "<type>Block</type>", "*.test")));
    auto failed = selfCheck();
    EXPECT_EQ(failed.status, Status::failed);
    EXPECT_EQ(failed.detail, "DNS forwarding and SOCKS5 hostname connect probes all failed.");
    // The probes come in a fixed order: UDP to the resolver, TCP to the resolver, then a connect
    // by hostname through a SOCKS5 proxy.
    ASSERT_EQ(failed.probes.size(), 3u);
    EXPECT_EQ(failed.probes[0].endpoint, "127.0.0.86:53");
    EXPECT_EQ(failed.probes[0].detail, "UDP received no upstream response");
    EXPECT_EQ(failed.probes[1].detail, "TCP received no upstream response");
    // With no proxy there is no address to name, so the profile stands in as the endpoint.
    EXPECT_EQ(failed.probes[2].endpoint, "profile");
    EXPECT_EQ(failed.probes[2].detail, "No SOCKS5 proxy is available for Remote DNS hostname connect");
    events = provider->takeEvents();
    // Three failed probes still make one event, which carries the overall detail and not that of a
    // single probe.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, DNSRuntimeEventKind::servFail);
    EXPECT_EQ(events[0].endpoint, "127.0.0.86:53");
    EXPECT_EQ(events[0].detail, failed.detail);

    // Without the probe flag the rule engine's answer comes back as it is.
    kv::RemoteDNSRouteDiagnosticRequest request{"a.test", 443, std::nullopt, false};
    // route() takes its own copy, so the same request can be put to the rule engine next.
    auto blocked = route(request);
    auto expected = world.profile->diagnoseRemoteDNSRoute(request, blocked.timestamp);
    // The timestamp is evened out so that the comparison is about the decision and not about the
    // time it was made.
    blocked.timestamp = expected.timestamp;
    EXPECT_EQ(blocked, expected);
    // The Block rule matches a.test, and a blocked route is recorded as failClosed. at() throws if
    // no event was recorded, where an index would read past the end.
    EXPECT_EQ(provider->takeEvents().at(0).kind, DNSRuntimeEventKind::failClosed);
}

TEST(RemoteDNSDiagnostics, ForwarderProbeRecords) {
    using T = kv::DNSForwarderSelfCheckProbe::Transport;
    // The 47 zero bytes are no valid DNS message; the probe record judges by length and does not
    // look at the content.
    auto good = kv::ext::makeForwarderProbe(T::tcp, "1.2.3.4:53", ByteBuffer(47, 0));
    EXPECT_TRUE(good.succeeded);
    EXPECT_EQ(good.detail, "TCP received 47 bytes");
    EXPECT_EQ(good.responseBytes, 47);
    // No response and an empty response count as the same failure, and the byte count stays unset
    // in both instead of being 0.
    for (const auto& response : {std::optional<ByteBuffer>(), std::optional<ByteBuffer>(ByteBuffer{})}) {
        auto bad = kv::ext::makeForwarderProbe(T::udp, "1.2.3.4:53", response);
        EXPECT_FALSE(bad.succeeded);
        EXPECT_EQ(bad.detail, "UDP received no upstream response");
        EXPECT_EQ(bad.responseBytes, std::nullopt);
    }
}

}  // namespace
