/*
 * Turns a health snapshot into labelled texts and maps quality grades to labels and back. One
 * table serves both directions, so a label made from a grade reads back as that grade. Times are
 * formatted by the system locale with the time zone removed, and statusDetails combines these
 * pieces into its entries.
 */
#include "app/Models/ConnectionHealth.hpp"

#include <QDateTime>
#include <QLocale>

namespace kv::app {

namespace {
// Labels must stay distinct, since the lookup by text returns the first match.
constexpr std::pair<ConnectionQuality, std::string_view> kQualityTexts[] = {
    {ConnectionQuality::excellent, "优秀"}, {ConnectionQuality::good, "良好"}, {ConnectionQuality::fair, "一般"},
    {ConnectionQuality::poor, "较差"},      {ConnectionQuality::unknown, "未知"},
};

// Qt has no medium time style: the long one is that plus a time-zone field ('t',
// outside quoted text), which this drops.
QString withoutTimeZone(const QString& format) {
    // For example, "HH:mm:ss t" becomes "HH:mm:ss". A doubled quote flips the flag twice and so
    // leaves the state as it was.
    QString out;
    bool quoted = false;
    for (QChar c : format) {
        if (c == QLatin1Char('\'')) quoted = !quoted;
        if (!quoted && c == QLatin1Char('t')) continue;
        out += c;
    }
    // Removes the space left where the zone field stood.
    return out.simplified();
}
}  // namespace

std::string_view toText(ConnectionQuality quality) {
    for (auto [q, text] : kQualityTexts)
        if (q == quality) return text;
    return "未知";
}

std::optional<ConnectionQuality> connectionQualityFromText(std::string_view text) {
    for (auto [q, t] : kQualityTexts)
        if (t == text) return q;
    // No match is reported as none, which differs from the label "未知", a real grade.
    return std::nullopt;
}

std::string formatShortDateMediumTime(std::chrono::system_clock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    const QLocale locale = QLocale::system();
    const QString timeFormat = withoutTimeZone(locale.timeFormat(QLocale::LongFormat));
    const QString text = locale.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                         locale.toString(local.time(), timeFormat);
    return text.toStdString();
}

std::map<std::string, std::string> ConnectionHealth::statusDetails() const {
    // The map orders entries by key, not by the order of insertion here.
    std::map<std::string, std::string> details{
        {"连接状态", isConnected ? "已连接" : "断开"},
        {"连接质量", std::string(toText(quality))},
        {"尝试次数", std::to_string(connectionAttempts)},
    };
    // Whole milliseconds, truncated toward zero.
    if (latency)
        details.emplace("延迟",
                        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count()) + "ms");
    if (errorMessage) details.emplace("错误信息", *errorMessage);
    if (lastSuccessfulConnection) details.emplace("最后成功连接", formatShortDateMediumTime(*lastSuccessfulConnection));
    return details;
}

}  // namespace kv::app
