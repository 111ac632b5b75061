#pragma once
// The classes of error that a recovery strategy declares it handles.

#include "public/MessageCoding.hpp"

#include <array>
#include <string_view>

namespace kv::app {

enum class ErrorCategory { extensionType, connection, permission, recovery, configuration, resource, network };

}  // namespace kv::app

template <>
struct kv::RawValues<kv::app::ErrorCategory> {
    static constexpr std::array<std::string_view, 7> names{"扩展", "连接", "权限", "恢复", "配置", "资源", "网络"};
};
