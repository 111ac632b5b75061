/*
 * Turns the extension's record into text for the user, and into JSON and back. summaryDetails()
 * takes the running time from uptimeText(), so both show it under the same conditions. The caller
 * passes in the current time; nothing here reads a clock. The two JSON functions share ten keys,
 * which must stay the same on both sides.
 */
#include "app/Models/Lifecycle/ExtensionState.hpp"

#include "app/Models/ConnectionHealth.hpp"

#include <fmt/format.h>

namespace kv::app {

bool isTransitioning(ExtensionState state) {
    return state == ExtensionState::starting || state == ExtensionState::reconnecting ||
           state == ExtensionState::stopping;
}

std::optional<std::string> ExtensionInfo::uptimeText(kv::Date now) const {
    // A start time left over without a process gives no running time, and neither does a state
    // outside the three below.
    if (!startTime || !processId) return std::nullopt;
    if (state != ExtensionState::starting && state != ExtensionState::connected &&
        state != ExtensionState::reconnecting)
        return std::nullopt;
    // Whole seconds, the fraction dropped.
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - *startTime).count();
    // Two units at most: 59 gives "59秒", 125 gives "2分钟5秒", and 3725 gives "1小时2分钟", with the
    // seconds dropped from one hour on.
    if (s < 60) return fmt::format("{}秒", s);
    if (s < 3600) return fmt::format("{}分钟{}秒", s / 60, s % 60);
    return fmt::format("{}小时{}分钟", s / 3600, (s % 3600) / 60);
}

std::map<std::string, std::string> ExtensionInfo::summaryDetails(kv::Date now) const {
    // The map sorts by key, so the entries do not come out in the order written here.
    std::map<std::string, std::string> details{
        {"Bundle ID", bundleIdentifier},
        {"版本", version},
        {"状态", std::string(kv::rawValue(state))},
        {"运行模式", std::string(kv::rawValue(runningMode))},
        {"权限状态", std::string(kv::rawValue(permissionStatus))},
        {"系统扩展", isSystemExtensionActive ? "已激活" : "未激活"},
        {"网络扩展", isNetworkExtensionEnabled ? "已启用" : "未启用"},
    };
    // An unknown value leaves its key out instead of showing a placeholder.
    if (processId) details.emplace("进程ID", std::to_string(*processId));
    if (startTime) details.emplace("启动时间", formatShortDateMediumTime(*startTime));
    if (lastActivity) details.emplace("最后活动", formatShortDateMediumTime(*lastActivity));
    if (auto uptime = uptimeText(now)) details.emplace("运行时长", *uptime);
    return details;
}

void to_json(nlohmann::json& j, const ExtensionInfo& v) {
    j = kv::json::ObjectWriter()
            .set("bundleIdentifier", v.bundleIdentifier)
            .set("version", v.version)
            .set("processId", v.processId)
            .set("startTime", v.startTime)
            .set("lastActivity", v.lastActivity)
            .set("state", v.state)
            .set("runningMode", v.runningMode)
            .set("isSystemExtensionActive", v.isSystemExtensionActive)
            .set("isNetworkExtensionEnabled", v.isNetworkExtensionEnabled)
            .set("permissionStatus", v.permissionStatus)
            .take();
}

void from_json(const nlohmann::json& j, ExtensionInfo& v) {
    const kv::json::ObjectReader r(j);
    // The fields are filled one by one, so after a throw `v` holds a mix of new and earlier values
    // and should not be used.
    v.bundleIdentifier = r.required<std::string>("bundleIdentifier");
    v.version = r.required<std::string>("version");
    v.processId = r.optional<std::int32_t>("processId");
    v.startTime = r.optional<kv::Date>("startTime");
    v.lastActivity = r.optional<kv::Date>("lastActivity");
    v.state = r.required<ExtensionState>("state");
    v.runningMode = r.required<RunningMode>("runningMode");
    v.isSystemExtensionActive = r.required<bool>("isSystemExtensionActive");
    v.isNetworkExtensionEnabled = r.required<bool>("isNetworkExtensionEnabled");
    v.permissionStatus = r.required<PermissionStatus>("permissionStatus");
}

}  // namespace kv::app
