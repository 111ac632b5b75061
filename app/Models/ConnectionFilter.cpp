/*
 * Builds the texts the connection table shows for a row and tests a row's texts against the filter
 * bar's input. The functions keep no state, so a caller may use them in any order. ruleProxyText
 * serves both the cell and the filter, so a filter on that column searches exactly what the cell
 * displays.
 */
#include "app/Models/ConnectionFilter.hpp"

#include <algorithm>

namespace kv::app {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A plain cast would turn -1 into 18446744073709551615; a negative count is shown as zero instead.
std::uint64_t nonNegative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

QString ruleProxyText(const kv::ProxyConnection& c) {
    if (c.ruleName.empty()) return qs(c.proxy);
    return qs(c.ruleName) + QStringLiteral(" → ") + qs(c.proxy);
}

bool matchesFilter(const Connection& connection, const QString& filterText, const QString& filterType) {
    if (filterText.isEmpty()) return true;
    const QString needle = filterText.toLower();
    const auto& c = connection.proxyConnection;
    auto has = [&](const QString& text) { return text.toLower().contains(needle); };
    if (filterType == QStringLiteral("应用程序")) return has(qs(c.source));
    if (filterType == QStringLiteral("目标")) return has(qs(connection.destinationSearchText()));
    if (filterType == QStringLiteral("规则·代理")) return has(ruleProxyText(c));
    // Rule name and proxy are searched separately here, so a text that spans the arrow between
    // them is found only under the combined type above.
    return has(qs(c.source)) || has(qs(connection.destinationSearchText())) || has(qs(c.proxy)) ||
           (!c.ruleName.empty() && has(qs(c.ruleName)));
}

QString destinationCellText(const kv::ProxyConnection& c) {
    if (c.usesRemoteDNS && c.proxyTarget && !c.proxyTarget->empty()) return qs(*c.proxyTarget);
    return qs(c.destination);
}

QString statusWord(kv::ProxyConnectionStatus status) {
    switch (status) {
        case kv::ProxyConnectionStatus::connecting: return QStringLiteral("连接中");
        case kv::ProxyConnectionStatus::connected: return QStringLiteral("活跃");
        case kv::ProxyConnectionStatus::disconnected: return QStringLiteral("已关闭");
        case kv::ProxyConnectionStatus::failed: return QStringLiteral("错误");
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new status lacks a case.
    return {};
}

QString statusColourName(kv::ProxyConnectionStatus status) {
    switch (status) {
        case kv::ProxyConnectionStatus::connecting: return QStringLiteral("orange");
        case kv::ProxyConnectionStatus::connected: return QStringLiteral("green");
        case kv::ProxyConnectionStatus::disconnected: return QStringLiteral("gray");
        case kv::ProxyConnectionStatus::failed: return QStringLiteral("red");
    }
    return {};
}

QString trafficText(const kv::ProxyConnection& c) {
    return qs(formatBytes(nonNegative(c.bytesOut))) + QStringLiteral(" / ") + qs(formatBytes(nonNegative(c.bytesIn)));
}

QString formatFileBytes(std::uint64_t bytes) {
    const double kb = static_cast<double>(bytes) / 1000.0;
    // 1 to 999 bytes show as "1 KB" so that small traffic does not read as none; 0 stays "0 KB",
    // and 2500000 bytes go on to "2.5 MB".
    if (kb < 1000.0) return QStringLiteral("%1 KB").arg(kb < 1.0 && bytes > 0 ? 1.0 : kb, 0, 'f', 0);
    const double mb = kb / 1000.0;
    if (mb < 1000.0) return QStringLiteral("%1 MB").arg(mb, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(mb / 1000.0, 0, 'f', 2);
}

}  // namespace kv::app
