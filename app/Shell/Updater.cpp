/*
 * Runs one update check at a time and reports its result in an alert. checkForUpdates() validates
 * the configured feed, sets checking_ and detaches the coroutine check(), which downloads the
 * feed, compares versions and turns failures into the alert's message. checking_ is the shared
 * state: whoever changes it calls refresh() so that listeners learn whether a new check is
 * possible.
 */
#include "app/Shell/Updater.hpp"

#include "app/Models/AppLog.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <charconv>
#include <vector>

namespace kv::app {

namespace {

constexpr std::size_t kMaxFeedSize = 64 * 1024;

// Splits "1.2.3" into {1, 2, 3}. Every part must start with a number, so "", "1." and "1..2" give
// none, as do "1.2b", a negative part and one too large for long.
std::optional<std::vector<long>> versionParts(std::string_view text) {
    std::vector<long> parts;
    while (true) {
        long value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || value < 0) return std::nullopt;
        parts.push_back(value);
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (text.empty()) return parts;
        if (text.front() != '.') return std::nullopt;
        text.remove_prefix(1);
    }
}

}  // namespace

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    auto left = versionParts(a), right = versionParts(b);
    if (!left || !right) return std::nullopt;
    // The shorter list is padded with zeros, so "1.2" equals "1.2.0". The vectors then compare
    // part by part as numbers: {1, 10} is greater than {1, 9}.
    const auto size = std::max(left->size(), right->size());
    left->resize(size, 0);
    right->resize(size, 0);
    if (*left < *right) return -1;
    if (*left > *right) return 1;
    return 0;
}

Updater::Updater(UserDefaults& defaults, Downloader& downloader, Alerts& alerts, std::string currentVersion,
                 QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      downloader_(downloader),
      alerts_(alerts),
      currentVersion_(std::move(currentVersion)) {}

// Reads the setting afresh on each call, so a changed address counts at once. A missing,
// malformed, hostless or non-https address counts as no feed.
std::optional<std::string> Updater::feedURL() const {
    auto feed = defaults_.string(kUpdateFeedURLKey);
    if (!feed || feed->empty()) return std::nullopt;
    const QUrl url(QString::fromStdString(*feed), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return std::nullopt;
    return feed;
}

bool Updater::canCheckForUpdates() const { return !checking_ && feedURL().has_value(); }

void Updater::refresh() { emit canCheckForUpdatesChanged(canCheckForUpdates()); }

void Updater::checkForUpdates() {
    auto feed = feedURL();
    if (checking_ || !feed) return;
    checking_ = true;
    refresh();
    // The handler gets only what check() lets escape, such as a failing alert; download and parse
    // errors are caught inside.
    kv::task::detach(check(*feed), [this](const std::string& error) {
        KV_ERROR(appLog(), "update check failed: " + error);
        checking_ = false;
        refresh();
    });
}

// Takes the address by value because the coroutine can outlive the caller's local copy.
kv::task::Async<void> Updater::check(std::string feed) {
    std::string title = "Check for Updates";
    std::string message;
    try {
        auto request = downloader_.get(feed, std::chrono::seconds(10), kMaxFeedSize, {});
        auto response = co_await request;
        if (response.status && (*response.status < 200 || *response.status > 299))
            throw std::runtime_error("HTTP status " + std::to_string(*response.status));
        const auto document = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(response.body.data()),
                                                                 static_cast<qsizetype>(response.body.size())));
        // Malformed JSON or a missing version ends up as an empty string here, which
        // compareVersions() rejects below.
        const auto version = document.object().value(QLatin1String("version")).toString().toStdString();
        const auto order = compareVersions(currentVersion_, version);
        if (!order) throw std::runtime_error("the update feed has no valid version");
        if (*order < 0) {
            message = "Kestrelvane " + version + " is available (you have " + currentVersion_ + ").";
            const auto page = document.object().value(QLatin1String("url")).toString().toStdString();
            if (!page.empty()) message += "\n" + page;
        } else {
            message = "Kestrelvane " + currentVersion_ + " is up to date.";
        }
    } catch (const std::exception& e) {
        KV_ERROR(appLog(), std::string("update check failed: ") + e.what());
        message = std::string("The update check failed: ") + e.what();
    }
    // Cleared before the alert is awaited, so a new check can start while the alert is still open.
    checking_ = false;
    refresh();
    auto alert = alerts_.information(title, message);
    co_await alert;
}

}  // namespace kv::app

#include "moc_Updater.cpp"
