#pragma once
// Health of the link to the extension at one moment, as the heartbeat and the
// link handlers report it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <QMetaType>

namespace kv::app {

enum class ConnectionQuality { excellent, good, fair, poor, unknown };

/// The grade's label: "优秀", "良好", "一般", "较差", "未知".
std::string_view toText(ConnectionQuality quality);
std::optional<ConnectionQuality> connectionQualityFromText(std::string_view text);

struct ConnectionHealth {
    std::chrono::system_clock::time_point timestamp;
    bool isConnected = false;
    std::optional<std::chrono::nanoseconds> latency;
    std::optional<std::string> errorMessage;
    std::int64_t connectionAttempts = 0;
    std::optional<std::chrono::system_clock::time_point> lastSuccessfulConnection;
    ConnectionQuality quality = ConnectionQuality::unknown;

    /// Display entries for the lifecycle journal ("连接状态", "连接质量", "尝试次数",
    /// and "延迟", "错误信息", "最后成功连接" when present).
    std::map<std::string, std::string> statusDetails() const;

    bool operator==(const ConnectionHealth&) const = default;
};

/// Short date and medium time (with seconds) in the user's locale and time zone.
std::string formatShortDateMediumTime(std::chrono::system_clock::time_point time);

}  // namespace kv::app

Q_DECLARE_METATYPE(kv::app::ConnectionHealth)
