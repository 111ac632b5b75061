#pragma once
// The hand-back's attempts: a declined connection's destination first, then the other addresses
// its application had, raced as happy eyeballs would (RFC 8305), within one bound.

#include <functional>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/netext/HandBack.hpp"
#include "platform/netext/SocketUser.hpp"

namespace kv::netext::handback {

/// Where a handed-back connection's other addresses may come from.
struct OtherAddresses {
    /// The answer the flow's own process received (none: not seen).
    std::function<std::optional<ProcessAnswer>()> processAnswer;
    /// The name its first bytes carry, for the system's resolver where the process's answer was
    /// not seen.
    std::optional<std::string> firstBytesName;
    /// Whether the flow's decision holds at an address (none: at every one).
    std::function<bool(const asio::ip::address&)> decisionHolds;
    bool any() const { return processAnswer || firstBytesName; }
};

/// Connects toward `destination` from `source` as `user`, as `startTCPHandBack` describes: on the
/// flow's strand `executor`, `connected` with the first upstream to connect, else `failed`.
void connectAttempts(asio::any_io_executor executor, asio::ip::tcp::endpoint destination, OtherAddresses others,
                     std::optional<asio::ip::address> source, std::optional<SocketUser> user,
                     const HandBackOptions& options, std::function<void(asio::ip::tcp::socket upstream)> connected,
                     std::function<void()> failed);

}  // namespace kv::netext::handback
