/*
 * Runs one SOCKS5 handshake against a proxy and turns the outcome into a probe record. The
 * record's descriptive fields are filled first, so even a failed probe says what was tried. One
 * coroutine then connects and performs the exchange under a single time limit, sharing the socket,
 * the options and a progress flag with its caller by reference. Protocol failures become errors
 * through a callback, and whatever goes wrong ends as text in the record's detail.
 */
#include "extension/relay/SOCKS5Probe.hpp"

#include "extension/relay/ConnectionIO.hpp"
#include "extension/relay/SOCKS5Client.hpp"
#include "platform/async/Timeout.hpp"
#include "public/SOCKS5Request.hpp"

namespace kv::ext {

namespace {

// For a rejected connect the code is the proxy's own reply byte, so codes overlap: 5 can be an
// invalid target or reply 5. The probe reports only the description, which tells them apart.
kv::Error probeError(socks5::Failure failure, std::uint8_t value) {
    using socks5::Failure;
    auto error = [](int code, std::string text) { return kv::Error{"SOCKS5Diagnostic", code, std::move(text)}; };
    switch (failure) {
        case Failure::invalidMethodReply: return error(1, "invalid handshake response");
        case Failure::allMethodsRejected: return error(2, "proxy rejected all authentication methods");
        case Failure::credentialsMissing: return error(3, "proxy requires credentials");
        case Failure::unsupportedMethod: return error(4, "proxy selected unsupported authentication method");
        case Failure::invalidTarget: return error(5, "invalid target hostname");
        case Failure::invalidReply: return error(6, "invalid connect response");
        case Failure::usernameTooLong:
        case Failure::passwordTooLong: return error(7, "credentials are too long");
        case Failure::authRejected: return error(8, "authentication failed");
        case Failure::connectRejected: return error(value, socks5ReplyDescription(value));
    }
    return error(0, "unknown failure");
}

}  // namespace

std::optional<std::string> socks5AddressTypeName(const std::string& host, std::uint16_t port) {
    auto request = makeSOCKS5ConnectRequest(host, port);
    // The address type is the fourth byte of a CONNECT request, after version, command and
    // reserved, so anything shorter must not be indexed.
    if (!request || request->size() < 4) return std::nullopt;
    switch ((*request)[3]) {
        case 0x01: return "ipv4";
        case 0x03: return "domain";
        case 0x04: return "ipv6";
        default: return std::nullopt;
    }
}

asio::awaitable<kv::DNSForwarderSelfCheckProbe> runSOCKS5Probe(std::string proxyHost, std::uint16_t proxyPort,
                                                               std::string targetHost, std::uint16_t targetPort,
                                                               std::optional<std::string> username,
                                                               std::optional<std::string> password,
                                                               std::chrono::nanoseconds timeout,
                                                               OutboundSocketPreparer prepareSocket) {
    kv::DNSForwarderSelfCheckProbe probe;
    probe.transport = kv::DNSForwarderSelfCheckProbe::Transport::socks5;
    probe.endpoint = proxyHost + ":" + std::to_string(proxyPort);
    probe.targetHost = targetHost;
    probe.targetPort = targetPort;
    // Worked out before the port check, so a probe refused for port 0 still carries it.
    probe.socks5AddressType = socks5AddressTypeName(targetHost, targetPort);
    if (proxyPort == 0) {
        probe.detail = "SOCKS5 proxy port is invalid";
        co_return probe;
    }

    const kv::Error cancelled{"SOCKS5Diagnostic", 9, "connection timed out or was cancelled"};
    socks5::Options options;
    options.username = std::move(username);
    options.password = std::move(password);
    options.targetHost = targetHost;
    options.targetPort = targetPort;
    options.errorFor = probeError;

    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    bool ready = false;
    // Kept as a named local because the coroutine reads its captures through this closure, which
    // must outlive the await below.
    auto exchange = [&]() -> asio::awaitable<void> {
        // Every argument named: g++ 12 destroys a default argument of a call in a co_await twice.
        HostLookup lookUp;
        co_await waitForConnectionReady(socket, proxyHost, proxyPort, cancelled, prepareSocket, std::nullopt,
                                        std::move(lookUp));
        ready = true;
        co_await socks5::exchange(socket, options);
    };

    std::string failure;
    try {
        auto bounded = kv::async::withTimeout(exchange(), timeout);
        // Success means the exchange finished in time without throwing; its result carries nothing
        // else.
        if (co_await std::move(bounded)) {
            probe.succeeded = true;
            probe.detail =
                "SOCKS5 accepted connect request; address type: " + probe.socks5AddressType.value_or("unknown") +
                ", target: " + targetHost + ":" + std::to_string(targetPort);
            co_return probe;
        }
        // The flag tells how far a timed-out probe got: with a 5 s limit, a proxy that connects
        // after 1 s but never replies gives the aborted text, while one still connecting gives the
        // cancelled text.
        failure = ready ? transportError(asio::error::operation_aborted).description : cancelled.description;
    } catch (...) {
        failure = errorFromException(std::current_exception()).description;
    }
    probe.detail = "SOCKS5 hostname connect failed: " + failure;
    co_return probe;
}

}  // namespace kv::ext
