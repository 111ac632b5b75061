/*
 * Opens a TCP connection to a SOCKS5 proxy, has the proxy connect on to the target, and hands back
 * the socket with whatever was read past the proxy's reply. The socket moves from the connect step
 * to the handshake step, each under a deadline of its own that closes it on expiry; both then ask
 * the deadline whether an error was really a time-out. The protocol exchange knows neither
 * deadline nor log and gets its errors and log lines through `Options`. A failed step closes the
 * socket and throws ErrorException.
 */
#include "extension/relay/SOCKS5Client.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "platform/async/SocketDeadline.hpp"
#include "platform/async/UseTuple.hpp"
#include "public/SOCKS5Request.hpp"

#include <array>

namespace kv::ext {

namespace {

constexpr const char* proxyFunction = "proxy(config:callbacks:)";
// The method bytes of RFC 1928. FF only occurs as an answer: the proxy accepts none of the methods
// offered.
constexpr std::uint8_t methodNone = 0x00;
constexpr std::uint8_t methodUserPass = 0x02;
constexpr std::uint8_t methodRejected = 0xFF;

std::string methodName(std::uint8_t method) {
    switch (method) {
        case methodNone: return "无认证";
        case methodUserPass: return "用户名密码认证";
        default: return "未知方法(" + std::to_string(method) + ")";
    }
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// `length` is the size of the part that broke off, not what is still missing: a 10-byte reply cut
// after 7 bytes reports 5, the part after the 5-byte head.
[[noreturn]] void closedBefore(std::size_t length) {
    throw ErrorException(kv::Error{"NWConnectionReadExact", 2,
                                   "connection closed before receiving " + std::to_string(length) + " bytes"});
}

// The client's error for a failed exchange step, logged at error level.
kv::Error clientError(const ProxyRequestDescription& info, const std::string& targetHost, socks5::Failure failure,
                      std::uint8_t value) {
    using socks5::Failure;
    // A code has a meaning only together with its domain: 1 is a bad method reply in
    // "SOCKS5Handshake" and a refused login in "SOCKS5Auth".
    std::string domain = "SOCKS5Handshake";
    int code = 0;
    std::string tail;
    // Goes to the log only; the error that the caller receives lacks the target host or method
    // number.
    std::string logSuffix;
    switch (failure) {
        case Failure::invalidMethodReply: code = 1; tail = "SOCKS5握手收到无效响应数据"; break;
        case Failure::allMethodsRejected: code = 2; tail = "SOCKS5握手失败: 服务器拒绝了所有认证方法"; break;
        case Failure::credentialsMissing: code = 3; tail = "SOCKS5握手失败: 服务器要求认证但未提供凭据"; break;
        case Failure::unsupportedMethod:
            code = 4;
            tail = "SOCKS5握手失败: 服务器选择了不支持的认证方法";
            logSuffix = ": " + std::to_string(value);
            break;
        case Failure::authRejected: domain = "SOCKS5Auth"; code = 1; tail = "SOCKS5认证失败: 服务器拒绝了认证请求"; break;
        case Failure::usernameTooLong: domain = "SOCKS5Auth"; code = 2; tail = "SOCKS5认证失败: 用户名过长"; break;
        case Failure::passwordTooLong: domain = "SOCKS5Auth"; code = 3; tail = "SOCKS5认证失败: 密码过长"; break;
        case Failure::invalidTarget:
            domain = "SOCKS5Connect";
            code = 9;
            tail = "SOCKS5连接失败: 目标地址格式无效";
            logSuffix = ": " + targetHost;
            break;
        case Failure::invalidReply: domain = "SOCKS5Connect"; code = 1; tail = "SOCKS5连接收到无效响应数据"; break;
        case Failure::connectRejected:
            domain = "SOCKS5Connect";
            // The proxy's reply code becomes the error code unchanged: a reply of 5 gives
            // "SOCKS5Connect" code 5.
            code = value;
            tail = "SOCKS5连接请求失败: " + socks5ReplyDescription(value);
            break;
    }
    kv::Error error{domain, code, "proxy[" + info.proxy + "] " + tail};
    KV_EXT_LOG(error, proxyFunction, error.description + logSuffix);
    return error;
}

// The error_code overload does not throw, so closing a socket the deadline has already closed
// cannot replace the error about to be thrown.
void closeQuietly(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.close(ignored);
}

}  // namespace

// The application's name comes from the argument; `config.srcAppName` is not read here.
ProxyRequestDescription ProxyRequestDescription::make(const ProxyConfiguration& config, std::string srcApp, const std::string& remoteHostname) {
    return ProxyRequestDescription{
        config.proxyHost + ":" + std::to_string(config.proxyPort),
        std::move(srcApp),
        remoteHostname + " [" + config.targetHost + ":" + std::to_string(config.targetPort) + "]",
    };
}

// Four bytes (version, reply, reserved, address type) come before the address and two port bytes
// after it: 4+4+2 = 10 for IPv4, 4+16+2 = 22 for IPv6. A host name has a length byte of its own,
// so 11 characters make 7+11 = 18. That byte is the fifth, hence the minimum of 5.
std::optional<std::ptrdiff_t> socks5ReplyLength(std::span<const std::uint8_t> reply) {
    if (reply.size() < 5 || reply[0] != 0x05) return std::nullopt;
    switch (reply[3]) {
        case 0x01: return 10;
        case 0x04: return 22;
        case 0x03: return 7 + static_cast<std::ptrdiff_t>(reply[4]);
        default: return std::nullopt;
    }
}

std::string socks5ReplyDescription(std::uint8_t rep) {
    switch (rep) {
        case 1: return "一般性失败";
        case 2: return "规则不允许连接";
        case 3: return "网络不可达";
        case 4: return "主机不可达";
        case 5: return "连接被拒绝";
        case 6: return "TTL已过期";
        case 7: return "不支持的命令";
        case 8: return "不支持的地址类型";
        default: return "未知错误(" + std::to_string(rep) + ")";
    }
}

namespace socks5 {

asio::awaitable<ByteBuffer> exchange(asio::ip::tcp::socket& socket, const Options& options) {
    // Always throws. The code after a failed check relies on it, such as the reads of
    // `*options.username` and `*request`.
    auto failWith = [&](Failure failure, std::uint8_t value = 0) { throw ErrorException(options.errorFor(failure, value)); };
    // Takes a function instead of a string, so that no line is built when nobody listens.
    auto debug = [&](auto&& make) {
        if (options.debugLog) options.debugLog(make());
    };

    // Exactly one method is offered. A user name with an empty password, or the reverse, counts as
    // no credentials.
    std::uint8_t offered = nonEmpty(options.username) && nonEmpty(options.password) ? methodUserPass : methodNone;
    debug([&] { return "发送SOCKS5初始握手请求: 版本=5, 认证方法=" + methodName(offered); });
    const std::uint8_t greeting[] = {0x05, 0x01, offered};
    co_await sendAsync(socket, greeting);
    ByteBuffer choice = co_await readExact(socket, 2);
    if (choice[0] != 0x05) failWith(Failure::invalidMethodReply);
    if (choice[1] == methodRejected) failWith(Failure::allMethodsRejected);
    debug([&] { return "SOCKS5服务器选择的认证方法: " + methodName(choice[1]); });

    // Follows the proxy's answer, not the offer: a proxy that picks 02 after 00 was offered is
    // still served if both credentials hold a value.
    if (choice[1] == methodUserPass) {
        if (!options.username || !options.password) failWith(Failure::credentialsMissing);
        const std::string& user = *options.username;
        const std::string& pass = *options.password;
        // Only a proxy that asks for credentials needs them to fit the one-byte lengths.
        if (user.size() > 255) failWith(Failure::usernameTooLong);
        if (pass.size() > 255) failWith(Failure::passwordTooLong);
        // RFC 1929 layout: version 1, then each text behind its length byte. User "ab" with
        // password "xyz" makes 01 02 a b 03 x y z, which is 3+2+3 = 8 bytes.
        ByteBuffer auth;
        auth.reserve(3 + user.size() + pass.size());
        auth.push_back(0x01);
        auth.push_back(static_cast<std::uint8_t>(user.size()));
        auth.insert(auth.end(), user.begin(), user.end());
        auth.push_back(static_cast<std::uint8_t>(pass.size()));
        auth.insert(auth.end(), pass.begin(), pass.end());
        debug([] { return std::string("发送SOCKS5用户名密码认证"); });
        co_await sendAsync(socket, auth);
        ByteBuffer status = co_await readExact(socket, 2);
        if (status[0] != 0x01 || status[1] != 0x00) failWith(Failure::authRejected);
        debug([] { return std::string("SOCKS5用户名密码认证成功"); });
    } else if (choice[1] != methodNone) {
        failWith(Failure::unsupportedMethod, choice[1]);
    }

    auto request = makeSOCKS5ConnectRequest(options.targetHost, options.targetPort);
    if (!request) failWith(Failure::invalidTarget);
    debug([&] {
        return "发送SOCKS5连接请求: 目标=" + options.targetHost + ":" + std::to_string(options.targetPort);
    });
    co_await sendAsync(socket, *request);
    // The reply's length shows in its first 5 bytes; it usually comes whole in one read, and
    // whatever follows it in that read is the application's.
    constexpr std::size_t kHead = 5;
    // As no reply is longer than 262 bytes, a read never has to be cut short of the reply's end.
    // After a 10-byte reply up to 252 bytes of the application's can land here too.
    std::array<std::uint8_t, 7 + 255> reply;  // the longest reply: a 255-byte host name
    std::size_t filled = 0;
    std::optional<std::size_t> total;
    // Aims for the 5-byte head until the length is known, then for the whole reply. Reads of 3 and
    // 17 bytes with an IPv4 address: the first is too short, the second brings 20, `total` becomes
    // 10 and the other 10 bytes are returned.
    while (filled < total.value_or(kHead)) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(reply.data() + filled, reply.size() - filled),
                                                       kv::async::useTuple);
        filled += n;
        if (!total && filled >= kHead) {
            auto length = socks5ReplyLength(std::span<const std::uint8_t>(reply.data(), kHead));
            if (!length) failWith(Failure::invalidReply);
            total = static_cast<std::size_t>(*length);
        }
        // Tested before `ec`, so a reply that is complete counts even if the stream ended with it.
        if (filled >= total.value_or(kHead)) break;
        if (ec == asio::error::eof || (!ec && n == 0)) closedBefore(total ? *total - kHead : kHead);
        if (ec) throw ErrorException(transportError(ec));
    }
    // `total` is set by now: the loop ends only with a known length or by throwing. A refusal is
    // thus reported after its whole reply was read.
    if (reply[1] != 0x00) failWith(Failure::connectRejected, reply[1]);
    co_return ByteBuffer(reply.begin() + static_cast<std::ptrdiff_t>(*total),
                         reply.begin() + static_cast<std::ptrdiff_t>(filled));
}

}  // namespace socks5

asio::awaitable<asio::ip::tcp::socket> connectToProxy(ProxyConfiguration config, ProxyRequestDescription info,
                                                      std::chrono::steady_clock::duration timeout,
                                                      OutboundSocketPreparer prepareSocket,
                                                      kv::async::NameLookup names) {
    KV_EXT_LOG(verbose, proxyFunction, "connect to proxy[" + info.proxy + "] - Preparing connection");
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    bool ready = false;
    try {
        // Lives in this inner scope so that it no longer watches the socket once that is handed to
        // the caller.
        kv::async::SocketDeadline deadline(socket, timeout);
        // The deadline closes the socket; one opened after it (a name's lookup outlasted it)
        // fails at once.
        OutboundSocketPreparer prepare = [&deadline, inner = std::move(prepareSocket)](int handle) {
            if (deadline.expired()) return std::error_code(asio::error::timed_out);
            // An empty preparer means there is nothing to prepare, which is a success.
            return inner ? inner(handle) : std::error_code();
        };
        try {
            HostLookup lookUp{names, names.deadlineIn(timeout)};
            co_await waitForConnectionReady(socket, config.proxyHost, config.proxyPort,
                                            transportError(asio::error::operation_aborted), std::move(prepare), std::nullopt,
                                            std::move(lookUp));
        } catch (...) {
            // Once the deadline has closed the socket, the error seen here is only a consequence,
            // so it is dropped and the time-out is reported below.
            if (!deadline.expired()) throw;
        }
        // A connect that succeeds just as the deadline expires is a time-out as well, for its
        // socket is closed.
        ready = !deadline.expired();
    } catch (...) {
        kv::Error error = errorFromException(std::current_exception());
        KV_EXT_LOG(error, proxyFunction,
                  "connect to proxy[" + info.proxy + "] failed with error: " + error.description +
                      ", error code: " + std::to_string(error.code));
        if (error.domain == "POSIX")
            KV_EXT_LOG(error, proxyFunction, "POSIX error description: " + error.description);
        closeQuietly(socket);
        throw ErrorException(std::move(error));
    }
    // Thrown outside the try block; inside it, the handler above would log the failure a second
    // time.
    if (!ready) {
        kv::Error error{"startProxy", 1, "connect to proxy[" + info.proxy + "] timed out."};
        KV_EXT_LOG(error, proxyFunction, error.description);
        closeQuietly(socket);
        throw ErrorException(std::move(error));
    }
    KV_EXT_LOG(info, proxyFunction, "connect to proxy[" + info.proxy + "] - Connection established");
    co_return socket;
}

asio::awaitable<SOCKS5Connection> performSOCKS5Handshake(asio::ip::tcp::socket socket, ProxyConfiguration config,
                                                         ProxyRequestDescription info, std::chrono::steady_clock::duration timeout) {
    socks5::Options options;
    options.username = config.username;
    options.password = config.password;
    options.targetHost = config.targetHost;
    options.targetPort = config.targetPort;
    // Holding `info` and `config` by reference works because both are by-value parameters, kept in
    // the coroutine's frame until it finishes, as is `options`.
    options.errorFor = [&info, &config](socks5::Failure failure, std::uint8_t value) {
        return clientError(info, config.targetHost, failure, value);
    };
    // The exchange's steps, per connection: verbose.
    if (extensionLog().isEnabled(kv::log::Level::verbose)) {
        options.debugLog = [&info](const std::string& line) {
            KV_EXT_LOG(verbose, proxyFunction, "proxy[" + info.proxy + "] " + line);
        };
    }

    // Nothing here means a time-out. An empty buffer is the ordinary success in which no bytes
    // followed the reply, so the two must stay distinct.
    std::optional<ByteBuffer> after;
    try {
        kv::async::SocketDeadline deadline(socket, timeout);
        try {
            after = co_await socks5::exchange(socket, options);
        } catch (...) {
            if (!deadline.expired()) throw;
        }
        // The exchange may finish just as the deadline closes the socket; its result is then of no
        // use and counts as a time-out.
        if (deadline.expired()) after.reset();
    } catch (...) {
        closeQuietly(socket);
        throw ErrorException(errorFromException(std::current_exception()));
    }
    if (!after) {
        // Code 5 continues the "SOCKS5Handshake" codes 1 to 4 that `clientError` gives.
        kv::Error error{"SOCKS5Handshake", 5, "proxy[" + info.proxy + "] SOCKS5握手超时"};
        KV_EXT_LOG(error, proxyFunction, error.description);
        closeQuietly(socket);
        throw ErrorException(std::move(error));
    }
    co_return SOCKS5Connection{std::move(socket), std::move(*after)};
}

asio::awaitable<SOCKS5Connection> openSOCKS5Connection(ProxyConfiguration config, ProxyRequestDescription info,
                                                       ProxyCallbacks callbacks, SOCKS5Timeouts timeouts,
                                                       OutboundSocketPreparer prepareSocket,
                                                       kv::async::NameLookup names) {
    try {
        // `config` and `info` are copied because the handshake needs them again. The two bounds
        // add up: with the defaults a caller may wait 5+10 = 15 seconds.
        auto socket =
            co_await connectToProxy(config, info, timeouts.connect, std::move(prepareSocket), std::move(names));
        auto connection = co_await performSOCKS5Handshake(std::move(socket), config, info, timeouts.exchange);
        KV_EXT_LOG(info, proxyFunction,
                  "成功建立SOCKS5代理: 应用[" + info.srcApp + "] 通过[" + info.proxy + "] 连接到[" + info.dst + "]");
        // Still inside the try block: if the callback throws, the connection is given up and
        // `onDisconnected` follows.
        if (callbacks.onConnected) callbacks.onConnected();
        co_return connection;
    } catch (...) {
        kv::Error error = errorFromException(std::current_exception());
        // Told before the throw, so the flow's owner hears of the failure even if the awaiting
        // code drops the exception.
        if (callbacks.onDisconnected) callbacks.onDisconnected(error);
        throw ErrorException(std::move(error));
    }
}

}  // namespace kv::ext
