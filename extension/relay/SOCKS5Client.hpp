#pragma once
// SOCKS5 client (RFC 1928 CONNECT, RFC 1929 user name and password) over the
// extension's outbound TCP sockets.

#include "extension/relay/ConnectionIO.hpp"
#include "platform/async/Error.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kv::ext {

/// One relay request.
struct ProxyConfiguration {
    std::string proxyHost;
    std::uint16_t proxyPort = 0;
    std::string targetHost;
    std::uint16_t targetPort = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> srcAppName;
};

/// The notifications of one relayed flow; each may be called from any thread and
/// onDisconnected may come more than once.
struct ProxyCallbacks {
    std::function<void(std::int64_t count)> onDataSent;
    std::function<void(std::int64_t count)> onDataReceived;
    std::function<void()> onConnected;
    std::function<void(const std::optional<kv::Error>& error)> onDisconnected;
};

/// How the log lines name one relay request (not the proxy's connection data, which the
/// rule engine's ProxyProfileProvider::ProxyInfo carries).
struct ProxyRequestDescription {
    std::string proxy;   // "host:port"
    std::string srcApp;
    std::string dst;     // remote host name + " [" + target host + ":" + target port + "]"

    static ProxyRequestDescription make(const ProxyConfiguration& config, std::string srcApp,
                                        const std::string& remoteHostname);
};

struct SOCKS5Timeouts {
    /// TCP connect to the proxy ("startProxy" code 1).
    std::chrono::steady_clock::duration connect = std::chrono::seconds(5);
    /// Greeting to CONNECT reply ("SOCKS5Handshake" code 5).
    std::chrono::steady_clock::duration exchange = std::chrono::seconds(10);
};

/// A proxy connection whose CONNECT succeeded.
struct SOCKS5Connection {
    asio::ip::tcp::socket socket;
    /// Application bytes already read past the CONNECT reply (they came with it); the relay
    /// forwards them before reading the socket.
    ByteBuffer pending;
};

/// Total length of a CONNECT reply from its first bytes (at least 5), or nothing.
std::optional<std::ptrdiff_t> socks5ReplyLength(std::span<const std::uint8_t> reply);
/// Text of a CONNECT reply code.
std::string socks5ReplyDescription(std::uint8_t rep);

/// Connects a TCP socket to the proxy, through `prepareSocket`, bounded by `timeout`; a proxy
/// given by host name is looked up through `names`, within the same bound.
/// Throws ErrorException: "startProxy" code 1 on time-out, else the transport's error.
asio::awaitable<asio::ip::tcp::socket> connectToProxy(ProxyConfiguration config, ProxyRequestDescription info,
                                                      std::chrono::steady_clock::duration timeout,
                                                      OutboundSocketPreparer prepareSocket = {},
                                                      kv::async::NameLookup names = kv::async::NameLookup());

/// Greeting, optional authentication and CONNECT on a socket connected to the proxy,
/// bounded as a whole by `timeout`. Throws ErrorException with the "SOCKS5Handshake",
/// "SOCKS5Auth" or "SOCKS5Connect" error, "NWConnectionReadExact" code 2, or the
/// transport's error; the socket is closed then.
asio::awaitable<SOCKS5Connection> performSOCKS5Handshake(asio::ip::tcp::socket socket, ProxyConfiguration config,
                                                         ProxyRequestDescription info, std::chrono::steady_clock::duration timeout);

/// connectToProxy, then performSOCKS5Handshake. On success logs the established
/// proxy and calls onConnected; on failure calls onDisconnected once with the error
/// and then throws it.
asio::awaitable<SOCKS5Connection> openSOCKS5Connection(ProxyConfiguration config, ProxyRequestDescription info,
                                                       ProxyCallbacks callbacks, SOCKS5Timeouts timeouts = {},
                                                       OutboundSocketPreparer prepareSocket = {},
                                                       kv::async::NameLookup names = kv::async::NameLookup());

namespace socks5 {

/// Where a SOCKS5 exchange failed; each caller turns it into its own error.
enum class Failure {
    invalidMethodReply,    // method reply's version is not 5
    allMethodsRejected,    // method FF
    credentialsMissing,    // method 02 without user name or password
    unsupportedMethod,     // any other method (value: the method)
    authRejected,          // sub-negotiation reply not 01 00
    usernameTooLong,
    passwordTooLong,
    invalidTarget,         // no CONNECT request for the target host
    invalidReply,          // CONNECT reply length cannot be computed
    connectRejected,       // REP not 0 (value: REP)
};

struct Options {
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string targetHost;
    std::uint16_t targetPort = 0;
    std::function<kv::Error(Failure failure, std::uint8_t value)> errorFor;
    /// Step log lines (greeting, method, authentication, CONNECT), or nothing.
    std::function<void(const std::string& line)> debugLog;
};

/// The exchange itself, without a time-out; throws ErrorException. Returns the bytes that
/// came after the CONNECT reply (the reply is read in as few reads as it arrives in).
asio::awaitable<ByteBuffer> exchange(asio::ip::tcp::socket& socket, const Options& options);

}  // namespace socks5

}  // namespace kv::ext
