/*
 * Turns remote DNS events, health states and diagnostic results into the strings and colour names
 * that the widgets draw. Nothing here keeps state: a call reads its arguments and builds new text,
 * and timeOfDay also depends on the locale and time zone. The self-check and route builders first
 * call errorOrNothing, which fills in the colour and time and finishes the texts when there is an
 * error or no result. They dereference the result after that check, so the order matters. Colours
 * stay as names here, and the widgets look up the real colour.
 */
#include "app/Views/MainWindow/DNSRuntimeTexts.hpp"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include <chrono>

namespace kv::app::views {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }
// Absence is what gives "none"; a string that is present but empty stays empty.
QString orNone(const std::optional<std::string>& value) { return value ? text(*value) : QStringLiteral("none"); }

/// The probe's "host" or "host:port", when it has a target host.
std::optional<QString> probeTarget(const kv::DNSForwarderSelfCheckProbe& probe) {
    // A port without a host is dropped, since the host decides whether there is a target. Host
    // "example.com" with port 443 gives "example.com:443"; without a port it gives the bare host.
    if (!probe.targetHost) return std::nullopt;
    QString target = text(*probe.targetHost);
    if (probe.targetPort) target += QLatin1Char(':') + QString::number(*probe.targetPort);
    return target;
}

/// Colour and time of any outcome; the whole texts when there is an error or no result.
template <class Result>
bool errorOrNothing(DiagnosticTexts& out, const std::optional<Result>& result, const std::optional<std::string>& error,
                    const QString& name) {
    // Works for both result types because each has a status that diagnosticColourName accepts and
    // a timestamp. A missing result is passed on as an empty optional, which is how "nothing yet"
    // gets its own colour.
    out.colour = diagnosticColourName(result ? std::optional(result->status) : std::nullopt, error.has_value());
    // Set before the error check, so an error that arrives beside a result still carries that
    // result's time.
    if (result) out.time = result->timestamp;
    if (error) {
        out.title = name + QStringLiteral(" failed");
        // The error text goes to both places, because the detail label may be cut short while the
        // tooltip has room for it.
        out.detail = out.tooltip = text(*error);
        return true;
    }
    // Nothing has run: the title is the bare name, and detail, tooltip and time stay empty.
    if (!result) {
        out.title = name;
        return true;
    }
    // False tells the caller that there is no error and that the result has a value, so it may
    // dereference it.
    return false;
}

}  // namespace

QString transportText(kv::DNSRuntimeTransport transport) {
    // There is no default label, so a compiler with switch warnings on can point out an enumerator
    // added later. A value outside the list ends at the empty string below.
    switch (transport) {
        case kv::DNSRuntimeTransport::udp: return QStringLiteral("UDP");
        case kv::DNSRuntimeTransport::tcp: return QStringLiteral("TCP");
        case kv::DNSRuntimeTransport::tcpConnect: return QStringLiteral("TCP Connect");
    }
    return {};
}

QString kindColourName(kv::DNSRuntimeEventKind kind) {
    // A failed lookup and a fail-closed event share red on purpose of the grouping here; a kind
    // outside the list falls back to the neutral colour after the switch.
    switch (kind) {
        case kv::DNSRuntimeEventKind::fakeIPAssigned: return QStringLiteral("green");
        case kv::DNSRuntimeEventKind::forwarded: return QStringLiteral("blue");
        case kv::DNSRuntimeEventKind::noData: return QStringLiteral("orange");
        case kv::DNSRuntimeEventKind::servFail:
        case kv::DNSRuntimeEventKind::failClosed: return QStringLiteral("red");
        case kv::DNSRuntimeEventKind::skipped: return QStringLiteral("secondary");
    }
    return QStringLiteral("secondary");
}

QString eventRowTitle(const kv::DNSRuntimeEvent& event) {
    // Tests presence, not content, so an empty host name still wins over the endpoint. When the
    // detail is used, the row shows the same text in its title and its detail line.
    if (event.hostname) return text(*event.hostname);
    if (event.endpoint) return text(*event.endpoint);
    return text(event.detail);
}

QString eventRowMetadata(const kv::DNSRuntimeEvent& event) {
    // Transport and application are fixed parts; the other two join when present. A TCP event with
    // query type 1 and no fake IP reads "TCP • app • qtype 1".
    QStringList parts{transportText(event.transport), text(event.appName)};
    if (event.fakeIP) parts << text(*event.fakeIP);
    if (event.qtype) parts << QStringLiteral("qtype ") + QString::number(*event.qtype);
    return parts.join(QStringLiteral(" \u2022 "));
}

QString eventRowBadge(std::int64_t count) {
    // A count of 3 gives "x3". One or less gives an empty string, which EventMarker takes as the
    // sign to draw a plain dot.
    return count > 1 ? QStringLiteral("x") + QString::number(count) : QString();
}

QString timeOfDay(kv::Date date) {
    // Qt wants whole milliseconds since the Unix epoch, so finer parts of the time are cut off.
    // The QDateTime is in local time, which makes the text follow the system time zone as well as
    // the locale.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).time(), QLocale::ShortFormat);
}

QString healthColourName(kv::DNSRuntimeHealthSnapshot::Status status) {
    using Status = kv::DNSRuntimeHealthSnapshot::Status;
    switch (status) {
        case Status::idle: return QStringLiteral("secondary");
        case Status::healthy: return QStringLiteral("green");
        case Status::warning: return QStringLiteral("orange");
        case Status::failing: return QStringLiteral("red");
    }
    return QStringLiteral("secondary");
}

QString diagnosticColourName(std::optional<kv::DNSForwarderSelfCheckStatus> status, bool hasError) {
    // The error is tested first, so it beats even a passed status; the missing status must be
    // handled next, before the switch dereferences it.
    if (hasError) return QStringLiteral("red");
    if (!status) return QStringLiteral("secondary");
    switch (*status) {
        case kv::DNSForwarderSelfCheckStatus::passed: return QStringLiteral("green");
        case kv::DNSForwarderSelfCheckStatus::warning: return QStringLiteral("orange");
        case kv::DNSForwarderSelfCheckStatus::failed: return QStringLiteral("red");
    }
    return QStringLiteral("secondary");
}

DiagnosticTexts selfCheckTexts(const std::optional<kv::DNSForwarderSelfCheckResult>& result,
                               const std::optional<std::string>& error) {
    DiagnosticTexts out;
    // Past this line the result has a value, which the unguarded uses below depend on.
    if (errorOrNothing(out, result, error, QStringLiteral("Self-check"))) return out;
    // Indexed by the status's numeric value, so the words must stay in the enumerators' order,
    // counted from 0. An added or moved status needs the same change here.
    static const char* const words[] = {"Passed", "Partial", "Failed"};
    out.title = QStringLiteral("Self-check ") + QLatin1String(words[static_cast<int>(result->status)]);
    out.detail = text(result->summary);
    QStringList probes;
    for (const auto& probe : result->probes) {
        // Same rule as for the status words: the order must match the transport enumerators.
        static const char* const names[] = {"UDP", "TCP", "SOCKS5"};
        probes << QLatin1String(names[static_cast<int>(probe.transport)]) + QStringLiteral(": ") + text(probe.detail);
    }
    // The tooltip is the result's detail followed by one line per probe, such as "UDP: " and the
    // probe's detail. Empty parts are left out so that no blank line appears.
    QStringList lines;
    if (!result->detail.empty()) lines << text(result->detail);
    if (!probes.isEmpty()) lines << probes.join(QLatin1Char('\n'));
    out.tooltip = lines.join(QLatin1Char('\n'));
    return out;
}

QString actionWord(kv::RemoteDNSRouteDiagnosticAction action) {
    using Action = kv::RemoteDNSRouteDiagnosticAction;
    // Used for the route title and for the Action chip, so the two show the same word for a
    // result.
    switch (action) {
        case Action::proxy: return QStringLiteral("Proxy");
        case Action::direct: return QStringLiteral("Direct");
        case Action::block: return QStringLiteral("Block");
        case Action::noMatch: return QStringLiteral("No Match");
        case Action::invalidInput: return QStringLiteral("Invalid");
        case Action::unavailable: return QStringLiteral("Unavailable");
    }
    return {};
}

DiagnosticTexts routeDiagnosticTexts(const std::optional<kv::RemoteDNSRouteDiagnosticResult>& result,
                                     const std::optional<std::string>& error) {
    DiagnosticTexts out;
    if (errorOrNothing(out, result, error, QStringLiteral("Route"))) return out;
    // Valid because errorOrNothing returned false, which rules out an empty result.
    const auto& r = *result;
    out.title = QStringLiteral("Route ") + actionWord(r.action);
    out.detail = text(r.summary);
    // These lines are present for any result, with "none" for a missing value, so their order
    // stays the same between runs.
    QStringList lines{
        text(r.hostname) + QLatin1Char(':') + QString::number(r.port),
        QStringLiteral("Rule: ") + orNone(r.ruleName),
        QStringLiteral("Proxy: ") + orNone(r.proxyEndpoint),
        QStringLiteral("Target: ") + orNone(r.targetHost),
        QStringLiteral("Remote DNS: ") + (r.usesRemoteDNS ? QStringLiteral("yes") : QStringLiteral("no")),
        QStringLiteral("Address type: ") + orNone(r.socks5AddressType),
    };
    // The probe's target and address type come before the App line and its detail after it, so
    // moving one of these blocks changes the tooltip's order.
    if (r.proxyProbe) {
        if (auto target = probeTarget(*r.proxyProbe)) lines << QStringLiteral("Probe target: ") + *target;
        if (r.proxyProbe->socks5AddressType)
            lines << QStringLiteral("Probe address type: ") + text(*r.proxyProbe->socks5AddressType);
    }
    lines << QStringLiteral("App: ") + orNone(r.appName);
    if (r.proxyProbe) lines << QStringLiteral("Probe: ") + text(r.proxyProbe->detail);
    lines << text(r.detail);
    out.tooltip = lines.join(QLatin1Char('\n'));
    return out;
}

std::vector<std::pair<QString, QString>> routeDiagnosticChips(const kv::RemoteDNSRouteDiagnosticResult& r) {
    QString proxy = QStringLiteral("none");
    // Type and endpoint are joined by a space. The endpoint decides: a type without an endpoint
    // still shows "none".
    if (r.proxyEndpoint)
        proxy = r.proxyType ? text(*r.proxyType) + QLatin1Char(' ') + text(*r.proxyEndpoint) : text(*r.proxyEndpoint);
    QString probe = QStringLiteral("not run");
    // Three states: no probe in the result is "not run", which is different from one that ran and
    // failed.
    if (r.proxyProbe) probe = r.proxyProbe->succeeded ? QStringLiteral("passed") : QStringLiteral("failed");
    // Eight chips are fixed. Some wordings differ from the tooltip's: a missing application also
    // says that app rules were skipped, and remote DNS reads "Domain" or "Endpoint" instead of yes
    // or no.
    std::vector<std::pair<QString, QString>> chips{
        {QStringLiteral("Rule"), orNone(r.ruleName)},
        {QStringLiteral("Action"), actionWord(r.action)},
        {QStringLiteral("App"), r.appName ? text(*r.appName) : QStringLiteral("none - app rules skipped")},
        {QStringLiteral("Proxy"), proxy},
        {QStringLiteral("Target"),
         r.targetHost ? text(*r.targetHost) + QLatin1Char(':') + QString::number(r.port) : QStringLiteral("none")},
        {QStringLiteral("Remote DNS"), r.usesRemoteDNS ? QStringLiteral("Domain") : QStringLiteral("Endpoint")},
        {QStringLiteral("SOCKS5"), orNone(r.socks5AddressType)},
        {QStringLiteral("Probe"), probe},
    };
    // Up to two more chips follow when the probe has the values, so a result gives eight to ten.
    if (r.proxyProbe) {
        if (auto target = probeTarget(*r.proxyProbe)) chips.emplace_back(QStringLiteral("Probe target"), *target);
        if (r.proxyProbe->socks5AddressType)
            chips.emplace_back(QStringLiteral("Probe ATYP"), text(*r.proxyProbe->socks5AddressType));
    }
    return chips;
}

}  // namespace kv::app::views
