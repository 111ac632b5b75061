/*
 * Builds the extension's settings from the defaults in the struct and the process environment.
 * Numbers, durations and the log level replace a default only when their text parses and passes
 * the range check, so a mistyped value changes nothing. The programs that may link are gathered
 * from this program's own location and from a variable. The functions at the end convert between
 * durations and seconds, clamping where the number comes in and formatting where it goes out.
 */
#include "extension/core/ExtensionSettings.hpp"

#include "platform/ipc/SocketSecurity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <vector>
#include <string_view>

namespace kv::ext {

namespace {

// The whole text must be digits: "250" gives 250, while "250ms", "-1", " 5" and a number beyond 64
// bits give nothing, as do an unset and an empty variable. Zero is a valid count here, so callers
// that can't use it check for it themselves.
std::optional<std::uint64_t> readCount(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    std::string_view s(text);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

void readMilliseconds(const char* name, ExtensionSettings::Duration& into) {
    // Capped at a year so that the conversion to nanoseconds cannot overflow.
    constexpr std::uint64_t maxMs = 365ull * 24 * 3600 * 1000;
    // A year is 31,536,000,000 ms, about 3.2e16 ns, which a 64-bit count holds.
    if (auto ms = readCount(name)) into = std::chrono::milliseconds(std::min(*ms, maxMs));
}

std::optional<kv::log::Level> levelNamed(std::string_view text) {
    // Relies on the level values running without gaps from 0 up to none.
    for (int i = 0; i <= static_cast<int>(kv::log::Level::none); ++i) {
        auto level = static_cast<kv::log::Level>(i);
        auto name = kv::log::levelName(level);
        // Sizes are compared first because this form of std::equal reads as many characters of
        // text as name has.
        if (name.size() == text.size() && std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return level;
    }
    return std::nullopt;
}

std::optional<uid_t> userNamed(const char* text) {
    std::string_view s(text);
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), uid);
    // A number is taken as the uid without asking whether such a user exists, so a user name made
    // only of digits is read as a uid.
    if (ec == std::errc{} && end == s.data() + s.size()) return uid;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The uid is copied out, so nothing refers to the buffer after the return.
    if (::getpwnam_r(text, &pw, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_uid;
    return std::nullopt;
}

/// The application as installed beside this program (KV_APP_FROM_EXTENSION is its path relative
/// to the extension's folder).
std::optional<std::filesystem::path> installedApplication() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return (self.parent_path() / KV_APP_FROM_EXTENSION).lexically_normal();
}

std::vector<std::filesystem::path> programsThatMayLink() {
    std::vector<std::filesystem::path> programs;
    // When the link to the running executable can't be read, the list just lacks this entry.
    if (auto installed = installedApplication()) programs.push_back(*installed);
    const char* named = std::getenv("KESTRELVANE_APP_PROGRAM");
    for (auto& program : ipc::programsNamed(named ? named : "")) programs.push_back(std::move(program));
    return programs;
}

}  // namespace

ExtensionSettings ExtensionSettings::fromEnvironment() {
    ExtensionSettings s;
    readMilliseconds("KV_EXT_HEALTH_CHECK_INTERVAL_MS", s.healthCheckInterval);
    readMilliseconds("KV_EXT_HEALTH_CHECK_TIMEOUT_MS", s.healthCheckTimeout);
    readMilliseconds("KV_EXT_TOLERANCE_HEALTH_CHECK_TIMEOUT_MS", s.toleranceHealthCheckTimeout);
    readMilliseconds("KV_EXT_WAKEUP_TOLERANCE_MS", s.wakeupToleranceDuration);
    readMilliseconds("KV_EXT_SHUTDOWN_DELAY_MS", s.shutdownDelay);
    readMilliseconds("KV_EXT_TIMEOUT_EXIT_DELAY_UNIT_MS", s.timeoutExitDelayUnit);
    readMilliseconds("KV_EXT_FORCE_START_EXIT_DELAY_MS", s.forceStartExitDelay);
    readMilliseconds("KV_EXT_DNS_FLUSH_DELAY_MS", s.dnsRuntimeEventFlushDelay);
    readMilliseconds("KV_EXT_STATS_INTERVAL_MS", s.statsSendInterval);
    readMilliseconds("KV_EXT_STATS_REPLY_TIMEOUT_MS", s.statsReplyTimeout);
    readMilliseconds("KV_EXT_MONITOR_INTERVAL_MS", s.proxyServiceMonitorInterval);
    readMilliseconds("KV_EXT_RESTART_RETRY_DELAY_MS", s.proxyRestartRetryDelay);
    readMilliseconds("KV_EXT_CONNECTION_REMOVAL_DELAY_MS", s.connectionRemovalDelay);
    readMilliseconds("KV_EXT_SOCKS5_CONNECT_TIMEOUT_MS", s.socks5ConnectTimeout);
    readMilliseconds("KV_EXT_SOCKS5_EXCHANGE_TIMEOUT_MS", s.socks5ExchangeTimeout);
    readMilliseconds("KV_EXT_SUPERVISOR_RETURN_MS", s.supervisorReturnBound);
    // Zero is ignored and the default capacity stays.
    if (auto n = readCount("KV_EXT_LOG_QUEUE_CAPACITY"); n && *n > 0) s.logQueueCapacity = static_cast<std::size_t>(*n);
    if (const char* relay = std::getenv("KV_EXT_RELAY")) {
        std::string lower(relay);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Any other word matches neither line and leaves the default relay.
        if (lower == "kernel") s.kernelRelay = true;
        if (lower == "splice") s.kernelRelay = false;
    }
    if (const char* cgroup = std::getenv("KV_EXT_IDENTITY_CGROUP"); cgroup && *cgroup) {
        // Compared as written, unlike the relay's name: "OFF" would be taken as a folder.
        if (std::string_view(cgroup) == "off")
            s.identityAtConnect = false;
        else
            s.identityCgroup = cgroup;
    }
    if (const char* level = std::getenv("KV_EXT_LOG_LEVEL"))
        if (auto parsed = levelNamed(level)) s.logLevel = *parsed;
    if (auto n = readCount("KV_EXT_TUNNEL_THREADS"); n && *n >= 1 && *n <= 64) s.tunnelThreads = static_cast<unsigned>(*n);
    for (auto [name, into] : {std::pair{"KV_EXT_LEARNED_HOST_TTL_FLOOR_MS", &s.learnedHostTTLFloor},
                              std::pair{"KV_EXT_LEARNED_HOST_TTL_CEILING_MS", &s.learnedHostTTLCeiling}}) {
        // Stays zero when the variable is unset or unreadable, which the check below turns into
        // keeping the default.
        Duration value{};
        readMilliseconds(name, value);
        // Rounded down to whole seconds: 1500 ms becomes 1 s, and 999 ms is ignored.
        if (value >= std::chrono::seconds(1)) *into = std::chrono::floor<std::chrono::seconds>(value);
    }
    if (auto n = readCount("KV_EXT_LEARNED_HOST_LIMIT"); n && *n >= 1 && *n <= (1u << 24))
        s.learnedHostLimit = static_cast<std::size_t>(*n);
    if (const char* user = std::getenv("KESTRELVANE_APP_USER"); user && *user) {
        s.applicationUser = userNamed(user);
        // Set only when the variable holds text that names nobody; an unset or empty one leaves
        // both fields at their defaults.
        s.applicationUserUnknown = !s.applicationUser;
    }
    s.applicationPrograms = programsThatMayLink();
    return s;
}

std::string formatSeconds(double seconds) {
    // Whole numbers need the fixed format because "{}" would print 180.0 as "180". Fractions,
    // infinities and values from 1e15 up take the general format below.
    if (std::isfinite(seconds) && std::trunc(seconds) == seconds && std::fabs(seconds) < 1e15)
        return fmt::format("{:.1f}", seconds);
    return fmt::format("{}", seconds);
}

std::string formatSeconds(ExtensionSettings::Duration duration) { return formatSeconds(toSeconds(duration)); }

double toSeconds(ExtensionSettings::Duration d) {
    return std::chrono::duration<double>(d).count();
}

ExtensionSettings::Duration durationFromSeconds(double seconds) {
    constexpr double maxSeconds = 365.0 * 24 * 3600;
    // Written as a negated comparison because every comparison with NaN is false.
    if (!(seconds > 0)) return ExtensionSettings::Duration::zero();  // also NaN
    // Must come before the cast, since converting a floating-point value that doesn't fit the
    // integer count is undefined.
    if (seconds > maxSeconds) seconds = maxSeconds;
    // The cast truncates to whole nanoseconds: 0.25 becomes 250,000,000.
    return std::chrono::duration_cast<ExtensionSettings::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace kv::ext
