// The lifecycle journal: what it keeps, the two log lines of each kept event, the typed
// operations, queries, statistics, clean-up and the three exports.

#include "app/Ext/Lifecycle/LifecycleEventLogger.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/NotificationCenter.hpp"
#include "support/AppLinkFixture.hpp"
#include "tests/support/Clocks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using kv::testing::CapturedLog;

// This is 2023-11-14 22:13:20 UTC, the text that the wake records below expect. Change both
// together.
const kv::Date kNow = std::chrono::system_clock::from_time_t(1'700'000'000);

// A last line without a line feed still counts, and the empty line of an append marker is kept as
// an entry of its own.
std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A missing export reads as a marker text, so it cannot be mistaken for an export that exists but
// is empty.
std::string textOf(const std::optional<kv::ByteBuffer>& data) {
    return data ? std::string(data->begin(), data->end()) : std::string("<none>");
}

// Member order matters here. The journal is given the directory, the main log, the notification
// centre and the wall clock, so it is declared last and destroyed first, while those still exist.
// The main log runs at verbose level so that debug lines reach the capture too.
class JournalTest : public ::testing::Test {
protected:
    kv::testing::TempDir dir;
    kv::log::Logger mainLog{"app-under-test", kv::log::Level::verbose};
    NotificationCenter notifications;
    CapturedLog mainLines{mainLog};
    kv::Date clock = kNow;
    kv::testing::WallAt wall{clock};
    // Held by pointer so that a test can close the journal and open another one on the same
    // directory.
    std::unique_ptr<LifecycleEventLogger> journal =
        std::make_unique<LifecycleEventLogger>(dir.path() / "logs", mainLog, &notifications, wall);

    std::vector<std::string> fileLines() const { return readLines(dir.path() / "logs" / "lifecycle.log"); }
    // Events get the fixture's time unless the test gives another, and their source is the
    // lifecycle manager, which the filter test on exports relies on.
    LifecycleEvent event(EventType type, EventSeverity severity, std::string message = "m",
                         std::optional<kv::Date> at = std::nullopt) {
        return LifecycleEvent(at.value_or(clock), type, EventSource::lifecycleManager, std::move(message), std::nullopt,
                              severity);
    }
    /// Empties the journal (its own start event included).
    void clear() { journal->cleanupOldEvents(kv::Date::max()); }
};

// The journal logs its own start, so a new one already holds one event and one file line. Tests
// that do not call clear() have to add that one to their counts.
TEST_F(JournalTest, StartsWithItsOwnEventAsTheFirstFileLine) {
    ASSERT_EQ(journal->events().size(), 1u);
    EXPECT_EQ(journal->events()[0].type, EventType::appStarted);
    EXPECT_EQ(journal->events()[0].message, "生命周期事件日志记录器初始化完成");
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(lines[0].rfind("[LIFECYCLE] ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("[Info] [lifecycle] "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(
                  " logToFileLogger(_:) > ID: " + journal->events()[0].id.uuidString() +
                  " | 来源: 生命周期管理器 | 类型: 应用启动 | 严重程度: 信息 | 消息: 生命周期事件日志记录器初始化完成"),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(mainLines.has("[LCM] [应用启动] 生命周期事件日志记录器初始化完成"));
    EXPECT_TRUE(mainLines.has("LifecycleEventLogger 初始化完成，日志文件: " + journal->logFileURL().string()));
    struct stat st {};
    ASSERT_EQ(::stat(journal->logFileURL().c_str(), &st), 0);
    // The mask drops the file-type bits. What remains must let the owner read and write and nobody
    // else do anything.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JournalTest, AReopenedFileGetsTheAppendMarkerLikeTheApplicationLog) {
    // The old journal has to go first. Assigning directly would build the new one while the old
    // one still held the file open.
    journal.reset();
    journal = std::make_unique<LifecycleEventLogger>(dir.path() / "logs", mainLog, &notifications, wall);
    // Read as one text, because the marker spans line breaks and could not be found line by line.
    std::ifstream in(dir.path() / "logs" / "lifecycle.log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto marker = text.find(kLogAppendMarker);
    ASSERT_NE(marker, std::string::npos) << text;
    EXPECT_EQ(text.find(kLogAppendMarker, marker + 1), std::string::npos);  // once: the first opening has none
    EXPECT_NE(text.find("[LIFECYCLE] ", marker + kLogAppendMarker.size()), std::string::npos);
    EXPECT_EQ(fileLines().size(), 2u + 2u);  // two start lines, the marker's empty line and its rule
}

// The start event and 1000 more make 1001, so the start event drops out. One further event then
// pushes out the first of the thousand, and ids[1] becomes the oldest.
TEST_F(JournalTest, KeepsTheNewestThousandEvents) {
    std::vector<kv::UUID> ids;
    for (int i = 0; i < 1000; ++i) {
        auto e = event(EventType::profileLoaded, EventSeverity::info, "e" + std::to_string(i));
        // The id is saved before the event is moved into the journal.
        ids.push_back(e.id);
        journal->logEvent(std::move(e));
    }
    ASSERT_EQ(journal->events().size(), 1000u);
    EXPECT_EQ(journal->events().front().id, ids.front());  // the start event went
    journal->logEvent(event(EventType::profileLoaded, EventSeverity::info, "last"));
    ASSERT_EQ(journal->events().size(), 1000u);
    EXPECT_EQ(journal->events().front().id, ids[1]);
    EXPECT_EQ(textOf(journal->exportEvents(std::nullopt, LogExportFormat::text)).find(ids.front().uuidString()),
              std::string::npos);
    // The start line, 1000 events and the last one: 1 + 1000 + 1 = 1002.
    EXPECT_EQ(fileLines().size(), 1002u);  // the file keeps every line
}

// The filter comes before everything else. A rejected event reaches neither the list, the signal,
// the main log nor the file.
TEST_F(JournalTest, RejectedEventsLeaveEverythingUntouched) {
    int announced = 0;
    // Declared after the counter, so it is destroyed first and takes the connection with it while
    // the captured counter still exists.
    QObject context;
    QObject::connect(&notifications, &NotificationCenter::LifecycleEventLogged, &context,
                     [&](QObject* sender, const LifecycleEvent& e) {
                         EXPECT_EQ(sender, journal.get());
                         EXPECT_EQ(e.message, "kept");
                         ++announced;
                     });
    journal->setEventFilter(EventFilter{std::set{EventType::errorOccurred}});
    journal->logEvent(event(EventType::appResumed, EventSeverity::info, "rejected"));
    EXPECT_EQ(journal->events().size(), 1u);
    EXPECT_EQ(announced, 0);
    EXPECT_FALSE(mainLines.has("rejected"));
    journal->logEvent(event(EventType::errorOccurred, EventSeverity::error, "kept"));
    EXPECT_EQ(journal->events().size(), 2u);
    EXPECT_EQ(announced, 1);
    // The start line and the kept event; the rejected one left no line.
    EXPECT_EQ(fileLines().size(), 2u);
}

TEST_F(JournalTest, FileLinesFollowTheSwitchesAndSeverities) {
    // This switch governs the file alone: the event still reaches the main log and the list.
    journal->setFileLoggingEnabled(false);
    journal->logEvent(event(EventType::appResumed, EventSeverity::info, "not in file"));
    EXPECT_TRUE(mainLines.has("not in file"));
    journal->setFileLoggingEnabled(true);

    // A debug event stays out of the file until verbose logging is on, but the journal keeps it
    // all the same.
    journal->logEvent(event(EventType::appResumed, EventSeverity::debug, "quiet debug"));
    journal->setVerboseLoggingEnabled(true);
    journal->logEvent(event(EventType::appResumed, EventSeverity::debug, "verbose debug"));
    journal->logEvent(event(EventType::extensionCrashed, EventSeverity::critical, "critical one"));
    auto e = event(EventType::appResumed, EventSeverity::info, "timed");
    e.duration = 0.5;
    // Present but empty, which differs from absent; the file line must leave out the details part
    // in this case too.
    e.details = EventDetails{};
    journal->logEvent(e);
    // The start event and the five logged here, including the two that got no file line.
    EXPECT_EQ(journal->events().size(), 6u);

    const auto lines = fileLines();
    // Gives the first line that contains the text, or an empty string if none does. Comparing with
    // the empty string therefore proves that the text is absent from the file.
    auto lineWith = [&](std::string_view text) -> std::string {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return line;
        return {};
    };
    EXPECT_EQ(lineWith("not in file"), "");
    EXPECT_EQ(lineWith("quiet debug"), "");
    EXPECT_NE(lineWith("verbose debug").find("[Debug]"), std::string::npos);
    EXPECT_NE(lineWith("critical one").find("[Severe]"), std::string::npos);
    // The severity names differ between the two logs: a critical event is written at the severe
    // level.
    EXPECT_EQ(mainLines.find("critical one")->level, kv::log::Level::severe);
    EXPECT_EQ(mainLines.find("verbose debug")->level, kv::log::Level::debug);
    const std::string timed = lineWith("消息: timed");
    EXPECT_TRUE(timed.ends_with("消息: timed | 耗时: 0.500秒")) << timed;  // empty details: no details part
    EXPECT_TRUE(mainLines.has("[LCM] [应用恢复] timed (耗时: 0.500s)"));
    EXPECT_EQ(mainLines.find("timed")->functionName, "logToMainLogger(_:)");
}

// The text comes from the other side of the connection. If its line break went into the file as it
// is, the rest would look like a journal entry of its own. The file therefore gets the two
// characters of the escape, while the event in memory keeps the real breaks.
TEST_F(JournalTest, PeerTextWithLineBreaksStaysOneFileLine) {
    journal->logXPCConnectionEvent(
        XPCConnectionState::failed(kv::Error{"XPCConnectionError", -3, "gone\n[LIFECYCLE] forged\r\nline"}),
        std::nullopt, std::nullopt, 0);
    const auto lines = fileLines();
    // The start line and one more; the embedded breaks added no lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("gone\\n[LIFECYCLE] forged\\r\\nline"), std::string::npos) << lines[1];
    // The failure's text goes into the message and the details; the event's error field stays
    // empty.
    EXPECT_EQ(journal->events().back().error, std::nullopt);
    EXPECT_EQ(journal->events().back().message, "XPC 连接失败: gone\n[LIFECYCLE] forged\r\nline");  // kept as it came
}

TEST_F(JournalTest, TypedOperations) {
    // No severity is given, so the journal chooses one, which for a system restart is notice.
    journal->logEvent(EventType::systemRestart, EventSource::system, "restart");
    EXPECT_EQ(journal->events().back().severity, EventSeverity::notice);
    journal->logEvent(EventType::errorOccurred, EventSource::app, "with error", std::nullopt, EventSeverity::critical,
                      1.5, DescribedError(LifecycleError{LifecycleError::NetworkUnavailable{}}));
    EXPECT_EQ(journal->events().back().error, "网络不可用");
    EXPECT_EQ(journal->events().back().severity, EventSeverity::critical);

    // The new state comes first and the previous one second. With no previous state, as in the
    // next call, its key is missing from the details instead of being empty.
    journal->logXPCConnectionEvent(XPCConnectionState::connected(), XPCConnectionState::connecting(), std::nullopt, 0);
    auto e = journal->events().back();
    EXPECT_EQ(e.type, EventType::connectionEstablished);
    EXPECT_EQ(e.message, "XPC 连接已建立");
    EXPECT_EQ(e.details, (EventDetails{{"当前状态", "已连接"}, {"之前状态", "连接中"}}));

    // Code -4 turns a failed connection into a timeout event.
    journal->logXPCConnectionEvent(XPCConnectionState::failed(kv::Error{"XPCConnectionError", -4, "心跳超时"}),
                                   std::nullopt, std::nullopt, 0);
    e = journal->events().back();
    EXPECT_EQ(e.type, EventType::connectionTimeout);
    EXPECT_EQ(e.severity, EventSeverity::error);
    EXPECT_EQ(e.details, (EventDetails{{"当前状态", "连接失败: 心跳超时"}, {"错误详情", "心跳超时"}}));

    ConnectionHealth health;
    health.isConnected = true;
    health.connectionAttempts = 2;
    // Two attempt counts meet here: the argument 3 and the 2 from the health record. They go under
    // separate keys, so neither overwrites the other.
    journal->logXPCConnectionEvent(XPCConnectionState::disconnected(), std::nullopt, health, 3);
    e = journal->events().back();
    EXPECT_EQ(e.severity, EventSeverity::warning);
    EXPECT_EQ(e.details->at("连接尝试次数"), "3");
    EXPECT_EQ(e.details->at("尝试次数"), "2");

    ExtensionInfo info;
    info.bundleIdentifier = "id";
    info.version = "1";
    journal->logExtensionStart(info, 0.25, true);
    e = journal->events().back();
    EXPECT_EQ(e.type, EventType::extensionStarted);
    EXPECT_EQ(e.source, EventSource::networkExtensionSource);
    EXPECT_EQ(e.details->at("启动耗时"), "0.250秒");
    EXPECT_EQ(e.details->at("启动结果"), "成功");
    EXPECT_EQ(e.details->at("Bundle ID"), "id");
    // Missing information and a missing duration leave no keys behind, so the result is the whole
    // of the details.
    journal->logExtensionStart(std::nullopt, std::nullopt, false);
    e = journal->events().back();
    EXPECT_EQ(e.message, "网络扩展启动失败");
    EXPECT_EQ(e.details, (EventDetails{{"启动结果", "失败"}}));

    // The final false marks the exit as not normal, which makes the event a crash and not a plain
    // stop.
    journal->logExtensionExit("signal 9", 77, std::nullopt, false);
    e = journal->events().back();
    EXPECT_EQ(e.type, EventType::extensionCrashed);
    EXPECT_EQ(e.message, "网络扩展退出: signal 9");
    EXPECT_EQ(e.details, (EventDetails{{"退出原因", "signal 9"}, {"退出类型", "异常退出"}, {"进程ID", "77"}}));

    // The failed outcome selects the event type and raises the severity to warning. The duration
    // is stored as a number in the event and as text in the details.
    journal->logRecoveryAttempt("用户手动重启", 2, false, 1.0);
    e = journal->events().back();
    EXPECT_EQ(e.type, EventType::recoveryFailed);
    EXPECT_EQ(e.severity, EventSeverity::warning);
    EXPECT_EQ(
        e.details,
        (EventDetails{{"恢复策略", "用户手动重启"}, {"尝试次数", "2"}, {"恢复结果", "失败"}, {"恢复耗时", "1.000秒"}}));
    EXPECT_EQ(e.duration, 1.0);

    journal->logSystemEvent(EventType::systemSleep, "sleep", std::nullopt);
    EXPECT_EQ(journal->events().back().source, EventSource::system);

    journal->logToleranceModeChange(true, 180, 30, 5);
    e = journal->events().back();
    EXPECT_EQ(e.message, "进入唤醒宽容模式");
    EXPECT_EQ(e.details, (EventDetails{{"tolerance_mode_active", "true"},
                                       {"duration", "180秒"},
                                       {"adjusted_timeout", "30秒"},
                                       {"adjusted_max_failures", "5"}}));
}

TEST_F(JournalTest, ExceptionRecordCarriesSystemStateAndSnapshot) {
    // The state values are JSON and are written as JSON text under a prefixed key, so the number 3
    // becomes "3" and the boolean becomes "true".
    journal->logException(kv::Error{"SOCKS5Connect", 3, "refused"}, "relay", std::nullopt,
                          std::map<std::string, nlohmann::json>{{"cpu", 3}, {"busy", true}});
    const auto e = journal->events().back();
    EXPECT_EQ(e.message, "发生异常: refused");
    EXPECT_EQ(e.error, "refused");
    EXPECT_EQ(e.details->at("系统状态_cpu"), "3");
    EXPECT_EQ(e.details->at("系统状态_busy"), "true");
    EXPECT_EQ(e.details->at("异常上下文"), "relay");
    EXPECT_EQ(e.details->at("异常描述"), "refused");
    // These values depend on the machine and the moment, so only their presence is checked, except
    // for the process id, which must be this test's own.
    for (const char* key : {"系统版本", "内存使用", "进程ID", "运行时间"}) EXPECT_TRUE(e.details->contains(key)) << key;
    EXPECT_EQ(e.details->at("进程ID"), std::to_string(::getpid()));
}

TEST_F(JournalTest, WakeRecords) {
    // The sleep estimate is shown in whole seconds, 42.4 as 42, while the recovery duration keeps
    // three decimals.
    SystemWakeEvent wake(kNow, 42.4);
    wake.fail("no link", 3.25, 2);
    journal->logSystemWakeEvent(wake);
    auto e = journal->events().back();
    EXPECT_EQ(e.type, EventType::systemWake);
    EXPECT_EQ(e.message, "系统唤醒恢复失败");
    EXPECT_EQ(e.severity, EventSeverity::error);
    EXPECT_EQ(e.duration, 3.25);
    EXPECT_EQ(e.details, (EventDetails{{"event_id", wake.id.uuidString()},
                                       {"wake_time", "2023-11-14 22:13:20 +0000"},
                                       {"recovery_result", "failed"},
                                       {"recovery_attempts", "2"},
                                       {"estimated_sleep_duration", "42秒"},
                                       {"recovery_duration", "3.250秒"},
                                       {"failure_reason", "no link"}}));
    // The failed result is covered above; these rows pin message and severity for the remaining
    // outcomes. A timeout is a warning, while a cancellation by the user is mere information.
    const std::pair<WakeupRecoveryResult, std::pair<const char*, EventSeverity>> results[] = {
        {WakeupRecoveryResult::pending, {"系统唤醒，正在尝试恢复连接", EventSeverity::info}},
        {WakeupRecoveryResult::success, {"系统唤醒恢复成功", EventSeverity::info}},
        {WakeupRecoveryResult::timeout, {"系统唤醒恢复超时", EventSeverity::warning}},
        {WakeupRecoveryResult::userCancelled, {"用户取消唤醒恢复", EventSeverity::info}},
    };
    for (const auto& [result, want] : results) {
        // A new event for each row, because complete() changes the one it is called on. Its two
        // strategies end up in one detail value, joined by a comma and a space.
        SystemWakeEvent w(kNow, std::nullopt);
        w.complete(result, std::nullopt, 1, {"a", "b"});
        journal->logSystemWakeEvent(w);
        EXPECT_EQ(journal->events().back().message, want.first);
        EXPECT_EQ(journal->events().back().severity, want.second);
        EXPECT_EQ(journal->events().back().details->at("strategies_used"), "a, b");
    }
}

}  // namespace

// An attempt record of the recovery model's shape.
enum class TestStrategy { connectionCheck, fullRestart };
enum class TestResult { success, partialSuccess, failed, timeout, userCancelled };
// The journal's header cannot know this type, so logWakeupRecoveryAttempt must accept it by its
// shape. These member names are therefore part of what the journal expects from an attempt record.
struct TestAttempt {
    kv::UUID id = kv::UUID::random();
    kv::Date timestamp;
    TestStrategy strategy = TestStrategy::fullRestart;
    TestResult result = TestResult::success;
    double duration = 0;
    // These entries are merged into the event's details beside the built-in keys.
    std::optional<std::map<std::string, std::string>> context;
};

}  // namespace kv::app

// A specialisation of a template in kv must stand in a namespace that encloses it, so kv::app is
// closed here and reopened below. It also has to come before the first use. The names follow the
// order of the enumerators: fullRestart is the second and reads "full_restart".
template <>
struct kv::RawValues<kv::app::TestStrategy> {
    static constexpr std::array<std::string_view, 2> names{"connection_check", "full_restart"};
};
template <>
struct kv::RawValues<kv::app::TestResult> {
    // A new enumerator needs a name at the same position, or the names after it shift to the wrong
    // results.
    static constexpr std::array<std::string_view, 5> names{"success", "partialSuccess", "failed", "timeout",
                                                           "userCancelled"};
};

namespace kv::app {
namespace {

TEST_F(JournalTest, WakeRecoveryAttempts) {
    const std::pair<TestResult, std::pair<const char*, EventSeverity>> rows[] = {
        {TestResult::success, {"恢复尝试成功 (full_restart)", EventSeverity::info}},
        {TestResult::partialSuccess, {"恢复部分成功 (full_restart)", EventSeverity::info}},
        {TestResult::failed, {"恢复尝试失败 (full_restart)", EventSeverity::warning}},
        {TestResult::timeout, {"恢复尝试超时 (full_restart)", EventSeverity::warning}},
        {TestResult::userCancelled, {"用户取消恢复 (full_restart)", EventSeverity::info}},
    };
    for (const auto& [result, want] : rows) {
        TestAttempt attempt;
        attempt.result = result;
        attempt.duration = 2.5;
        // The key "result" deliberately collides with a built-in one. The context wins in the
        // details, while message and severity still follow the attempt's real result.
        attempt.context = std::map<std::string, std::string>{{"phase", "verify"}, {"result", "overridden"}};
        journal->logWakeupRecoveryAttempt(attempt);
        const auto& e = journal->events().back();
        EXPECT_EQ(e.type, EventType::recoveryAttempt);
        EXPECT_EQ(e.message, want.first);
        EXPECT_EQ(e.severity, want.second);
        EXPECT_EQ(e.duration, 2.5);
        EXPECT_EQ(e.details, (EventDetails{{"attempt_id", attempt.id.uuidString()},
                                           {"strategy", "full_restart"},
                                           {"result", "overridden"},
                                           {"duration", "2.500秒"},
                                           {"phase", "verify"}}));
    }
}

// ---- queries

TEST_F(JournalTest, EmptyJournal) {
    // Removes the start event, which would otherwise appear in the queries and exports below.
    clear();
    EXPECT_TRUE(journal->events().empty());
    EXPECT_TRUE(journal->getEvents().empty());
    EXPECT_TRUE(journal->getWarningAndErrorEvents(10).empty());
    EXPECT_EQ(journal->getStatistics(), EventStatistics{});
    // CSV keeps its header even without events, so a reader still finds the columns.
    EXPECT_EQ(textOf(journal->exportEvents(std::nullopt, LogExportFormat::csv)),
              "时间戳,事件类型,来源,严重程度,消息,持续时间,错误信息\n");
    EXPECT_EQ(textOf(journal->exportEvents(std::nullopt, LogExportFormat::text)), "");
    EXPECT_EQ(nlohmann::json::parse(textOf(journal->exportEvents(std::nullopt, LogExportFormat::json))),
              nlohmann::json::array());
}

TEST_F(JournalTest, RecentAndWarningSelectionsAreNewestFirst) {
    clear();
    journal->logEvent(event(EventType::connectionLost, EventSeverity::warning, "1"));
    journal->logEvent(event(EventType::appResumed, EventSeverity::info, "2"));
    journal->logEvent(event(EventType::connectionLost, EventSeverity::error, "3"));
    journal->logEvent(event(EventType::connectionEstablished, EventSeverity::critical, "4"));
    auto messages = [](const std::vector<LifecycleEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.message);
        return out;
    };
    // The second event is of neither type, so it must be missing from the selections below.
    const std::set types{EventType::connectionLost, EventType::connectionEstablished};
    EXPECT_EQ(messages(journal->getRecentEvents(types, 5)), (std::vector<std::string>{"4", "3", "1"}));
    // The limit cuts off the oldest matches, because the selection starts at the newest event.
    EXPECT_EQ(messages(journal->getRecentEvents(types, 2)), (std::vector<std::string>{"4", "3"}));
    EXPECT_TRUE(journal->getRecentEvents(types, 0).empty());
    // A negative limit acts like zero and is not an error.
    EXPECT_TRUE(journal->getRecentEvents(types, -3).empty());
    // An empty set of types matches nothing; it does not mean that all types are wanted.
    EXPECT_TRUE(journal->getRecentEvents({}, 5).empty());
    EXPECT_EQ(messages(journal->getWarningAndErrorEvents(10)), (std::vector<std::string>{"4", "3", "1"}));
    EXPECT_TRUE(journal->getWarningAndErrorEvents(-1).empty());
}

TEST_F(JournalTest, StatisticsTimeRangesAndCleanup) {
    clear();
    const auto at = [&](std::chrono::milliseconds ago) { return std::optional(clock - ago); };
    // The ages sit on the edges of the time windows. Exactly 3600 s still counts for the last hour
    // and one millisecond more does not; exactly 86400 s still counts for the last day and one
    // second more does not.
    journal->logEvent(event(EventType::connectionLost, EventSeverity::warning, "hour", at(3600s)));
    journal->logEvent(event(EventType::extensionStarted, EventSeverity::info, "past hour", at(3600001ms)));
    journal->logEvent(event(EventType::extensionCrashed, EventSeverity::critical, "day", at(86400s)));
    journal->logEvent(event(EventType::errorOccurred, EventSeverity::error, "old", at(86401s)));
    journal->logEvent(event(EventType::reconnectionSuccess, EventSeverity::info, "now", at(0ms)));
    // The first three numbers follow from the ages: 5 events in all, 2 within the hour ("hour" and
    // "now"), and 4 within the day, which leaves out "old".
    EXPECT_EQ(journal->getStatistics(), (EventStatistics{5, 2, 4, 2, 1, 2, 2}));

    const kv::Date hourAgo = clock - 3600s;
    // Both ends of the range are inclusive, so a range of zero length finds the event at exactly
    // that time.
    ASSERT_EQ(journal->getEvents(hourAgo, hourAgo).size(), 1u);
    EXPECT_EQ(journal->getEvents(hourAgo, hourAgo)[0].message, "hour");
    EXPECT_EQ(journal->getEvents(clock - 86400s, clock).size(), 4u);

    // The count is taken first because the next clean-up, with a limit older than the oldest
    // event, removes nothing and must not add a line.
    const auto cleanupLines = mainLines.count("个旧的生命周期事件");  // clear() wrote one
    journal->cleanupOldEvents(clock - 100000s);
    EXPECT_EQ(journal->events().size(), 5u);
    EXPECT_EQ(mainLines.count("个旧的生命周期事件"), cleanupLines);
    int changes = 0;
    QObject context;
    // Connected after the clean-up without effect, so the single change counted comes from the one
    // that removes an event.
    QObject::connect(journal.get(), &LifecycleEventLogger::eventsWillChange, &context, [&] { ++changes; });
    journal->cleanupOldEvents(clock - 86400s);  // the event at exactly that time stays
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(journal->events().size(), 4u);
    const auto line = mainLines.find("清理了 1 个旧的生命周期事件");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->functionName, "cleanupOldEvents(olderThan:)");
}

// ---- exports

TEST_F(JournalTest, ExportsInTheThreeFormats) {
    clear();
    // A comma in the message and in the error shows how the formats differ: CSV replaces it with a
    // semicolon, JSON and text keep it.
    auto comma = event(EventType::extensionCrashed, EventSeverity::error, "启动失败, 重试");
    comma.error = "a,b";
    comma.duration = 1.0;
    journal->logEvent(comma);
    journal->logEvent(event(EventType::appResumed, EventSeverity::info, "plain"));

    const std::string csv = textOf(journal->exportEvents(std::nullopt, LogExportFormat::csv));
    const auto lines = QString::fromStdString(csv).split('\n');
    ASSERT_EQ(lines.size(), 4);  // header, two events, the empty rest after the last line feed
    EXPECT_EQ(lines[1].toStdString(),
              kv::log::formatDate(comma.timestamp) + ",扩展崩溃,生命周期管理器,错误,启动失败; 重试,1.000,a;b");
    // Without a duration and an error the last two columns are empty, but their separators stay,
    // so the number of columns does not change.
    EXPECT_TRUE(lines[2].endsWith(",plain,,"));

    const auto json = nlohmann::json::parse(textOf(journal->exportEvents(std::nullopt, LogExportFormat::json)));
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["message"], "启动失败, 重试");
    EXPECT_EQ(json[0]["category"], "扩展");
    EXPECT_EQ(json[1]["id"], journal->events()[1].id.uuidString());

    const std::string text = textOf(journal->exportEvents(std::nullopt, LogExportFormat::text));
    // A blank line separates the events, and nothing follows the last one.
    EXPECT_EQ(text, journal->events()[0].formattedText() + "\n\n" + journal->events()[1].formattedText());
    EXPECT_NE(text.find("启动失败, 重试"), std::string::npos);

    // The journal's own filter also applies to exports that bring none. The events here come from
    // the lifecycle manager, so a filter for the app's leaves none of them. A filter passed to the
    // export replaces it, which is why the error is still found.
    journal->setEventFilter(EventFilter{std::nullopt, std::set{EventSource::app}});
    const auto errors = nlohmann::json::parse(textOf(journal->exportEvents(
        EventFilter{std::nullopt, std::nullopt, std::set{EventSeverity::error}}, LogExportFormat::json)));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["severity"], "错误");
    EXPECT_EQ(nlohmann::json::parse(textOf(journal->exportEvents(std::nullopt, LogExportFormat::json))).size(), 0u);
}

TEST_F(JournalTest, CsvRecordWithQuotesAndLineBreaksReadsBackAsOneRecord) {
    // A CSV reader from elsewhere judges the quoting, so a mistake shared by writer and test
    // cannot hide. Without it the test is skipped and does not fail.
    if (std::system("python3 -c 'import csv' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with its csv module is missing";
    clear();
    auto tricky = event(EventType::errorOccurred, EventSeverity::error, "say \"hi\"\nnext, line\r\nend");
    tricky.error = "peer said:\n\"no\"";
    journal->logEvent(tricky);
    journal->logEvent(event(EventType::appResumed, EventSeverity::info, "after"));
    const auto path = dir.path() / "export.csv";
    {
        // Binary mode keeps the carriage return and line feed as they are. The enclosing block
        // closes the file before the script reads it.
        std::ofstream out(path, std::ios::binary);
        out << textOf(journal->exportEvents(std::nullopt, LogExportFormat::csv));
    }
    const auto script = dir.path() / "read.py";
    {
        std::ofstream out(script);
        // The empty newline argument leaves line breaks to the csv module, so those inside quoted
        // fields come through unchanged.
        out << "import csv, json, sys\n"
               "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
               "json.dump(rows, open(sys.argv[2], 'w', encoding='utf-8'), ensure_ascii=False)\n";
    }
    const auto result = dir.path() / "rows.json";
    // The single quotes keep a space in a path from splitting it into two arguments.
    const std::string command = "python3 '" + script.string() + "' '" + path.string() + "' '" + result.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(result);
    const auto rows = nlohmann::json::parse(in);
    // The header and two events. The line breaks inside the first event must not split it into
    // further rows.
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_EQ(rows[1].size(), 7u);
    // Quotes and both kinds of line break survive, but the comma comes back as a semicolon because
    // the export had already replaced it.
    EXPECT_EQ(rows[1][4], "say \"hi\"\nnext; line\r\nend");
    EXPECT_EQ(rows[1][6], "peer said:\n\"no\"");
    // The record after the difficult one is intact, so the quoting was closed where it should be.
    EXPECT_EQ(rows[2][4], "after");
}

}  // namespace
}  // namespace kv::app
