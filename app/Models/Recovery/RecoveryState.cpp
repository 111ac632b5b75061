/*
 * Gives recovery phases and errors their texts and decides which phases count as work in progress.
 */
#include "app/Models/Recovery/RecoveryState.hpp"

namespace kv::app {

std::string RecoveryPhase::description() const {
    switch (kind_) {
        case Kind::failed: return "Failed(" + text_ + ")";
        case Kind::idle: return "Idle";
        case Kind::sleepDetected: return "SleepDetected";
        case Kind::wakeDetected: return "WakeDetected";
        case Kind::extHealthCheck: return "ExtHealthCheck";
        case Kind::xpcReconnecting: return "XPCReconnecting";
        case Kind::serviceRestarting: return "ServiceRestarting";
        case Kind::completed: return "Completed";
    }
    return {};
}

bool RecoveryPhase::isRunning() const {
    switch (kind_) {
        case Kind::wakeDetected:
        case Kind::extHealthCheck:
        case Kind::xpcReconnecting:
        case Kind::serviceRestarting: return true;
        // Failed, idle, sleepDetected and completed end up here, and so would a newly added phase:
        // it counts as not running until it is listed above.
        default: return false;
    }
}

std::string_view description(RecoveryError error) {
    switch (error) {
        case RecoveryError::xpcClientUnavailable: return "XPC客户端不可用";
        case RecoveryError::dependencyUnavailable: return "依赖组件不可用";
        case RecoveryError::healthCheckTimeout: return "健康检查超时";
        case RecoveryError::healthCheckFailed: return "健康检查失败";
        case RecoveryError::xpcReconnectionFailed: return "XPC重连失败";
        case RecoveryError::serviceRestartFailed: return "服务重启失败";
    }
    return {};
}

// data() serves as a C string only because description() returns string literals, which end in a
// zero byte and live as long as the process. A case that returned a view of a temporary string
// would leave the caller a dangling pointer.
const char* RecoveryFailure::what() const noexcept { return description(error_).data(); }

}  // namespace kv::app
