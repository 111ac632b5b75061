#pragma once
// The menu bar: a "Kestrelvane" menu (About, "Check for Updates…", Quit) in place of
// the application menu, and a Help menu that holds only the "Log Level" submenu.

// moc cannot parse the C++20 library headers.
#ifndef Q_MOC_RUN
#include "app/Models/LogLevels.hpp"
#include "app/Shell/Updater.hpp"
#include <array>
#include <functional>
#endif

#include <QAction>
#include <QMenuBar>
#include <QObject>

namespace kv::app {

class AppMenus final : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> about;
        std::function<void()> quit;
    };

    AppMenus(QMenuBar& bar, LogLevelViewModel& logLevels, Updater& updater, Actions actions, QObject* parent = nullptr);

    QAction* checkForUpdatesAction() const { return checkForUpdates_; }
    QAction* quitAction() const { return quit_; }
    /// In LogLevel order.
    const std::array<QAction*, 5>& logLevelActions() const { return logLevels_; }

    /// "✓ Info" for the current level, the plain title otherwise.
    static QString logLevelTitle(LogLevel level, LogLevel current);

private:
    void updateLogLevelTitles();

    LogLevelViewModel& logLevelModel_;
    QAction* checkForUpdates_ = nullptr;
    QAction* quit_ = nullptr;
    std::array<QAction*, 5> logLevels_{};
};

}  // namespace kv::app
