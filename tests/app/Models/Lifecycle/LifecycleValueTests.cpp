// The lifecycle value types: state and information record, errors, events, wake records,
// the event filter and the lifecycle manager's fixed texts.

#include "app/Models/Lifecycle/AllCases.hpp"
#include "app/Models/Lifecycle/EventFilter.hpp"
#include "app/Models/Lifecycle/ExtensionState.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"
#include "app/Models/Lifecycle/LifecycleEvent.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/log/Log.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A fixed instant in whole seconds, passed in wherever a method asks for the current time, so
// results do not depend on the real clock.
const kv::Date kNow = Clock::from_time_t(1'700'000'000);

/// A local wall-clock time.
kv::Date localTime(int year, int month, int day, int hour, int minute, int second, int millis) {
    // The C calendar struct counts years from 1900 and months from 0. A daylight-saving flag of -1
    // lets mktime work out whether summer time applies on that date.
    std::tm tm{};
    tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day;
    tm.tm_hour = hour, tm.tm_min = minute, tm.tm_sec = second, tm.tm_isdst = -1;
    // The struct has no field below seconds, so the milliseconds are added afterwards.
    return Clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
}

// Collects the raw texts in the order allCases gives them, so a comparison fails on a changed
// text, a missing value and a changed order alike.
template <class E>
std::vector<std::string> rawTexts() {
    std::vector<std::string> out;
    for (E e : allCases<E>()) out.emplace_back(kv::rawValue(e));
    return out;
}

// ---- state and information

TEST(ExtensionStateTest, RawValuesTransitionsAndConstructionFromText) {
    using S = ExtensionState;
    // These texts are also what the JSON form stores, so altering one changes what can be read
    // back.
    EXPECT_EQ(rawTexts<S>(), (std::vector<std::string>{"未知", "启动中", "已连接", "已断开", "重连中", "连接失败",
                                                       "停止中", "已崩溃", "已暂停"}));
    std::vector<S> transitioning;
    for (S s : allCases<S>())
        if (isTransitioning(s)) transitioning.push_back(s);
    // Only the three in-between states count as transitioning; paused, failed and crashed are
    // resting states.
    EXPECT_EQ(transitioning, (std::vector<S>{S::starting, S::reconnecting, S::stopping}));
    // Lookup goes by the raw text, not by the name used in the code, so "connected" finds nothing.
    EXPECT_EQ(kv::fromRawValue<S>("已连接"), S::connected);
    EXPECT_EQ(kv::fromRawValue<S>("connected"), std::nullopt);
    EXPECT_EQ(rawTexts<RunningMode>(),
              (std::vector<std::string>{"未知", "开发模式", "生产模式", "调试模式", "测试模式"}));
    EXPECT_EQ(rawTexts<PermissionStatus>(),
              (std::vector<std::string>{"未知", "已授权", "已拒绝", "等待授权", "受限制", "已过期"}));
    EXPECT_EQ(kv::fromRawValue<PermissionStatus>("granted"), std::nullopt);
}

// Sets only the two identifying texts. The states stay at unknown and the optional fields stay
// absent, which gives the tests a known base to add to.
ExtensionInfo minimalInfo() {
    ExtensionInfo info;
    info.bundleIdentifier = "com.quorvalis.kestrelvane.ext";
    info.version = "1.2";
    return info;
}

// Adds the optional fields step by step and counts the entries: seven are always there, and the
// others appear only when their data does.
TEST(ExtensionInfoTest, SummaryHasSevenFixedEntriesAndTheKnownOptionalOnes) {
    ExtensionInfo info = minimalInfo();
    info.isNetworkExtensionEnabled = true;
    auto summary = info.summaryDetails(kNow);
    EXPECT_EQ(summary, (std::map<std::string, std::string>{{"Bundle ID", "com.quorvalis.kestrelvane.ext"},
                                                           {"版本", "1.2"},
                                                           {"状态", "未知"},
                                                           {"运行模式", "未知"},
                                                           {"权限状态", "未知"},
                                                           {"系统扩展", "未激活"},
                                                           {"网络扩展", "已启用"}}));
    info.startTime = kNow - 90s;
    EXPECT_EQ(info.summaryDetails(kNow).size(), 8u);  // 启动时间; no uptime without a process
    info.processId = 4242;
    info.lastActivity = kNow;
    info.state = ExtensionState::connected;
    summary = info.summaryDetails(kNow);
    // The seven fixed entries plus start time, process id, last activity and uptime.
    EXPECT_EQ(summary.size(), 11u);
    EXPECT_EQ(summary["进程ID"], "4242");
    // The start lies 90 seconds before the time passed in, hence one minute and thirty seconds.
    EXPECT_EQ(summary["运行时长"], "1分钟30秒");
    EXPECT_FALSE(summary["启动时间"].empty());
}

// Uptime needs a process id, a start time and a running state; without one of them there is no
// text at all.
TEST(ExtensionInfoTest, UptimeText) {
    struct Case {
        std::chrono::milliseconds elapsed;
        const char* text;
    };
    // Part seconds are cut off, so 59.9 s reads as 59秒. From one hour on the seconds are dropped,
    // and hours are not turned into days: 25 h 1 min 1 s gives 25小时1分钟.
    const Case cases[] = {{0ms, "0秒"},          {59900ms, "59秒"},     {60s, "1分钟0秒"},
                          {3599s, "59分钟59秒"}, {3600s, "1小时0分钟"}, {25h + 1min + 1s, "25小时1分钟"}};
    for (const auto& c : cases) {
        ExtensionInfo info = minimalInfo();
        // A starting extension already has an uptime; being connected is not required.
        info.state = ExtensionState::starting;
        info.processId = 1;
        info.startTime = kNow - c.elapsed;
        EXPECT_EQ(info.uptimeText(kNow), c.text) << c.elapsed.count();
    }
    ExtensionInfo info = minimalInfo();
    // Each of the next three checks breaks one condition and restores the one before, so a failure
    // points to a single cause.
    info.processId = 1, info.startTime = kNow - 10s, info.state = ExtensionState::failed;
    EXPECT_EQ(info.uptimeText(kNow), std::nullopt);
    info.state = ExtensionState::connected, info.processId.reset();
    EXPECT_EQ(info.uptimeText(kNow), std::nullopt);
    info.processId = 1, info.startTime.reset();
    EXPECT_EQ(info.uptimeText(kNow), std::nullopt);
    // The summary leaves the entry out instead of showing an empty one.
    EXPECT_FALSE(info.summaryDetails(kNow).contains("运行时长"));
}

// Decoding is strict: a required key that is missing, or a state text that is not known, throws
// instead of falling back to a default. Absent optionals are simply left out when encoding.
TEST(ExtensionInfoTest, JsonLeavesOutAbsentOptionalsAndRequiresTheRest) {
    ExtensionInfo info = minimalInfo();
    info.processId = 7;
    info.state = ExtensionState::crashed;
    const auto j = kv::json::encodeValue(info);
    EXPECT_FALSE(j.contains("startTime"));
    EXPECT_EQ(j["state"], "已崩溃");
    EXPECT_EQ(kv::json::decodeValue<ExtensionInfo>(j), info);
    auto missing = j;
    // A default exists for this field in the struct, but the decoder does not fall back to it.
    missing.erase("permissionStatus");
    EXPECT_THROW(kv::json::decodeValue<ExtensionInfo>(missing), kv::json::DecodeError);
    auto unknown = j;
    // The code's own name for the state is not its stored text, so it is rejected.
    unknown["state"] = "connected";
    EXPECT_THROW(kv::json::decodeValue<ExtensionInfo>(unknown), kv::json::DecodeError);
}

// ---- errors

TEST(LifecycleErrorTest, DescriptionsReasonsAndSuggestions) {
    using E = LifecycleError;
    // The suggestion for errors that have no more specific advice; in the table it mostly goes
    // with errors that give no reason either.
    const std::string common = "请重试操作或重启应用";
    struct Case {
        LifecycleError error;
        std::string description;
        std::optional<std::string> reason;
        std::string suggestion;
    };
    const std::string restart = "请尝试重启应用或重新安装扩展";
    const std::string disconnected = "网络连接意外断开";
    // Optional parts vanish together with their punctuation: a crash without an exit code has no
    // brackets, and an interruption without a cause has no colon. Seconds print with one decimal,
    // so 30 becomes 30.0. Byte amounts are scaled by 1024: 2147483648 gives 2.0 GB and 536870912
    // gives 512.0 MB.
    const Case cases[] = {
        {E::ExtensionNotFound{"unknown"}, "找不到网络扩展 (unknown)", "网络扩展可能未正确安装或Bundle ID不匹配",
         "请重新安装应用或检查系统扩展设置"},
        {E::ExtensionStartFailed{"x"}, "网络扩展启动失败: x", "扩展启动过程中遇到错误", restart},
        {E::ExtensionCrashed{"signal", std::nullopt}, "网络扩展崩溃: signal", "扩展进程异常终止", restart},
        {E::ExtensionCrashed{"signal", 9}, "网络扩展崩溃 (退出码: 9): signal", "扩展进程异常终止", restart},
        {E::ExtensionTimeout{"start", 30}, "扩展操作超时: start (超时时间: 30.0秒)", "扩展响应时间超过预期",
         "请检查系统性能或稍后重试"},
        {E::ExtensionVersionMismatch{"1", "2"}, "扩展版本不匹配 (期望: 1, 实际: 2)", std::nullopt, common},
        {E::XPCServiceUnavailable{"svc"}, "XPC 服务不可用: svc", "XPC 服务未运行或不可访问",
         "请重启应用或检查系统扩展状态"},
        {E::ConnectionTimeout{2.5}, "连接超时 (2.5秒)", "网络连接建立时间过长", "请检查网络连接或稍后重试"},
        {E::ConnectionInterrupted{std::nullopt}, "连接中断", disconnected, common},
        {E::ConnectionInterrupted{"timeout"}, "连接中断: timeout", disconnected, common},
        {E::ConnectionInvalidated{std::nullopt}, "连接失效", disconnected, common},
        {E::ConnectionInvalidated{"gone"}, "连接失效: gone", disconnected, common},
        {E::MessageSendFailed{"m", "e"}, "消息发送失败 (m): e", std::nullopt, common},
        {E::SystemExtensionDisabled{"id"}, "系统扩展被禁用: id", "系统扩展被用户或系统策略禁用",
         "请在系统偏好设置中启用网络扩展"},
        {E::InsufficientPermissions{"root"}, "权限不足，需要: root", "应用缺少必要的系统权限",
         "请在系统偏好设置中授予必要权限"},
        {E::SystemExtensionInstallFailed{"e"}, "系统扩展安装失败: e", std::nullopt, common},
        {E::SystemExtensionActivationFailed{"e"}, "系统扩展激活失败: e", std::nullopt, common},
        {E::MaxRetriesExceeded{3, 3}, "超过最大重试次数 (3/3)", "多次尝试后仍无法完成操作",
         "请检查系统状态或联系技术支持"},
        {E::RecoveryStrategyFailed{"s", "e"}, "恢复策略失败 (s): e", std::nullopt, common},
        {E::AutoRestartFailed{4, "e"}, "自动重启失败 (尝试 4 次): e", std::nullopt, common},
        {E::InvalidConfiguration{"f", "v"}, "配置无效 (f: v)", std::nullopt, common},
        {E::InconsistentState{"a", "b"}, "状态不一致 (期望: a, 实际: b)", std::nullopt, common},
        {E::OperationNotAllowed{"op", "st"}, "操作不被允许 (op) 在当前状态: st", std::nullopt, common},
        {E::InsufficientMemory{2147483648, 536870912}, "内存不足 (需要: 2.0 GB, 可用: 512.0 MB)", std::nullopt,
         "请关闭其他应用以释放内存"},
        {E::InsufficientDiskSpace{1536, -5}, "磁盘空间不足 (需要: 1.5 KB, 可用: -5.0 B)", std::nullopt,
         "请清理磁盘空间后重试"},
        {E::SystemResourceBusy{"r"}, "系统资源繁忙: r", std::nullopt, common},
        {E::ProxyServerUnreachable{"h", 1080}, "代理服务器不可达: h:1080", std::nullopt,
         "请检查代理服务器配置和网络连接"},
        {E::ProtocolError{"p", "e"}, "协议错误 (p): e", std::nullopt, common},
        {E::NetworkExtensionPermissionDenied{}, "网络扩展权限被拒绝", std::nullopt,
         "请在系统偏好设置 > 安全性与隐私 > 网络中允许扩展"},
        {E::NetworkUnavailable{}, "网络不可用", "设备未连接到网络或网络配置错误", "请检查网络连接设置"},
    };
    // Gathers the index of each variant alternative seen in the table. Several rows for one
    // alternative count once.
    std::set<std::size_t> covered;
    for (const auto& c : cases) {
        covered.insert(c.error.value.index());
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_EQ(c.error.failureReason(), c.reason) << c.description;
        EXPECT_EQ(c.error.recoverySuggestion(), c.suggestion) << c.description;
    }
    // Fails when an error alternative is added without a row here, so new errors cannot go without
    // expected texts.
    EXPECT_EQ(covered.size(), std::variant_size_v<LifecycleError::Case>);
}

// Two errors are equal only if both the alternative and its payload match. An absent cause differs
// from an empty one, and the same text under another alternative is another error.
TEST(LifecycleErrorTest, EqualityByCaseAndPayload) {
    using E = LifecycleError;
    EXPECT_EQ(E(E::MaxRetriesExceeded{3, 3}), E(E::MaxRetriesExceeded{3, 3}));
    EXPECT_NE(E(E::MaxRetriesExceeded{3, 3}), E(E::MaxRetriesExceeded{3, 4}));
    EXPECT_NE(E(E::ConnectionInterrupted{std::nullopt}), E(E::ConnectionInterrupted{""}));
    EXPECT_NE(E(E::ConnectionInterrupted{"x"}), E(E::ConnectionInvalidated{"x"}));
}

TEST(LifecycleErrorTest, SizeTextsCategoriesAndSeverityOrder) {
    // One decimal is shown for all units, plain bytes included. TB is the largest unit, so 2^50
    // bytes stays at 1024.0 TB, and a negative amount such as -5 is shown in bytes.
    const std::pair<std::int64_t, const char*> sizes[] = {
        {512, "512.0 B"},       {1023, "1023.0 B"}, {1024, "1.0 KB"},        {1536, "1.5 KB"},
        {1073741824, "1.0 GB"}, {-5, "-5.0 B"},     {1LL << 50, "1024.0 TB"}};
    for (auto [bytes, text] : sizes) EXPECT_EQ(byteCountText(bytes), text) << bytes;
    EXPECT_EQ(rawTexts<ErrorCategory>(),
              (std::vector<std::string>{"扩展", "连接", "权限", "恢复", "配置", "资源", "网络"}));
    EXPECT_EQ(rawTexts<ErrorSeverity>(), (std::vector<std::string>{"低", "中", "高", "严重"}));
    // Severities compare by rank, from low up to critical, so thresholds can be written with the
    // ordinary operators.
    EXPECT_LT(ErrorSeverity::low, ErrorSeverity::critical);
    EXPECT_GE(ErrorSeverity::high, ErrorSeverity::high);
}

// ---- events

TEST(LifecycleEventTest, TypesWithRawValuesCategoriesAndDefaultSeverities) {
    using T = EventType;
    using C = EventCategory;
    using S = EventSeverity;
    // One row per event type, holding everything that is derived from the type alone.
    struct Row {
        T type;
        const char* raw;
        C category;
        S severity;
    };
    const Row rows[] = {
        {T::extensionStarted, "扩展启动", C::extensionType, S::info},
        {T::extensionStopped, "扩展停止", C::extensionType, S::info},
        {T::extensionCrashed, "扩展崩溃", C::extensionType, S::error},
        {T::extensionRestarted, "扩展重启", C::extensionType, S::notice},
        {T::connectionEstablished, "连接建立", C::connection, S::info},
        {T::connectionLost, "连接丢失", C::connection, S::warning},
        {T::connectionTimeout, "连接超时", C::connection, S::error},
        {T::reconnectionAttempt, "重连尝试", C::connection, S::warning},
        {T::reconnectionSuccess, "重连成功", C::connection, S::info},
        {T::reconnectionFailed, "重连失败", C::connection, S::error},
        {T::appStarted, "应用启动", C::application, S::info},
        {T::appTerminating, "应用退出", C::application, S::info},
        {T::appSuspended, "应用暂停", C::application, S::warning},
        {T::appResumed, "应用恢复", C::application, S::info},
        {T::systemSleep, "系统睡眠", C::system, S::info},
        {T::systemWake, "系统唤醒", C::system, S::info},
        {T::systemShutdown, "系统关闭", C::system, S::notice},
        {T::systemRestart, "系统重启", C::system, S::notice},
        {T::permissionGranted, "权限授予", C::configuration, S::info},
        {T::permissionDenied, "权限拒绝", C::configuration, S::error},
        {T::configurationChanged, "配置变更", C::configuration, S::info},
        {T::profileLoaded, "配置文件加载", C::configuration, S::info},
        {T::errorOccurred, "发生错误", C::error, S::error},
        {T::warningIssued, "发出警告", C::error, S::warning},
        {T::recoveryAttempt, "恢复尝试", C::error, S::warning},
        {T::recoverySuccess, "恢复成功", C::error, S::info},
        {T::recoveryFailed, "恢复失败", C::error, S::error},
    };
    // Must stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(std::size(rows), allCases<T>().size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        // The rows follow the order of allCases, so a type inserted in the middle has to be
        // inserted at the same place here.
        EXPECT_EQ(allCases<T>()[i], row.type);
        EXPECT_EQ(kv::rawValue(row.type), row.raw);
        EXPECT_EQ(category(row.type), row.category) << row.raw;
        EXPECT_EQ(defaultSeverity(row.type), row.severity) << row.raw;
    }
    // Recovery events belong to the error category even when they report success; only their
    // severity, info, sets them apart.
    EXPECT_EQ(kv::rawValue(category(T::recoverySuccess)), "错误");
    EXPECT_EQ(rawTexts<EventSource>(), (std::vector<std::string>{"主应用", "网络扩展", "系统", "XPC客户端", "XPC服务",
                                                                 "生命周期管理器", "扩展安装器", "网络扩展框架"}));
    EXPECT_EQ(rawTexts<EventSeverity>(), (std::vector<std::string>{"调试", "信息", "通知", "警告", "错误", "严重"}));
    EXPECT_EQ(rawTexts<EventCategory>(), (std::vector<std::string>{"扩展", "连接", "应用", "系统", "配置", "错误"}));
    // Severities are ordered as well, by rank rather than by their text.
    EXPECT_GT(S::warning, S::info);
    EXPECT_LT(S::warning, S::error);
}

// Carries no details, duration or error, so the tests can add these one at a time.
LifecycleEvent plainEvent(kv::Date at = kNow) {
    return LifecycleEvent(at, EventType::connectionLost, EventSource::networkExtension, "XPC 连接已断开", std::nullopt,
                          EventSeverity::warning);
}

TEST(LifecycleEventTest, DictionaryAndTextForms) {
    // Built from local time because the text form prints local time; the expected string then
    // holds in any time zone. Ten milliseconds print as .010.
    LifecycleEvent e = plainEvent(localTime(2024, 3, 5, 7, 8, 9, 10));
    // Only the fields that are set: id, timestamp, type, category, source, severity and message.
    EXPECT_EQ(e.dictionaryRepresentation().size(), 7u);
    EXPECT_EQ(e.dictionaryRepresentation()["category"], "连接");
    EXPECT_EQ(e.dictionaryRepresentation()["id"], e.id.uuidString());
    EXPECT_EQ(
        e.formattedText(),
        "时间: 2024-03-05 07:08:09.010\n来源: 网络扩展框架\n类型: 连接丢失\n严重程度: 警告\n消息: XPC 连接已断开");

    // Details that are present but empty keep their key in the dictionary, while the text form
    // drops the heading, as there would be nothing below it.
    e.details = EventDetails{};
    EXPECT_TRUE(e.dictionaryRepresentation().contains("details"));
    EXPECT_EQ(e.formattedText().find("详细信息"), std::string::npos);

    // Given in the order b, a, but printed sorted by key.
    e.details = EventDetails{{"b", "2"}, {"a", "1"}};
    // The dictionary keeps the full value; only the text rounds it, to 1.235.
    e.duration = 1.23456;
    e.error = "boom";
    const auto dict = e.dictionaryRepresentation();
    EXPECT_DOUBLE_EQ(dict["duration"].get<double>(), 1.23456);
    EXPECT_EQ(dict["error"], "boom");
    // The dictionary stores the time as seconds since the epoch, with the fraction.
    EXPECT_DOUBLE_EQ(dict["timestamp"].get<double>(),
                     std::chrono::duration<double>(e.timestamp.time_since_epoch()).count());
    const std::string text = e.formattedText();
    EXPECT_NE(text.find("\n耗时: 1.235秒\n错误: boom\n详细信息:\n  a: 1\n  b: 2"), std::string::npos) << text;
    // The detail lines come last and must not leave a line break behind them.
    EXPECT_NE(text.back(), '\n');
}

// Two events made from identical arguments still differ by id, and an encoded event decodes to an
// equal one.
TEST(LifecycleEventTest, EveryEventGetsItsOwnIdAndJsonReadsItBack) {
    LifecycleEvent a = plainEvent(), b = plainEvent();
    EXPECT_NE(a.id, b.id);
    a.details = EventDetails{{"k", "v"}};
    a.duration = 0.5;
    const auto j = kv::json::encodeValue(a);
    EXPECT_FALSE(j.contains("error"));
    EXPECT_EQ(kv::json::decodeValue<LifecycleEvent>(j), a);
    auto bad = j;
    // The type is stored as its raw text, so the name from the code cannot be decoded.
    bad["type"] = "extensionStarted";
    EXPECT_THROW(kv::json::decodeValue<LifecycleEvent>(bad), kv::json::DecodeError);
}

// A wake record starts as pending. Completing it sets the result, duration, attempts and
// strategies together; failing it sets a reason instead.
TEST(SystemWakeEventTest, StartsPendingAndCompletesOrFails) {
    SystemWakeEvent wake(kNow, 120.0);
    EXPECT_EQ(wake.recoveryResult, WakeupRecoveryResult::pending);
    EXPECT_EQ(wake.recoveryAttempts, 0);
    wake.complete(WakeupRecoveryResult::success, 2.5, 2, {"connection_check", "full_restart"});
    EXPECT_EQ(wake.strategiesUsed.size(), 2u);
    // Failing after a completion overrides the result but keeps the strategies already tried,
    // since fail() is not given any.
    wake.fail("gone", 3.0, 3);
    EXPECT_EQ(wake.recoveryResult, WakeupRecoveryResult::failed);
    EXPECT_EQ(wake.strategiesUsed.size(), 2u);
    EXPECT_EQ(wake.failureReason, "gone");
    const auto j = kv::json::encodeValue(wake);
    // Unlike the states and event types above, this result is stored as an English word.
    EXPECT_EQ(j["recoveryResult"], "failed");
    EXPECT_EQ(kv::json::decodeValue<SystemWakeEvent>(j), wake);
    // An unknown sleep duration is left out of the JSON, not written as null.
    SystemWakeEvent bare(kNow, std::nullopt);
    EXPECT_FALSE(kv::json::encodeValue(bare).contains("estimatedSleepDuration"));
}

// ---- filter

TEST(EventFilterTest, Conditions) {
    // The values differ in letter case and script on purpose, and one detail key is "key", a word
    // found nowhere in the message or the detail values.
    LifecycleEvent event(kNow, EventType::connectionEstablished, EventSource::xpcClient, "XPC 连接已建立",
                         EventDetails{{"当前状态", "已连接"}, {"key", "Value"}}, EventSeverity::error);
    // Wraps a set in an optional, as the filter's fields expect. The filter is filled by position:
    // types, sources, severities, time range, search text.
    auto only = [](auto set) { return std::optional(set); };
    struct Case {
        const char* name;
        EventFilter filter;
        bool matches;
    };
    // A condition that is not set lets everything through, but a set that is present and empty
    // matches nothing. The time range includes both ends, so a range of one instant works. The
    // search ignores case and looks at the message and the detail values, not the keys; an empty
    // search passes, while blanks are searched for as they are. All conditions must hold together.
    const Case cases[] = {
        {"empty filter", {}, true},
        {"type in set", {only(std::set{EventType::connectionEstablished})}, true},
        {"empty type set", {only(std::set<EventType>{})}, false},
        {"empty source set", {std::nullopt, only(std::set<EventSource>{})}, false},
        {"empty severity set", {std::nullopt, std::nullopt, only(std::set<EventSeverity>{})}, false},
        {"other source", {std::nullopt, only(std::set{EventSource::app})}, false},
        {"instant range", {std::nullopt, std::nullopt, std::nullopt, std::pair{kNow, kNow}}, true},
        {"upper bound", {std::nullopt, std::nullopt, std::nullopt, std::pair{kNow - 1s, kNow}}, true},
        {"range before", {std::nullopt, std::nullopt, std::nullopt, std::pair{kNow - 2s, kNow - 1s}}, false},
        {"lower-case search in message", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "xpc"}, true},
        {"search in a detail value", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "VALUE"}, true},
        {"a detail key is not searched", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "key"}, false},
        {"empty search", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""}, true},
        {"blanks are searched", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "   "}, false},
        {"severity and text both pass",
         {std::nullopt, std::nullopt, only(std::set{EventSeverity::error, EventSeverity::critical}), std::nullopt,
          "已建立"},
         true},
        {"severity passes, text does not",
         {std::nullopt, std::nullopt, only(std::set{EventSeverity::error, EventSeverity::critical}), std::nullopt,
          "断开"},
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.filter.matches(event), c.matches) << c.name;
    // Ignoring case has to work beyond ASCII: Ä in the search must find ä in the message.
    EXPECT_TRUE((EventFilter{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ÄBC"}.matches(
        LifecycleEvent(kNow, EventType::appStarted, EventSource::app, "xäbcx", std::nullopt, EventSeverity::info))));
}

// ---- texts

TEST(LifecycleLogTextsTest, LatencyChange) {
    using lifecycle_texts::describeLatencyChange;
    // Latencies come in as seconds and print as milliseconds with two decimals: 0.010 and 0.025
    // give 10.00ms, 25.00ms and a difference of +15.00ms.
    EXPECT_EQ(describeLatencyChange(0.010, 0.025), "10.00ms → 25.00ms (+15.00ms)");
    // Only a rise gets a plus sign; an unchanged latency prints a bare zero.
    EXPECT_EQ(describeLatencyChange(0.020, 0.020), "20.00ms → 20.00ms (0.00ms)");
    EXPECT_EQ(describeLatencyChange(0.025, 0.010), "25.00ms → 10.00ms (-15.00ms)");
    // With one side missing there is no difference to show, so only the known value is named,
    // worded as the earlier or the new one.
    EXPECT_EQ(describeLatencyChange(0.012, std::nullopt), "之前延迟: 12.00ms");
    EXPECT_EQ(describeLatencyChange(std::nullopt, 0.0031), "新延迟: 3.10ms");
    EXPECT_EQ(describeLatencyChange(std::nullopt, std::nullopt), "无延迟数据");
}

TEST(LifecycleLogTextsTest, FixedTextsAndLevels) {
    namespace t = lifecycle_texts;
    using L = kv::log::Level;
    // Pairs what each function returns with the text and level it must have. The placeholder
    // letters show where the argument lands, and the flags print as true or false, except for
    // verbose logging, where the flag selects between two whole sentences.
    const std::pair<t::LogText, t::LogText> rows[] = {
        {t::startExtensionFailed("E"), {L::error, "启动扩展时发生错误: E"}},
        {t::connectExistingExtensionFailed("E"), {L::warning, "无法连接到现有扩展: E"}},
        {t::quickRestartFailed("E"), {L::error, "快速重启失败: E"}},
        {t::autoRestartFailed("E"), {L::error, "扩展自动重启失败: E"}},
        {t::reconnectionAttemptFailed("E"), {L::error, "重连尝试失败: E"}},
        {t::crashHandlerStarted("sig", true), {L::error, "[CRASH-HANDLER] 处理扩展崩溃: sig, 手动重启标记: true"}},
        {t::notifyUserCalled("r", false), {L::warning, "[NOTIFY-USER] 被调用，原因: r, 手动重启标记: false"}},
        {t::systemLogCheckFailed("E"), {L::debug, "检查系统日志失败: E"}},
        {t::verboseLoggingChanged(true), {L::info, "详细日志记录已启用"}},
        {t::verboseLoggingChanged(false), {L::info, "详细日志记录已禁用"}},
        {t::wakeListenerFired("D"), {L::info, "🔥 WAKE-LISTENER: 系统唤醒监听器触发，启动恢复会话 - D"}},
        {t::wakeRecoveryFailed("E"), {L::error, "❌ [LifecycleManager] 恢复流程失败: E"}},
        {t::forcedRetryRecoveryFailed("E"), {L::error, "❌ 强制重试恢复失败: E"}},
        {t::wakeRecoveryCancelled("R"), {L::info, "🛑 取消唤醒恢复会话: R"}},
        {t::unrecoverableDialogShown("E"), {L::error, "显示无法恢复扩展对话框，最终错误: E"}},
        {t::wakeRecoveryFailedDialogShown(), {L::error, "显示唤醒恢复失败对话框"}},
        {t::stopOnTerminationFailed("E"), {L::error, "终止时停止扩展失败: E"}},
        {t::systemSleepRecorded("D"), {L::info, "记录系统睡眠开始: D"}},
    };
    for (const auto& [got, want] : rows) {
        EXPECT_EQ(got.text, want.text);
        // Prints the expected text on failure, because a level alone would not tell which row is
        // wrong.
        EXPECT_EQ(got.level, want.level) << want.text;
    }
}

}  // namespace
}  // namespace kv::app
