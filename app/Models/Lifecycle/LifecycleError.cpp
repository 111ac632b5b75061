/*
 * Derives the three user-facing texts of an error from the case it holds. One visitor, textsOf(),
 * maps each case to a description, an optional reason and a suggestion; the three public methods
 * each run it and return one of the fields. Timeouts and byte counts pass through the two number
 * formatters defined last. A new case in the variant needs its own lambda in textsOf(), or
 * std::visit does not compile.
 */
#include "app/Models/Lifecycle/LifecycleError.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

namespace kv::app {

namespace {

constexpr std::string_view kCommonSuggestion = "请重试操作或重启应用";

// Filled by position in the visitor: the description first, then the reason, where std::nullopt
// means none. Leaving out the third initializer keeps the common suggestion.
struct Texts {
    std::string description;
    std::optional<std::string> reason;
    std::string suggestion = std::string(kCommonSuggestion);
};

// Merges lambdas into one callable: it inherits from each of them, and the using declaration puts
// their call operators into one overload set, from which std::visit picks by the type of the case.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the template arguments be deduced from the initializers, since the type of a lambda cannot
// be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Without a reason the head stands alone, with no colon left hanging.
std::string withReason(std::string_view head, const std::optional<std::string>& reason) {
    return reason ? fmt::format("{}: {}", head, *reason) : std::string(head);
}

Texts textsOf(const LifecycleError::Case& c) {
    using E = LifecycleError;
    // std::visit needs the same return type from every lambda, which is why each one names Texts
    // explicitly.
    return std::visit(
        Overloaded{
            [](const E::ExtensionNotFound& e) {
                return Texts{"找不到网络扩展 (" + e.bundleId + ")", "网络扩展可能未正确安装或Bundle ID不匹配",
                             "请重新安装应用或检查系统扩展设置"};
            },
            [](const E::ExtensionStartFailed& e) {
                return Texts{"网络扩展启动失败: " + e.reason, "扩展启动过程中遇到错误", "请尝试重启应用或重新安装扩展"};
            },
            [](const E::ExtensionCrashed& e) {
                // With exit code 9 the text starts "网络扩展崩溃 (退出码: 9): "; without a code the
                // parenthesis is left out.
                std::string d = e.exitCode ? fmt::format("网络扩展崩溃 (退出码: {}): {}", *e.exitCode, e.reason)
                                           : "网络扩展崩溃: " + e.reason;
                return Texts{std::move(d), "扩展进程异常终止", "请尝试重启应用或重新安装扩展"};
            },
            [](const E::ExtensionTimeout& e) {
                // The timeout keeps its decimal form, so 30 seconds reads "30.0秒".
                return Texts{"扩展操作超时: " + e.operation + " (超时时间: " + shortestDoubleText(e.timeout) + "秒)",
                             "扩展响应时间超过预期", "请检查系统性能或稍后重试"};
            },
            [](const E::ExtensionVersionMismatch& e) {
                return Texts{"扩展版本不匹配 (期望: " + e.expected + ", 实际: " + e.actual + ")", std::nullopt};
            },
            [](const E::XPCServiceUnavailable& e) {
                return Texts{"XPC 服务不可用: " + e.serviceName, "XPC 服务未运行或不可访问",
                             "请重启应用或检查系统扩展状态"};
            },
            [](const E::ConnectionTimeout& e) {
                return Texts{"连接超时 (" + shortestDoubleText(e.timeout) + "秒)", "网络连接建立时间过长",
                             "请检查网络连接或稍后重试"};
            },
            [](const E::ConnectionInterrupted& e) {
                return Texts{withReason("连接中断", e.reason), "网络连接意外断开"};
            },
            [](const E::ConnectionInvalidated& e) {
                return Texts{withReason("连接失效", e.reason), "网络连接意外断开"};
            },
            [](const E::MessageSendFailed& e) {
                return Texts{"消息发送失败 (" + e.message + "): " + e.error, std::nullopt};
            },
            [](const E::SystemExtensionDisabled& e) {
                return Texts{"系统扩展被禁用: " + e.bundleId, "系统扩展被用户或系统策略禁用",
                             "请在系统偏好设置中启用网络扩展"};
            },
            [](const E::InsufficientPermissions& e) {
                return Texts{"权限不足，需要: " + e.required, "应用缺少必要的系统权限",
                             "请在系统偏好设置中授予必要权限"};
            },
            [](const E::SystemExtensionInstallFailed& e) {
                return Texts{"系统扩展安装失败: " + e.error, std::nullopt};
            },
            [](const E::SystemExtensionActivationFailed& e) {
                return Texts{"系统扩展激活失败: " + e.error, std::nullopt};
            },
            [](const E::MaxRetriesExceeded& e) {
                return Texts{fmt::format("超过最大重试次数 ({}/{})", e.attempts, e.maxRetries),
                             "多次尝试后仍无法完成操作", "请检查系统状态或联系技术支持"};
            },
            [](const E::RecoveryStrategyFailed& e) {
                return Texts{"恢复策略失败 (" + e.strategy + "): " + e.error, std::nullopt};
            },
            [](const E::AutoRestartFailed& e) {
                return Texts{fmt::format("自动重启失败 (尝试 {} 次): {}", e.attempts, e.lastError), std::nullopt};
            },
            [](const E::InvalidConfiguration& e) {
                return Texts{"配置无效 (" + e.field + ": " + e.value + ")", std::nullopt};
            },
            [](const E::InconsistentState& e) {
                return Texts{"状态不一致 (期望: " + e.expected + ", 实际: " + e.actual + ")", std::nullopt};
            },
            [](const E::OperationNotAllowed& e) {
                return Texts{"操作不被允许 (" + e.operation + ") 在当前状态: " + e.currentState, std::nullopt};
            },
            [](const E::InsufficientMemory& e) {
                // Both amounts are scaled separately and may show different units, such as "2.0
                // GB" needed and "512.0 MB" available.
                return Texts{
                    "内存不足 (需要: " + byteCountText(e.required) + ", 可用: " + byteCountText(e.available) + ")",
                    std::nullopt, "请关闭其他应用以释放内存"};
            },
            [](const E::InsufficientDiskSpace& e) {
                return Texts{
                    "磁盘空间不足 (需要: " + byteCountText(e.required) + ", 可用: " + byteCountText(e.available) + ")",
                    std::nullopt, "请清理磁盘空间后重试"};
            },
            [](const E::SystemResourceBusy& e) {
                return Texts{"系统资源繁忙: " + e.resource, std::nullopt};
            },
            [](const E::ProxyServerUnreachable& e) {
                return Texts{fmt::format("代理服务器不可达: {}:{}", e.host, e.port), std::nullopt,
                             "请检查代理服务器配置和网络连接"};
            },
            [](const E::ProtocolError& e) {
                return Texts{"协议错误 (" + e.protocolName + "): " + e.error, std::nullopt};
            },
            [](const E::NetworkExtensionPermissionDenied&) {
                return Texts{"网络扩展权限被拒绝", std::nullopt, "请在系统偏好设置 > 安全性与隐私 > 网络中允许扩展"};
            },
            [](const E::NetworkUnavailable&) {
                return Texts{"网络不可用", "设备未连接到网络或网络配置错误", "请检查网络连接设置"};
            },
        },
        c);
}

}  // namespace

// Each of these three builds all the texts and keeps one, so nothing is cached and a change to
// `value` shows at the next call.
std::string LifecycleError::errorDescription() const { return textsOf(value).description; }
std::optional<std::string> LifecycleError::failureReason() const { return textsOf(value).reason; }
std::string LifecycleError::recoverySuggestion() const { return textsOf(value).suggestion; }

std::string byteCountText(std::int64_t bytes) {
    static constexpr std::array<std::string_view, 5> units{"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Divides until the value is below 1024 or the unit is TB: 1536 gives "1.5 KB", and 2^50 bytes
    // stay at "1024.0 TB". A negative count never enters the loop and is shown in B.
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    // Rounding comes after the unit is chosen, so 1048575 bytes read "1024.0 KB" and not "1.0 MB".
    return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string shortestDoubleText(double value) {
    // NaN and the infinities are handled first, because the last step would otherwise add ".0" to
    // them.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::array<char, 64> buffer{};
    // Without a format or precision, to_chars writes the shortest text that reads back exactly. It
    // adds no terminator, so the string is built from the range up to `end`.
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), ec == std::errc{} ? end : buffer.data());
    // A text that has a point or an exponent already reads as a floating-point number: "2.5" and
    // "1e+30" stay, while "30" becomes "30.0".
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace kv::app
