// Remote DNS end to end in a network namespace of the test's own: the real extension
// captures dig's and curl's DNS queries, answers managed names with fake addresses, forwards
// the rest to dnsmasq, and relays curl's connection to the fake address through microsocks,
// which resolves the name itself; the application end sees the statistics and the events.
// Then the self-check and the route diagnostic against the same servers.

#include "extension/DNSNamespaceFixture.hpp"
#include "extension/RemoteDNSTestSupport.hpp"
#include "platform/async/FileDescriptor.hpp"
#include "public/DNSDiagnosticsMessages.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using kv::DNSRuntimeEvent;
using kv::DNSRuntimeEventKind;
using kv::DNSRuntimeTransport;
using kv::ipc::Value;
using kv::testing::NamespacedProcess;
using kv::testing::pollUntil;
using S = kv::ProviderCommunicationSelectors;

// In the namespace: v0 10.77.0.1 (microsocks), v1 10.77.0.2 (dnsmasq and the test servers).
constexpr const char* kSelfCheckName = "kv-check.invalid";

// Builds a profile with one SOCKS5 proxy, id "ns", and two rules. Managed sends managed.test and
// closed.test to the proxy on ports 8080 and 9, and Local sends direct.test straight out.
// plain.example matches neither rule, which is why the tests expect it to be forwarded. The port
// is a parameter so that a test can resend the same profile pointed at another port.
std::string profileXML(std::uint16_t proxyPort) {
    return "<ProxyProfile><Options><Resolve><ViaProxy enabled=\"true\"/><ExclusionList OnlyFromListMode=\"false\">"
           "</ExclusionList></Resolve></Options><ProxyList><Proxy><id>ns</id><type>SOCKS5</type><Options/><Port>" +
           std::to_string(proxyPort) + "</Port><Address>" + kv::testing::DNSNamespaceTest::kProxyAddress +
           "</Address></Proxy></ProxyList><RuleList>"
           "<Rule><enabled>true</enabled><Name>Managed</Name><Action><type>Proxy</type>ns</Action><Ports>8080;9</Ports>"
           "<Targets>managed.test;closed.test</Targets></Rule>"
           "<Rule><enabled>true</enabled><Name>Local</Name><Action><type>Direct</type></Action>"
           "<Targets>direct.test</Targets></Rule></RuleList></ProxyProfile>";
}

class RemoteDNSInNamespace : public kv::testing::DNSNamespaceTest {
protected:
    // Brings the servers up before the extension: dnsmasq, the two test servers, microsocks, then
    // the extension, its profile and the start command. The profile goes ahead of the start so
    // that the start finds a current one.
    void SetUp() override {
        enterNamespace({"dnsmasq", "microsocks", "dig", "curl"});
        // A skip or a fatal failure inside enterNamespace returns from that helper alone, so SetUp
        // has to look for both itself before it starts processes.
        if (IsSkipped() || HasFatalFailure()) return;
        startDnsmasq();
        // The extension is not running yet, so this answer comes from dnsmasq directly. Once it
        // arrives, a later wrong answer for plain.example cannot be blamed on a slow dnsmasq
        // start.
        ASSERT_TRUE(pollUntil([&] { return dig({"plain.example", "A"}).output == "10.77.0.50\n"; }))
            << "dnsmasq did not answer";
        // The test servers: the managed name's web server and the self-check's probe target.
        startServer(asio::ip::tcp::endpoint(asio::ip::make_address(kResolver), 8080));
        startServer(asio::ip::tcp::endpoint(asio::ip::make_address(kResolver), 443));
        // These host entries let microsocks resolve the three names to 10.77.0.2. closed.test
        // resolves too, so its failure later comes from port 9, where no test server is started,
        // and not from an unknown name. direct.test is absent because its rule does not use the
        // proxy.
        ASSERT_NO_FATAL_FAILURE(startSocks("10.77.0.2 managed.test probe.test closed.test\n"));
        // The self-check test relies on these three values: the resolver shows up as the first
        // probe's endpoint, the host name in the recorded events, and probe.test as the target of
        // the third probe.
        ASSERT_NO_FATAL_FAILURE(startExtension({{"KV_EXT_SELF_CHECK_RESOLVER", kResolver},
                                                {"KV_EXT_SELF_CHECK_HOSTNAME", kSelfCheckName},
                                                {"KV_EXT_SELF_CHECK_PROBE_TARGET", "probe.test"}}));
        sendProfile(kProxyPort);
        auto started = control(R"({"command":"start"})");
        ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no reply");
    }

    void startDnsmasq() { DNSNamespaceTest::startDnsmasq({"--address=/plain.example/10.77.0.50"}); }
    // Nothing starts dnsmasq again afterwards, so a test calls this only once it has no more use
    // for a working resolver.
    void stopDnsmasq() { dnsmasq_.reset(); }

    void sendProfile(std::uint16_t proxyPort) {
        // Without a running provider the reply is false, yet the profile becomes current.
        auto reply = app_->call(S::receiveProfile, {Value::data(profileXML(proxyPort))});
        // Just the arrival of a reply is checked, not its content, because the same helper serves
        // before the start and while the provider runs.
        ASSERT_TRUE(reply.has_value());
    }

    // Runs the self-check through the application end and decodes the data in the first reply
    // value. The result is nullopt when no reply comes within 15 seconds, the reply is empty, its
    // first value is not data, or the data does not decode. A check that ran and failed is still a
    // value, with its own status.
    std::optional<kv::DNSForwarderSelfCheckResult> selfCheck() {
        auto reply = app_->call(S::runDNSForwarderSelfCheck, {}, 15s);
        if (!reply || reply->empty() || !reply->at(0).asData()) return std::nullopt;
        return kv::json::tryDecode<kv::DNSForwarderSelfCheckResult>(*reply->at(0).asData());
    }
    // Works like selfCheck, but sends the request as encoded JSON. Here too nullopt means there
    // was no usable reply, while a route that does not work comes back as a result whose status is
    // failed.
    std::optional<kv::RemoteDNSRouteDiagnosticResult> route(const std::string& host, std::uint16_t port) {
        kv::RemoteDNSRouteDiagnosticRequest request{host, port, std::nullopt, true};
        auto reply = app_->call(S::runRemoteDNSRouteDiagnostic, {Value(kv::json::encode(request))}, 15s);
        if (!reply || reply->empty() || !reply->at(0).asData()) return std::nullopt;
        return kv::json::tryDecode<kv::RemoteDNSRouteDiagnosticResult>(*reply->at(0).asData());
    }

    // Flattens the batches into one list, keeping the order of arrival, which the comparison of
    // self-check kinds depends on. The copy is made under the lock so that callers can walk it
    // while more batches come in.
    std::vector<DNSRuntimeEvent> allEvents() {
        std::lock_guard lock(app_->mutex);
        std::vector<DNSRuntimeEvent> all;
        for (const auto& batch : app_->batches) all.insert(all.end(), batch.begin(), batch.end());
        return all;
    }
    /// Waits for an event that satisfies `pred`.
    template <class Pred>
    std::optional<DNSRuntimeEvent> event(Pred pred) {
        std::optional<DNSRuntimeEvent> found;
        app_->waitFor([&] {
            for (const auto& batch : app_->batches)
                for (const auto& e : batch)
                    if (pred(e)) {
                        // Copies the first match in order of arrival, so the caller's event does
                        // not depend on what happens to the batches later. If the wait runs out,
                        // the optional stays empty and the tests assert on it.
                        found = e;
                        return true;
                    }
            return false;
        });
        return found;
    }
};

// Asks the same questions over UDP and then TCP, lets curl use the resulting fake address, and
// then checks what the application end was told. The address from the first pass is kept, since
// the statistics rows and the events must show the same one.
TEST_F(RemoteDNSInNamespace, ManagedNamesGetFakeAddressesAndReachTheProxyByName) {
    std::string fakeAddress;
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        auto managed = dig({"managed.test", "A"}, tcp);
        ASSERT_EQ(managed.exitCode, 0) << managed.output;
        ASSERT_TRUE(managed.output.starts_with("198.1")) << managed.output;
        std::string address = managed.output.substr(0, managed.output.find('\n'));
        if (fakeAddress.empty()) fakeAddress = address;
        EXPECT_EQ(address, fakeAddress) << "one address per name";

        // This call asks for dig's full output, because the status and the answer count stand in
        // its header. NOERROR with no answers tells a client that the name exists but has no IPv6
        // address, so it goes on to use the A record. NXDOMAIN would make it give up on the name.
        auto aaaa = dig({"managed.test", "AAAA"}, tcp, false);
        EXPECT_NE(aaaa.output.find("status: NOERROR"), std::string::npos) << aaaa.output;
        EXPECT_NE(aaaa.output.find("ANSWER: 0"), std::string::npos) << aaaa.output;

        auto plain = dig({"plain.example", "A"}, tcp);
        EXPECT_EQ(plain.output, "10.77.0.50\n") << "forwarded to dnsmasq";
    }

    // curl resolves through the captured DNS and reaches the server through microsocks by name.
    auto curl = ns_->exec({"curl", "-s", "-S", "--max-time", "10", "--data-binary", "hello by name",
                           "http://managed.test:8080/"});
    // With -s and -S curl prints no progress but still reports errors, so on success the output is
    // exactly the body that the server sent back, and on failure the message shows the cause.
    ASSERT_EQ(curl.exitCode, 0) << curl.output;
    EXPECT_EQ(curl.output, "hello by name");
    // Index 0 is the server on port 8080, because SetUp starts it before the one on 443.
    EXPECT_GE(servers_[0]->connections(), 1u);

    ASSERT_TRUE(app_->waitFor([&] {
        for (const auto& push : app_->stats)
            for (const auto& row : push.connections)
                if (row.resolvedHostname == "managed.test") return true;
        return false;
    })) << "no statistics row with the host name";
    {
        // The wait above ended at the first matching row, but pushes can still arrive, so the lock
        // is taken for this full pass over them.
        std::lock_guard lock(app_->mutex);
        for (const auto& push : app_->stats)
            for (const auto& row : push.connections) {
                if (row.resolvedHostname != "managed.test") continue;
                EXPECT_EQ(row.source, "curl");
                // The row keeps both views of the connection. The destination is what curl
                // dialled, the fake address with port 8080, and the proxy target is what the proxy
                // was asked for, managed.test:8080.
                EXPECT_EQ(row.destination, fakeAddress + ":8080");
                EXPECT_EQ(row.proxy, std::string(kProxyAddress) + ":" + std::to_string(kProxyPort));
                EXPECT_EQ(row.proxyTarget, "managed.test:8080");
                EXPECT_TRUE(row.usesRemoteDNS);
                EXPECT_EQ(row.ruleName, "Managed");
            }
    }

    // Every decision reached the application, in batches.
    struct Expected {
        DNSRuntimeEventKind kind;
        DNSRuntimeTransport transport;
        std::string app, host;
    };
    // Three dig questions over two transports give six rows, and curl's own lookup gives the
    // seventh. The order does not matter, because every row is searched for from the first batch
    // onward.
    const Expected expected[] = {
        {DNSRuntimeEventKind::fakeIPAssigned, DNSRuntimeTransport::udp, "dig", "managed.test"},
        {DNSRuntimeEventKind::fakeIPAssigned, DNSRuntimeTransport::tcp, "dig", "managed.test"},
        {DNSRuntimeEventKind::noData, DNSRuntimeTransport::udp, "dig", "managed.test"},
        {DNSRuntimeEventKind::noData, DNSRuntimeTransport::tcp, "dig", "managed.test"},
        {DNSRuntimeEventKind::forwarded, DNSRuntimeTransport::udp, "dig", "plain.example"},
        {DNSRuntimeEventKind::forwarded, DNSRuntimeTransport::tcp, "dig", "plain.example"},
        {DNSRuntimeEventKind::fakeIPAssigned, DNSRuntimeTransport::udp, "curl", "managed.test"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.app + " " + e.host + " " + std::string(kv::rawValue(e.kind)) + " " +
                     std::string(kv::rawValue(e.transport)));
        auto found = event([&](const DNSRuntimeEvent& x) {
            return x.kind == e.kind && x.transport == e.transport && x.appName == e.app && x.hostname == e.host;
        });
        ASSERT_TRUE(found);
        EXPECT_EQ(found->endpoint, std::string(kResolver) + ":53");
        if (e.kind == DNSRuntimeEventKind::fakeIPAssigned) {
            EXPECT_EQ(found->fakeIP, fakeAddress);
        }
    }
    std::lock_guard lock(app_->mutex);
    std::size_t events = 0;
    for (const auto& batch : app_->batches) events += batch.size();
    // This holds when some batch carried more than one event: seven events in three batches pass,
    // and seven in seven batches do not.
    EXPECT_LT(app_->batches.size(), events) << "events go out in batches";
}

/// UdpRcvbufErrors of the calling thread's network namespace: datagrams some socket's full
/// receive queue dropped.
std::optional<long long> udpReceiveBufferErrors() {
    // Network namespaces belong to threads. /proc/net follows the process's main thread, so the
    // path through thread-self is needed, and the caller must already be on a thread inside the
    // namespace.
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names, values;
    // The file comes in pairs of lines, first the field names and then the values, both with the
    // same prefix. Each turn therefore takes two lines.
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        // The colon is part of the match, so the UdpLite lines are not taken for the Udp ones.
        if (!names.starts_with("Udp:")) continue;
        std::istringstream n(names), v(values);
        // Names and values are read in step, so the value stands in the same column as its name.
        // The first pair is the "Udp:" prefix on both lines and matches nothing.
        for (std::string name, value; n >> name && v >> value;)
            if (name == "RcvbufErrors") return std::stoll(value);
    }
    return std::nullopt;
}

/// Sends one query from each of `count` sockets at once, then waits (up to `wait`, no retry)
/// for their answers; the number of sockets that got a matching answer.
std::size_t burst(std::size_t count, std::chrono::milliseconds wait) {
    std::vector<kv::UniqueFd> sockets;
    // Entry i belongs to sockets[i] and to the query with id i. Entries are never removed, because
    // the check of the answer's id relies on this position.
    std::vector<pollfd> waiting;
    sockets.reserve(count);
    sockaddr_in resolver{};
    resolver.sin_family = AF_INET;
    resolver.sin_port = htons(53);
    ::inet_pton(AF_INET, kv::testing::DNSNamespaceTest::kResolver, &resolver.sin_addr);
    for (std::size_t i = 0; i < count; ++i) {
        kv::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // A connected UDP socket takes datagrams only from the resolver's address and port, and
        // send needs no address. Any failure in setting up returns 0, which the caller sees as no
        // query answered.
        if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&resolver), sizeof resolver) != 0)
            return 0;
        sockets.push_back(std::move(fd));
    }
    // All queries leave before any answer is read.
    for (std::size_t i = 0; i < count; ++i) {
        // The id is the index cut to 16 bits, so it is unique for up to 65536 sockets. Type 1 asks
        // for an A record.
        auto query = kv::testing::dnsQuery(static_cast<std::uint16_t>(i), "plain.example", 1);
        if (::send(sockets[i].get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) return 0;
        waiting.push_back({sockets[i].get(), POLLIN, 0});
    }
    std::size_t answered = 0;
    // One deadline covers the whole wait. A timeout per poll would start again with every answer
    // and could stretch the wait far beyond the given time.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (answered < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The remaining time is cut to whole milliseconds, so less than one millisecond left ends
        // the wait. A timeout or an error from poll ends it as well, and the count reached so far
        // is returned.
        if (left.count() <= 0 || ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) <= 0) break;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].fd < 0 || !(waiting[i].revents & POLLIN)) continue;
            kv::ByteBuffer answer(512);
            const auto n = ::recv(waiting[i].fd, answer.data(), answer.size(), 0);
            if (n <= 0) continue;
            answer.resize(static_cast<std::size_t>(n));
            auto read = kv::testing::readAnswer(answer);
            // An answer that does not parse, carries another id or holds another address is not
            // counted. The socket stays in the poll set and may still receive its proper answer.
            if (!read || read->id != i || read->firstA != "10.77.0.50") continue;
            ++answered;
            // This also keeps a second datagram on the same socket from being counted again, so
            // the result cannot exceed count. The descriptor itself is still owned and closed by
            // the sockets vector.
            waiting[i].fd = -1;  // poll passes over it
        }
    }
    return answered;
}

TEST_F(RemoteDNSInNamespace, ABurstOfQueriesIsAnsweredInFullWithoutDrops) {
    // Forwarded to dnsmasq, each from a socket of its own, as many programs resolving at once do,
    // and sent once: a query lost on the way is never answered. No datagram is lost to a full
    // receive queue in the namespace (the extension's, dnsmasq's or the test's).
    constexpr std::size_t kQueries = 1000;
    // The work runs on the fixture's thread inside the namespace, so both the sockets and the
    // counter belong to it. The lambda returns a value, which rules out the ASSERT macros with
    // their bare return, hence EXPECT throughout.
    thread_->call([&] {
        const auto dropsBefore = udpReceiveBufferErrors();
        // Without this check, a missing counter before and after would compare as equal below and
        // look like a run with no drops.
        EXPECT_TRUE(dropsBefore.has_value()) << "no UdpRcvbufErrors in /proc/net/snmp";
        EXPECT_EQ(burst(kQueries, 10s), kQueries);
        EXPECT_EQ(udpReceiveBufferErrors(), dropsBefore) << "datagrams dropped by a full receive queue";
        return 0;
    });
}

// Goes from everything working to nothing working: first the self-check and the routes, then a
// profile with the wrong proxy port, then no resolver. Each later phase builds on the loss before
// it, so the order cannot be changed.
TEST_F(RemoteDNSInNamespace, SelfCheckAndRouteDiagnostic) {
    using Status = kv::DNSForwarderSelfCheckStatus;
    const std::string resolverEndpoint = std::string(kResolver) + ":53";

    auto passed = selfCheck();
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->status, Status::passed) << passed->detail;
    // Fatal, because the lines below index up to probe 2.
    ASSERT_EQ(passed->probes.size(), 3u);
    EXPECT_EQ(passed->probes[0].endpoint, resolverEndpoint);
    EXPECT_EQ(passed->probes[2].endpoint, std::string(kProxyAddress) + ":" + std::to_string(kProxyPort));
    EXPECT_EQ(passed->probes[2].targetHost, "probe.test");
    EXPECT_EQ(passed->probes[2].targetPort, 443);
    // "domain" shows that the proxy was handed the name and resolved it itself, not an address
    // looked up beforehand.
    EXPECT_EQ(passed->probes[2].socks5AddressType, "domain");

    struct RouteCase {
        std::string host;
        std::uint16_t port;
        Status status;
        kv::RemoteDNSRouteDiagnosticAction action;
        std::optional<bool> probeSucceeded;
        DNSRuntimeEventKind eventKind;
    };
    // managed.test on 8080 matches the Managed rule and finds a server, so it passes. direct.test
    // falls under the Direct rule, so there is no proxy probe and the result is a warning.
    // closed.test on 9 matches Managed as well, but the connection behind the proxy fails.
    const RouteCase routes[] = {
        {"managed.test", 8080, Status::passed, kv::RemoteDNSRouteDiagnosticAction::proxy, true, DNSRuntimeEventKind::forwarded},
        {"direct.test", 80, Status::warning, kv::RemoteDNSRouteDiagnosticAction::direct, std::nullopt, DNSRuntimeEventKind::skipped},
        {"closed.test", 9, Status::failed, kv::RemoteDNSRouteDiagnosticAction::proxy, false, DNSRuntimeEventKind::servFail},
    };
    for (const auto& c : routes) {
        SCOPED_TRACE(c.host);
        auto result = route(c.host, c.port);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << result->detail;
        EXPECT_EQ(result->action, c.action);
        // Fatal, because the next check reads the probe whenever one is expected. For direct.test
        // both sides are empty.
        ASSERT_EQ(result->proxyProbe.has_value(), c.probeSucceeded.has_value());
        if (c.probeSucceeded) {
            EXPECT_EQ(result->proxyProbe->succeeded, *c.probeSucceeded) << result->proxyProbe->detail;
        }
        if (c.status == Status::failed) {
            EXPECT_EQ(result->summary, "Remote DNS route probe failed");
        }
        // The tcpConnect transport marks the events of the route diagnostic and keeps them apart
        // from those of the self-check, which are recorded as UDP.
        auto recorded = event([&](const DNSRuntimeEvent& e) {
            return e.transport == DNSRuntimeTransport::tcpConnect && e.hostname == c.host;
        });
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->kind, c.eventKind);
        EXPECT_EQ(recorded->appName, "Kestrelvane");
        EXPECT_EQ(recorded->detail, result->detail);
    }

    // The proxy goes away: only the resolver answers.
    sendProfile(kProxyPort + 1);
    auto warning = selfCheck();
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->status, Status::warning);
    // The proxy probe is the one that fails, so two of the three remain. microsocks is still
    // running, but the profile now names the port after its own.
    EXPECT_EQ(warning->detail, "Only 2 of 3 Remote DNS probes succeeded. DNS upstream endpoint: " + resolverEndpoint + ".");

    // And then the resolver: nothing answers.
    stopDnsmasq();
    // The profile still has the wrong proxy port, so with dnsmasq gone all three probes must fail.
    auto failed = selfCheck();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, Status::failed);
    EXPECT_EQ(failed->summary, "Remote DNS self-check failed");
    for (const auto& probe : failed->probes) EXPECT_FALSE(probe.succeeded) << probe.detail;

    // One event per self-check, in order.
    ASSERT_TRUE(app_->waitFor([&] {
        int n = 0;
        for (const auto& batch : app_->batches)
            for (const auto& e : batch) n += e.transport == DNSRuntimeTransport::udp && e.appName == "Kestrelvane";
        // Three self-checks have run by now: one that passed, one with a warning and one that
        // failed.
        return n >= 3;
    }));
    std::vector<DNSRuntimeEventKind> kinds;
    for (const auto& e : allEvents()) {
        // The same filter as in the wait above; it leaves out the tcpConnect events of the three
        // routes.
        if (e.transport != DNSRuntimeTransport::udp || e.appName != "Kestrelvane") continue;
        kinds.push_back(e.kind);
        EXPECT_EQ(e.hostname, kSelfCheckName);
        EXPECT_EQ(e.endpoint, resolverEndpoint);
    }
    // Only the full pass is recorded as forwarded. The warning, with two of three probes working,
    // is recorded as servFail just like the complete failure.
    EXPECT_EQ(kinds, (std::vector<DNSRuntimeEventKind>{DNSRuntimeEventKind::forwarded, DNSRuntimeEventKind::servFail,
                                                       DNSRuntimeEventKind::servFail}));
}

}  // namespace
