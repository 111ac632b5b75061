// The application's link to the extension against a stand-in extension on a real
// socket: handshake, requests with their time-outs, pushes, heartbeat and link loss.

#include "support/AppLinkFixture.hpp"
#include "app/Models/ConnectionManager.hpp"

#include "public/DNSDiagnosticsMessages.hpp"
#include "public/LogRecord.hpp"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <thread>
#include <fstream>
#include <unistd.h>

using namespace kv::testing;
using kv::app::XPCClient;
using kv::app::XPCConnectionState;
using kv::ipc::Value;
using kv::ipc::Values;
using S = kv::ProviderCommunicationSelectors;
using A = kv::AppCommunicationSelectors;

namespace {

// Cuts a date down to its whole second, e.g. 12:00:00.734 to 12:00:00. The results built with it
// go through JSON and are then compared whole with the original, so equality must not hang on
// whether the encoding keeps fractions.
kv::Date wholeSeconds(kv::Date d) { return std::chrono::floor<std::chrono::seconds>(d); }

// A result with one probe whose last three fields are left empty, so the round trip through JSON
// covers absent values as well as present ones.
kv::DNSForwarderSelfCheckResult selfCheckResult() {
    kv::DNSForwarderSelfCheckResult r;
    r.timestamp = wholeSeconds(std::chrono::system_clock::now());
    r.status = kv::DNSForwarderSelfCheckStatus::warning;
    r.summary = "UDP ok, TCP failed";
    r.probes.push_back({kv::DNSForwarderSelfCheckProbe::Transport::udp, "127.0.0.1:53", true, "answered", 45,
                        std::nullopt, std::nullopt, std::nullopt});
    return r;
}

// Takes the bytes over one by one without decoding them, so a comparison of two texts is a
// comparison of their bytes.
std::string text(const kv::ByteBuffer& d) { return std::string(d.begin(), d.end()); }

}  // namespace

// ---- connect and handshake

TEST_F(LinkTest, HandshakeBringsTheLinkUpOnce) {
    ext.start();
    EXPECT_EQ(connect(), true);
    EXPECT_TRUE(client->hasLink());
    EXPECT_FALSE(client->isHandshakePending());
    // The same selector carries the handshake and, once the health check runs, the heartbeats. No
    // health check is started here, so the count is that of the handshakes.
    EXPECT_EQ(ext.callCount(S::initExtension), 1u);

    // Already up: true within the call, nothing sent, no state posted.
    Completion<bool> again;
    client->connectExtension(delegate, again.handler());
    // Read before the event loop gets a turn, which is what shows that the completion ran inside
    // the call. The value is an optional: had no completion come, it would be empty and equal to
    // neither true nor false.
    EXPECT_EQ(again.value, true);
    EXPECT_TRUE(appLines.has("already connected to extension"));
    // Lets anything the second connect may have posted run first; without this the checks for
    // "nothing happened" below would pass simply by looking too early.
    kv::testing::drainPosted();
    EXPECT_EQ(ext.callCount(S::initExtension), 1u);
    EXPECT_EQ(ext.connectionCount(), 1u);
    EXPECT_TRUE(states.empty());
}

TEST_F(LinkTest, FailedHandshakesAnswerFalseAndCloseTheConnection) {
    // One row for each way a handshake can fail. In the row without a listener the reply is not
    // used, as the peer is not started; it is set to true merely to keep that row out of the
    // branches for a silent extension.
    struct Case {
        const char* name;
        bool listening;
        std::optional<bool> reply;  // none: the extension stays silent
        const char* logLine;
    };
    const Case cases[] = {
        {"no extension", false, true, "failed to connect extension: "},
        {"refused", true, false, "extension initialization failed"},
        {"silent", true, std::nullopt, "XPC connection attempt timed out after 3 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets a peer of its own on the fixture's socket path, so the held calls and the
        // connection state start afresh. The fixture's own extension stays unstarted in this test
        // and leaves the path free.
        TestExtension peer(socketPath);
        if (c.listening) peer.start();
        if (c.reply)
            peer.answer(S::initExtension, TestExtension::replyBool(*c.reply));
        else
            peer.holdAnswers(S::initExtension);

        Completion<bool> done;
        client->connectExtension(delegate, done.handler());
        if (!c.reply) {
            // The clock is moved after the request has reached the peer, so what runs out is a
            // handshake really under way and not an attempt still connecting.
            ASSERT_TRUE(kv::testing::runUntil([&] { return peer.heldCount() == 1; }));
            // Pins the limit from both sides: at 2999 ms nothing may have been answered, and the
            // one millisecond that follows makes the full 3000 ms.
            advance(2999ms);
            EXPECT_FALSE(done.done());
            advance(1ms);
        }
        ASSERT_TRUE(kv::testing::runUntil([&] { return done.done(); }));
        EXPECT_EQ(done.value, false);
        EXPECT_TRUE(appLines.has(c.logLine));
        EXPECT_FALSE(client->hasLink());
        if (c.listening) {
            // The peer is still running at this point and is killed further down, so the end it
            // sees here comes from the client closing its side.
            EXPECT_TRUE(kv::testing::runUntil([&] { return peer.latestConnectionEnded(); }));
        }
        if (!c.reply) {
            // The closed connection fails the handshake after its time-out: logged, not completed again.
            ASSERT_TRUE(kv::testing::runUntil([&] { return appLines.has("failed to connect extension: "); }));
            EXPECT_EQ(done.calls, 1);
        }
        // Frees the socket path for the next row. What is still posted is then run while this
        // row's completion exists, since its handler writes into that local object.
        peer.kill();
        kv::testing::drainPosted();
    }
}

TEST_F(LinkTest, ConnectDuringAPendingHandshakeGetsItsOutcome) {
    ext.start();
    // The refusal has to come first. It closes the connection, so the second pass opens a new one
    // with a handshake of its own; after an accepted handshake the next connect would find the
    // link up and send nothing to hold.
    for (bool accepted : {false, true}) {
        SCOPED_TRACE(accepted);
        ext.holdAnswers(S::initExtension);
        Completion<bool> first, second;
        client->connectExtension(delegate, first.handler());
        ASSERT_TRUE(kv::testing::runUntil([&] { return ext.heldCount() == 1; }));
        client->connectExtension(delegate, second.handler());
        // Gives a premature answer to the second connect the chance to arrive, so that its absence
        // means something.
        kv::testing::drainPosted();
        EXPECT_FALSE(second.done()) << "no early true while the handshake is pending";

        ext.release(S::initExtension, {Value(accepted)});
        ASSERT_TRUE(kv::testing::runUntil([&] { return first.done() && second.done(); }));
        EXPECT_EQ(first.value, accepted);
        EXPECT_EQ(second.value, accepted);
        EXPECT_EQ(client->hasLink(), accepted);
    }
    // Two passes with two connects each make four calls but two handshakes: the second connect of
    // a pass joins the one already waiting.
    EXPECT_EQ(ext.callCount(S::initExtension), 2u) << "one handshake per fresh connection";
}

TEST_F(LinkTest, ListenerOfAnotherUserIsRefused) {
    ext.start();
    kv::app::XPCClientSettings settings;
    settings.allowedServerUids = {::geteuid() + 4242};  // neither root nor the socket's owner
    useClient(settings);
    // The extension is listening and would accept the handshake, as in the tests above, so the
    // false comes from the check of the listener's user. The zero count below shows that the
    // client turned away before sending its first call.
    EXPECT_EQ(connect(), false);
    EXPECT_EQ(ext.callCount(S::initExtension), 0u);
}

// ---- requests

TEST_F(LinkTest, RequestsDeliverTheirMessageAndDecodeTheReply) {
    ext.start();
    ASSERT_EQ(connect(), true);

    // The profile travels as the file's unchanged bytes.
    const std::string profile = "<?xml version=\"1.0\"?>\n<ProxyProfile version=\"102\"/>\n\xe4\xb8\xad";
    // Both answers are tried because the completion must carry the extension's own verdict, not
    // merely the fact that a reply came.
    for (bool reply : {true, false}) {
        ext.answer(S::receiveProfile, TestExtension::replyBool(reply));
        Completion<bool> sent;
        client->sendProfile(kv::ByteBuffer(profile.begin(), profile.end()), sent.handler());
        ASSERT_TRUE(kv::testing::runUntil([&] { return sent.done(); }));
        EXPECT_EQ(sent.value, reply);
    }
    // Has to stop the test on failure, because the next line takes the first recorded call by
    // index.
    ASSERT_EQ(ext.callCount(S::receiveProfile), 2u);
    // The text holds a line break and ends in a three-byte UTF-8 character, so trimming or
    // re-encoding on the way would show up here.
    EXPECT_EQ(text(*ext.calls(S::receiveProfile)[0].arguments.at(0).asData()), profile);

    for (bool reply : {true, false}) {
        ext.answer(S::forceStartProxyService, TestExtension::replyBool(reply));
        Completion<bool> started;
        client->forceStartProxyService(started.handler());
        ASSERT_TRUE(kv::testing::runUntil([&] { return started.done(); }));
        EXPECT_EQ(started.value, reply);
        EXPECT_TRUE(appLines.has(reply ? "✅ 代理服务启动成功" : "❌ 代理服务启动失败"));
    }

    // Self-check: a result, no data, and data that does not decode.
    const auto expected = selfCheckResult();
    // Empty data and undecodable data both give an empty result; what tells them apart is the log.
    // The flag says whether a decoding error must be logged, and a row without one must leave no
    // such line.
    struct Case {
        Values reply;
        std::optional<kv::DNSForwarderSelfCheckResult> result;
        bool decodeError;
    };
    const Case cases[] = {
        {{Value(kv::json::encode(expected))}, expected, false},
        {{Value()}, std::nullopt, false},
        {{Value::data("{\"status\":\"passed\"}")}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // A capture per row, beside the fixture's that spans the whole test, so that a decoding
        // error logged for one row cannot count for another.
        CapturedLog lines(kv::app::appLog());
        ext.answer(S::runDNSForwarderSelfCheck, TestExtension::replyWith(c.reply));
        Completion<std::optional<kv::DNSForwarderSelfCheckResult>> checked;
        client->runDNSForwarderSelfCheck(checked.handler());
        ASSERT_TRUE(kv::testing::runUntil([&] { return checked.done(); }));
        // Two optionals are nested here: the outer one says that the completion ran, the inner one
        // is the result it was given. The dereference removes the outer one, which the wait above
        // has shown to be filled.
        EXPECT_EQ(*checked.value, c.result);
        EXPECT_EQ(lines.has("decode DNS self-check result failed: "), c.decodeError);
    }

    // Route diagnostic: the request goes as JSON, the result comes back decoded.
    kv::RemoteDNSRouteDiagnosticRequest request{"example.test", 443, "curl", true};
    kv::RemoteDNSRouteDiagnosticResult result;
    result.timestamp = wholeSeconds(std::chrono::system_clock::now());
    result.hostname = "example.test";
    result.port = 443;
    result.action = kv::RemoteDNSRouteDiagnosticAction::proxy;
    result.summary = "routed";
    ext.answer(S::runRemoteDNSRouteDiagnostic, TestExtension::replyWith({Value(kv::json::encode(result))}));
    Completion<std::optional<kv::RemoteDNSRouteDiagnosticResult>> diagnosed;
    client->runRemoteDNSRouteDiagnostic(request, diagnosed.handler());
    ASSERT_TRUE(kv::testing::runUntil([&] { return diagnosed.done(); }));
    EXPECT_EQ(*diagnosed.value, result);
    const auto sent = ext.calls(S::runRemoteDNSRouteDiagnostic).at(0).arguments.at(0);
    // Compares the decoded request rather than its JSON text, so the order of the fields in the
    // encoding does not matter.
    EXPECT_EQ(kv::json::tryDecode<kv::RemoteDNSRouteDiagnosticRequest>(*sent.asData()), request);
}

TEST_F(LinkTest, EachRequestEndsOnceByItsTimeOutWhenTheExtensionIsSilent) {
    ext.start();
    ASSERT_EQ(connect(), true);
    // Four requests with different result types share one table by being reduced to a bool. The
    // two diagnostics report whether they were given a result, so false stands for the fallback in
    // every row.
    struct Case {
        std::string_view selector;
        std::chrono::milliseconds timeout;
        std::string_view warning;
        std::function<void(Completion<bool>&)> start;  // completes with "answered something"
    };
    const Case cases[] = {
        {S::receiveProfile, 3000ms, "sendProfile XPC call timed out after 3 seconds",
         [&](Completion<bool>& c) { client->sendProfile(kv::ByteBuffer{'x'}, c.handler()); }},
        {S::forceStartProxyService, 3000ms, "forceStartProxyService XPC call timed out after 3 seconds",
         [&](Completion<bool>& c) { client->forceStartProxyService(c.handler()); }},
        {S::runDNSForwarderSelfCheck, 8000ms, "runDNSForwarderSelfCheck XPC call timed out after 8 seconds",
         [&](Completion<bool>& c) {
             client->runDNSForwarderSelfCheck([h = c.handler()](auto r) { h(r.has_value()); });
         }},
        {S::runRemoteDNSRouteDiagnostic, 8000ms, "runRemoteDNSRouteDiagnostic XPC call timed out after 8 seconds",
         [&](Completion<bool>& c) {
             client->runRemoteDNSRouteDiagnostic({"a.test", 80, std::nullopt, false},
                                                 [h = c.handler()](auto r) { h(r.has_value()); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.selector));
        ext.holdAnswers(c.selector);
        Completion<bool> done;
        c.start(done);
        ASSERT_TRUE(kv::testing::runUntil([&] { return ext.heldCount() == 1; }));
        // For the 3000 ms rows this checks at 2999 and 3000 ms, for the 8000 ms rows at 7999 and
        // 8000 ms.
        advance(c.timeout - 1ms);
        EXPECT_FALSE(done.done());
        advance(1ms);
        EXPECT_EQ(done.value, false);
        EXPECT_TRUE(appLines.has(c.warning));

        // The late answer finds the request closed; the link stays.
        ext.release(c.selector, c.selector == S::receiveProfile || c.selector == S::forceStartProxyService
                                    ? Values{Value(true)}
                                    : Values{Value::data("{}")});
        // A fresh call whose reply travels behind the late one on the same connection. Once it is
        // back, the late answer has been handled too; without it the count below could be read
        // before that answer had any chance to complete the request twice.
        roundTrip();
        if (c.selector == S::forceStartProxyService) {
            // The caller has been told false by now, yet the reply is still logged as a successful
            // start. The line is also proof that the late answer was processed and not just lost.
            EXPECT_TRUE(appLines.has("✅ 代理服务启动成功"));
        }
        EXPECT_EQ(done.calls, 1);
        // A time-out ends the request but not the connection, and the next row relies on that: it
        // sends over the same link.
        EXPECT_TRUE(client->hasLink());
    }
}

TEST_F(LinkTest, RequestsWithoutALinkOrOnABrokenOneAnswerTheirFallback) {
    // Without a link: at once, inside the call.
    Completion<bool> profile, forced;
    Completion<std::optional<kv::DNSForwarderSelfCheckResult>> check;
    Completion<std::optional<kv::RemoteDNSRouteDiagnosticResult>> route;
    client->sendProfile(kv::ByteBuffer{'x'}, profile.handler());
    client->forceStartProxyService(forced.handler());
    client->runDNSForwarderSelfCheck(check.handler());
    client->runRemoteDNSRouteDiagnostic({"a.test", 80, std::nullopt, false}, route.handler());
    // No turn of the event loop lies between the calls and these checks, so a completion that was
    // merely posted would fail them.
    EXPECT_EQ(profile.value, false);
    EXPECT_EQ(forced.value, false);
    EXPECT_TRUE(check.done() && !*check.value);
    EXPECT_TRUE(route.done() && !*route.value);
    EXPECT_TRUE(appLines.has("❌ XPC连接未建立，无法启动代理服务"));

    // The extension goes away while requests wait: their error ends them before any time-out.
    ext.start();
    ASSERT_EQ(connect(), true);
    ext.holdAnswers(S::receiveProfile);
    ext.holdAnswers(S::runDNSForwarderSelfCheck);
    Completion<bool> pendingProfile;
    Completion<std::optional<kv::DNSForwarderSelfCheckResult>> pendingCheck;
    client->sendProfile(kv::ByteBuffer{'x'}, pendingProfile.handler());
    client->runDNSForwarderSelfCheck(pendingCheck.handler());
    ASSERT_TRUE(kv::testing::runUntil([&] { return ext.heldCount() == 2; }));
    ext.kill();
    // The manual clock is not advanced between the requests and this wait, so no time-out can have
    // become due and the lost connection alone can have ended them.
    ASSERT_TRUE(kv::testing::runUntil([&] { return pendingProfile.done() && pendingCheck.done(); }));
    EXPECT_EQ(pendingProfile.value, false);
    EXPECT_FALSE(*pendingCheck.value);
    // Counted by substring: the self-check's line, "DNS self-check XPC connection error: ",
    // contains this text as well. One line for the profile and one for the self-check make two.
    EXPECT_EQ(appLines.count("XPC connection error: "), 2u);
    EXPECT_TRUE(appLines.has("DNS self-check XPC connection error: "));
}

// ---- pushes

TEST_F(LinkTest, PushedStatisticsAndDNSEventsReachTheModels) {
    ext.start();
    ASSERT_EQ(connect(), true);
    const auto now = wholeSeconds(std::chrono::system_clock::now());
    kv::ProxyConnection a("curl", "93.184.216.34:443", "127.0.0.1:1080", kv::ProxyConnectionStatus::connected, now,
                          "web");
    kv::ProxyConnection b("git", "140.82.112.3:22", "127.0.0.1:1080", kv::ProxyConnectionStatus::connecting, now,
                          "ssh");
    // Pushes a table as the extension would and returns the application's reply. The wait has to
    // keep the GUI thread running, because that thread handles the push; simply blocking on the
    // future would hold up its own answer.
    auto push = [&](const std::vector<kv::ProxyConnection>& table) {
        auto reply = ext.callApp(A::receiveConnectionStats, {Value(kv::json::encode(table))});
        return waitOnGui(reply);
    };

    EXPECT_EQ(push({a, b}), Values{Value(true)});
    // Waits for the model instead of checking it at once: a true reply is not taken as a sign that
    // the rows are already in place.
    ASSERT_TRUE(kv::testing::runUntil([&] { return connections.connections().size() == 2; }));
    // Dated by the application's one clock (here the test's), as the lifecycle's own dates are.
    EXPECT_EQ(lifecycle.lastDataFlow, scheduler.wallNow());

    a.bytesIn = 1000;
    a.bytesOut = 250;
    // A push replaces the whole table instead of adding to it: b is missing from this one and has
    // to go, so the size falls from 2 to 1 and the totals are those of a alone.
    EXPECT_EQ(push({a}), Values{Value(true)});
    ASSERT_TRUE(kv::testing::runUntil([&] { return connections.connections().size() == 1; }));
    EXPECT_EQ(connections.totalReceivedBytes(), 1000u);
    EXPECT_EQ(connections.totalSentBytes(), 250u);

    // Well-formed JSON that is no connection table. The sender is told false, so it can tell a
    // rejected push from an accepted one.
    auto bad = ext.callApp(A::receiveConnectionStats, {Value::data("[{\"id\":\"nope\"}]")});
    EXPECT_EQ(waitOnGui(bad), Values{Value(false)});
    EXPECT_TRUE(appLines.has("解码连接统计数据失败: "));

    // DNS events: a batch, one event object, an empty batch, and one that does not decode.
    auto event = [](const char* host) {
        return kv::DNSRuntimeEvent(std::chrono::system_clock::now(), kv::DNSRuntimeEventKind::fakeIPAssigned,
                                   kv::DNSRuntimeTransport::udp, "curl", host, "127.0.0.1:53", "198.18.0.7", 1, 1, "");
    };
    auto events = ext.callApp(A::receiveDNSRuntimeEvents,
                              {Value(kv::json::encode(std::vector{event("a.test"), event("b.test")}))});
    EXPECT_EQ(waitOnGui(events), Values{Value(true)});
    auto single = ext.callApp(A::receiveDNSRuntimeEvents, {Value(kv::json::encode(event("c.test")))});
    EXPECT_EQ(waitOnGui(single), Values{Value(true)});
    auto empty = ext.callApp(A::receiveDNSRuntimeEvents, {Value::data("[]")});
    EXPECT_EQ(waitOnGui(empty), Values{Value(true)});
    ext.sendApp(A::receiveDNSRuntimeEvent, {Value(kv::json::encode(event("d.test")))});
    auto broken = ext.callApp(A::receiveDNSRuntimeEvents, {Value::data("{\"kind\":\"unknown\"}")});
    EXPECT_EQ(waitOnGui(broken), Values{Value(false)});
    EXPECT_TRUE(appLines.has("解码 DNS runtime 事件失败: "));

    // 2 from the batch, 1 from the single object, 0 from the empty batch, 1 from the one-way
    // message and 0 from the broken one make 4.
    ASSERT_TRUE(kv::testing::runUntil([&] { return dnsEvents->events().size() == 4; }));
    std::vector<std::string> hosts;
    for (const auto& e : dnsEvents->events()) hosts.push_back(*e.hostname);
    // Newer deliveries go in front while a batch keeps its inner order: a, b becomes c, a, b and
    // then d, c, a, b.
    EXPECT_EQ(hosts, (std::vector<std::string>{"d.test", "c.test", "a.test", "b.test"}));
}

TEST_F(LinkTest, RelayedLogRecordsGoToExtLog) {
    ext.start();
    ASSERT_EQ(connect(), true);
    kv::LogRecord record;
    record.level = kv::LogRecordLevel::warning;
    record.date = std::chrono::system_clock::now();
    record.message = "代理连接失败 proxy[127.0.0.1:1080]";
    record.functionName = "startProxy";
    record.fileName = "SOCKS5Client";
    record.lineNumber = 212;
    ext.sendApp(A::receiveLog, {Value(kv::json::encode(record))});
    ext.sendApp(A::receiveLog, {Value::data("{\"level\":2}")});

    // The application handles one connection's messages in order: once the probe is
    // answered, both records have been written.
    auto probe = ext.callApp(A::healthCheck, {});
    waitOnGui(probe);
    std::ifstream in(dir.path() / "logs" / "ext.log");
    const std::string log(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(log.find("receiveLog but decode failed"), std::string::npos) << log;
    EXPECT_NE(log.find("[Warning] [ext]"), std::string::npos) << log;
    EXPECT_NE(log.find("[SOCKS5Client:212] startProxy > 代理连接失败 proxy[127.0.0.1:1080]"), std::string::npos) << log;
    // The length of the record that failed to decode: {"level":2} is 11 characters long.
    EXPECT_NE(log.find("; data: 11 bytes"), std::string::npos) << log;
    EXPECT_FALSE(appLines.has("receiveLog but decode failed")) << "the error belongs to ext.log";
}

TEST_F(LinkTest, HealthProbeAnswersFromTheLifecycle) {
    ext.start();
    ASSERT_EQ(connect(), true);
    for (bool terminating : {false, true}) {
        // Changed between two probes on the same connection, so the second answer shows that the
        // state is read anew for each probe.
        lifecycle.terminating = terminating;
        auto reply = ext.callApp(A::healthCheck, {});
        EXPECT_EQ(waitOnGui(reply), Values{Value(!terminating)});
    }
    EXPECT_TRUE(appLines.has("App健康检查失败：App正在终止中"));
}

// ---- heartbeat

TEST_F(LinkTest, SilentExtensionIsDeclaredDeadAfterThreeMissedHeartbeats) {
    ext.start();
    ASSERT_EQ(connect(), true);
    // Heartbeats use the handshake's selector, so the hold has to come after connect(); set
    // earlier, it would leave the handshake itself without an answer.
    ext.holdAnswers(S::initExtension);
    client->startConnectionHealthCheck();

    // Ticks every 5 s send a heartbeat each; one counts as missed 10 s after it went out.
    for (int tick = 1; tick <= 5; ++tick) {
        advance(5s);
        // Going tick by tick makes sure that one heartbeat has reached the extension before the
        // clock moves to the next.
        ASSERT_TRUE(kv::testing::runUntil([&] { return ext.heldCount() == static_cast<std::size_t>(tick); }));
    }
    EXPECT_TRUE(client->hasLink());
    // Five ticks have brought the clock to 25 s with five heartbeats unanswered, and the counter
    // is at 2, one short of the limit.
    EXPECT_EQ(client->consecutiveHeartbeatFailures(), 2);
    EXPECT_TRUE(states.empty());

    advance(5s);  // t = 30 s: the third miss
    EXPECT_FALSE(client->hasLink());
    EXPECT_FALSE(client->isHeartbeatRunning());
    ASSERT_FALSE(states.empty());
    // The first state must be the failure with its cause; the plain disconnected state follows
    // later, when the connection has been invalidated.
    EXPECT_EQ(states.front(), XPCConnectionState::failed({"XPCConnectionError", -4, "心跳超时"}));
    ASSERT_FALSE(healths.empty());
    EXPECT_EQ(healths.front().errorMessage, "心跳超时，扩展可能已退出");
    EXPECT_TRUE(appLines.has("🚨 XPC 心跳连续超时 3 次，判定连接失效"));

    // The invalidation that follows publishes the end but tells the lifecycle manager no more.
    ASSERT_TRUE(kv::testing::runUntil([&] { return states.size() == 2; }));
    EXPECT_EQ(states.back(), XPCConnectionState::disconnected());
    kv::testing::drainPosted();
    EXPECT_EQ(lifecycle.disconnections, 1);
}

TEST_F(LinkTest, RefusedHeartbeatsShareTheCounterAndATrueReplyResetsIt) {
    ext.start();
    ASSERT_EQ(connect(), true);
    client->startConnectionHealthCheck();
    std::size_t sent = ext.callCount(S::initExtension);
    // Sets the reply, lets one tick pass and returns when the extension has received the
    // heartbeat. The client may not have handled the reply by then, so the callers wait for its
    // effect before they read the counter. The target count starts from the handshake already
    // recorded: 1, then 2 after the first beat.
    auto beat = [&](bool reply) {
        ext.answer(S::initExtension, TestExtension::replyBool(reply));
        advance(5s);
        ++sent;
        ASSERT_TRUE(kv::testing::runUntil([&] { return ext.callCount(S::initExtension) == sent; }));
    };

    beat(false);
    ASSERT_TRUE(kv::testing::runUntil([&] { return client->consecutiveHeartbeatFailures() == 1; }));
    beat(false);
    ASSERT_TRUE(kv::testing::runUntil([&] { return client->consecutiveHeartbeatFailures() == 2; }));
    beat(true);
    // The first health update marks the moment the true reply has been handled. This works as a
    // signal as long as refusals below the limit publish no update.
    ASSERT_TRUE(kv::testing::runUntil([&] { return !healths.empty(); }));
    EXPECT_EQ(client->consecutiveHeartbeatFailures(), 0);
    EXPECT_TRUE(healths.back().isConnected);
    EXPECT_TRUE(healths.back().latency.has_value());
    EXPECT_FALSE(client->pendingHeartbeatSentAt());

    // Three refusals are needed again although two came before the true reply. Had the counter
    // stayed at 2, the first of these would end the link and the next beat would wait in vain for
    // its heartbeat.
    for (int i = 0; i < 3; ++i) beat(false);
    ASSERT_TRUE(kv::testing::runUntil([&] { return !client->hasLink(); }));
    // Refusals and misses share a counter but keep their own error: code -2 here, -4 for a silent
    // extension.
    EXPECT_EQ(states.front(), XPCConnectionState::failed({"XPCConnectionError", -2, "连接健康检查失败"}));
    // Searches the whole list because it also holds the healthy update from the true reply.
    EXPECT_TRUE(std::any_of(healths.begin(), healths.end(),
                            [](const auto& h) { return h.errorMessage == "连接健康检查失败"; }));
    ASSERT_TRUE(kv::testing::runUntil([&] { return lifecycle.disconnections == 1; }));
}

TEST_F(LinkTest, HeartbeatWithoutAConnectionStopsItself) {
    client->startConnectionHealthCheck();
    // The first tick finds no link, reports it once and stops the timer. As no link was lost, the
    // lifecycle is told nothing.
    advance(5s);
    EXPECT_EQ(states, std::vector{XPCConnectionState::disconnected()});
    EXPECT_FALSE(client->isHeartbeatRunning());
    EXPECT_TRUE(healths.empty());
    EXPECT_EQ(lifecycle.disconnections, 0);
}

TEST_F(LinkTest, WakeResetForgetsTheHeartbeatSentBeforeSleep) {
    ext.start();
    ASSERT_EQ(connect(), true);
    ext.holdAnswers(S::initExtension);
    client->startConnectionHealthCheck();
    advance(5s);
    ASSERT_TRUE(client->pendingHeartbeatSentAt());
    scheduler.shiftWall(60s);  // asleep: the wall clock moves on, the timers do not
    client->resetHeartbeatAfterWake();
    EXPECT_TRUE(appLines.has("⏰ 已清理休眠前未完成心跳（发送时间: "));
    EXPECT_EQ(client->consecutiveHeartbeatFailures(), 0);
    // Had the old send time been kept, that heartbeat would now be 65 s old by the wall clock, 60
    // s of sleep and 5 s since, far beyond the 10 s after which one counts as missed.
    advance(5s);
    EXPECT_EQ(client->consecutiveHeartbeatFailures(), 0);
    EXPECT_TRUE(client->hasLink());
}

// ---- loss of the link

TEST_F(LinkTest, KilledExtensionIsReportedOnceAndReconnectsWhenAsked) {
    ext.start();
    ASSERT_EQ(connect(), true);
    kv::ProxyConnection row("curl", "93.184.216.34:443", "127.0.0.1:1080", kv::ProxyConnectionStatus::connected,
                            std::chrono::system_clock::now(), "web");
    auto pushed = ext.callApp(A::receiveConnectionStats, {Value(kv::json::encode(std::vector{row}))});
    waitOnGui(pushed);
    ASSERT_TRUE(kv::testing::runUntil([&] { return connections.connections().size() == 1; }));

    // A heartbeat is outstanding when the extension dies: its error and the interruption
    // both end the link, which is lost once.
    ext.holdAnswers(S::initExtension);
    client->startConnectionHealthCheck();
    advance(5s);
    ASSERT_TRUE(kv::testing::runUntil([&] { return ext.heldCount() == 1; }));
    ext.kill();
    const auto interrupted = XPCConnectionState::failed({"XPCConnectionError", -3, "连接被中断"});
    // Looks for the state anywhere in the list, since the heartbeat's error and the interruption
    // may be reported in either order.
    ASSERT_TRUE(kv::testing::runUntil(
        [&] { return std::find(states.begin(), states.end(), interrupted) != states.end(); }));
    kv::testing::drainPosted();
    EXPECT_FALSE(client->hasLink());
    EXPECT_EQ(lifecycle.disconnections, 1);
    EXPECT_FALSE(client->isHeartbeatRunning());

    // Rows of the lost link go 5 s later.
    advance(5s);
    EXPECT_TRUE(connections.connections().empty());

    // Nothing reconnects by itself; a connect after the restart does.
    EXPECT_EQ(connect(), false);
    ext.start();
    // Replaces the hold set before the kill, so that the handshake after the restart is answered.
    ext.answer(S::initExtension, TestExtension::replyBool(true));
    EXPECT_EQ(connect(), true);
    // The connection from before the kill is no longer in this count.
    EXPECT_EQ(ext.connectionCount(), 1u);
}

TEST_F(LinkTest, OrderlyDisconnectStartsNoRecoveryEvenWithAHeartbeatOutstanding) {
    ext.start();
    ASSERT_EQ(connect(), true);
    ext.holdAnswers(S::initExtension);
    client->startConnectionHealthCheck();
    advance(5s);
    ASSERT_TRUE(kv::testing::runUntil([&] { return ext.heldCount() == 1; }));

    client->gracefulDisconnect();
    EXPECT_FALSE(client->hasLink());
    EXPECT_TRUE(client->isIntentionallyStopped());
    ASSERT_TRUE(kv::testing::runUntil([&] { return appLines.has("XPC 连接因主动停止被无效化，跳过断线恢复"); }));
    kv::testing::drainPosted();
    // The stop itself publishes the first state and health, the invalidation that follows the
    // second; the two health messages below come in that same order.
    EXPECT_EQ(stateTexts(), (std::vector<std::string>{"已断开", "已断开"}));
    ASSERT_EQ(healths.size(), 2u);
    EXPECT_EQ(healths[0].errorMessage, "用户主动断开连接");
    EXPECT_EQ(healths[1].errorMessage, "连接被无效化");
    EXPECT_EQ(lifecycle.disconnections, 0);
    // The heartbeat the stop cut short is no error (a quit under load must not log one).
    ASSERT_TRUE(kv::testing::runUntil([&] { return appLines.has("健康检查已中止（连接已关闭）: "); }));
    // Checked after the line about the aborted check has appeared: by then the heartbeat's end has
    // been handled, and the missing error line is a real result.
    EXPECT_FALSE(appLines.has("健康检查时发生错误: "));
}

TEST_F(LinkTest, LateEndOfAReplacedConnectionLeavesTheNewLinkAlone) {
    ext.start();
    ASSERT_EQ(connect(), true);
    // Stop and connect again in one turn: the old connection's end arrives after the new one exists.
    client->stop();
    Completion<bool> again;
    client->connectExtension(delegate, again.handler());
    ASSERT_TRUE(kv::testing::runUntil([&] { return again.done(); }));
    EXPECT_EQ(again.value, true);
    // This line shows that the old connection's end has been handled. The checks below would prove
    // nothing if they ran before it.
    ASSERT_TRUE(kv::testing::runUntil([&] { return appLines.has("a replaced XPC connection ended"); }));
    kv::testing::drainPosted();
    EXPECT_TRUE(client->hasLink());
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(lifecycle.disconnections, 0);

    // A request that goes all the way through shows that the new link works, beyond the flag that
    // says it exists.
    Completion<bool> sent;
    client->sendProfile(kv::ByteBuffer{'x'}, sent.handler());
    ASSERT_TRUE(kv::testing::runUntil([&] { return sent.done(); }));
    EXPECT_EQ(sent.value, true);
}

TEST_F(LinkTest, CallsFromAnotherThreadRunOnTheGuiThread) {
    ext.start();
    ASSERT_EQ(connect(), true);
    std::atomic<bool> done{false};
    std::atomic<bool> onGuiThread{false};
    std::thread caller([&] {
        client->sendProfile(kv::ByteBuffer{'x'}, [&](bool) {
            onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            // Set last, so that the waiting loop finds the thread check already stored when it
            // sees this flag.
            done = true;
        });
    });
    // The GUI thread stands still in this join, so sendProfile must return without waiting for it;
    // a call that blocked until the GUI thread had run it would deadlock here.
    caller.join();
    ASSERT_TRUE(kv::testing::runUntil([&] { return done.load(); }));
    EXPECT_TRUE(onGuiThread);
    EXPECT_EQ(ext.callCount(S::receiveProfile), 1u);
}

TEST_F(LinkTest, ClientGoneWithRequestsWaitingCallsNoCompletion) {
    ext.start();
    ASSERT_EQ(connect(), true);
    ext.holdAnswers(S::receiveProfile);
    ext.holdAnswers(S::runDNSForwarderSelfCheck);
    Completion<bool> profile;
    Completion<std::optional<kv::DNSForwarderSelfCheckResult>> check;
    client->sendProfile(kv::ByteBuffer{'x'}, profile.handler());
    client->runDNSForwarderSelfCheck(check.handler());
    ASSERT_TRUE(kv::testing::runUntil([&] { return ext.heldCount() == 2; }));

    // Taken down in reverse order of construction: the delegate is built on the event store and
    // the store on the client, so neither is left holding a client that is gone.
    delegate.reset();
    dnsEvents.reset();
    client.reset();
    kv::testing::drainPosted();
    EXPECT_EQ(scheduler.pendingCount(), 0u) << "the waits ended with the client and took their time-outs along";
    ext.release(S::receiveProfile, {Value(true)});
    ext.release(S::runDNSForwarderSelfCheck, {Value()});
    // Far longer than the longest time-out of 8 s, so a timer that had survived the client would
    // fire now and show up as a completion.
    advance(1h);
    EXPECT_FALSE(profile.done());
    EXPECT_FALSE(check.done());
}
