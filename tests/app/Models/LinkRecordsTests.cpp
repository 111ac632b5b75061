/*
 * Checks the records that describe a connection and how they reach their observers. A
 * ConnectionHealth becomes a map of display strings, quality labels convert both ways, and states
 * are compared and put into words for the log. The last test sends both records as signals, first
 * from its own thread and then from a worker, and runs the event loop until the queued ones
 * arrive. Texts are matched exactly, so a changed label has to be changed here too.
 */
#include "app/Models/NotificationCenter.hpp"
#include "app/Models/XPCConnectionState.hpp"
#include "app/Models/ConnectionHealth.hpp"

#include "support/AppEventLoop.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace kv::app;
using Details = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// The maps are compared whole, so an optional field that is not set must leave its key out instead
// of adding an empty entry.
TEST(ConnectionHealth, StatusDetails) {
    const auto now = std::chrono::system_clock::now();
    struct Case {
        ConnectionHealth health;
        Details expected;
    };
    // Latency is cut to whole milliseconds: 12300us shows as 12ms, and 900us as 0ms, not as a
    // missing entry. An error text that is set but empty keeps its key, and the attempt count is
    // printed as it stands, even -1.
    const std::vector<Case> cases = {
        {{now, false, std::nullopt, std::nullopt, 4, std::nullopt, ConnectionQuality::poor},
         {{"连接状态", "断开"}, {"连接质量", "较差"}, {"尝试次数", "4"}}},
        {{now, true, 12300us, std::nullopt, 0, std::nullopt, ConnectionQuality::unknown},
         {{"连接状态", "已连接"}, {"连接质量", "未知"}, {"尝试次数", "0"}, {"延迟", "12ms"}}},
        {{now, true, 900us, "", 0, std::nullopt, ConnectionQuality::excellent},
         {{"连接状态", "已连接"}, {"连接质量", "优秀"}, {"尝试次数", "0"}, {"延迟", "0ms"}, {"错误信息", ""}}},
        {{now, false, std::nullopt, "连接被中断", -1, std::nullopt, ConnectionQuality::fair},
         {{"连接状态", "断开"}, {"连接质量", "一般"}, {"尝试次数", "-1"}, {"错误信息", "连接被中断"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.health.statusDetails(), c.expected);

    // The time of the last success differs on each run, so it is checked apart from the table and
    // through the same formatter.
    ConnectionHealth withSuccess{now, true, std::nullopt, std::nullopt, 2, now, ConnectionQuality::good};
    auto details = withSuccess.statusDetails();
    // This has to come before the lookups below: operator[] would insert a missing key with an
    // empty text.
    ASSERT_EQ(details.count("最后成功连接"), 1u);
    EXPECT_EQ(details["最后成功连接"], formatShortDateMediumTime(now));
    // The comparison above would also pass if the formatter returned an empty text for both sides.
    EXPECT_FALSE(details["最后成功连接"].empty());
}

TEST(ConnectionHealth, QualityLabelsRoundTrip) {
    const std::pair<ConnectionQuality, const char*> labels[] = {
        {ConnectionQuality::excellent, "优秀"}, {ConnectionQuality::good, "良好"}, {ConnectionQuality::fair, "一般"},
        {ConnectionQuality::poor, "较差"},      {ConnectionQuality::unknown, "未知"}};
    for (auto [quality, label] : labels) {
        EXPECT_EQ(toText(quality), label);
        EXPECT_EQ(connectionQualityFromText(label), quality);
    }
    // Only the display labels are accepted. An enumerator's name yields no value, and does not
    // fall back to unknown.
    EXPECT_FALSE(connectionQualityFromText("excellent"));
}

TEST(XPCConnectionState, EqualityAndLogText) {
    using S = XPCConnectionState;
    const kv::Error interrupted{"XPCConnectionError", -3, "连接被中断"};
    // Failed states are equal when their messages are: domain and code differ here and are
    // ignored. The next check keeps both and changes only the message, which is enough to make the
    // states differ.
    EXPECT_EQ(S::failed(interrupted), S::failed(kv::Error{"Other", 9, "连接被中断"}));
    EXPECT_NE(S::failed(interrupted), S::failed(kv::Error{"XPCConnectionError", -3, "心跳超时"}));
    EXPECT_NE(S::connected(), S::connecting());
    EXPECT_EQ(S::disconnected(), S::disconnected());

    EXPECT_EQ(S::connecting().logText(), "连接中");
    EXPECT_EQ(S::connected().logText(), "已连接");
    EXPECT_EQ(S::disconnected().logText(), "已断开");
    // The log text carries the error's message alone, without its domain or code.
    EXPECT_EQ(S::failed(interrupted).logText(), "连接失败: 连接被中断");
}

TEST(NotificationCenter, PayloadsReachObserversOnTheGuiThread) {
    NotificationCenter center;
    // The observer belongs to the test's thread, and as the context of both connections it makes
    // the lambdas run there. The vectors therefore need no lock.
    QObject observer;
    std::vector<XPCConnectionState> states;
    std::vector<ConnectionHealth> healths;
    QObject::connect(&center, &NotificationCenter::XPCConnectionStateDidChange, &observer,
                     [&](const XPCConnectionState& s) { states.push_back(s); });
    QObject::connect(&center, &NotificationCenter::XPCConnectionHealthDidUpdate, &observer,
                     [&](const ConnectionHealth& h) { healths.push_back(h); });

    emit center.XPCConnectionStateDidChange(XPCConnectionState::disconnected());
    ASSERT_EQ(states.size(), 1u);  // same thread: delivered at once

    const ConnectionHealth health{std::chrono::system_clock::now(), false, std::nullopt, "连接被无效化", 0,
                                  std::nullopt, ConnectionQuality::unknown};
    // Emitted away from the observer's thread, these signals are queued with copies of their
    // arguments. The join only ensures that both were emitted; delivery still needs the event
    // loop.
    std::thread([&] {
        emit center.XPCConnectionStateDidChange(XPCConnectionState::failed({"XPCConnectionError", -2, "连接健康检查失败"}));
        emit center.XPCConnectionHealthDidUpdate(health);
    }).join();
    // Two states are expected because the direct delivery above already added the first.
    ASSERT_TRUE(kv::testing::runUntil([&] { return states.size() == 2 && healths.size() == 1; }));
    EXPECT_EQ(states[1].logText(), "连接失败: 连接健康检查失败");
    EXPECT_EQ(healths[0], health);
}
