/*
 * Turns what the lifecycle knows about the extension into the Chinese texts shown to the user. A
 * known outage decides the warning by its cause; without one, the extension state does. The same
 * outage value, handed over again once the rules hold, words the success notice. A separate pair
 * of functions picks one capture fallback from the status facts and words it. Nothing is stored
 * here, so a caller has to keep the outage itself between the two notices.
 */
#include "app/Models/Lifecycle/RulesNotice.hpp"

namespace kv::app {

namespace {

// Opens with its own separator, so it is appended directly to a finished clause. It says that the
// rules stay out of force until recovery, so it belongs only on texts for which that is true.
constexpr const char* kUntilBack = "；恢复之前规则未生效";

RulesNotice warning(std::string text) { return {RulesNotice::Level::warning, std::move(text)}; }
RulesNotice error(std::string text) { return {RulesNotice::Level::error, std::move(text)}; }

RulesNotice outageNotice(const RulesOutage& outage) {
    switch (outage.cause) {
        // The literal is wrapped in std::string because two const char pointers cannot be added.
        case OutageCause::linkLost: return warning(std::string("与网络扩展的连接已断开，正在恢复") + kUntilBack);
        case OutageCause::crashed:
            // With crashes = 2 the text says that this is the second crash within five minutes.
            return warning("网络扩展崩溃（5 分钟内第 " + std::to_string(outage.crashes) + " 次），正在恢复" +
                           kUntilBack);
        case OutageCause::restartRequested:
            return warning(std::string("网络扩展按请求重启，正在重新连接") + kUntilBack);
        case OutageCause::stoppedOutside:
            return warning(std::string("网络扩展服务被外部停止（不是本应用的操作），正在重新启动") + kUntilBack);
        case OutageCause::supervisorGone: {
            const std::string what =
                outage.stoppedOutside ? "扩展监督程序被外部停止（不是本应用的操作）" : "扩展监督程序已退出";
            // The one outage in which the rules still hold: the running extension keeps serving,
            // so the text says so and leaves kUntilBack out.
            if (outage.extensionServes)
                return warning(what + "，正在由新的监督程序接管；网络扩展仍在运行，规则仍然生效");
            return warning(what + "，正在重新启动" + kUntilBack);
        }
        case OutageCause::supervisorGaveUp:
            return warning(std::string("扩展监督程序已放弃重启网络扩展，正在重新启动") + kUntilBack);
        case OutageCause::restartsStopped:
            return error("网络扩展 5 分钟内崩溃 " + std::to_string(outage.crashes) +
                         " 次，已停止自动重启；规则未生效，请手动重启扩展");
    }
    // Every enumerator returns above; this covers a value outside the enumeration, and without it
    // the function would end without a result.
    return warning(std::string("与网络扩展的连接已断开") + kUntilBack);
}

}  // namespace

std::optional<RulesNotice> rulesNotice(ExtensionState state, const std::optional<RulesOutage>& outage,
                                       bool everLinked) {
    // The outage wins over the state: even with connected, a remaining outage yields its warning.
    // It has to be cleared for the notice to go away.
    if (outage) return outageNotice(*outage);
    switch (state) {
        case ExtensionState::unknown:
        case ExtensionState::connected: return std::nullopt;
        case ExtensionState::starting:
            // On a first start there is nothing to come back to, so the text says the rules are
            // not in force yet instead of using kUntilBack.
            if (!everLinked) return warning("正在启动网络扩展，规则尚未生效");
            return warning(std::string("正在重新连接网络扩展") + kUntilBack);
        case ExtensionState::reconnecting:
            return warning(std::string("与网络扩展的连接已断开，正在重新连接") + kUntilBack);
        case ExtensionState::stopping: return warning("正在停止网络扩展，规则即将失效");
        case ExtensionState::failed: return error("网络扩展未运行，规则未生效");
        case ExtensionState::disconnected:
        case ExtensionState::crashed:
        case ExtensionState::suspended: return warning("与网络扩展的连接已断开，规则未生效");
    }
    return std::nullopt;
}

RulesNotice rulesBackNotice(const std::optional<RulesOutage>& outage) {
    // Stays empty for linkLost and for no outage, which selects the plain sentence at the end; any
    // other cause is added in brackets.
    std::string what;
    if (outage) {
        switch (outage->cause) {
            case OutageCause::crashed: what = "网络扩展崩溃后已重新连接"; break;
            case OutageCause::restartRequested: what = "网络扩展已按请求重启"; break;
            case OutageCause::stoppedOutside: what = "网络扩展服务曾被外部停止，已重新启动"; break;
            case OutageCause::supervisorGone:
                what = outage->stoppedOutside ? "扩展监督程序曾被外部停止，已重新启动" : "扩展监督程序已重新启动";
                break;
            case OutageCause::supervisorGaveUp: what = "扩展监督程序已重新启动"; break;
            case OutageCause::restartsStopped: what = "网络扩展已重新启动"; break;
            case OutageCause::linkLost: break;
        }
    }
    return {RulesNotice::Level::success, what.empty() ? "规则已恢复生效" : "规则已恢复生效（" + what + "）"};
}

namespace {

std::string reasonOrUnknown(const std::string& why) { return why.empty() ? "原因未知" : why; }

}  // namespace

std::optional<CaptureFallback> captureFallback(const std::optional<CaptureFacts>& facts) {
    if (!facts) return std::nullopt;
    // Tested before the scope, so facts with both proc and all report identification only. Nothing
    // is lost by that: its text already says that the connections of all applications are
    // captured.
    if (facts->identification == CaptureFacts::Identification::proc)
        return CaptureFallback{CaptureFallback::Kind::identification, reasonOrUnknown(facts->identificationReason)};
    if (facts->scope == CaptureFacts::Scope::all)
        return CaptureFallback{CaptureFallback::Kind::scope, reasonOrUnknown(facts->scopeReason)};
    return std::nullopt;
}

RulesNotice captureFallbackNotice(const CaptureFallback& fallback) {
    if (fallback.kind == CaptureFallback::Kind::scope)
        return warning("内核无法只捕获规则指定的应用（" + fallback.why + "），所有应用的连接都被捕获后再按规则决定");
    return warning("内核无法识别应用（" + fallback.why +
                   "），改由 /proc 识别：所有应用的连接都被捕获后再按规则决定，刚退出的进程的连接可能识别不到");
}

}  // namespace kv::app
