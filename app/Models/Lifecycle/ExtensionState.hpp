#pragma once
// The extension's life as the lifecycle manager publishes it; the raw value is the
// word shown to the user.

#include <array>
#include <optional>
#include <string_view>

namespace kv::app {

enum class ExtensionState { unknown, starting, connected, disconnected, reconnecting, failed, stopping, crashed, suspended };

inline constexpr std::array<ExtensionState, 9> kAllExtensionStates{
    ExtensionState::unknown,      ExtensionState::starting, ExtensionState::connected,
    ExtensionState::disconnected, ExtensionState::reconnecting, ExtensionState::failed,
    ExtensionState::stopping,     ExtensionState::crashed,  ExtensionState::suspended};

constexpr std::string_view rawValue(ExtensionState state) {
    switch (state) {
    case ExtensionState::unknown: return "未知";
    case ExtensionState::starting: return "启动中";
    case ExtensionState::connected: return "已连接";
    case ExtensionState::disconnected: return "已断开";
    case ExtensionState::reconnecting: return "重连中";
    case ExtensionState::failed: return "连接失败";
    case ExtensionState::stopping: return "停止中";
    case ExtensionState::crashed: return "已崩溃";
    case ExtensionState::suspended: return "已暂停";
    }
    return "未知";
}

constexpr bool isTransitioning(ExtensionState state) {
    return state == ExtensionState::starting || state == ExtensionState::reconnecting ||
           state == ExtensionState::stopping;
}

}  // namespace kv::app
