/*
 * Checks two layers of requests to the extension on a manual clock: the guard around a single
 * request, and the health probe built from two guarded requests in a row. The await coroutine runs
 * a request to its end and stores the value together with the time at which it arrived. A test
 * therefore starts a request, moves the clock with runFor or settle, and then reads the stored
 * result, the recorded events and the log lines.
 */
#include "app/Ext/Recovery/GuardedRequests.hpp"

#include "support/AppLogCapture.hpp"
#include "support/RecoveryFakes.hpp"
#include "app/Models/AppLog.hpp"
#include "tests/support/ManualScheduler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using kv::app::ExtensionHealthStatus;
using kv::testing::Answer;
using kv::testing::RecordedEvent;
using kv::testing::runFor;
using Ms = std::chrono::milliseconds;

namespace {

constexpr std::string_view kTimeoutLine = "⚠️ [Coordinator] forceStartProxyService 调用超时";

// The value stays empty until the request has ended, so a test asserts on it before it
// dereferences it.
template <class T>
struct Result {
    std::optional<T> value;
    Ms at{0};
};

// Returns to the caller at the first suspension, so the result is shared between the coroutine and
// the test. The clock is held by reference and must outlive the request.
template <class T>
kv::task::Task await(kv::task::Async<T> request, std::shared_ptr<Result<T>> result, kv::task::ManualScheduler& time) {
    auto named = std::move(request);
    T value = co_await named;
    result->value = std::move(value);
    result->at = time.now();
}

}  // namespace

// One guarded request with a 5 s guard against an extension that replies at a given time
// or never.
TEST(GuardedRequest, ReplyLateReplyAndSilence) {
    struct Row {
        std::string name;
        std::optional<Ms> replyAt;
        bool expected;
        Ms endsAt;
        std::size_t warnings;
    };
    // With the 5 s guard a reply at 1 s wins and ends the request at 1 s. A reply at 6 s comes
    // after the fallback value false was already handed out at 5 s.
    const std::vector<Row> rows{
        {"reply in time", 1s, true, 1s, 0},
        {"late reply", 6s, false, 5s, 1},
        {"silence", std::nullopt, false, 5s, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        kv::task::ManualScheduler time;
        kv::testing::CapturedLog lines(kv::app::appLog());
        std::function<void(bool)> reply;
        auto result = std::make_shared<Result<bool>>();
        await(kv::app::awaitXPCResponse<bool>(
                  5s, false, std::string(kTimeoutLine),
                  [&reply](std::function<void(bool)> callback) { reply = std::move(callback); }, time),
              result, time);
        ASSERT_TRUE(reply) << "the request starts at once";
        kv::task::ScheduledCall answer;
        if (row.replyAt) answer = time.schedule(*row.replyAt, [&reply] { reply(true); });
        // Runs past both the guard at 5 s and the late reply at 6 s, so a late true that replaced
        // the fallback would be seen.
        runFor(time, 10s);
        ASSERT_TRUE(result->value);
        EXPECT_EQ(*result->value, row.expected);
        EXPECT_EQ(result->at, row.endsAt);
        EXPECT_EQ(lines.countExactly(kTimeoutLine), row.warnings);
        EXPECT_EQ(time.pendingCount(), 0u) << "the guard ends with the request";
    }
}

class HealthStatusTest : public ::testing::Test {
protected:
    // The clock and the event list come before the link because the link is constructed with both,
    // and members are initialised in the order of their declaration.
    kv::task::ManualScheduler time;
    std::vector<RecordedEvent> events;
    kv::testing::ScriptedLink link{time, events};
    kv::testing::CapturedLog lines{kv::app::appLog()};

    void TearDown() override { kv::testing::settle(); }

    std::shared_ptr<Result<ExtensionHealthStatus>> probe() {
        auto result = std::make_shared<Result<ExtensionHealthStatus>>();
        await(kv::app::requestHealthStatus(link, time), result, time);
        return result;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& event : events) out.push_back(event.name);
        return out;
    }
};

// The probe needs no clock movement here: without a link nothing is asked and there is no reply to
// wait for.
TEST_F(HealthStatusTest, NoLinkReadsAllFalseWithoutAMessage) {
    link.linked = false;
    auto result = probe();
    kv::testing::settle();
    ASSERT_TRUE(result->value);
    EXPECT_EQ(*result->value, ExtensionHealthStatus{});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(lines.countExactly("⚠️ [Coordinator] providerProxy 为 nil，健康状态视为不可用"), 1u);
}

// The three flags are provider, link and service. The link flag is false, so the second question
// is never sent and the service flag stays false.
TEST_F(HealthStatusTest, ServiceIsAskedOnlyWhenProviderAndLinkAreUp) {
    link.extension->appConnected = false;
    auto result = probe();
    runFor(time, 1s);
    ASSERT_TRUE(result->value);
    EXPECT_EQ(*result->value, (ExtensionHealthStatus{true, false, false}));
    EXPECT_EQ(names(), std::vector<std::string>{"getHealthStatus"});
}

TEST_F(HealthStatusTest, UnansweredHealthRequestFallsBackAfterFiveSeconds) {
    link.extension->script["getHealthStatus"] = {Answer::never()};
    auto result = probe();
    runFor(time, 20s);
    ASSERT_TRUE(result->value);
    EXPECT_EQ(*result->value, ExtensionHealthStatus{});
    EXPECT_EQ(result->at, 5s);
    EXPECT_EQ(names(), std::vector<std::string>{"getHealthStatus"});
    EXPECT_EQ(lines.countExactly("⚠️ [Coordinator] getHealthStatus 调用超时，假定需要恢复"), 1u);
}

// Each question has its own 5 s guard: the first reply comes at 1 s, the second guard starts then
// and ends at 6 s. The flags of the first reply are kept.
TEST_F(HealthStatusTest, UnansweredServiceQuestionLeavesTheServiceDown) {
    link.extension->script["getHealthStatus"] = {Answer::later(1s)};
    link.extension->script["isProxyServiceRunning"] = {Answer::never()};
    auto result = probe();
    runFor(time, 20s);
    ASSERT_TRUE(result->value);
    EXPECT_EQ(*result->value, (ExtensionHealthStatus{true, true, false}));
    EXPECT_EQ(result->at, 6s) << "5 s after the first reply";
    EXPECT_EQ(lines.countExactly("⚠️ [Coordinator] isProxyServiceRunning 调用超时"), 1u);
}
