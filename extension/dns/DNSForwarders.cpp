#include "extension/dns/DNSForwarders.hpp"

#include "extension/dns/DNSMessage.hpp"
#include "extension/core/ExtensionLog.hpp"

namespace kv::ext {

namespace {

constexpr const char* forwardFunction = "forward(_:host:port:timeoutNanoseconds:)";

// What a time-out interrupted: the connect (the caller's cancellation error) or an
// exchange on a ready connection (the transport's cancellation).
std::string timeoutDescription(bool ready, const kv::Error& cancelled) {
    return ready ? transportError(asio::error::operation_aborted).description : cancelled.description;
}

}  // namespace

asio::awaitable<std::optional<Bytes>> DNSUDPForwarder::forward(Bytes query, std::string host, std::string port,
                                                               std::chrono::nanoseconds timeout,
                                                               OutboundSocketPreparer prepareSocket) {
    auto portNumber = parsePort(port);
    if (!portNumber) {
        KV_EXT_LOG(warning, forwardFunction, "DNS 上游转发失败: 无效端口 " + port);
        co_return std::nullopt;
    }
    const kv::Error cancelled{"DNSUDPForwarder", 1, "DNS upstream connection was cancelled"};
    asio::ip::udp::socket socket(co_await asio::this_coro::executor);
    bool ready = false;
    auto exchange = [&]() -> asio::awaitable<Bytes> {
        co_await waitForConnectionReady(socket, host, *portNumber, cancelled, prepareSocket);
        ready = true;
        co_await sendAsync(socket, query);
        co_return co_await receiveAsync(socket);
    };

    std::string failure;
    try {
        auto answer = co_await withTimeout(exchange(), timeout);
        if (!answer) {
            failure = timeoutDescription(ready, cancelled);
        } else if (answer->empty()) {
            KV_EXT_LOG(warning, forwardFunction, "DNS 上游转发没有收到响应: " + host + ":" + port);
            co_return std::nullopt;
        } else {
            KV_EXT_LOG(debug, forwardFunction,
                      "DNS 上游转发成功: " + host + ":" + port + ", bytes=" + std::to_string(answer->size()));
            co_return std::move(*answer);
        }
    } catch (...) {
        failure = errorFromException(std::current_exception()).description;
    }
    KV_EXT_LOG(warning, forwardFunction,
              "DNS 上游转发失败: " + host + ":" + port + ", error=" + failure);
    co_return std::nullopt;
}

asio::awaitable<std::optional<Bytes>> DNSTCPForwarder::forward(Bytes query, std::string host, std::string port,
                                                               std::chrono::nanoseconds timeout,
                                                               OutboundSocketPreparer prepareSocket) {
    auto portNumber = parsePort(port);
    if (!portNumber) {
        KV_EXT_LOG(warning, forwardFunction, "DNS TCP 上游转发失败: 无效端口 " + port);
        co_return std::nullopt;
    }
    auto framed = DNSMessage::tcpFramed(query);
    if (!framed) {
        KV_EXT_LOG(warning, forwardFunction,
                  "DNS TCP 上游转发失败: packet 太大，bytes=" + std::to_string(query.size()));
        co_return std::nullopt;
    }
    const kv::Error cancelled{"DNSTCPForwarder", 1, "DNS upstream TCP connection was cancelled"};
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    bool ready = false;
    // The body of the first answer; nothing for a zero length prefix.
    auto exchange = [&]() -> asio::awaitable<std::optional<Bytes>> {
        co_await waitForConnectionReady(socket, host, *portNumber, cancelled, prepareSocket);
        ready = true;
        co_await sendAsync(socket, *framed);
        auto prefix = co_await readExact(socket, 2);
        auto length = DNSMessage::tcpLengthPrefix(prefix);
        if (!length || *length == 0) co_return std::nullopt;
        co_return co_await readExact(socket, *length);
    };

    std::string failure;
    try {
        auto answer = co_await withTimeout(exchange(), timeout);
        if (!answer) {
            failure = timeoutDescription(ready, cancelled);
        } else if (!*answer) {
            KV_EXT_LOG(warning, forwardFunction,
                      "DNS TCP 上游转发收到无效长度前缀: " + host + ":" + port);
            co_return std::nullopt;
        } else {
            KV_EXT_LOG(debug, forwardFunction,
                      "DNS TCP 上游转发成功: " + host + ":" + port + ", bytes=" + std::to_string((*answer)->size()));
            co_return std::move(*answer);
        }
    } catch (...) {
        failure = errorFromException(std::current_exception()).description;
    }
    KV_EXT_LOG(warning, forwardFunction,
              "DNS TCP 上游转发失败: " + host + ":" + port + ", error=" + failure);
    co_return std::nullopt;
}

}  // namespace kv::ext
