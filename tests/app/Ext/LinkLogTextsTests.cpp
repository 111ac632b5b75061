// The link's log lines, whose exact texts and levels are part of its contract, in one
// table: each scenario drives the link and lists lines that must appear word for word.
// The other link tests check state and events.

#include "support/AppLinkFixture.hpp"

#include "public/DNSRuntimeEvent.hpp"
#include "public/ProxyConnection.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace kv::testing;
using kv::ipc::Value;
using kv::log::Level;
using S = kv::ProviderCommunicationSelectors;
using A = kv::AppCommunicationSelectors;

namespace {

// One expected log record. The level counts as much as the text: the right words at another level
// do not satisfy it.
struct Line {
    Level level;
    std::string text;
    bool prefix = false;  // the line goes on with a variable part (an error's text)
};

// Declared ahead because the two types need each other: a scenario's function takes the fixture,
// and the fixture is parameterised by the scenario.
class LinkLogTexts;

// One row of the table. An ASSERT that fails inside `run` leaves only that function, so the lines
// are still looked up afterwards and the missing ones are reported too. The order of `lines` is
// free, repeats are not counted and further log lines do no harm.
struct Scenario {
    const char* name;
    std::function<void(LinkLogTexts&)> run;
    std::vector<Line> lines;
};

// Found by gtest through the argument's namespace, so it has to stay beside Scenario. Without it a
// failing parameter would be printed as raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

// The fixture's members, open to the scenarios.
class LinkLogTexts : public LinkTest, public ::testing::WithParamInterface<Scenario> {
public:
    using LinkTest::advance;
    using LinkTest::appLines;
    using LinkTest::client;
    using LinkTest::connect;
    using LinkTest::delegate;
    using LinkTest::ext;
    using LinkTest::healths;
    using LinkTest::lifecycle;
    using LinkTest::scheduler;

    /// Sends the request, holds its answer and lets its time-out pass.
    void timeOut(std::string_view selector, std::chrono::milliseconds timeout, const std::function<void()>& send) {
        // Holding has to come before the send, or the extension could answer at once and nothing
        // would be left to time out.
        ext.holdAnswers(selector);
        // Counted from what is held already, so that a scenario can time out several requests one
        // after another.
        const auto held = ext.heldCount();
        send();
        // The clock moves only once the extension has the request. Moving it earlier could let the
        // time pass before the request was under way.
        ASSERT_TRUE(runUntil([&] { return ext.heldCount() == held + 1; }));
        advance(timeout);
    }
    // Lets one heartbeat interval pass with the given answer. Heartbeats use the same selector as
    // the handshake, so the link must be up before a refusal is set here. It returns when the
    // extension has received the call, which can be before the app has handled the reply; callers
    // wait for the effect they need.
    void beat(bool reply) {
        ext.answer(S::initExtension, TestExtension::replyBool(reply));
        const auto sent = ext.callCount(S::initExtension);
        advance(5s);
        ASSERT_TRUE(runUntil([&] { return ext.callCount(S::initExtension) == sent + 1; }));
    }
    // Looks through every record so far. An exact line must match whole, so a longer line that
    // merely starts with the text counts only when `prefix` is set.
    bool hasLine(const Line& line) const {
        for (const auto& record : appLines.records()) {
            if (record.level != line.level) continue;
            if (line.prefix ? record.message.starts_with(line.text) : record.message == line.text) return true;
        }
        return false;
    }
};

kv::ProxyConnection row(const char* source) {
    return kv::ProxyConnection(source, "127.0.0.1:443", "127.0.0.1:1080", kv::ProxyConnectionStatus::connected,
                               std::chrono::system_clock::now(), "web");
}

kv::DNSRuntimeEvent event(const char* host) {
    return kv::DNSRuntimeEvent(std::chrono::system_clock::now(), kv::DNSRuntimeEventKind::forwarded,
                               kv::DNSRuntimeTransport::udp, "dig", host, "127.0.0.1:53", std::nullopt, 1, 1, "");
}

// The scenarios share no state: each one starts its own extension where it needs one and leaves it
// out where the missing link is the point.
const Scenario kScenarios[] = {
    {"Handshake",
     [](LinkLogTexts& t) {
         t.ext.start();
         ASSERT_EQ(t.connect(), true);
         // Connecting again over a live link also reports true, and leaves the warning as its
         // trace.
         ASSERT_EQ(t.connect(), true);
     },
     {{Level::info, "🚀 XPCClient initialized"},
      {Level::info, "attempting to connect to mach service: com.quorvalis.kestrelvane.app-group.MachService"},
      {Level::info, "设置增强的 XPC 连接处理器"},
      {Level::info, "extension initialization successful"},
      {Level::warning, "already connected to extension"}}},

    {"HandshakeRefusedWhileAnotherCallerWaits",
     [](LinkLogTexts& t) {
         t.ext.start();
         t.ext.holdAnswers(S::initExtension);
         Completion<bool> first, second;
         t.client->connectExtension(t.delegate, first.handler());
         // The first handshake must be out and unanswered before the second caller arrives,
         // otherwise there would be nothing for it to wait on.
         ASSERT_TRUE(runUntil([&] { return t.ext.heldCount() == 1; }));
         t.client->connectExtension(t.delegate, second.handler());
         // A single refusal settles both callers: the second one joined the handshake in progress
         // and takes its outcome.
         t.ext.release(S::initExtension, {Value(false)});
         ASSERT_TRUE(runUntil([&] { return first.done() && second.done(); }));
     },
     {{Level::info, "extension handshake in progress, waiting for its outcome"},
      {Level::error, "extension initialization failed"}}},

    {"HandshakeTimeOut",
     [](LinkLogTexts& t) {
         t.ext.start();
         Completion<bool> done;
         t.timeOut(S::initExtension, 3s, [&] { t.client->connectExtension(t.delegate, done.handler()); });
         ASSERT_TRUE(runUntil([&] { return done.done(); }));
         // The failure line is waited for separately from the completion, so the scenario does not
         // depend on which of them comes first.
         ASSERT_TRUE(runUntil([&] { return t.appLines.has("failed to connect extension: "); }));
     },
     {{Level::error, "XPC connection attempt timed out after 3 seconds"},
      {Level::error, "failed to connect extension: ", true}}},

    {"Requests",
     [](LinkLogTexts& t) {
         t.ext.start();
         ASSERT_EQ(t.connect(), true);
         // Accepted, then refused: one pass for the success line, one for the failure line.
         for (bool reply : {true, false}) {
             t.ext.answer(S::forceStartProxyService, TestExtension::replyBool(reply));
             Completion<bool> started;
             t.client->forceStartProxyService(started.handler());
             ASSERT_TRUE(runUntil([&] { return started.done(); }));
         }
         Completion<bool> ignored;
         auto ignore = [&](auto) {};
         // Each request is given exactly its own limit, 3 seconds here and for the forced start, 8
         // seconds for the two diagnostics. The limit is also part of the logged text. The results
         // themselves are not looked at.
         t.timeOut(S::receiveProfile, 3s, [&] { t.client->sendProfile(kv::ByteBuffer{'x'}, ignored.handler()); });
         t.timeOut(S::forceStartProxyService, 3s, [&] { t.client->forceStartProxyService(ignored.handler()); });
         t.timeOut(S::runDNSForwarderSelfCheck, 8s, [&] { t.client->runDNSForwarderSelfCheck(ignore); });
         t.timeOut(S::runRemoteDNSRouteDiagnostic, 8s,
                   [&] { t.client->runRemoteDNSRouteDiagnostic({"a.test", 80, std::nullopt, false}, ignore); });

         // Counts handlers that ran, not successful decodes. Both replies below are valid JSON
         // that does not decode to the expected result, and the callers must still be called back.
         int decoded = 0;
         t.ext.answer(S::runDNSForwarderSelfCheck, TestExtension::replyText("{\"status\":\"passed\"}"));
         t.ext.answer(S::runRemoteDNSRouteDiagnostic, TestExtension::replyText("[]"));
         t.client->runDNSForwarderSelfCheck([&](auto) { ++decoded; });
         t.client->runRemoteDNSRouteDiagnostic({"a.test", 80, std::nullopt, false}, [&](auto) { ++decoded; });
         ASSERT_TRUE(runUntil([&] { return decoded == 2; }));
     },
     {{Level::info, "🔧 请求强制启动代理服务..."},
      {Level::info, "✅ 代理服务启动成功"},
      {Level::error, "❌ 代理服务启动失败"},
      {Level::warning, "sendProfile XPC call timed out after 3 seconds"},
      {Level::warning, "forceStartProxyService XPC call timed out after 3 seconds"},
      {Level::warning, "runDNSForwarderSelfCheck XPC call timed out after 8 seconds"},
      {Level::warning, "runRemoteDNSRouteDiagnostic XPC call timed out after 8 seconds"},
      {Level::error, "decode DNS self-check result failed: ", true},
      {Level::error, "decode Remote DNS route diagnostic result failed: ", true}}},

    {"ForcedStartWithoutALink",
     [](LinkLogTexts& t) {
         Completion<bool> started;
         t.client->forceStartProxyService(started.handler());
         // Checked without running the event loop: with no link the handler has to be called
         // before the request returns.
         ASSERT_TRUE(started.done());
     },
     {{Level::error, "❌ XPC连接未建立，无法启动代理服务"}}},

    {"ExtensionDiesWhileRequestsWait",
     [](LinkLogTexts& t) {
         t.ext.start();
         ASSERT_EQ(t.connect(), true);
         for (auto selector : {S::receiveProfile, S::runDNSForwarderSelfCheck, S::runRemoteDNSRouteDiagnostic})
             t.ext.holdAnswers(selector);
         int done = 0;
         t.client->sendProfile(kv::ByteBuffer{'x'}, [&](bool) { ++done; });
         t.client->runDNSForwarderSelfCheck([&](auto) { ++done; });
         t.client->runRemoteDNSRouteDiagnostic({"a.test", 80, std::nullopt, false}, [&](auto) { ++done; });
         // All three must be waiting at the extension before it dies, so that each request logs
         // its own connection error.
         ASSERT_TRUE(runUntil([&] { return t.ext.heldCount() == 3; }));
         t.ext.kill();
         // No time is advanced, so it is the lost connection that ends the three requests and not
         // their time-outs.
         ASSERT_TRUE(runUntil([&] { return done == 3 && t.lifecycle.disconnections == 1; }));
     },
     {{Level::error, "XPC connection error: ", true},
      {Level::error, "DNS self-check XPC connection error: ", true},
      {Level::error, "Remote DNS route diagnostic XPC connection error: ", true},
      {Level::error, "XPC 连接被中断"},
      {Level::info, "发送连接状态变化通知: 连接失败: 连接被中断"},
      {Level::info, "连接中断，将尝试重新连接"}}},

    {"SilentHeartbeats",
     [](LinkLogTexts& t) {
         t.ext.start();
         ASSERT_EQ(t.connect(), true);
         // Only after the handshake, which uses the same selector and would otherwise never
         // finish.
         t.ext.holdAnswers(S::initExtension);
         t.client->startConnectionHealthCheck();
         // A heartbeat leaves every 5 seconds and is given up after 15. Those sent at 5, 10 and 15
         // seconds expire at 20, 25 and 30, so the third failure falls on the sixth tick and ends
         // the link. That is why no sixth heartbeat is waited for.
         for (std::size_t tick = 1; tick <= 6; ++tick) {
             t.advance(5s);
             if (tick < 6) {
                 ASSERT_TRUE(runUntil([&] { return t.ext.heldCount() == tick; }));
             }
         }
         ASSERT_FALSE(t.client->hasLink());
     },
     {{Level::debug, "启动 XPC 连接健康检查，间隔: 5.0秒"},
      {Level::error, "🚨 XPC 心跳超时：已发送 15.0秒 无响应（第 1/3 次）"},
      {Level::error, "🚨 XPC 心跳超时：已发送 15.0秒 无响应（第 2/3 次）"},
      {Level::error, "🚨 XPC 心跳超时：已发送 15.0秒 无响应（第 3/3 次）"},
      {Level::error, "🚨 XPC 心跳连续超时 3 次，判定连接失效"},
      {Level::error, "🚨 处理 XPC 连接超时"},
      {Level::debug, "停止 XPC 连接健康检查"},
      {Level::info, "发送连接状态变化通知: 连接失败: 心跳超时"}}},

    {"AnsweredAndRefusedHeartbeats",
     [](LinkLogTexts& t) {
         t.ext.start();
         ASSERT_EQ(t.connect(), true);
         t.client->startConnectionHealthCheck();
         t.beat(true);
         // The passing heartbeat has to be handled before the refusals begin, so that its line is
         // written and the failures count from zero.
         ASSERT_TRUE(runUntil([&] { return !t.healths.empty(); }));
         for (int failures = 1; failures <= 3; ++failures) {
             t.beat(false);
             // The third refusal drops the link, after which the counter need not read 3; the lost
             // link is accepted in its place.
             ASSERT_TRUE(runUntil(
                 [&] { return t.client->consecutiveHeartbeatFailures() == failures || !t.client->hasLink(); }));
         }
         ASSERT_FALSE(t.client->hasLink());
     },
     {{Level::debug, "XPC 心跳检查通过，延迟: 0.00ms"},
      {Level::warning, "XPC 心跳检查失败：返回 false"},
      {Level::error, "XPC 心跳连续失败 3 次"},
      {Level::error, "处理 XPC 连接失败"},
      {Level::info, "发送连接状态变化通知: 连接失败: 连接健康检查失败"}}},

    {"HeartbeatWithoutALink",
     [](LinkLogTexts& t) {
         t.client->startConnectionHealthCheck();
         // One interval is enough: the first check finds no link and reports it without sending
         // anything.
         t.advance(5s);
     },
     {{Level::warning, "健康检查失败：连接不存在"}, {Level::info, "发送连接状态变化通知: 已断开"}}},

    {"Wake",
     [](LinkLogTexts& t) {
         t.ext.start();
         ASSERT_EQ(t.connect(), true);
         t.ext.holdAnswers(S::initExtension);
         t.client->startConnectionHealthCheck();
         t.advance(5s);  // a heartbeat goes out at 00:00:05 on the test's clock
         t.scheduler.shiftWall(60s);
         // Clears the heartbeat still unanswered from before the sleep and logs when it was sent.
         t.client->resetHeartbeatAfterWake();
         t.scheduler.shiftWall(30s);
         // The logged sleep is 30.0 seconds, the second shift alone: it is measured from the reset
         // before it. Measured from the heartbeat it would be 90.
         t.client->resetHeartbeatAfterWake();
     },
     {{Level::info, "⏰ 系统唤醒后重置心跳时间戳"},
      {Level::info, "⏰ 已清理休眠前未完成心跳（发送时间: 1970-01-01 00:00:05 +0000）"},
      {Level::info, "⏰ 系统唤醒后重置心跳时间戳（睡眠时长: 30.0秒，防止误判为超时）"}}},

    {"OrderlyDisconnect",
     [](LinkLogTexts& t) {
         t.ext.start();
         ASSERT_EQ(t.connect(), true);
         t.client->gracefulDisconnect();
         // The invalidation may be reported after the call has returned. The text waited for is
         // the tail of the last expected line.
         ASSERT_TRUE(runUntil([&] { return t.appLines.has("跳过断线恢复"); }));
     },
     {{Level::info, "开始优雅断开 XPC 连接"},
      {Level::info, "XPC 连接已优雅断开"},
      {Level::info, "发送连接状态变化通知: 已断开"},
      {Level::info, "XPC 连接被无效化"},
      {Level::info, "XPC 连接因主动停止被无效化，跳过断线恢复"}}},

    {"ReplacedConnectionEnds",
     [](LinkLogTexts& t) {
         t.ext.start();
         ASSERT_EQ(t.connect(), true);
         t.client->stop();
         ASSERT_EQ(t.connect(), true);
         // The old connection's end may arrive when the new link is already up, and must not be
         // taken for the end of that link.
         ASSERT_TRUE(runUntil([&] { return t.appLines.has("a replaced XPC connection ended"); }));
     },
     {{Level::debug, "a replaced XPC connection ended; the current link is not affected"}}},

    {"PushesAndHealthProbe",
     [](LinkLogTexts& t) {
         t.ext.start();
         ASSERT_EQ(t.connect(), true);
         // Waits for the app's reply to each push, so the calls are handled one by one and in
         // order. The change of `terminating` below relies on this.
         auto call = [&](std::string_view selector, kv::ipc::Values arguments) {
             auto reply = t.ext.callApp(selector, std::move(arguments));
             waitOnGui(reply);
         };
         call(A::receiveConnectionStats, {Value(kv::json::encode(std::vector{row("curl"), row("git")}))});
         // Well-formed JSON whose row lacks what a connection needs: the batch is logged as
         // undecodable, and the app still replies.
         call(A::receiveConnectionStats, {Value::data("[{\"id\":\"nope\"}]")});
         call(A::receiveDNSRuntimeEvents, {Value(kv::json::encode(std::vector{event("a.test"), event("b.test")}))});
         call(A::receiveDNSRuntimeEvents, {Value::data("{\"kind\":\"unknown\"}")});
         call(A::healthCheck, {});
         // The same probe now gets the other outcome, so the two health checks differ only in this
         // flag.
         t.lifecycle.terminating = true;
         call(A::healthCheck, {});
     },
     {{Level::info, "收到来自Extension的连接统计数据: 2个连接"},
      {Level::debug, "收到连接统计数据: 2个连接"},
      {Level::error, "解码连接统计数据失败: ", true},
      {Level::debug, "收到 DNS runtime 事件批次: 2 条"},
      {Level::error, "解码 DNS runtime 事件失败: ", true},
      {Level::debug, "收到来自Extension的健康检查请求"},
      {Level::debug, "App健康检查通过"},
      {Level::warning, "App健康检查失败：App正在终止中"}}},
};

}  // namespace

TEST_P(LinkLogTexts, WritesTheLinesWordForWord) {
    GetParam().run(*this);
    // Lines may come from work still queued for the main thread; it is run before the records are
    // searched.
    kv::testing::drainPosted();
    for (const auto& line : GetParam().lines) EXPECT_TRUE(hasLine(line)) << line.text;
}

// The scenario's name becomes part of the test's name, so it must be unique in the table and made
// of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Link, LinkLogTexts, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });
