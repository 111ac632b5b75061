#pragma once
// State of the application's link to the extension, the payload of
// "XPCConnectionStateDidChange".

#include "platform/async/Error.hpp"

#include <QMetaType>

#include <optional>
#include <string>

namespace kv::app {

struct XPCConnectionState {
    enum class Kind { connecting, connected, disconnected, failed };

    Kind kind = Kind::disconnected;
    std::optional<kv::Error> error;  // present with failed

    static XPCConnectionState connecting() { return {Kind::connecting, std::nullopt}; }
    static XPCConnectionState connected() { return {Kind::connected, std::nullopt}; }
    static XPCConnectionState disconnected() { return {Kind::disconnected, std::nullopt}; }
    static XPCConnectionState failed(kv::Error error) { return {Kind::failed, std::move(error)}; }

    /// Same case; two failed states are equal when their errors' descriptions are.
    friend bool operator==(const XPCConnectionState& a, const XPCConnectionState& b);

    /// "连接中", "已连接", "已断开" or "连接失败: <description>".
    std::string logText() const;
};

}  // namespace kv::app

Q_DECLARE_METATYPE(kv::app::XPCConnectionState)
