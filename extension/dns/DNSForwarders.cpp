/*
 * Sends one DNS query to an upstream server over a fresh UDP or TCP socket and waits for the
 * message that answers it. Both forwarders take the same path: check the input, run connect, send
 * and receive as one inner coroutine under a single time-out, then sort the outcome into an
 * answer, an unusable reply or a failure text. Errors thrown by that inner coroutine are logged,
 * and the caller sees an empty optional instead.
 */
#include "extension/dns/DNSForwarders.hpp"

#include "extension/dns/DNSMessage.hpp"
#include "extension/core/ExtensionLog.hpp"
#include "platform/async/SocketTuning.hpp"
#include "platform/async/Timeout.hpp"

namespace kv::ext {

namespace {

constexpr const char* forwardFunction = "forward(_:host:port:timeoutNanoseconds:)";

// What a time-out interrupted: the connect (the caller's cancellation error) or an
// exchange on a ready connection (the transport's cancellation).
std::string timeoutDescription(bool ready, const kv::Error& cancelled) {
    return ready ? transportError(asio::error::operation_aborted).description : cancelled.description;
}

}  // namespace

asio::awaitable<std::optional<ByteBuffer>> DNSUDPForwarder::forward(ByteBuffer query, std::string host,
                                                                    std::string port, std::chrono::nanoseconds timeout,
                                                                    OutboundSocketPreparer prepareSocket,
                                                                    std::optional<netext::SocketUser> user) {
    auto portNumber = parsePort(port);
    if (!portNumber) {
        KV_EXT_LOG(warning, forwardFunction, "DNS 上游转发失败: 无效端口 " + port);
        co_return std::nullopt;
    }
    // Serves twice: it is handed to the connect step, and its text describes a time-out that
    // struck before the connection was ready.
    const kv::Error cancelled{"DNSUDPForwarder", 1, "DNS upstream connection was cancelled"};
    // Answers to a burst of queries come back together: the socket holds them as a resolver's would.
    OutboundSocketPreparer prepare = [prepareSocket = std::move(prepareSocket)](int fd) {
        (void)kv::async::raiseReceiveBuffer(fd);
        // The result of enlarging the buffer is ignored, so a refusal there does not stop the
        // query. An error from the caller's preparer is passed on; without a preparer the empty
        // code means success.
        return prepareSocket ? prepareSocket(fd) : std::error_code();
    };
    asio::ip::udp::socket socket(co_await asio::this_coro::executor);
    // Set inside the exchange and read after a time-out, to tell a stalled connect from a missing
    // answer.
    bool ready = false;
    // A coroutine lambda reaches its captures through the closure object, so `exchange`, the
    // socket and the captured locals have to outlive the operation. They all live in this
    // coroutine's frame, which awaits it.
    auto exchange = [&]() -> asio::awaitable<ByteBuffer> {
        // Every argument named: g++ 12 destroys a default argument of a call in a co_await twice.
        HostLookup lookUp;
        co_await waitForConnectionReady(socket, host, *portNumber, cancelled, prepare, user, std::move(lookUp));
        ready = true;
        co_await sendAsync(socket, query);
        // The connected socket takes datagrams from the server's address and port only; of
        // those, one that does not answer this query (another ID or question) is dropped.
        while (true) {
            auto datagram = co_await receiveAsync(socket);
            // An empty datagram ends the wait too, and is reported below as no response. A
            // mismatch only loops, so the time-out bounds how long strays are read.
            if (datagram.empty() || DNSMessage::answersQuery(datagram, query)) co_return datagram;
            KV_EXT_LOG(
                debug, forwardFunction,
                "DNS 上游转发丢弃不匹配的响应: " + host + ":" + port + ", bytes=" + std::to_string(datagram.size()));
        }
    };

    std::string failure;
    try {
        // One limit covers connect, send and every receive together; a dropped datagram does not
        // restart it.
        auto bounded = kv::async::withTimeout(exchange(), timeout);
        auto answer = co_await std::move(bounded);
        // No value means that the time ran out, while an empty buffer is a datagram without
        // content.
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
        // Errors of connect, send and receive become text here and share the warning below with
        // time-outs.
        failure = errorFromException(std::current_exception()).description;
    }
    KV_EXT_LOG(warning, forwardFunction, "DNS 上游转发失败: " + host + ":" + port + ", error=" + failure);
    co_return std::nullopt;
}

asio::awaitable<std::optional<ByteBuffer>> DNSTCPForwarder::forward(ByteBuffer query, std::string host,
                                                                    std::string port, std::chrono::nanoseconds timeout,
                                                                    OutboundSocketPreparer prepareSocket,
                                                                    std::optional<netext::SocketUser> user) {
    auto portNumber = parsePort(port);
    if (!portNumber) {
        KV_EXT_LOG(warning, forwardFunction, "DNS TCP 上游转发失败: 无效端口 " + port);
        co_return std::nullopt;
    }
    // The length prefix has 16 bits, so a longer query is refused before a socket is opened.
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
    auto exchange = [&]() -> asio::awaitable<std::optional<ByteBuffer>> {
        // Named for the same reason as in the UDP forwarder.
        HostLookup lookUp;
        co_await waitForConnectionReady(socket, host, *portNumber, cancelled, prepareSocket, user, std::move(lookUp));
        ready = true;
        co_await sendAsync(socket, *framed);
        // The first framed message that answers this query; others are dropped.
        while (true) {
            // TCP keeps no message borders, so prefix and body are each read to their exact
            // length. A prefix of 00 2C announces 44 bytes. An unwanted body is read whole before
            // it is dropped, which leaves the stream at the next prefix.
            auto prefix = co_await readExact(socket, 2);
            auto length = DNSMessage::tcpLengthPrefix(prefix);
            if (!length || *length == 0) co_return std::nullopt;
            auto body = co_await readExact(socket, *length);
            if (DNSMessage::answersQuery(body, query)) co_return body;
            KV_EXT_LOG(
                debug, forwardFunction,
                "DNS TCP 上游转发丢弃不匹配的响应: " + host + ":" + port + ", bytes=" + std::to_string(body.size()));
        }
    };

    std::string failure;
    try {
        auto bounded = kv::async::withTimeout(exchange(), timeout);
        auto answer = co_await std::move(bounded);
        // Two optionals are nested: the outer one is empty after a time-out, the inner one after a
        // zero length prefix.
        if (!answer) {
            failure = timeoutDescription(ready, cancelled);
        } else if (!*answer) {
            KV_EXT_LOG(warning, forwardFunction, "DNS TCP 上游转发收到无效长度前缀: " + host + ":" + port);
            co_return std::nullopt;
        } else {
            KV_EXT_LOG(debug, forwardFunction,
                       "DNS TCP 上游转发成功: " + host + ":" + port + ", bytes=" + std::to_string((*answer)->size()));
            co_return std::move(*answer);
        }
    } catch (...) {
        failure = errorFromException(std::current_exception()).description;
    }
    KV_EXT_LOG(warning, forwardFunction, "DNS TCP 上游转发失败: " + host + ":" + port + ", error=" + failure);
    co_return std::nullopt;
}

}  // namespace kv::ext
