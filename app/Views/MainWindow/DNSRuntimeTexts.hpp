#pragma once
// What the remote DNS diagnostics views show, as plain texts and colour names: the
// event row's title, metadata and badge, the health line's colour, and the title,
// detail, tooltip and chips of the self-check and route diagnostic results.

#include "public/DNSDiagnosticsMessages.hpp"
#include "public/DNSRuntimeEvent.hpp"
#include "public/DNSRuntimeHealth.hpp"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::app::views {

QString transportText(kv::DNSRuntimeTransport transport);
/// "green", "blue", "orange", "red" or "secondary".
QString kindColourName(kv::DNSRuntimeEventKind kind);
/// The host name if present (even empty), else the endpoint, else the detail.
QString eventRowTitle(const kv::DNSRuntimeEvent& event);
/// Transport, application, fake IP and query type joined with " • ".
QString eventRowMetadata(const kv::DNSRuntimeEvent& event);
/// "x" and the count for a merged row; empty for a single event.
QString eventRowBadge(std::int64_t count);
/// The time of day in the locale's time format.
QString timeOfDay(kv::Date date);

QString healthColourName(kv::DNSRuntimeHealthSnapshot::Status status);
/// An error: red; no result: secondary; else by the result's status.
QString diagnosticColourName(std::optional<kv::DNSForwarderSelfCheckStatus> status, bool hasError);

struct DiagnosticTexts {
    QString title;
    QString detail;
    QString tooltip;
    QString colour;
    std::optional<kv::Date> time;
};

DiagnosticTexts selfCheckTexts(const std::optional<kv::DNSForwarderSelfCheckResult>& result,
                               const std::optional<std::string>& error);

QString actionWord(kv::RemoteDNSRouteDiagnosticAction action);
DiagnosticTexts routeDiagnosticTexts(const std::optional<kv::RemoteDNSRouteDiagnosticResult>& result,
                                     const std::optional<std::string>& error);
/// Label and value of each chip, in order.
std::vector<std::pair<QString, QString>> routeDiagnosticChips(const kv::RemoteDNSRouteDiagnosticResult& result);

}  // namespace kv::app::views
