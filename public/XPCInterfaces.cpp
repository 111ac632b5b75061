/*
 * Describes every IPC call as a selector mapped to its argument kinds, whether a reply comes back
 * and the kinds of that reply, in one table for each direction. Both tables are function-local
 * statics: they are built on first use and then handed out by reference, so callers share one
 * instance. The last function works on the data itself: it splits a batch of encoded log frames
 * and passes each payload on to receiveLog.
 */
#include "public/XPCInterfaces.hpp"

#include "platform/xpc/Frame.hpp"
#include "public/AppExtensionProtocols.hpp"

namespace kv {

namespace {
using xpc::MethodSignature;
constexpr auto kData = xpc::ValueKind::data;
constexpr auto kBool = xpc::ValueKind::boolean;
constexpr auto kDuration = xpc::ValueKind::duration;

std::string s(std::string_view v) { return std::string(v); }
}  // namespace

const xpc::Interface& providerCommunicationInterface() {
    using S = ProviderCommunicationSelectors;
    // enterWakeupToleranceMode, for example, takes one duration and is answered with one boolean,
    // while getHealthStatus takes nothing and is answered with two.
    static const xpc::Interface interface{
        {s(S::initExtension), MethodSignature{{}, true, {kBool}}},
        {s(S::receiveProfile), MethodSignature{{kData}, true, {kBool}}},
        {s(S::enterWakeupToleranceMode), MethodSignature{{kDuration}, true, {kBool}}},
        {s(S::exitWakeupToleranceMode), MethodSignature{{}, true, {kBool}}},
        {s(S::isProxyServiceRunning), MethodSignature{{}, true, {kBool}}},
        {s(S::forceStartProxyService), MethodSignature{{}, true, {kBool}}},
        {s(S::getHealthStatus), MethodSignature{{}, true, {kBool, kBool}}},
        {s(S::enterRecoveryMode), MethodSignature{{kDuration}, true, {kBool}}},
        {s(S::exitRecoveryMode), MethodSignature{{}, true, {kBool}}},
        {s(S::runDNSForwarderSelfCheck), MethodSignature{{}, true, {kData}}},  // data or none
        {s(S::runRemoteDNSRouteDiagnostic), MethodSignature{{kData}, true, {kData}}},
    };
    return interface;
}

const xpc::Interface& appCommunicationInterface() {
    using S = AppCommunicationSelectors;
    // The entries with false and an empty reply list are the one-way messages.
    static const xpc::Interface interface{
        {s(S::receiveLog), MethodSignature{{kData}, false, {}}},
        {s(S::receiveConnectionStats), MethodSignature{{kData}, true, {kBool}}},
        {s(S::receiveDNSRuntimeEvent), MethodSignature{{kData}, false, {}}},
        {s(S::receiveDNSRuntimeEvents), MethodSignature{{kData}, true, {kBool}}},
        {s(S::healthCheck), MethodSignature{{}, true, {kBool}}},
    };
    return interface;
}

}  // namespace kv

namespace kv {

// Stops at count frames or when less than a header is left, whichever comes first, so a count
// larger than the buffer holds does no harm.
void AppCommunication::receiveLogFrames(ByteBuffer frames, std::size_t count) {
    std::span<const std::uint8_t> rest(frames);
    for (std::size_t i = 0; i < count && rest.size() >= xpc::kFrameHeaderSize; ++i) {
        const std::size_t size = xpc::decodeHeader(rest.data());
        // The loop condition ensures that a header is there, so the subtraction cannot wrap. A
        // frame cut short ends the batch, because no further frame boundary can be found after it.
        if (rest.size() - xpc::kFrameHeaderSize < size) return;
        auto decoded = xpc::decodeBody(rest.subspan(xpc::kFrameHeaderSize, size));
        // Steps past the frame before its content is judged, so that a body that fails to decode,
        // or is not exactly one data value, costs only itself.
        rest = rest.subspan(xpc::kFrameHeaderSize + size);
        if (!decoded.ok || decoded.frame.values.size() != 1 || !decoded.frame.values.front().asData()) continue;
        receiveLog(*decoded.frame.values.front().asData());
    }
}

}  // namespace kv
