#pragma once
// The connection table's filter and the texts its cells show; no widgets.

#ifndef Q_MOC_RUN
#include "app/Models/Connection.hpp"
#endif

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

namespace kv::app {

/// The filter bar's types, in menu order; the raw value is what the user sees and
/// what the filter carries.
inline const QStringList& filterTypes() {
    static const QStringList types{QStringLiteral("全部"), QStringLiteral("应用程序"), QStringLiteral("目标"),
                                   QStringLiteral("规则·代理")};
    return types;
}

/// `proxy` alone without a rule name, else "rule → proxy".
QString ruleProxyText(const kv::ProxyConnection& c);
/// Whether the row passes `filterText` (compared lowercased, as a substring) under
/// `filterType`; an empty text passes every row, an unknown type acts as "全部".
bool matchesFilter(const Connection& connection, const QString& filterText, const QString& filterType);
/// The destination cell: the proxy target when remote DNS names one, else the destination.
QString destinationCellText(const kv::ProxyConnection& c);
/// The status word and its colour name ("orange", "green", "gray", "red").
QString statusWord(kv::ProxyConnectionStatus status);
QString statusColourName(kv::ProxyConnectionStatus status);
/// "sent / received" through formatBytes.
QString trafficText(const kv::ProxyConnection& c);
/// A count in KB, MB or GB (1000-based), as the collapsed panel's summary shows it.
QString formatFileBytes(std::uint64_t bytes);

}  // namespace kv::app
