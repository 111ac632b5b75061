#pragma once
// What both relays (splice and kernel) log, in one place: the function names their records
// carry and the lines for a direction's end and failure.

#include "extension/core/ExtensionLog.hpp"
#include "extension/relay/SOCKS5Client.hpp"
#include "platform/async/UseTuple.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <string_view>
#include <system_error>

namespace kv::ext::relaylog {

using kv::async::useTuple;

inline constexpr auto fnInbound = "inboundCopier(_:_:_:_:)";
inline constexpr auto fnOutbound = "outboundCopier(_:_:_:_:)";
inline constexpr auto fnClose = "closeFlowAndNotify(_:_:_:_:_:)";

/// What the lines name of a relayed connection: the application and the destination.
struct Names {
    std::string_view srcApp;
    std::string_view dst;

    Names(std::string_view srcApp, std::string_view dst) : srcApp(srcApp), dst(dst) {}
    Names(const ProxyRequestDescription& info) : srcApp(info.srcApp), dst(info.dst) {}  // NOLINT: implicit
};

/// The pieces of a line, joined.
template <class... Parts>
std::string line(const Parts&... parts) {
    std::string text;
    text.reserve((std::string_view(parts).size() + ...));
    (text.append(parts), ...);
    return text;
}

/// A direction's source ended (the outbound one: the application; else the proxy).
inline void sourceEnded(bool outbound, Names info) {
    if (outbound) {
        KV_EXT_LOG(info, fnOutbound, line("从 ", info.srcApp, " 读取流量完成，可能是客户端已完成发送"));
        KV_EXT_LOG(debug, fnOutbound, "客户端停止发送数据，通知远程连接");
    } else {
        KV_EXT_LOG(info, fnInbound, line("从 ", info.dst, " 到 ", info.srcApp, " 的数据接收完成，服务端已关闭连接"));
    }
}

/// The half-close passed on to the destination of a direction.
inline void halfClosed(bool outbound) {
    if (outbound)
        KV_EXT_LOG(info, fnClose, "出站数据流已关闭");
    else
        KV_EXT_LOG(info, fnClose, "入站数据流已关闭");
}

inline void shutdownFailed(const std::error_code& ec) {
    KV_EXT_LOG(error, fnOutbound, line("发送结束标记失败: ", ec.message()));
}

inline void readFailed(bool outbound, Names info, const std::error_code& ec) {
    if (outbound)
        KV_EXT_LOG(error, fnOutbound, line("从 ", info.srcApp, " 读取流量错误: ", ec.message()));
    else
        KV_EXT_LOG(error, fnInbound, line("从 ", info.dst, " 到 ", info.srcApp, " 的连接断开: ", ec.message()));
}

inline void writeFailed(bool outbound, Names info, const std::error_code& ec) {
    if (outbound)
        KV_EXT_LOG(error, fnOutbound, line("从 ", info.srcApp, " 到 ", info.dst, " 的流量转发错误: ", ec.message()));
    else
        KV_EXT_LOG(error, fnInbound, line("从 ", info.dst, " 返回到 ", info.srcApp, " 的流量转发错误: ", ec.message()));
}

inline void bothClosed() { KV_EXT_LOG(debug, fnClose, "双向数据流均已关闭，触发断开通知"); }

}  // namespace kv::ext::relaylog
