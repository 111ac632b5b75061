#pragma once
// Diagnostic SOCKS5 probe: asks a proxy to CONNECT to a host and reports whether it
// accepted, as a self-check probe record. Never throws and logs nothing.

#include "extension/relay/ConnectionIO.hpp"
#include "public/DNSDiagnosticsMessages.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kv::ext {

/// "ipv4", "domain" or "ipv6" for the address field that a CONNECT to the host
/// would carry; nothing when no request can be built for it.
std::optional<std::string> socks5AddressTypeName(const std::string& host, std::uint16_t port);

/// Connects to the proxy (through `prepareSocket`), negotiates (with RFC 1929 credentials when both are given
/// and not empty), sends CONNECT and closes after the reply; the whole probe is
/// bounded by `timeout`.
asio::awaitable<kv::DNSForwarderSelfCheckProbe> runSOCKS5Probe(std::string proxyHost, std::uint16_t proxyPort,
                                                               std::string targetHost, std::uint16_t targetPort,
                                                               std::optional<std::string> username,
                                                               std::optional<std::string> password,
                                                               std::chrono::nanoseconds timeout,
                                                               OutboundSocketPreparer prepareSocket = {});

}  // namespace kv::ext
