#pragma once
// The two protocols of the app-extension link, free of any transport: the interfaces
// each side implements and the table of their messages. The application calls
// ProviderCommunication on the extension; the extension calls AppCommunication
// on the application. Structured payloads are JSON (public/MessageCoding.hpp).

#include "public/MessageCoding.hpp"

#include <array>
#include <functional>
#include <optional>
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
    /// The same call, its JSON appended by `write` (before this returns) to the buffer it is
    /// given: the link writes it straight into the call's frame. By default it is written into
    /// a buffer of its own that goes through receiveConnectionStats.
    virtual void receiveConnectionStatsWritten(const std::function<void(ByteBuffer&)>& write, BoolReply reply);
    /// JSON DNSRuntimeEvent; declared, never sent by the extension.
    virtual void receiveDNSRuntimeEvent(ByteBuffer event) = 0;
    /// JSON array of DNSRuntimeEvent (one event object is taken as a batch of one).
    virtual void receiveDNSRuntimeEvents(ByteBuffer events, BoolReply reply) = 0;
    virtual void healthCheck(BoolReply reply) = 0;
};

// ---- the messages as they travel: each selector once, with what it carries and
// what it answers. Both programs' bindings and every interface of the IPC link are
// built from these two tables.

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
    std::string_view selector;  // as it travels, e.g. "receiveProfile::"
    MessageArgument argument;
    MessageReply reply;
};

/// Application -> extension: eleven calls, each with a reply.
struct ProviderCommunicationSelectors {
    static constexpr std::string_view initExtension = "initExtension:";
    static constexpr std::string_view receiveProfile = "receiveProfile::";
    static constexpr std::string_view enterWakeupToleranceMode =
        "enterWakeupToleranceModeWithDuration:completionHandler:";
    static constexpr std::string_view exitWakeupToleranceMode = "exitWakeupToleranceModeWithCompletionHandler:";
    static constexpr std::string_view isProxyServiceRunning = "isProxyServiceRunning:";
    static constexpr std::string_view forceStartProxyService = "forceStartProxyService:";
    static constexpr std::string_view getHealthStatus = "getHealthStatus:";
    static constexpr std::string_view enterRecoveryMode = "enterRecoveryModeWithDuration:completionHandler:";
    static constexpr std::string_view exitRecoveryMode = "exitRecoveryModeWithCompletionHandler:";
    static constexpr std::string_view runDNSForwarderSelfCheck = "runDNSForwarderSelfCheck:";
    static constexpr std::string_view runRemoteDNSRouteDiagnostic = "runRemoteDNSRouteDiagnostic::";
};

/// Extension -> application: three calls and two one-way messages.
struct AppCommunicationSelectors {
    static constexpr std::string_view receiveLog = "receiveLog:";
    static constexpr std::string_view receiveConnectionStats = "receiveConnectionStats::";
    static constexpr std::string_view receiveDNSRuntimeEvent = "receiveDNSRuntimeEvent:";
    static constexpr std::string_view receiveDNSRuntimeEvents = "receiveDNSRuntimeEvents::";
    static constexpr std::string_view healthCheck = "healthCheck:";
};

inline constexpr std::array<MessageSignature, 11> kProviderCommunicationMessages = [] {
    using S = ProviderCommunicationSelectors;
    using A = MessageArgument;
    using R = MessageReply;
    return std::array<MessageSignature, 11>{{
        {S::initExtension, A::none, R::boolean},
        {S::receiveProfile, A::data, R::boolean},
        {S::enterWakeupToleranceMode, A::duration, R::boolean},
        {S::exitWakeupToleranceMode, A::none, R::boolean},
        {S::isProxyServiceRunning, A::none, R::boolean},
        {S::forceStartProxyService, A::none, R::boolean},
        {S::getHealthStatus, A::none, R::twoBooleans},
        {S::enterRecoveryMode, A::duration, R::boolean},
        {S::exitRecoveryMode, A::none, R::boolean},
        {S::runDNSForwarderSelfCheck, A::none, R::optionalData},
        {S::runRemoteDNSRouteDiagnostic, A::data, R::optionalData},
    }};
}();

inline constexpr std::array<MessageSignature, 5> kAppCommunicationMessages = [] {
    using S = AppCommunicationSelectors;
    using A = MessageArgument;
    using R = MessageReply;
    return std::array<MessageSignature, 5>{{
        {S::receiveLog, A::data, R::none},
        {S::receiveConnectionStats, A::data, R::boolean},
        {S::receiveDNSRuntimeEvent, A::data, R::none},
        {S::receiveDNSRuntimeEvents, A::data, R::boolean},
        {S::healthCheck, A::none, R::boolean},
    }};
}();

}  // namespace kv
