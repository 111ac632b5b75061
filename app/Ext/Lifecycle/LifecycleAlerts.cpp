/*
 * Builds the lifecycle dialogs as plain Alert values; showing them and acting on the chosen button
 * is left to the caller. The two dialogs with a choice offer an exit or relaunch, a log export and
 * one forced retry, and the other three only confirm.
 */
#include "app/Ext/Lifecycle/LifecycleAlerts.hpp"

#include "app/Ext/Lifecycle/GiveUpPolicy.hpp"

namespace kv::app::lifecycle_alerts {

Alert unrecoverable(const kv::Error& finalError) {
    Alert alert;
    alert.style = AlertStyle::critical;
    alert.messageText = "无法启动网络扩展";
    // The final error passes through describeUnrecoverableError, so activation code 2 reads
    // "系统不允许安装此扩展" here instead of the platform's own description.
    alert.informativeText =
        "Kestrelvane无法启动必要的网络扩展组件。\n\n可能的原因：\n• 系统扩展权限被禁用\n• 系统安全策略限制\n• "
        "应用程序文件损坏\n\n最后错误：" +
        describeUnrecoverableError(finalError) +
        "\n\n建议解决方案：\n1. 检查系统偏好设置 → 安全性与隐私 → 常规\n2. 重新安装应用程序\n3. "
        "联系技术支持\n\n应用程序将在您确认后退出。";
    alert.buttons = {"确认退出", "导出诊断日志", "强制重试一次"};
    return alert;
}

Alert wakeRecoveryFailed() {
    Alert alert;
    alert.style = AlertStyle::warning;
    alert.messageText = "系统唤醒后连接恢复失败";
    alert.informativeText =
        "Kestrelvane 在系统唤醒后尝试了多次仍无法恢复网络扩展连接。\n\n可能的原因：\n• 系统扩展在唤醒后未能正常启动\n"
        "• macOS 系统服务响应延迟\n• 网络配置在休眠期间发生变化\n\n建议操作：\n1. 重启应用（通常可以解决问题）\n"
        "2. 如果问题持续，尝试重启 Mac\n3. 检查系统偏好设置中的扩展权限";
    alert.buttons = {"重启应用", "导出日志后退出", "强制重试一次"};
    return alert;
}

Alert forcedRetryFailed() {
    // Filled by position: title, text, style, buttons.
    return Alert{
        "强制重试失败", "很抱歉，即使强制重试也无法启动网络扩展。应用程序将立即退出。", AlertStyle::critical, {"确定"}};
}

Alert logsExported(const std::string& path) {
    return Alert{"日志导出成功", "诊断日志已保存到：" + path, AlertStyle::informational, {"确定"}};
}

Alert logExportFailed(const std::string& description) {
    return Alert{"日志导出失败", "无法导出诊断日志：" + description, AlertStyle::warning, {"确定"}};
}

}  // namespace kv::app::lifecycle_alerts
