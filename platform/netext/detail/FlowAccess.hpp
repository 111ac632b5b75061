#pragma once
// What the capture layer does with flows that the provider must not.

#include <functional>

#include "platform/netext/Flow.hpp"

namespace kv::netext::detail {

class FlowAccess {
public:
    static void setMetaData(NEAppProxyFlow& flow, NEFlowMetaData metaData) { flow.metaData_ = std::move(metaData); }

    /// The application's socket, for the hand-back relay; the flow is unusable afterwards.
    /// Call on the flow's strand.
    static asio::ip::tcp::socket takeSocket(NEAppProxyTCPFlow& flow) { return flow.socket_.handBack(); }
    /// False once the provider opened or closed the flow.
    static bool isUntouched(const NEAppProxyTCPFlow& flow) { return flow.socket_.untouched(); }

    static bool isUntouched(const NEAppProxyUDPFlow& flow) {
        return !flow.opened_ && !flow.readClosed_ && !flow.writeClosed_ && !flow.ended_;
    }

    /// Arms the idle timer; `onEnded` runs on the flow's strand once the flow has ended.
    static void start(NEAppProxyUDPFlow& flow, std::function<void()> onEnded) {
        flow.onEnded_ = std::move(onEnded);
        flow.armIdleTimer();
    }
    /// A datagram from the application to `destination`. Call on the flow's strand.
    static void deliver(NEAppProxyUDPFlow& flow, ByteBuffer data, const asio::ip::udp::endpoint& destination) {
        flow.deliver(std::move(data), destination);
    }
    /// Ends the flow: reads complete with no datagrams. Call on the flow's strand.
    static void end(NEAppProxyUDPFlow& flow) { flow.end(); }
    static std::chrono::steady_clock::time_point lastActivity(const NEAppProxyUDPFlow& flow) {
        return flow.lastActivity_;
    }
};

}  // namespace kv::netext::detail
