#pragma once
// Durations of the extension's service: health probes, tolerance, batching, statistics
// and the delays before a deliberate exit. Defaults are the product's; tests shorten
// them through the environment (docs/extension-settings.md).

#include "platform/log/Log.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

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

    // The local supervisor.
    /// When the supervisor is killed, how long the extension serves on to wait for the next one
    /// to take its capture over (then for that one's restart) before it ends.
    Duration supervisorReturnBound = std::chrono::seconds(15);

    // Log forwarding: records held while the IPC send catches up.
    std::size_t logQueueCapacity = 4096;
    /// Threshold of the extension's logger: records below it are neither built nor sent.
    kv::log::Level logLevel = kv::log::Level::debug;

    // Capture.
    /// Threads that run the capture and the relays (more set up connections faster but
    /// spend much of their time waking each other).
    unsigned tunnelThreads = 2;
    /// Addresses learned from DNS answers for the hosts that rules name: each stays selected
    /// for its answer's TTL, at least the floor and at most the ceiling; at most the limit
    /// are kept (the least recently learned go first).
    Duration learnedHostTTLFloor = std::chrono::seconds(60);
    Duration learnedHostTTLCeiling = std::chrono::hours(24);
    std::size_t learnedHostLimit = 65536;

    // Relay.
    /// Proxied bytes move through pipes with splice(2), or inside the kernel (the two sockets
    /// joined by a BPF program) where the kernel allows it. KV_EXT_RELAY: "splice" or "kernel".
    bool kernelRelay = false;

    // Process identity.
    /// The cgroup v2 folder whose processes the kernel notes where they connect; nothing: the
    /// root of the cgroup v2 hierarchy (every process). KV_EXT_IDENTITY_CGROUP: a folder, or
    /// "off" for /proc alone.
    std::optional<std::string> identityCgroup;
    bool identityAtConnect = true;

    // Who may connect.
    /// The application's user; the IPC listener and the control socket accept it besides root.
    std::optional<uid_t> applicationUser;
    /// The variable named a user that does not exist (only root and this process's user may connect).
    bool applicationUserUnknown = false;
    /// The programs whose processes may link as the application: the application installed
    /// beside this program, and those KESTRELVANE_APP_PROGRAM names. A peer running anything
    /// else is refused, whatever its user. Empty: nobody links.
    std::vector<std::filesystem::path> applicationPrograms;

    /// The defaults, overridden by KV_EXT_* variables (milliseconds or counts) and by
    /// KESTRELVANE_APP_USER (a user name or a numeric uid). A value that does not read as
    /// its kind is ignored; KV_EXT_TUNNEL_THREADS must lie in 1..64, the learned-host TTLs
    /// (KV_EXT_LEARNED_HOST_TTL_FLOOR_MS, KV_EXT_LEARNED_HOST_TTL_CEILING_MS) are whole
    /// seconds of at least 1 and KV_EXT_LEARNED_HOST_LIMIT at least 1;
    /// KV_EXT_LOG_LEVEL is a level name in any case (verbose ... none); KESTRELVANE_APP_PROGRAM
    /// is a ':'-separated list of absolute paths (others are left out).
    static ExtensionSettings fromEnvironment();
};

/// Seconds as the log lines print them: a whole number keeps one digit ("180.0", "0.5").
std::string formatSeconds(double seconds);
std::string formatSeconds(ExtensionSettings::Duration duration);
double toSeconds(ExtensionSettings::Duration d);
/// Seconds from a peer, clamped to [0, one year]; not-a-number reads as 0.
ExtensionSettings::Duration durationFromSeconds(double seconds);

}  // namespace kv::ext
