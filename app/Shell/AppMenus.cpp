/*
 * Fills a menu bar with an application menu and a Help menu of log levels, wired to callbacks, the
 * updater and the log level model. Choosing a level only calls the model; the check mark moves
 * when the model signals a change and the titles are rewritten. Both loops follow allLogLevels, so
 * an index means the same level in each.
 */
#include "app/Shell/AppMenus.hpp"

#include <QMenu>

namespace kv::app {

AppMenus::AppMenus(QMenuBar& bar, LogLevelViewModel& logLevels, Updater& updater, Actions actions, QObject* parent)
    : QObject(parent), logLevelModel_(logLevels) {
    QMenu* app = bar.addMenu(QStringLiteral("Kestrelvane"));
    QAction* aboutItem = app->addAction(QStringLiteral("About Kestrelvane"));
    // Captured by copy because the parameter ends with the constructor; an empty callback makes
    // the entry do nothing.
    connect(aboutItem, &QAction::triggered, this, [about = actions.about] {
        if (about) about();
    });
    checkForUpdates_ = app->addAction(QStringLiteral("Check for Updates\u2026"));
    // The signal reports only later changes, so the starting state is read here.
    checkForUpdates_->setEnabled(updater.canCheckForUpdates());
    connect(checkForUpdates_, &QAction::triggered, &updater, &Updater::checkForUpdates);
    connect(&updater, &Updater::canCheckForUpdatesChanged, checkForUpdates_, &QAction::setEnabled);
    app->addSeparator();
    quit_ = app->addAction(QStringLiteral("Quit"));
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit_, &QAction::triggered, this, [quit = actions.quit] {
        if (quit) quit();
    });

    QMenu* help = bar.addMenu(QStringLiteral("Help"));
    QMenu* levels = help->addMenu(QStringLiteral("Log Level"));
    for (std::size_t i = 0; i < allLogLevels.size(); ++i) {
        const LogLevel level = allLogLevels[i];
        QAction* action = levels->addAction(QString());
        // The level's number picks the digit: value 2 gives Ctrl+Alt+2, so values must stay within
        // 0 to 9.
        action->setShortcut(
            QKeySequence(Qt::CTRL | Qt::ALT | static_cast<Qt::Key>(Qt::Key_0 + static_cast<int>(level))));
        action->setShortcutContext(Qt::ApplicationShortcut);
        connect(action, &QAction::triggered, this, [this, level] { logLevelModel_.choose(level); });
        logLevels_[i] = action;
    }
    connect(&logLevelModel_, &LogLevelViewModel::currentLevelChanged, this, &AppMenus::updateLogLevelTitles);
    // The level actions were created with empty texts and need this first fill.
    updateLogLevelTitles();
}

QString AppMenus::logLevelTitle(LogLevel level, LogLevel current) {
    const auto title = menuTitle(level);
    QString text = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
    return level == current ? QStringLiteral("\u2713 ") + text : text;
}

void AppMenus::updateLogLevelTitles() {
    for (std::size_t i = 0; i < allLogLevels.size(); ++i)
        logLevels_[i]->setText(logLevelTitle(allLogLevels[i], logLevelModel_.currentLevel()));
}

}  // namespace kv::app

#include "moc_AppMenus.cpp"
