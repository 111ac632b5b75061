#pragma once
// The two IPC protocols between the application and the extension: their
// selectors and signatures. The extension exports ProviderCommunication and
// calls AppCommunication; the application does the reverse.

#include "platform/xpc/Interface.hpp"

#include <string_view>

namespace kv {

struct ProviderCommunicationSelectors {
    static constexpr std::string_view initExtension = "initExtension:";
    static constexpr std::string_view receiveProfile = "receiveProfile::";
    static constexpr std::string_view enterWakeupToleranceMode = "enterWakeupToleranceModeWithDuration:completionHandler:";
    static constexpr std::string_view exitWakeupToleranceMode = "exitWakeupToleranceModeWithCompletionHandler:";
    static constexpr std::string_view isProxyServiceRunning = "isProxyServiceRunning:";
    static constexpr std::string_view forceStartProxyService = "forceStartProxyService:";
    static constexpr std::string_view getHealthStatus = "getHealthStatus:";
    static constexpr std::string_view enterRecoveryMode = "enterRecoveryModeWithDuration:completionHandler:";
    static constexpr std::string_view exitRecoveryMode = "exitRecoveryModeWithCompletionHandler:";
    static constexpr std::string_view runDNSForwarderSelfCheck = "runDNSForwarderSelfCheck:";
    static constexpr std::string_view runRemoteDNSRouteDiagnostic = "runRemoteDNSRouteDiagnostic::";
};

struct AppCommunicationSelectors {
    static constexpr std::string_view receiveLog = "receiveLog:";
    static constexpr std::string_view receiveConnectionStats = "receiveConnectionStats::";
    static constexpr std::string_view receiveDNSRuntimeEvent = "receiveDNSRuntimeEvent:";
    static constexpr std::string_view receiveDNSRuntimeEvents = "receiveDNSRuntimeEvents::";
    static constexpr std::string_view healthCheck = "healthCheck:";
};

/// Application -> extension: eleven calls, each with a reply.
const xpc::Interface& providerCommunicationInterface();
/// Extension -> application: three calls and two one-way messages.
const xpc::Interface& appCommunicationInterface();

}  // namespace kv
