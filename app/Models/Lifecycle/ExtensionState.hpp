#pragma once
// The extension's life state and the information record the application keeps about it.
// The enumerations' raw values are the words the user sees.

#include "public/MessageCoding.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kv::app {

enum class ExtensionState {
    unknown,
    starting,
    connected,
    disconnected,
    reconnecting,
    failed,
    stopping,
    crashed,
    suspended
};
enum class RunningMode { unknown, development, production, debug, testing };
enum class PermissionStatus { unknown, granted, denied, pending, restricted, expired };

/// True for starting, reconnecting and stopping.
bool isTransitioning(ExtensionState state);

struct ExtensionInfo {
    std::string bundleIdentifier;
    std::string version;
    std::optional<std::int32_t> processId;
    std::optional<kv::Date> startTime;
    std::optional<kv::Date> lastActivity;
    ExtensionState state = ExtensionState::unknown;
    RunningMode runningMode = RunningMode::unknown;
    bool isSystemExtensionActive = false;
    bool isNetworkExtensionEnabled = false;
    PermissionStatus permissionStatus = PermissionStatus::unknown;

    bool operator==(const ExtensionInfo&) const = default;

    /// The record as the user reads it: seven entries always, "进程ID", "启动时间", "最后活动"
    /// and "运行时长" when known.
    std::map<std::string, std::string> summaryDetails(kv::Date now) const;
    /// Running time while starting, connected or reconnecting with a known process and start time.
    std::optional<std::string> uptimeText(kv::Date now) const;
};

void to_json(nlohmann::json& j, const ExtensionInfo& value);
/// Every non-optional key is required; throws kv::json::DecodeError.
void from_json(const nlohmann::json& j, ExtensionInfo& value);

}  // namespace kv::app

namespace kv {

template <>
struct RawValues<app::ExtensionState> {
    static constexpr std::array<std::string_view, 9> names{"未知",     "启动中", "已连接", "已断开", "重连中",
                                                           "连接失败", "停止中", "已崩溃", "已暂停"};
};
template <>
struct RawValues<app::RunningMode> {
    static constexpr std::array<std::string_view, 5> names{"未知", "开发模式", "生产模式", "调试模式", "测试模式"};
};
template <>
struct RawValues<app::PermissionStatus> {
    static constexpr std::array<std::string_view, 6> names{"未知", "已授权", "已拒绝", "等待授权", "受限制", "已过期"};
};

}  // namespace kv
