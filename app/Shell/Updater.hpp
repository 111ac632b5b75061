#pragma once
// The update check: possible only when a feed address is configured (setting
// "updateFeedURL", https only; none is built in). A check fetches the feed, a small
// JSON document {"version": "1.2.3", "url": "https://..."} of at most 64 KiB, compares
// the version with this program's and tells the user. Nothing downloaded is run.

// moc cannot parse the C++20 library headers.
#ifndef Q_MOC_RUN
#include "app/Models/UserDefaults.hpp"
#include "app/Models/ViewModelServices.hpp"
#include "app/Shell/ShellServices.hpp"
#include <optional>
#include <string>
#include <string_view>
#endif

#include <QObject>

namespace kv::app {

inline constexpr std::string_view kUpdateFeedURLKey = "updateFeedURL";

/// Compares dotted version numbers ("1.10" > "1.9"); none for text that is not one.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

class Updater final : public QObject {
    Q_OBJECT
public:
    Updater(UserDefaults& defaults, Downloader& downloader, Alerts& alerts, std::string currentVersion,
            QObject* parent = nullptr);

    /// A feed is configured and no check runs.
    bool canCheckForUpdates() const;
    /// The user's check; its outcome is shown in an alert.
    void checkForUpdates();
    /// Re-reads the feed setting (after it changed) and announces the can-check state.
    void refresh();

signals:
    void canCheckForUpdatesChanged(bool canCheck);

private:
    kv::task::Async<void> check(std::string feed);
    std::optional<std::string> feedURL() const;

    UserDefaults& defaults_;
    Downloader& downloader_;
    Alerts& alerts_;
    std::string currentVersion_;
    bool checking_ = false;
};

}  // namespace kv::app
