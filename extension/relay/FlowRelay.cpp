#include "extension/relay/FlowRelay.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Splice.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>


namespace kv::ext {

namespace {

using asio::experimental::awaitable_operators::operator&&;
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr auto fnInbound = "inboundCopier(_:_:_:_:)";
constexpr auto fnOutbound = "outboundCopier(_:_:_:_:)";
constexpr auto fnClose = "closeFlowAndNotify(_:_:_:_:_:)";
constexpr auto fnProxy = "proxy(config:callbacks:)";

struct Relay {
    std::shared_ptr<netext::NEAppProxyTCPFlow> flow;
    asio::ip::tcp::socket socket;
    ByteBuffer pending;
    ProxyRequestDescription info;
    ProxyCallbacks callbacks;
    /// Set by the first error: both directions stop and the relay ends with it.
    std::optional<kv::Error> error;
    bool failed = false;

    /// Ends both directions: the operations still waiting complete as aborted.
    void fail(kv::Error e) {
        if (failed) return;
        failed = true;
        error = std::move(e);
        auto code = flowCloseError(*error);
        flow->closeReadWithError(code);
        flow->closeWriteWithError(code);
        std::error_code ignored;
        socket.close(ignored);
    }
};

/// A direction's buffer: none while the direction is idle, one chunk while bytes stream.
/// After a read that filled the chunk more is likely waiting, so the buffer is kept and the
/// next read goes straight at it; a shorter read gives it back.
class ChunkBuffer {
public:
    bool streaming() const { return data_ != nullptr; }
    std::uint8_t* get() {
        if (!data_) data_ = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayChunk);
        return data_.get();
    }
    void afterRead(std::size_t n) {
        if (n < kRelayChunk) data_.reset();
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
};

void endOutbound(Relay& r) {
    KV_EXT_LOG(info, fnOutbound, "从 " + r.info.srcApp + " 读取流量完成，可能是客户端已完成发送");
    KV_EXT_LOG(debug, fnOutbound, "客户端停止发送数据，通知远程连接");
    std::error_code shutdownError;
    r.socket.shutdown(asio::socket_base::shutdown_send, shutdownError);
    if (shutdownError) KV_EXT_LOG(error, fnOutbound, "发送结束标记失败: " + shutdownError.message());
    r.flow->closeReadWithError();
    KV_EXT_LOG(info, fnClose, "出站数据流已关闭");
}

asio::awaitable<void> outboundCopier(Relay& r) {
    ChunkBuffer buffer;
    for (;;) {
        std::error_code ec;
        ByteBuffer data;  // from an idle wait: just what had arrived
        std::size_t n = 0;
        if (buffer.streaming()) {
            std::tie(ec, n) = co_await r.flow->readSome(asio::buffer(buffer.get(), kRelayChunk), useTuple);
        } else {
            std::tie(ec, data) = co_await r.flow->readData(useTuple);
            n = data.size();
        }
        if (r.failed) co_return;
        if (ec) {
            KV_EXT_LOG(error, fnOutbound, "从 " + r.info.srcApp + " 读取流量错误: " + ec.message());
            r.fail(transportError(ec));
            co_return;
        }
        if (n == 0) {
            endOutbound(r);
            co_return;
        }
        KV_EXT_LOG(verbose, fnOutbound, r.info.dst + " 收到数据长度: " + std::to_string(n));
        const std::uint8_t* bytes = data.empty() ? buffer.get() : data.data();
        auto [writeError, written] = co_await asio::async_write(r.socket, asio::buffer(bytes, n), useTuple);
        if (r.failed) co_return;
        if (writeError) {
            KV_EXT_LOG(error, fnOutbound,
                 "从 " + r.info.srcApp + " 到 " + r.info.dst + " 的流量转发错误: " + writeError.message());
            r.fail(transportError(writeError));
            co_return;
        }
        if (r.callbacks.onDataSent) r.callbacks.onDataSent(static_cast<std::int64_t>(written));
        if (data.empty())
            buffer.afterRead(n);
        else if (n >= netext::NEAppProxyTCPFlow::kReadChunk)
            buffer.get();  // a full chunk: read straight into a buffer next time
    }
}

asio::awaitable<void> inboundCopier(Relay& r) {
    if (!r.pending.empty()) {
        ByteBuffer first = std::move(r.pending);
        auto [ec] = co_await r.flow->writeData(asio::buffer(first), useTuple);
        if (r.failed) co_return;
        if (ec) {
            KV_EXT_LOG(error, fnInbound, "从 " + r.info.dst + " 返回到 " + r.info.srcApp + " 的流量转发错误: " + ec.message());
            r.fail(transportError(ec));
            co_return;
        }
        if (r.callbacks.onDataReceived) r.callbacks.onDataReceived(static_cast<std::int64_t>(first.size()));
    }
    ChunkBuffer buffer;
    for (;;) {
        std::error_code ec;
        if (!buffer.streaming()) {
            // Idle: wait without a buffer.
            auto [waitError] = co_await r.socket.async_wait(asio::socket_base::wait_read, useTuple);
            if (r.failed) co_return;
            ec = waitError;
        }
        std::size_t n = 0;
        if (!ec) {
            std::tie(ec, n) = co_await r.socket.async_read_some(asio::buffer(buffer.get(), kRelayChunk), useTuple);
            if (r.failed) co_return;
        }
        if (ec == asio::error::eof) {
            KV_EXT_LOG(info, fnInbound, "从 " + r.info.dst + " 到 " + r.info.srcApp + " 的数据接收完成，服务端已关闭连接");
            r.flow->closeWriteWithError();
            KV_EXT_LOG(info, fnClose, "入站数据流已关闭");
            co_return;
        }
        if (ec) {
            KV_EXT_LOG(error, fnInbound, "从 " + r.info.dst + " 到 " + r.info.srcApp + " 的连接断开: " + ec.message());
            r.fail(transportError(ec));
            co_return;
        }
        KV_EXT_LOG(verbose, fnInbound, "从 " + r.info.dst + " 接收数据发给 " + r.info.srcApp + "，长度: " + std::to_string(n));
        auto [writeError] = co_await r.flow->writeData(asio::const_buffer(buffer.get(), n), useTuple);
        if (r.failed) co_return;
        if (writeError) {
            KV_EXT_LOG(error, fnInbound,
                 "从 " + r.info.dst + " 返回到 " + r.info.srcApp + " 的流量转发错误: " + writeError.message());
            r.fail(transportError(writeError));
            co_return;
        }
        if (r.callbacks.onDataReceived) r.callbacks.onDataReceived(static_cast<std::int64_t>(n));
        buffer.afterRead(n);
    }
}

/// A direction's pipe for splice(2): none while the direction is idle, one while bytes stream;
/// given back (empty) when the source has nothing more for now.
class PipeSlot {
public:
    /// False when no pipe could be had (out of descriptors).
    bool take() {
        if (pipe_.read) return true;
        std::error_code ec;
        pipe_ = async::takePipe(ec);
        return !ec;
    }
    void giveBack() {
        if (pipe_.read) async::returnPipe(std::move(pipe_));
        pipe_ = {};
    }
    int readEnd() const { return pipe_.read.get(); }
    int writeEnd() const { return pipe_.write.get(); }

private:
    async::SplicePipe pipe_;
};

/// splice(2) cannot serve these descriptors: the direction copies through user space instead.
bool spliceUnsupported(const std::error_code& ec) {
    return ec == std::errc::invalid_argument || ec == std::errc::function_not_supported ||
           ec == std::errc::operation_not_supported;
}

bool wouldBlock(const std::error_code& ec) { return ec == std::errc::operation_would_block; }

/// Application -> proxy through a pipe; falls back to outboundCopier where splice cannot work.
asio::awaitable<void> outboundSplicer(Relay& r) {
    PipeSlot pipe;
    bool moved = false;
    for (;;) {
        auto [waitError] = co_await r.flow->waitReady(asio::socket_base::wait_read, useTuple);
        if (r.failed) co_return;
        if (waitError) {
            KV_EXT_LOG(error, fnOutbound, "从 " + r.info.srcApp + " 读取流量错误: " + waitError.message());
            r.fail(transportError(waitError));
            co_return;
        }
        for (;;) {
            if (!pipe.take()) {
                co_await outboundCopier(r);
                co_return;
            }
            std::error_code ec;
            std::size_t n = r.flow->spliceToPipe(pipe.writeEnd(), kRelayChunk, ec);
            if (wouldBlock(ec)) {
                pipe.giveBack();
                break;
            }
            if (ec && !moved && spliceUnsupported(ec)) {
                pipe.giveBack();
                co_await outboundCopier(r);
                co_return;
            }
            if (ec) {
                KV_EXT_LOG(error, fnOutbound, "从 " + r.info.srcApp + " 读取流量错误: " + ec.message());
                r.fail(transportError(ec));
                co_return;
            }
            if (n == 0) {
                pipe.giveBack();
                endOutbound(r);
                co_return;
            }
            moved = true;
            KV_EXT_LOG(verbose, fnOutbound, r.info.dst + " 收到数据长度: " + std::to_string(n));
            while (n > 0) {
                std::size_t written = async::spliceSome(pipe.readEnd(), r.socket.native_handle(), n, ec);
                if (wouldBlock(ec)) {
                    auto [writableError] = co_await r.socket.async_wait(asio::socket_base::wait_write, useTuple);
                    if (r.failed) co_return;
                    if (!writableError) continue;
                    ec = writableError;
                }
                if (ec) {
                    KV_EXT_LOG(error, fnOutbound,
                               "从 " + r.info.srcApp + " 到 " + r.info.dst + " 的流量转发错误: " + ec.message());
                    r.fail(transportError(ec));
                    co_return;
                }
                n -= written;
                if (r.callbacks.onDataSent) r.callbacks.onDataSent(static_cast<std::int64_t>(written));
            }
        }
    }
}

/// Proxy -> application through a pipe; falls back to inboundCopier where splice cannot work.
asio::awaitable<void> inboundSplicer(Relay& r) {
    if (!r.pending.empty()) {
        ByteBuffer first = std::move(r.pending);
        auto [ec] = co_await r.flow->writeData(asio::buffer(first), useTuple);
        if (r.failed) co_return;
        if (ec) {
            KV_EXT_LOG(error, fnInbound,
                       "从 " + r.info.dst + " 返回到 " + r.info.srcApp + " 的流量转发错误: " + ec.message());
            r.fail(transportError(ec));
            co_return;
        }
        if (r.callbacks.onDataReceived) r.callbacks.onDataReceived(static_cast<std::int64_t>(first.size()));
    }
    PipeSlot pipe;
    bool moved = false;
    for (;;) {
        auto [waitError] = co_await r.socket.async_wait(asio::socket_base::wait_read, useTuple);
        if (r.failed) co_return;
        for (;;) {
            std::error_code ec = waitError;
            std::size_t n = 0;
            if (!ec) {
                if (!pipe.take()) {
                    co_await inboundCopier(r);
                    co_return;
                }
                n = async::spliceSome(r.socket.native_handle(), pipe.writeEnd(), kRelayChunk, ec);
            }
            if (wouldBlock(ec)) {
                pipe.giveBack();
                break;
            }
            if (ec && !moved && spliceUnsupported(ec)) {
                pipe.giveBack();
                co_await inboundCopier(r);
                co_return;
            }
            if (!ec && n == 0) {
                pipe.giveBack();
                KV_EXT_LOG(info, fnInbound,
                           "从 " + r.info.dst + " 到 " + r.info.srcApp + " 的数据接收完成，服务端已关闭连接");
                r.flow->closeWriteWithError();
                KV_EXT_LOG(info, fnClose, "入站数据流已关闭");
                co_return;
            }
            if (ec) {
                KV_EXT_LOG(error, fnInbound,
                           "从 " + r.info.dst + " 到 " + r.info.srcApp + " 的连接断开: " + ec.message());
                r.fail(transportError(ec));
                co_return;
            }
            moved = true;
            KV_EXT_LOG(verbose, fnInbound,
                       "从 " + r.info.dst + " 接收数据发给 " + r.info.srcApp + "，长度: " + std::to_string(n));
            while (n > 0) {
                std::size_t written = r.flow->spliceFromPipe(pipe.readEnd(), n, ec);
                if (wouldBlock(ec)) {
                    auto [writableError] = co_await r.flow->waitReady(asio::socket_base::wait_write, useTuple);
                    if (r.failed) co_return;
                    if (!writableError) continue;
                    ec = writableError;
                }
                if (ec) {
                    KV_EXT_LOG(error, fnInbound,
                               "从 " + r.info.dst + " 返回到 " + r.info.srcApp + " 的流量转发错误: " + ec.message());
                    r.fail(transportError(ec));
                    co_return;
                }
                n -= written;
                if (r.callbacks.onDataReceived) r.callbacks.onDataReceived(static_cast<std::int64_t>(written));
            }
            waitError = {};
        }
    }
}

/// A direction that throws (out of memory) ends the relay with that error.
asio::awaitable<void> guarded(Relay& r, asio::awaitable<void> (*direction)(Relay&)) {
    try {
        co_await direction(r);
    } catch (...) {
        r.fail(errorFromException(std::current_exception()));
    }
}

void tuneProxySocket(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    // Relayed bytes go out as they come; the application chose its own batching.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // A proxy host that vanishes without a reset is noticed (healthy idle peers answer probes).
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    int idle = 60;  // then the system's probe interval and count
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

}  // namespace

std::error_code flowCloseError(const kv::Error& error) {
    if (error.domain == "POSIX" && error.code > 0) return std::error_code(error.code, std::generic_category());
    return std::make_error_code(std::errc::connection_aborted);
}

asio::awaitable<void> relayFlow(std::shared_ptr<netext::NEAppProxyTCPFlow> flow, SOCKS5Connection connection,
                                ProxyRequestDescription info, ProxyCallbacks callbacks) {
    Relay r{std::move(flow), std::move(connection.socket), std::move(connection.pending), std::move(info),
            std::move(callbacks), std::nullopt, false};
    // Named first: g++ 12 destroys temporaries inside co_await expressions twice.
    std::error_code ignored;
    r.socket.non_blocking(true, ignored);
    auto both = guarded(r, &inboundSplicer) && guarded(r, &outboundSplicer);
    co_await std::move(both);
    // Both directions have ended: close what is left, once.
    std::error_code code = r.error ? flowCloseError(*r.error) : std::error_code{};
    r.flow->closeWriteWithError(code);
    r.flow->closeReadWithError(code);
    r.socket.close(ignored);
    KV_EXT_LOG(debug, fnClose, "双向数据流均已关闭，触发断开通知");
    if (r.callbacks.onDisconnected) r.callbacks.onDisconnected(r.error);
}

asio::awaitable<void> proxyFlow(std::shared_ptr<netext::NEAppProxyTCPFlow> flow, ProxyConfiguration config,
                                ProxyCallbacks callbacks, SOCKS5Timeouts timeouts,
                                OutboundSocketPreparer prepareSocket) {
    std::string srcApp = config.srcAppName.value_or("Unknown");
    KV_EXT_LOG(verbose, fnProxy, "proxy 使用提供的应用名称: " + srcApp);
    std::string remoteHostname = flow->remoteHostname().value_or("");
    KV_EXT_LOG(verbose, fnProxy, "proxy remoteHostname: " + remoteHostname);
    ProxyRequestDescription info = ProxyRequestDescription::make(config, srcApp, remoteHostname);
    KV_EXT_LOG(verbose, fnProxy,
              "proxy pi: proxy=" + info.proxy + ", srcApp=" + info.srcApp + ", dst=" + info.dst);

    auto open = openSOCKS5Connection(config, info, callbacks, timeouts, std::move(prepareSocket));
    SOCKS5Connection connection = co_await std::move(open);
    tuneProxySocket(connection.socket);

    auto [openError] = co_await flow->open(useTuple);
    if (openError) {
        kv::Error error = transportError(openError);
        KV_EXT_LOG(error, fnProxy, "打开代理流失败: " + error.description);
        std::error_code ignored;
        connection.socket.close(ignored);
        if (callbacks.onDisconnected) callbacks.onDisconnected(error);
        throw ErrorException(std::move(error));
    }
    auto executor = flow->executor();
    kv::async::spawn(executor, relayFlow(std::move(flow), std::move(connection), std::move(info), std::move(callbacks)), "flow relay", extensionLog());
    KV_EXT_LOG(debug, fnProxy, "proxy方法执行完毕，流量拷贝任务已启动但可能仍在进行");
}

}  // namespace kv::ext
