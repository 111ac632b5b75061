#pragma once
// The two interfaces of the app-extension link. The application calls
// ProviderCommunication on the extension; the extension calls AppCommunication
// on the application. Structured payloads are JSON (public/MessageCoding.hpp).

#include "public/MessageCoding.hpp"

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace kv {

class ProviderCommunication {
public:
    using BoolReply = std::function<void(bool)>;
    /// No data (nullopt) means no result; never an empty payload in its place.
    using DataReply = std::function<void(std::optional<ByteBuffer>)>;
    using HealthStatusReply = std::function<void(bool providerExists, bool appConnected)>;

    virtual ~ProviderCommunication() = default;

    virtual void initExtension(BoolReply reply) = 0;
    /// `profile`: the unchanged bytes of a profile file.
    virtual void receiveProfile(ByteBuffer profile, BoolReply reply) = 0;
    virtual void enterWakeupToleranceMode(double duration, BoolReply completionHandler) = 0;
    virtual void exitWakeupToleranceMode(BoolReply completionHandler) = 0;
    virtual void isProxyServiceRunning(BoolReply reply) = 0;
    virtual void forceStartProxyService(BoolReply reply) = 0;
    virtual void getHealthStatus(HealthStatusReply reply) = 0;
    virtual void enterRecoveryMode(double duration, BoolReply completionHandler) = 0;
    virtual void exitRecoveryMode(BoolReply completionHandler) = 0;
    /// Replies with a JSON DNSForwarderSelfCheckResult.
    virtual void runDNSForwarderSelfCheck(DataReply reply) = 0;
    /// `request`: JSON RemoteDNSRouteDiagnosticRequest; replies with a JSON RemoteDNSRouteDiagnosticResult.
    virtual void runRemoteDNSRouteDiagnostic(ByteBuffer request, DataReply reply) = 0;
};

class AppCommunication {
public:
    using BoolReply = std::function<void(bool)>;

    virtual ~AppCommunication() = default;

    /// JSON LogRecord; no reply.
    virtual void receiveLog(ByteBuffer record) = 0;
    /// `count` receiveLog messages already encoded as link frames, one after another. The link
    /// sends them as they are; by default each record goes through receiveLog.
    virtual void receiveLogFrames(ByteBuffer frames, std::size_t count);
    /// JSON array of ProxyConnection.
    virtual void receiveConnectionStats(ByteBuffer connections, BoolReply reply) = 0;
    /// JSON DNSRuntimeEvent; declared, never sent by the extension.
    virtual void receiveDNSRuntimeEvent(ByteBuffer event) = 0;
    /// JSON array of DNSRuntimeEvent (one event object is taken as a batch of one).
    virtual void receiveDNSRuntimeEvents(ByteBuffer events, BoolReply reply) = 0;
    virtual void healthCheck(BoolReply reply) = 0;
};

/// What a call carries after its selector.
enum class MessageArgument {
    none,
    data,      // one byte buffer
    duration,  // one double, seconds
};

/// What the receiver answers.
enum class MessageReply {
    none,          // one-way
    boolean,       // one Bool
    twoBooleans,   // two Bools, in order
    optionalData,  // one byte buffer or no object
};

struct MessageSignature {
    std::string_view selector;   // as it travels, e.g. "receiveProfile::"
    std::string_view operation;  // the method's name in the interface above
    MessageArgument argument;
    MessageReply reply;
};

inline constexpr std::array<MessageSignature, 11> kProviderCommunicationMessages{{
    {"initExtension:", "initExtension", MessageArgument::none, MessageReply::boolean},
    {"receiveProfile::", "receiveProfile", MessageArgument::data, MessageReply::boolean},
    {"enterWakeupToleranceModeWithDuration:completionHandler:", "enterWakeupToleranceMode", MessageArgument::duration,
     MessageReply::boolean},
    {"exitWakeupToleranceModeWithCompletionHandler:", "exitWakeupToleranceMode", MessageArgument::none,
     MessageReply::boolean},
    {"isProxyServiceRunning:", "isProxyServiceRunning", MessageArgument::none, MessageReply::boolean},
    {"forceStartProxyService:", "forceStartProxyService", MessageArgument::none, MessageReply::boolean},
    {"getHealthStatus:", "getHealthStatus", MessageArgument::none, MessageReply::twoBooleans},
    {"enterRecoveryModeWithDuration:completionHandler:", "enterRecoveryMode", MessageArgument::duration,
     MessageReply::boolean},
    {"exitRecoveryModeWithCompletionHandler:", "exitRecoveryMode", MessageArgument::none, MessageReply::boolean},
    {"runDNSForwarderSelfCheck:", "runDNSForwarderSelfCheck", MessageArgument::none, MessageReply::optionalData},
    {"runRemoteDNSRouteDiagnostic::", "runRemoteDNSRouteDiagnostic", MessageArgument::data,
     MessageReply::optionalData},
}};

inline constexpr std::array<MessageSignature, 5> kAppCommunicationMessages{{
    {"receiveLog:", "receiveLog", MessageArgument::data, MessageReply::none},
    {"receiveConnectionStats::", "receiveConnectionStats", MessageArgument::data, MessageReply::boolean},
    {"receiveDNSRuntimeEvent:", "receiveDNSRuntimeEvent", MessageArgument::data, MessageReply::none},
    {"receiveDNSRuntimeEvents::", "receiveDNSRuntimeEvents", MessageArgument::data, MessageReply::boolean},
    {"healthCheck:", "healthCheck", MessageArgument::none, MessageReply::boolean},
}};

/// The signature of a selector in one of the tables; nothing for an unknown one.
constexpr const MessageSignature* findMessage(std::span<const MessageSignature> table, std::string_view selector) {
    for (const auto& message : table)
        if (message.selector == selector) return &message;
    return nullptr;
}

}  // namespace kv
