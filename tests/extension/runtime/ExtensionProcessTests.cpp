// The real extension process on a private socket folder, driven over the IPC link.

#include "tests/support/ProcessTestSupport.hpp"

#include "tests/support/Command.hpp"
#include "tests/support/Netns.hpp"
#include "tests/support/Sanitizers.hpp"
#include "public/DNSDiagnosticsMessages.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace kv::testing;
using kv::ipc::Value;
using kv::ipc::Values;
using S = kv::ProviderCommunicationSelectors;
using Env = std::map<std::string, std::string>;

namespace {

Value payload(std::string_view text) { return Value::data(text); }

bool hasLog(TestApp& app, std::string_view text) {
    for (const auto& r : app.logs)
        if (r.message.find(text) != std::string::npos) return true;
    return false;
}

/// Resident memory of a process in KiB (0 when unreadable).
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

TEST(ExtensionProcess, ArgumentsAndRefusedStartsAreExplainedOnTheTerminal) {
    using kv::testing::runCommand;
    auto help = runCommand({kShippedExtension, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("Usage: kestrelvane-ext"), std::string::npos) << help.output;
    auto version = runCommand({kShippedExtension, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output.rfind("kestrelvane-ext ", 0), 0u) << version.output;
    for (const char* wrong : {"--bogus", "start"}) {
        auto unknown = runCommand({kShippedExtension, wrong});
        EXPECT_EQ(unknown.exitCode, 2) << wrong;
        EXPECT_NE(unknown.output.find(std::string("unknown argument '") + wrong + "'"), std::string::npos)
            << unknown.output;
    }

    // A run folder others may write: the reason reaches standard error, in a namespace of its own.
    kv::testing::TempDir dir("kv-unsafe");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    auto refused =
        runCommand({"unshare", "-n", "env", "KESTRELVANE_RUN_DIR=" + dir.path().string(), kShippedExtension}, 20s);
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("kestrelvane-ext: cannot listen on"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("writable by group or others"), std::string::npos) << refused.output;
}

TEST(ExtensionProcess, SaysWhereItListensWhenItStarts) {
    kv::testing::TempDir dir("kv-start");
    // Ended by timeout's SIGTERM once it is up; the line comes before the loop runs.
    // Sanitizer builds start several times slower.
    const std::string upFor = kv::testing::kAddressSanitizer || kv::testing::kThreadSanitizer ? "15" : "5";
    auto started = kv::testing::runCommand({"timeout", "-s", "TERM", upFor, "unshare", "-n", "env",
                                            "KESTRELVANE_RUN_DIR=" + (dir / "run").string(), kShippedExtension},
                                           20s);
    EXPECT_NE(started.output.find("kestrelvane-ext: listening on " + (dir / "run").string()), std::string::npos)
        << started.output;
    EXPECT_NE(started.output.find("(log level Debug)"), std::string::npos) << started.output;
}

TEST(ExtensionProcess, GivesTheMemoryOfALargeMessageBack) {
    if (kv::testing::kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer keeps freed memory in its quarantine, so resident size says nothing here";
    ExtensionProcess ext;
    ASSERT_TRUE(ext.waitReady());
    TestApp app(ext.socketPath());
    ASSERT_TRUE(app.call(S::initExtension));
    const long before = residentKiB(ext.pid());
    ASSERT_GT(before, 0);
    // The largest message the link carries: a profile that does not read.
    std::string large(16 * 1024 * 1024 - 4096, 'x');
    auto reply = app.call(S::receiveProfile, {payload(large)}, 30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Values{Value(false)});
    ASSERT_TRUE(app.call(S::initExtension));
    const long after = residentKiB(ext.pid());
    EXPECT_LT(after - before, 24 * 1024) << "resident " << before << " KiB before, " << after << " KiB after";
}

TEST(ExtensionProcess, AnswersEveryCommandWithoutAProviderAndForwardsItsLog) {
    // The shipped program ignores the testing build's switches.
    ExtensionProcess ext(Env{{"KV_EXT_STUB_PROVIDER", "1"}, {"KV_EXT_CAPTURE_BACKEND", "memory"}});
    ASSERT_TRUE(ext.waitReady());
    TestApp app(ext.socketPath());

    struct Case {
        std::string_view selector;
        Values args;
        Values expected;
    } cases[] = {
        {S::initExtension, {}, {Value(true)}},
        {S::getHealthStatus, {}, {Value(false), Value(true)}},
        {S::isProxyServiceRunning, {}, {Value(false)}},
        {S::enterWakeupToleranceMode, {Value(5.0)}, {Value(true)}},
        {S::exitWakeupToleranceMode, {}, {Value(true)}},
        {S::enterRecoveryMode, {Value(60.0)}, {Value(true)}},
        {S::exitRecoveryMode, {}, {Value(true)}},
        {S::exitRecoveryMode, {}, {Value(true)}},  // also when not in recovery mode
        {S::runDNSForwarderSelfCheck, {}, {Value()}},
        {S::runRemoteDNSRouteDiagnostic, {payload("not json")}, {Value()}},
        {S::receiveProfile, {payload("not a profile")}, {Value(false)}},
        {S::receiveProfile, {payload(kValidProfile)}, {Value(false)}},  // loaded, but no provider to apply it
    };
    for (const auto& c : cases) {
        auto reply = app.call(c.selector, c.args);
        ASSERT_TRUE(reply) << c.selector;
        EXPECT_EQ(*reply, c.expected) << c.selector;
    }

    // The log lines reach the application as records; verbose lines never do.
    ASSERT_TRUE(app.waitFor([&] { return hasLog(app, "provider not be ready"); }));
    std::lock_guard lock(app.mutex);
    const kv::LogRecord* invalid = nullptr;
    for (const auto& r : app.logs)
        if (r.message == "receiveProfile failed: invalid profile data") invalid = &r;
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->level, kv::LogRecordLevel::error);
    EXPECT_EQ(invalid->functionName, "receiveProfile(_:_:)");
    EXPECT_TRUE(hasLog(app, "📊 健康状态: provider=false, xpc=true"));
    EXPECT_TRUE(hasLog(app, "🛡️ [RecoveryMode] 进入恢复模式，持续时间: 60.0秒"));
    EXPECT_FALSE(hasLog(app, "update profile"));
    EXPECT_FALSE(hasLog(app, "didReceiveInitRequest"));
    for (const auto& r : app.logs) EXPECT_NE(r.level, kv::LogRecordLevel::verbose) << r.message;
}

/// A write to a socket whose peer has gone (a splice into it, a descriptor write) fails with
/// EPIPE; the signal that comes with it must not end the extension and every connection it carries.
TEST(ExtensionProcess, ABrokenPipeDoesNotEndIt) {
    ExtensionProcess ext;
    ASSERT_TRUE(ext.waitReady());
    TestApp app(ext.socketPath());
    ASSERT_TRUE(app.call(S::initExtension));
    ext.signal(SIGPIPE);
    EXPECT_TRUE(app.call(S::initExtension)) << "the extension ended on SIGPIPE";
}

TEST(ExtensionProcess, SigtermEndsItCleanly) {
    ExtensionProcess ext;
    ASSERT_TRUE(ext.waitReady());
    ASSERT_TRUE(std::filesystem::exists(ext.socketPath()));
    ext.signal(SIGTERM);
    auto status = ext.waitExit(kv::testing::kThreadSanitizer ? 1s : 10s);
    // ThreadSanitizer takes a signal in and runs its handler when the thread next calls into
    // the runtime, which an idle loop may not do for good: it gets the signal again.
    for (int resent = 0; kv::testing::kThreadSanitizer && !status && resent < 9; ++resent) {
        ext.signal(SIGTERM);
        status = ext.waitExit(1s);
    }
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    EXPECT_FALSE(std::filesystem::exists(ext.socketPath()));
}

TEST(ExtensionProcess, ExitsWithStatusZeroWhenTheApplicationStopsAnswering) {
    ExtensionProcess ext(Env{{"KV_EXT_HEALTH_CHECK_INTERVAL_MS", "100"},
                             {"KV_EXT_HEALTH_CHECK_TIMEOUT_MS", "200"},
                             {"KV_EXT_SHUTDOWN_DELAY_MS", "50"},
                             {"KV_EXT_TIMEOUT_EXIT_DELAY_UNIT_MS", "100"}});
    ASSERT_TRUE(ext.waitReady());
    TestApp app(ext.socketPath());
    {
        std::lock_guard lock(app.mutex);
        app.answerHealth = false;
    }
    // Three missed replies end the link, then the process, with "start me again".
    ASSERT_TRUE(app.waitFor([&] { return app.ended; }));
    auto status = ext.waitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::lock_guard lock(app.mutex);
    EXPECT_GE(app.healthChecks, 3);
    // The lines logged just before the link goes reach the application.
    EXPECT_TRUE(hasLog(app, "App健康检查连续失败3次"));
    EXPECT_TRUE(hasLog(app, "扩展因App无响应而退出"));
    EXPECT_TRUE(hasLog(app, "启动扩展优雅关闭流程，原因: healthCheckTimeout"));
}

TEST(ExtensionProcess, ForcedStartWithoutAProviderRepliesFalseThenExitsWithStatusZero) {
    ExtensionProcess ext(Env{{"KV_EXT_FORCE_START_EXIT_DELAY_MS", "100"}});
    ASSERT_TRUE(ext.waitReady());
    TestApp app(ext.socketPath());
    auto reply = app.call(S::forceStartProxyService);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Values{Value(false)});
    auto status = ext.waitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(ExtensionProcess, WithAProviderAppliesProfilesPushesStatisticsAndBatchesEvents) {
    ExtensionProcess ext(Env{{"KV_EXT_STUB_PROVIDER", "1"}, {"KV_EXT_DNS_FLUSH_DELAY_MS", "1000"}}, {},
                         kTestingExtension);
    ASSERT_TRUE(ext.waitReady());
    TestApp app(ext.socketPath());
    ASSERT_EQ(app.call(S::initExtension), Values{Value(true)});

    EXPECT_EQ(app.call(S::receiveProfile, {payload(kValidProfile)}), Values{Value(true)});
    EXPECT_EQ(app.call(S::isProxyServiceRunning), Values{Value(true)});
    EXPECT_EQ(app.call(S::getHealthStatus), (Values{Value(true), Value(true)}));
    EXPECT_EQ(app.call(S::forceStartProxyService), Values{Value(true)});

    // The connection table arrives every 0.5 s and its byte totals only grow.
    ASSERT_TRUE(app.waitFor([&] { return app.stats.size() >= 5; }));
    {
        std::lock_guard lock(app.mutex);
        std::int64_t lastIn = -1;
        for (std::size_t i = 0; i < app.stats.size(); ++i) {
            const auto& push = app.stats[i];
            if (i >= 2) {
                EXPECT_GE(push.at - app.stats[i - 1].at, 400ms) << "push " << i;
            }
            if (push.connections.empty()) continue;
            ASSERT_EQ(push.connections.size(), 1u);
            EXPECT_GE(push.connections[0].bytesIn, lastIn);
            lastIn = push.connections[0].bytesIn;
        }
        EXPECT_GT(lastIn, 0);
        EXPECT_EQ(app.stats.back().connections.at(0).status, kv::ProxyConnectionStatus::connected);
    }

    // Diagnostics answer with their JSON results.
    auto selfCheck = app.call(S::runDNSForwarderSelfCheck);
    ASSERT_TRUE(selfCheck && selfCheck->size() == 1 && selfCheck->at(0).asData());
    auto check = kv::json::tryDecode<kv::DNSForwarderSelfCheckResult>(*selfCheck->at(0).asData());
    ASSERT_TRUE(check);
    EXPECT_EQ(check->summary, "Remote DNS is disabled");
    kv::RemoteDNSRouteDiagnosticRequest request{"www.example.test", 443, std::nullopt, false};
    auto route = app.call(S::runRemoteDNSRouteDiagnostic, {Value(kv::json::encode(request))});
    ASSERT_TRUE(route && route->at(0).asData());
    auto result = kv::json::tryDecode<kv::RemoteDNSRouteDiagnosticResult>(*route->at(0).asData());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->hostname, "www.example.test");

    // Each diagnostic records one DNS runtime event; close events go out as one batch.
    auto eventCount = [&] {
        std::size_t events = 0;
        for (const auto& b : app.batches) events += b.size();
        return events;
    };
    ASSERT_TRUE(app.waitFor([&] { return eventCount() >= 2; }));
    std::size_t before;
    {
        std::lock_guard lock(app.mutex);
        EXPECT_EQ(eventCount(), 2u);
        before = app.batches.size();
    }
    for (int i = 0; i < 3; ++i) app.callAndForget(S::runDNSForwarderSelfCheck);
    ASSERT_TRUE(app.waitFor([&] { return app.batches.size() > before; }));
    std::lock_guard lock(app.mutex);
    EXPECT_EQ(app.batches.back().size(), 3u);
}
