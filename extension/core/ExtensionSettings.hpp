#pragma once
// Durations of the extension's service: health probes, tolerance, batching, statistics
// and the delays before a deliberate exit. Defaults are the product's; tests shorten
// them through the environment (docs/extension-settings.md).

#include <chrono>
#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <string>

namespace kv::ext {

struct ExtensionSettings {
    using Duration = std::chrono::nanoseconds;

    // Health monitor of the application.
    Duration healthCheckInterval = std::chrono::seconds(5);
    Duration healthCheckTimeout = std::chrono::seconds(8);
    Duration toleranceHealthCheckTimeout = std::chrono::seconds(20);
    std::int64_t maxHealthCheckFailures = 3;
    std::int64_t toleranceMaxHealthCheckFailures = 10;
    /// Tolerance entered on wake (and by the provider on its starts).
    Duration wakeupToleranceDuration = std::chrono::seconds(180);

    // Exits.
    Duration shutdownDelay = std::chrono::seconds(1);
    /// A time-out shutdown waits this long times the number of such shutdowns so far.
    Duration timeoutExitDelayUnit = std::chrono::seconds(30);
    Duration forceStartExitDelay = std::chrono::milliseconds(500);

    // DNS runtime event batching.
    Duration dnsRuntimeEventFlushDelay = std::chrono::milliseconds(250);

    // Connection statistics.
    Duration statsSendInterval = std::chrono::milliseconds(500);
    /// Longest wait for the application's answer to one statistics send.
    Duration statsReplyTimeout = std::chrono::seconds(5);

    // Transparent proxy provider.
    /// Self-monitor period, and the wait before its second restart attempt.
    Duration proxyServiceMonitorInterval = std::chrono::seconds(30);
    Duration proxyRestartRetryDelay = std::chrono::seconds(10);
    /// A finished relayed connection stays in the table this long.
    Duration connectionRemovalDelay = std::chrono::seconds(5);
    /// TCP connect to a SOCKS5 proxy, and greeting to CONNECT reply.
    Duration socks5ConnectTimeout = std::chrono::seconds(5);
    Duration socks5ExchangeTimeout = std::chrono::seconds(10);

    // Log forwarding: records held while the IPC send catches up.
    std::size_t logQueueCapacity = 4096;

    /// The defaults, overridden by KV_EXT_* variables (milliseconds or counts).
    /// A value that does not read as a non-negative integer is ignored.
    static ExtensionSettings fromEnvironment();
};

/// Seconds as the log lines print them: a whole number keeps one digit ("180.0", "0.5").
std::string formatSeconds(double seconds);
double toSeconds(ExtensionSettings::Duration d);
/// Seconds from a peer, clamped to [0, one year]; not-a-number reads as 0.
ExtensionSettings::Duration durationFromSeconds(double seconds);

/// The application's user from KESTRELVANE_APP_USER (a name or a numeric uid); the
/// IPC listener and the control socket accept it besides root.
std::optional<uid_t> applicationUser();

}  // namespace kv::ext
